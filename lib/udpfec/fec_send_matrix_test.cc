/*
 * Checks how the send matrix cuts bytes into rows, when it gives the writable notice, and whether
 * its coded rows are right. The first tests follow byte counts through staging, rows and
 * acknowledgements. The later ones compare coded rows with ISA-L's encoder, then drop source rows
 * and rebuild them both by ISA-L matrix inversion and through the receive matrix. Random data
 * comes from fixed seeds, so runs repeat exactly.
 */
#include "lib/udpfec/fec_send_matrix.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <random>
#include <vector>

#include "lib/udpfec/fec_receive_matrix.h"
#include "lib/udpfec/fec_test_rows.h"
#include "lib/udpfec/gf8.h"

namespace {

using kyx::testing::Coefficients;
using kyx::testing::Row;
using kyx::testing::SameRow;

class FECSendMatrixTest : public ::testing::Test {
 protected:
  // The GF8 tables must exist before a coded row is computed, so they are built once ahead of the
  // tests.
  static void SetUpTestSuite() { GF8_InitTables(); }
  // Frees the matrix even when an ASSERT ends a test early. A test that replaces sm_ must free the
  // old one itself.
  void TearDown() override { FECSendMatrix_Free(sm_); }
  FECSendMatrix* sm_ = nullptr;
};

std::vector<uint8_t> Seeded(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Reads the length from the 4-byte chunk header, to be checked against the row length that the
// matrix reports.
uint32_t ChunkLength(const uint8_t* row) {
  FECChunkHeader chunk;
  size_t size;
  FECChunkHeader_Read(row, 4, &chunk, &size);
  return chunk.length;
}

TEST_F(FECSendMatrixTest, FullRowsAtOnceAndTheRestStaged) {
  sm_ = FECSendMatrix_Create(512, 1156);
  ASSERT_NE(sm_, nullptr);
  EXPECT_EQ(sm_->maxData, 1152u);
  const auto data = Seeded(5000, 1);
  // 5000 bytes make four full rows of 1152, which is 4608, and leave 392 in staging until
  // FECSendMatrix_MoveStaged cuts them into a fifth, short row.
  EXPECT_EQ(FECSendMatrix_Append(sm_, data.data(), data.size()), 5000u);
  EXPECT_EQ(FECSendMatrix_RowCount(sm_), 4u);
  EXPECT_EQ(sm_->stagingFill, 392u);
  EXPECT_EQ(FECSendMatrix_QueuedBytes(sm_, 0), 4 * 1152 + 392u);
  EXPECT_TRUE(FECSendMatrix_HasUnsent(sm_, 4));
  FECSendMatrix_MoveStaged(sm_);
  ASSERT_EQ(FECSendMatrix_RowCount(sm_), 5u);
  EXPECT_FALSE(FECSendMatrix_HasUnsent(sm_, 5));
  std::vector<uint8_t> joined;
  for (uint32_t i = 0; i < 5; ++i) {
    uint32_t length;
    const uint8_t* row = FECSendMatrix_GetRow(sm_, i, &length);
    // Joining the data behind each header must give back the input, which proves that no byte was
    // lost, doubled or reordered.
    ASSERT_EQ(length, 4 + ChunkLength(row));
    joined.insert(joined.end(), row + 4, row + length);
  }
  EXPECT_EQ(joined, data);
  uint32_t length;
  EXPECT_EQ(FECSendMatrix_GetRow(sm_, 5, &length), nullptr);
  const uint8_t header[4] = {0x90, 0x10, 0, 0};  // (1152 << 21) | (1 << 20)
  EXPECT_TRUE(std::equal(header, header + 4, FECSendMatrix_GetRow(sm_, 0, &length)));
}

TEST_F(FECSendMatrixTest, WritableNoticeAndFullStaging) {
  sm_ = FECSendMatrix_Create(2, 1156);
  ASSERT_NE(sm_, nullptr);
  const auto data = Seeded(2 * 1048576, 2);
  // Two rows take 2304 bytes and staging takes 1048576; the rest of the input is refused.
  EXPECT_EQ(FECSendMatrix_Append(sm_, data.data(), data.size()), 2 * 1152 + 1048576u);
  EXPECT_EQ(FECSendMatrix_Append(sm_, data.data(), 10), 0u);  // full staging takes nothing
  EXPECT_FALSE(FECSendMatrix_MoveStaged(sm_));                // no room was freed
  uint32_t acked = 0;
  bool told = false;
  while (!told) {
    // Each pass frees two rows, and two full rows from staging replace them, opening 2304 bytes.
    // Seven passes free 16128, still too few; the eighth reaches 18432 and brings the notice.
    FECSendMatrix_RemoveAcked(sm_, 2);
    acked += 2;
    told = FECSendMatrix_MoveStaged(sm_);
  }
  // Told once, when more than 16384 bytes are free.
  EXPECT_GT(kFECStagingSize - sm_->stagingFill, kFECWritableRoom);
  // Without the last pass's two rows the free space was still within the limit, so the notice did
  // not come late.
  EXPECT_LE(kFECStagingSize - sm_->stagingFill - 2 * 1152, kFECWritableRoom);
  FECSendMatrix_RemoveAcked(sm_, 2);
  EXPECT_FALSE(FECSendMatrix_MoveStaged(sm_));
  // A write that is taken makes the next free room worth a notice again.
  EXPECT_GT(FECSendMatrix_Append(sm_, data.data(), 1), 0u);
  FECSendMatrix_RemoveAcked(sm_, 2);
  EXPECT_TRUE(FECSendMatrix_MoveStaged(sm_));
}

TEST_F(FECSendMatrixTest, LargePacketsKeepRowsWithinTheChunkLength) {
  // The row could hold 32720 data bytes, but the chunk length caps it at 2047. The 100000 bytes
  // therefore need 49 rows, 48 full ones and one of 1744, which fit in the 64 allowed.
  sm_ = FECSendMatrix_Create(64, 32768 - 44);
  ASSERT_NE(sm_, nullptr);
  EXPECT_EQ(sm_->maxData, 2047u);
  const auto data = Seeded(100000, 3);
  ASSERT_EQ(FECSendMatrix_Append(sm_, data.data(), data.size()), data.size());
  FECSendMatrix_MoveStaged(sm_);
  size_t total = 0;
  for (uint32_t i = 0; i < FECSendMatrix_RowCount(sm_); ++i) {
    uint32_t length;
    const uint8_t* row = FECSendMatrix_GetRow(sm_, i, &length);
    ASSERT_LE(ChunkLength(row), 2047u);
    ASSERT_EQ(length, 4 + ChunkLength(row));
    ASSERT_TRUE(std::equal(row + 4, row + length, data.begin() + total));
    total += length - 4;
  }
  EXPECT_EQ(total, data.size());
}

TEST_F(FECSendMatrixTest, EmptyRowsAndCodedRowModes) {
  // Rows of 16 bytes carry 12 data bytes, so the 20 bytes below become rows of 12 and 8. With the
  // empty row that fills all three places.
  sm_ = FECSendMatrix_Create(3, 16);
  ASSERT_NE(sm_, nullptr);
  ASSERT_TRUE(FECSendMatrix_AppendEmptyRow(sm_));
  uint32_t length;
  const uint8_t* row = FECSendMatrix_GetRow(sm_, 0, &length);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(row[0] << 24 | row[1] << 16 | row[2] << 8 | row[3], 0x00100000);
  const auto data = Seeded(20, 4);
  FECSendMatrix_Append(sm_, data.data(), data.size());
  FECSendMatrix_MoveStaged(sm_);
  EXPECT_FALSE(FECSendMatrix_AppendEmptyRow(sm_));  // 3 rows: full
  const uint8_t* payload;
  uint32_t mode = 2;
  EXPECT_FALSE(FECSendMatrix_MakeCodedRow(sm_, 0, 1, &payload, &length, &mode));
  // A count of 1 returns row 0 itself: the mode stays as passed, no temporary row is made and
  // nothing becomes pending, so the next call still yields the XOR row.
  ASSERT_TRUE(FECSendMatrix_MakeCodedRow(sm_, 1, 1, &payload, &length, &mode));
  EXPECT_EQ(payload, FECSendMatrix_GetRow(sm_, 0, &length));
  EXPECT_EQ(mode, 2u);
  // Nothing pending: an XOR row, and its rows stay pending until acked.
  ASSERT_TRUE(FECSendMatrix_MakeCodedRow(sm_, 3, 1, &payload, &length, &mode));
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(FECSendMatrix_RowCount(sm_), 3u);
  FECSendMatrix_DropTempRow(sm_);
  mode = 1;  // a binary peer mode is never used
  ASSERT_TRUE(FECSendMatrix_MakeCodedRow(sm_, 2, 1, &payload, &length, &mode));
  EXPECT_EQ(mode, 2u);
  FECSendMatrix_DropTempRow(sm_);
  FECSendMatrix_RemoveAcked(sm_, 3);
  EXPECT_EQ(sm_->fecPending, 0u);
  EXPECT_EQ(FECSendMatrix_RowCount(sm_), 0u);
}

// Source rows of mixed lengths as the send matrix cuts them; the reference
// copies are padded to the longest with zeros, as ISA-L needs.
struct Stream {
  std::vector<Row> rows;
  size_t longest = 0;
};

// Each write is at most one row long and is cut at once, so n writes give exactly n rows. The rows
// are copied out, so the reference data does not depend on the matrix afterwards.
Stream FillRows(FECSendMatrix* sm, uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Stream s;
  for (uint32_t i = 0; i < n; ++i) {
    const auto data = Seeded(1 + rng() % sm->maxData, rng());
    EXPECT_EQ(FECSendMatrix_Append(sm, data.data(), data.size()), data.size());
    FECSendMatrix_MoveStaged(sm);
  }
  EXPECT_EQ(FECSendMatrix_RowCount(sm), n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t length;
    const uint8_t* row = FECSendMatrix_GetRow(sm, i, &length);
    s.rows.emplace_back(row, row + length);
    s.longest = std::max<size_t>(s.longest, length);
  }
  return s;
}

// ISA-L's encoding of one output row with the given coefficients.
Row IsalEncode(const std::vector<Row>& rows, const std::vector<uint8_t>& coefs, size_t len) {
  const int k = static_cast<int>(rows.size());
  std::vector<Row> padded = rows;
  std::vector<uint8_t*> data;
  for (auto& r : padded) {
    // Resizing pads with zeros, matching the zeros that the send matrix keeps behind short rows.
    r.resize(len);
    data.push_back(r.data());
  }
  // ISA-L expands each coefficient into 32 bytes of lookup tables.
  std::vector<uint8_t> a = coefs, tables(32 * k);
  ec_init_tables(k, 1, a.data(), tables.data());
  Row out(len);
  uint8_t* coding[1] = {out.data()};
  ec_encode_data(static_cast<int>(len), k, 1, tables.data(), data.data(), coding);
  return out;
}

TEST_F(FECSendMatrixTest, CodedRowsEqualIsal) {
  // 512 rows fill the matrix completely, so that case also covers a coded row made in the spare
  // place.
  for (uint32_t count : {2u, 3u, 64u, 512u}) {
    for (uint32_t seed : {1u, 16807u, 0x7FFFFFFFu, 0xDEADBEEFu}) {
      SCOPED_TRACE(::testing::Message() << count << " rows, seed " << seed);
      FECSendMatrix_Free(sm_);
      sm_ = FECSendMatrix_Create(512, 1156);
      const Stream s = FillRows(sm_, count, seed);
      // The same mode is requested twice on purpose: the first call finds nothing pending and
      // switches to XOR, the second finds all rows pending and keeps the field mode.
      for (uint32_t wanted : {2u, 2u}) {
        uint32_t mode = wanted;
        const uint8_t* payload;
        uint32_t length;
        ASSERT_TRUE(FECSendMatrix_MakeCodedRow(sm_, count, seed, &payload, &length, &mode));
        // The first row is the XOR row; the next one uses the field mode.
        ASSERT_EQ(length, s.longest);
        const Row expected = IsalEncode(s.rows, Coefficients(count, mode, seed), s.longest);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), payload)) << "mode " << mode;
        FECSendMatrix_DropTempRow(sm_);
      }
      EXPECT_EQ(FECSendMatrix_RowCount(sm_), count);
    }
  }
}

// Drop r source rows and keep r coded rows: ISA-L (the known rows subtracted,
// the lost rows' submatrix inverted) and the receive matrix both rebuild the
// dropped rows exactly.
TEST_F(FECSendMatrixTest, LostRowsRebuiltLikeIsal) {
  const uint32_t k = 64;
  sm_ = FECSendMatrix_Create(512, 1156);
  const Stream s = FillRows(sm_, k, 9);
  std::mt19937 rng(10);
  std::vector<uint32_t> order(k);
  for (uint32_t i = 0; i < k; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  const uint32_t r = 6;
  // The first six indexes of the shuffled order are the lost rows; they are sorted because
  // binary_search needs that.
  std::vector<uint32_t> lost(order.begin(), order.begin() + r);
  std::sort(lost.begin(), lost.end());

  // Coded rows: one XOR row, then field-mode rows.
  std::vector<Row> coded;
  std::vector<std::vector<uint8_t>> coefs;
  uint32_t mode = 2;
  for (uint32_t j = 0; j < r; ++j) {
    const uint32_t seed = 1000 + j;
    const uint8_t* payload;
    uint32_t length;
    ASSERT_TRUE(FECSendMatrix_MakeCodedRow(sm_, k, seed, &payload, &length, &mode));
    coded.emplace_back(payload, payload + length);
    // mode now holds what the call chose, 0 for the first row and 2 after it, so the coefficients
    // match the row really made. It is reset below for the next call.
    coefs.push_back(Coefficients(k, mode, seed));
    FECSendMatrix_DropTempRow(sm_);
    mode = 2;
  }

  // ISA-L: c'_j = c_j + sum over known rows; x_lost = B^-1 c'.
  const size_t len = s.longest;
  std::vector<Row> reduced(r);
  for (uint32_t j = 0; j < r; ++j) {
    std::vector<Row> known;
    std::vector<uint8_t> a;
    for (uint32_t i = 0; i < k; ++i) {
      if (std::binary_search(lost.begin(), lost.end(), i)) continue;
      known.push_back(s.rows[i]);
      a.push_back(coefs[j][i]);
    }
    reduced[j] = IsalEncode(known, a, len);
    // Addition and subtraction are both XOR in this field, so adding the known rows' share removes
    // it and leaves a sum over the lost rows alone.
    for (size_t b = 0; b < len; ++b) reduced[j][b] ^= b < coded[j].size() ? coded[j][b] : 0;
  }
  std::vector<uint8_t> bm(r * r), inv(r * r);
  for (uint32_t j = 0; j < r; ++j) {
    // Row j holds the coefficients that coded row j gave the six lost rows, a square system with
    // one equation per lost row.
    for (uint32_t l = 0; l < r; ++l) bm[j * r + l] = coefs[j][lost[l]];
  }
  // A nonzero result would mean that these coded rows are not independent and cannot restore six
  // losses.
  ASSERT_EQ(gf_invert_matrix(bm.data(), inv.data(), r), 0);
  for (uint32_t l = 0; l < r; ++l) {
    std::vector<uint8_t> row(inv.begin() + l * r, inv.begin() + (l + 1) * r);
    // Row l of the inverse, applied to the reduced rows, gives lost row l. It is padded to the
    // longest length, hence the comparison through SameRow.
    const Row x = IsalEncode(reduced, row, len);
    EXPECT_TRUE(SameRow(x.data(), static_cast<uint32_t>(len), s.rows[lost[l]])) << lost[l];
  }

  // The receive matrix, rows in shuffled order.
  FECReceiveMatrix* rm = FECReceiveMatrix_Create(512, 1156);
  std::vector<int> arrivals;
  for (uint32_t i = 0; i < k; ++i) {
    if (!std::binary_search(lost.begin(), lost.end(), i)) arrivals.push_back(static_cast<int>(i));
  }
  // Coded row j is stored as -1 - j, from -1 to -6, so one shuffled list can mix both kinds; the
  // loop below undoes this with the same formula.
  for (uint32_t j = 0; j < r; ++j) arrivals.push_back(-1 - static_cast<int>(j));
  std::shuffle(arrivals.begin(), arrivals.end(), rng);
  for (int a : arrivals) {
    if (a >= 0) {
      FECReceiveMatrix_Insert(rm, a, 1, 2, 0, s.rows[a].data(), s.rows[a].size());
    } else {
      const uint32_t j = -1 - a;
      // The receiver gets no coefficients, just the mode and the seed 1000 + j, which must equal
      // those used to make the row.
      FECReceiveMatrix_Insert(rm, 0, k, j == 0 ? 0 : 2, 1000 + j, coded[j].data(), coded[j].size());
    }
  }
  for (uint32_t i = 0; i < k; ++i) {
    // By now 58 source rows and 6 coded rows are in, exactly as many as there are unknowns, so all
    // 64 must come out, in order.
    ASSERT_EQ(FECReceiveMatrix_NextDecoded(rm), static_cast<int32_t>(i));
    uint32_t length;
    const uint8_t* row = FECReceiveMatrix_GetRow(rm, i, &length);
    EXPECT_TRUE(SameRow(row, length, s.rows[i])) << i;
  }
  FECReceiveMatrix_Free(rm);
}

}  // namespace
