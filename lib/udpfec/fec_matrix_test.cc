// The generic matrix: row operations, removal and the fatal checks.
#include "lib/udpfec/fec_matrix.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <vector>

#include "lib/udpfec/gf8.h"

namespace {

class FECMatrixTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GF8_InitTables(); }
  void TearDown() override { FECMatrix_Free(m_); }
  FECMatrix* m_ = nullptr;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  return {v.begin(), v.end()};
}

std::vector<uint8_t> Payload(const FECMatrix* m, uint32_t index) {
  uint32_t length = 0;
  const uint8_t* p = FECMatrix_GetPayload(m, index, &length);
  return {p, p + length};
}

TEST_F(FECMatrixTest, AddMultipleCombinesCoefficientsAndPayload) {
  m_ = FECMatrix_Create(4, 8, 16);
  ASSERT_NE(m_, nullptr);
  const uint32_t a = FECMatrix_AddRow(m_, 0, 3, true);
  const uint32_t b = FECMatrix_AddRow(m_, 1, 3, true);
  FECMatrix_SetCoef(m_, a, 0, 1);
  FECMatrix_SetCoef(m_, a, 1, 5);
  FECMatrix_SetCoef(m_, a, 2, 9);
  FECMatrix_SetCoef(m_, b, 1, 1);
  FECMatrix_SetCoef(m_, b, 2, 7);
  auto pa = Bytes({1, 2, 3, 4, 5, 6});
  auto pb = Bytes({9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
  FECMatrix_SetPayload(m_, a, pa.data(), pa.size());
  FECMatrix_SetPayload(m_, b, pb.data(), pb.size());

  // a += 5·b zeroes column 1 of a; its payload grows to b's length.
  FECMatrix_AddMultiple(m_, a, b, 5);
  EXPECT_EQ(FECMatrix_GetCoef(m_, a, 0), 1);
  EXPECT_EQ(FECMatrix_GetCoef(m_, a, 1), 0);
  EXPECT_EQ(FECMatrix_GetCoef(m_, a, 2), 9 ^ gf_mul(5, 7));
  std::vector<uint8_t> expected(10);
  for (size_t i = 0; i < 10; ++i) expected[i] = (i < pa.size() ? pa[i] : 0) ^ gf_mul(5, pb[i]);
  EXPECT_EQ(Payload(m_, a), expected);

  // b += a: b gains a's column 0, so its range now starts there.
  FECMatrix_AddMultiple(m_, b, a, 1);
  EXPECT_EQ(m_->rows[b]->first, 0u);
  EXPECT_EQ(FECMatrix_GetCoef(m_, b, 0), 1);
}

TEST_F(FECMatrixTest, RemoveFirstRowsMovesTheBaseOnly) {
  m_ = FECMatrix_Create(8, 8, 8);
  ASSERT_NE(m_, nullptr);
  for (uint32_t i = 0; i < 5; ++i) {
    const uint32_t r = FECMatrix_AddRow(m_, i, i + 1, true);
    FECMatrix_SetCoef(m_, r, i, 1);
    uint8_t p[4] = {static_cast<uint8_t>(i), 0, 0, 0};
    FECMatrix_SetPayload(m_, r, p, 4);
  }
  FECMatrix_RemoveFirstRows(m_, 3);
  EXPECT_EQ(FECMatrix_RowCount(m_), 2u);
  EXPECT_EQ(m_->maxColumn, 2u);
  EXPECT_TRUE(FECMatrix_IsSolved(m_, 0));
  EXPECT_TRUE(FECMatrix_IsSolved(m_, 1));
  EXPECT_EQ(Payload(m_, 0)[0], 3);
  // The ring wraps: new rows at relative columns 2..7 reuse freed entries.
  for (uint32_t i = 2; i < 8; ++i) {
    const uint32_t r = FECMatrix_AddRow(m_, i, i + 1, true);
    FECMatrix_SetCoef(m_, r, i, 1);
  }
  for (uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(FECMatrix_IsSolved(m_, i)) << i;
  FECMatrix_RemoveRow(m_, 0);
  EXPECT_EQ(FECMatrix_RowCount(m_), 7u);
}

TEST_F(FECMatrixTest, EliminateSolvesAnyOrderAndRemovesDependentRows) {
  // Three coded rows over three columns in arbitrary order, plus one that is
  // the sum of two of them: three unit rows remain, one counted redundant.
  m_ = FECMatrix_Create(5, 4, 4);
  ASSERT_NE(m_, nullptr);
  const uint8_t coefs[4][3] = {{3, 1, 0}, {1, 1, 1}, {0, 2, 9}, {2, 0, 1}};
  const uint8_t source[3] = {0x11, 0x22, 0x33};
  for (int r = 0; r < 4; ++r) {
    const uint32_t i = FECMatrix_AddRow(m_, 0, 3, coefs[r][0] == 1);
    uint8_t p[4] = {0, 0, 0, 0};
    for (int c = 0; c < 3; ++c) {
      FECMatrix_SetCoef(m_, i, c, coefs[r][c]);
      p[0] ^= gf_mul(coefs[r][c], source[c]);
    }
    FECMatrix_SetPayload(m_, i, p, 4);
  }
  FECMatrix_Eliminate(m_);
  ASSERT_EQ(FECMatrix_RowCount(m_), 3u);
  EXPECT_EQ(m_->redundantRemoved, 1u);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(FECMatrix_IsSolved(m_, i)) << i;
    EXPECT_EQ(Payload(m_, i)[0], source[i]) << i;
  }
}

TEST(FECMatrixDeathTest, FatalChecks) {
  GF8_InitTables();
  EXPECT_DEATH(FECMatrix_Create(4, 12, 8), "VERIFY");  // not a power of 2
  EXPECT_DEATH(FECMatrix_Create(4, 8, 10), "VERIFY");  // not a multiple of 4
  FECMatrix* m = FECMatrix_Create(1, 8, 8);
  ASSERT_NE(m, nullptr);
  EXPECT_DEATH(FECMatrix_AddRow(m, 3, 2, false), "VERIFY");  // inverted
  EXPECT_DEATH(FECMatrix_AddRow(m, 0, 9, false), "VERIFY");  // beyond coefCap
  FECMatrix_AddRow(m, 0, 1, true);
  EXPECT_DEATH(FECMatrix_AddRow(m, 1, 2, true), "VERIFY");  // full
  EXPECT_DEATH(FECMatrix_RemoveRow(m, 1), "VERIFY");        // beyond the rows
  FECMatrix_Free(m);
}

}  // namespace
