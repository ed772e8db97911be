// The field against ISA-L's GF(2^8) routines (same polynomial, 0x11d).
#include "lib/udpfec/gf8.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <thread>
#include <vector>

namespace {

// Checks the GF(2^8) products, inverses and buffer routines against ISA-L, which serves as the
// independent reference. The suite set-up builds the tables before the first test, since every
// lookup and multiply reads them. The MulAdd sweeps feed random buffers to CheckMulAdd, which
// works out one expected buffer and compares every path the processor supports with it, then the
// dispatching GF8_MulAdd. Fixed random seeds make a failing case repeatable.
class GF8Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GF8_InitTables(); }
};

std::vector<GF8Path> SupportedPaths() {
  std::vector<GF8Path> paths;
  for (GF8Path p : {GF8Path::kScalar, GF8Path::kSsse3, GF8Path::kAvx2}) {
    // GF8_MulAddWith requires a supported path, so the rest are left out and a narrower processor
    // tests fewer.
    if (GF8_PathSupported(p)) paths.push_back(p);
  }
  return paths;
}

TEST_F(GF8Test, MulAndInvEqualIsal) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(GF8_Mul(a, b), gf_mul(a, b)) << a << "*" << b;
    }
  }
  // Starts at 1 because zero has no inverse.
  for (unsigned a = 1; a < 256; ++a) {
    ASSERT_EQ(GF8_Inv(a), gf_inv(a)) << a;
    ASSERT_EQ(GF8_Mul(a, GF8_Inv(a)), 1);
  }
  // 2·0x80 is 0x100, just past eight bits; XOR with 0x11d leaves 0x1d.
  EXPECT_EQ(GF8_Mul(2, 0x80), 0x1d);
}

TEST_F(GF8Test, InitTablesRacesSafely) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { GF8_InitTables(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(GF8_Mul(3, 7), gf_mul(3, 7));
}

// Runs one MulAdd on every supported path over the same buffers and holds
// each result against ISA-L's (gf_vect_mad, or its base version below 64
// bytes) and, without add, against gf_mul byte by byte.
void CheckMulAdd(uint8_t c, size_t length, size_t offset, bool add, std::mt19937& rng) {
  // The spare 64 bytes hold the rounded-up XOR and, as whole buffers are compared, expose writes
  // past the end; the bytes before the offset are compared too.
  const size_t padded = length + 64;
  std::vector<uint8_t> src(padded + offset), dst0(padded + offset);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  for (auto& b : dst0) b = static_cast<uint8_t>(rng());

  std::vector<uint8_t> expected = dst0;
  uint8_t* e = expected.data() + offset;
  const uint8_t* s = src.data() + offset;
  if (add) {
    unsigned char tbl[32];
    gf_vect_mul_init(c, tbl);
    if (length >= 64) {
      gf_vect_mad(static_cast<int>(length), 1, 0, tbl, const_cast<uint8_t*>(s), e);
    } else if (length > 0) {
      gf_vect_mad_base(static_cast<int>(length), 1, 0, tbl, const_cast<uint8_t*>(s), e);
    }
    if (c == 1) {
      // XOR runs over whole 8-byte words.
      for (size_t i = length; i < ((length + 7) & ~size_t{7}); ++i) e[i] ^= s[i];
    }
  } else {
    // Bytes from `length` on keep their old values, so coefficient 1 must not round up here.
    for (size_t i = 0; i < length; ++i) e[i] = gf_mul(c, s[i]);
  }
  for (GF8Path path : SupportedPaths()) {
    std::vector<uint8_t> dst = dst0;
    GF8_MulAddWith(path, dst.data() + offset, s, length, c, add);
    ASSERT_EQ(dst, expected) << "path " << static_cast<int>(path) << " c " << int(c) << " len "
                             << length << " off " << offset << " add " << add;
  }
  std::vector<uint8_t> dst = dst0;
  GF8_MulAdd(dst.data() + offset, s, length, c, add);
  ASSERT_EQ(dst, expected);
}

TEST_F(GF8Test, MulAddEveryCoefficientEqualsIsal) {
  std::mt19937 rng(42);
  for (unsigned c = 0; c < 256; ++c) {
    for (int i = 0; i < 24; ++i) {
      // Lengths stay within 0 to 1157; 24 rounds cover all ten pairings of offset and add.
      const size_t length = (c * 7 + i * 53) % 1158;
      ASSERT_NO_FATAL_FAILURE(CheckMulAdd(c, length, i % 5, i % 2 == 0, rng));
    }
  }
}

TEST_F(GF8Test, MulAddEveryLengthEqualsIsal) {
  std::mt19937 rng(7);
  for (unsigned c : {0u, 1u, 2u, 0x1du, 0x80u, 0xffu}) {
    for (size_t length = 0; length <= 1157; ++length) {
      ASSERT_NO_FATAL_FAILURE(CheckMulAdd(c, length, length % 3, true, rng));
      ASSERT_NO_FATAL_FAILURE(CheckMulAdd(c, length, (length + 1) % 3, false, rng));
    }
  }
}

TEST_F(GF8Test, MulAddInPlaceMultiplies) {
  std::mt19937 rng(3);
  for (GF8Path path : SupportedPaths()) {
    std::vector<uint8_t> buf(1156);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> expected(buf.size());
    // Computed first, because the call overwrites its own source.
    for (size_t i = 0; i < buf.size(); ++i) expected[i] = gf_mul(0x53, buf[i]);
    GF8_MulAddWith(path, buf.data(), buf.data(), buf.size(), 0x53, false);
    EXPECT_EQ(buf, expected);
  }
}

TEST_F(GF8Test, XorRoundsUpToWords) {
  std::vector<uint8_t> a(16, 0xAA), b(16, 0x0F);
  // Length 3 rounds up to 8: those bytes become 0xAA ^ 0x0F = 0xA5, the next eight stay.
  GF8_Xor(a.data(), b.data(), 3);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(a[i], 0xA5) << i;
  for (size_t i = 8; i < 16; ++i) EXPECT_EQ(a[i], 0xAA) << i;
}

}  // namespace
