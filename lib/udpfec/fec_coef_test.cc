/*
 * Checks the coefficient generator against plain modular arithmetic and the loss test against
 * hand-computed thresholds. The generator cases share one pattern: a seed is advanced in place,
 * then both it and the returned coefficient are compared, since two ends starting from one packet
 * number must stay in step. The table cases pin quoted cells, monotone shape and equality with the
 * generating script's output, and the significance cases then rely on those cells.
 */
#include "lib/udpfec/fec_coef.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(FECCoefTest, ParkMillerSteps) {
  uint32_t seed = 0;
  FECCoef_Next(kFECCodingField, &seed);
  EXPECT_EQ(seed, 1u);
  FECCoef_Next(kFECCodingField, &seed);
  EXPECT_EQ(seed, 16807u);

  seed = 1;
  uint64_t reference = 1;
  for (int i = 0; i < 100000; ++i) {
    // Both modes take the same seed step and differ only in the value derived from it, so
    // alternating them must still follow one reference sequence.
    const uint8_t c = FECCoef_Next(i % 2 ? kFECCodingField : kFECCodingBinary, &seed);
    reference = reference * 16807 % 2147483647;
    ASSERT_EQ(seed, reference) << i;
    if (i % 2) {
      ASSERT_EQ(c, reference % 255 + 1);
      ASSERT_NE(c, 0);
    } else {
      ASSERT_EQ(c, reference & 1);
    }
  }
}

TEST(FECCoefTest, ModesFromEdgeSeeds) {
  // Seeds a peer can send: every packet number, 0 and 2^31 - 1 and above
  // included, yields a positive seed and a coefficient of its mode.
  for (uint32_t start : {0u, 1u, 2147483646u, 2147483647u, 2147483648u, 4294967295u}) {
    // From 4294967295 the folded sum is negative as an int32; masking the sign bit gives 16806 and
    // adding 1 gives 16807.
    uint32_t seed = start;
    for (int i = 0; i < 1000; ++i) {
      const uint8_t c2 = FECCoef_Next(kFECCodingField, &seed);
      ASSERT_GE(c2, 1);
      ASSERT_GE(seed, 1u);
      // The bound is inclusive because 2147483647 steps to itself.
      ASSERT_LE(seed, 2147483647u);
      ASSERT_LE(FECCoef_Next(kFECCodingBinary, &seed), 1);
    }
  }
  uint32_t seed = 77;
  EXPECT_EQ(FECCoef_Next(kFECCodingXor, &seed), 1);
  EXPECT_EQ(seed, 77u);
}

TEST(FECCoefDeathTest, OtherModesStop) {
  uint32_t seed = 1;
  EXPECT_DEATH(FECCoef_Next(3, &seed), "NOT_REACHED");
}

TEST(FECLossTableTest, QuotedRowsAndShape) {
  for (int j = 0; j < 50; ++j) EXPECT_EQ(kFECLossThresholds[0][j], 1);
  const int row10[] = {2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5};
  for (int j = 0; j < 15; ++j) EXPECT_EQ(kFECLossThresholds[9][j], row10[j]) << j;
  EXPECT_EQ(kFECLossThresholds[9][49], 7);
  const int row100[] = {3, 5, 6, 7, 8, 9, 9, 10};
  for (int j = 0; j < 8; ++j) EXPECT_EQ(kFECLossThresholds[99][j], row100[j]) << j;
  EXPECT_EQ(kFECLossThresholds[99][49], 31);
  for (int n = 0; n < 100; ++n) {
    for (int j = 0; j < 50; ++j) {
      // More datagrams or a higher rate may never lower the count that still passes as chance.
      if (j + 1 < 50) {
        EXPECT_LE(kFECLossThresholds[n][j], kFECLossThresholds[n][j + 1]);
      }
      if (n + 1 < 100) {
        EXPECT_LE(kFECLossThresholds[n][j], kFECLossThresholds[n + 1][j]);
      }
    }
  }
}

TEST(FECLossTableTest, CheckedInTableIsTheScriptsOutput) {
  const std::string dir = KYX_UDPFEC_SOURCE_DIR;
  FILE* p = popen((std::string(KYX_PYTHON3) + " " + dir + "/gen_loss_table.py").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string generated;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) generated.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  std::ifstream in(dir + "/fec_loss_table.cc");
  std::stringstream checkedIn;
  checkedIn << in.rdbuf();
  // A checked-in file that failed to open reads as empty, so empty script output would otherwise
  // compare equal to it.
  ASSERT_FALSE(generated.empty());
  EXPECT_EQ(generated, checkedIn.str());
}

TEST(FECLossTest, Significance) {
  struct Case {
    double rate;
    uint32_t sent, received;
    bool significant;
  } cases[] = {
      {0.0, 1, 0, false},  // one datagram: at most one loss, never above 1
      {0.14, 1, 0, false},      {0.0, 10, 8, false},    // threshold 2 at the lowest bucket
      {0.0, 10, 7, true},       {0.149, 10, 3, false},  // last bucket: 7
      {0.149, 10, 2, true},     {0.0, 100, 97, false},   {0.0, 100, 96, true},
      {0.01, 0, 0, false},      {0.2, 100, 60, true},     // beyond the table: 4 sigma over 20 is 36
      {0.2, 100, 64, false},    {0.01, 1000, 976, true},  // expectation 10, 4 sigma 12.6: above 23
      {0.01, 1000, 977, false}, {-0.5, 10, 8, false},     // a negative rate reads as 0
      {NAN, 10, 7, true},       {2.0, 200, 0, false},     // a rate above 1 reads as 1
  };
  // Losses must exceed the threshold, not reach it: at rate 0.2, 36 lost of 100 is chance and 40
  // is not.
  for (const Case& c : cases) {
    EXPECT_EQ(FECLossIsSignificant(c.rate, c.sent, c.received), c.significant)
        << c.rate << " " << c.sent << " " << c.received;
  }
}

}  // namespace
