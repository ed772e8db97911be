/*
 * Feeds source and coded rows to a receive matrix in chosen and in shuffled orders, and checks
 * what comes out, in which order and how it was counted. Receiver translates absolute row numbers
 * to matrix columns through base_, drains solved rows after each insert and compares them with the
 * sources the coded rows were built from. The table test pins the counters for small cases, the
 * seeded test slides through several windows, and two tests call the matrix directly for its range
 * and abort rules.
 */
#include "lib/udpfec/fec_receive_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lib/udpfec/fec_test_rows.h"
#include "lib/udpfec/gf8.h"

namespace {

using kyx::testing::CodedRow;
using kyx::testing::Row;
using kyx::testing::SameRow;
using kyx::testing::SourceRow;

constexpr uint32_t kPayload = 1156;

// A receive matrix over a stream of source rows; rows handed out are checked
// against their sources and remembered by absolute row number.
class Receiver {
 public:
  Receiver(uint32_t window, const std::vector<Row>* sources) : sources_(sources) {
    // The field tables are set up before the first coded row is built or eliminated.
    GF8_InitTables();
    rm_ = FECReceiveMatrix_Create(window, kPayload);
  }
  ~Receiver() { FECReceiveMatrix_Free(rm_); }

  // A row over absolute rows [start, start + count); false when it did not fit.
  bool Insert(uint32_t start, uint32_t count, uint32_t mode, uint32_t seed) {
    const Row payload =
        count == 1 ? (*sources_)[start] : CodedRow(*sources_, start, count, mode, seed);
    // A start already slid out wraps to a huge value, which Fits refuses: start 1 with base_ 2
    // becomes 0xFFFFFFFF.
    const uint32_t rel = start - base_;
    if (!FECReceiveMatrix_Fits(rm_, rel, count)) return false;
    FECReceiveMatrix_Insert(rm_, rel, count, mode, seed, payload.data(), payload.size());
    // Draining at once makes out_ record the order in which rows became available, and lets later
    // duplicates be counted as old.
    Drain();
    return true;
  }
  void Drain() {
    for (int32_t i; (i = FECReceiveMatrix_NextDecoded(rm_)) >= 0;) {
      uint32_t length = 0;
      const uint8_t* row = FECReceiveMatrix_GetRow(rm_, i, &length);
      const uint32_t abs = base_ + i;
      ASSERT_LT(abs, sources_->size());
      ASSERT_TRUE(SameRow(row, length, (*sources_)[abs])) << "row " << abs;
      out_.push_back(abs);
    }
  }
  void Slide(uint32_t n) {
    FECReceiveMatrix_Slide(rm_, n);
    // Moves with the matrix columns; if the two drifted apart, Drain would compare rows with the
    // wrong sources.
    base_ += n;
  }
  const std::vector<uint32_t>& out() const { return out_; }
  FECReceiveMatrix* rm() { return rm_; }

 private:
  const std::vector<Row>* sources_;
  FECReceiveMatrix* rm_;
  uint32_t base_ = 0;
  std::vector<uint32_t> out_;
};

std::vector<Row> Sources(uint32_t n, uint32_t seed, uint32_t maxLength = 1152) {
  std::mt19937 rng(seed);
  std::vector<Row> rows;
  for (uint32_t i = 0; i < n; ++i) rows.push_back(SourceRow(rng() % (maxLength + 1), rng()));
  return rows;
}

// The first packet number whose first mode-1 coefficient is 0.
uint32_t SeedWithZeroLead() {
  for (uint32_t seed = 1;; ++seed) {
    // FECCoef_Next advances the state it is given, so a copy is used and the packet number itself
    // is returned.
    uint32_t s = seed;
    if (FECCoef_Next(kFECCodingBinary, &s) == 0) return seed;
  }
}

struct Event {
  char kind;  // 'S' source row, 'C' coded row, 'H' slide the handed-out rows
  uint32_t start = 0, count = 1, mode = 0, seed = 0;
};

// The three counters add up to the number of rows inserted, as each insert raises exactly one of
// them.
struct ArrivalCase {
  std::string name;
  std::vector<Event> events;
  std::vector<uint32_t> handedOut;
  uint64_t useful, old, redundant;
};

TEST(FECReceiveMatrixTest, ArrivalOrders) {
  const uint32_t z = SeedWithZeroLead();
  // A repeat counts as old once its row was handed out and as redundant before that: in S2 S2 S0
  // S1 the second S2 arrives with nextOut still 0, so elimination removes it. In the zero-lead
  // case the mode-1 row involves only columns 1 and 2, so together with S1 and S2 one of the three
  // rows is redundant whatever its other coefficients are, and the last coded row supplies row 0.
  const std::vector<ArrivalCase> cases = {
      {"lost row decoded by coded row",
       {{'S', 0}, {'S', 2}, {'C', 0, 3, 2, 1000}},
       {0, 1, 2},
       3,
       0,
       0},
      {"reversed", {{'S', 2}, {'S', 1}, {'S', 0}}, {0, 1, 2}, 3, 0, 0},
      {"duplicates of handed-out rows",
       {{'S', 0}, {'S', 1}, {'S', 1}, {'S', 2}, {'S', 2}},
       {0, 1, 2},
       3,
       2,
       0},
      {"duplicates before decoding", {{'S', 2}, {'S', 2}, {'S', 0}, {'S', 1}}, {0, 1, 2}, 3, 0, 1},
      {"coded row first", {{'C', 0, 3, 2, 77}, {'S', 0}, {'S', 1}}, {0, 1, 2}, 3, 0, 0},
      {"xor row first", {{'C', 0, 3, 0, 5}, {'S', 2}, {'S', 1}}, {0, 1, 2}, 3, 0, 0},
      {"combination of held rows", {{'S', 1}, {'S', 2}, {'C', 1, 2, 2, 9}}, {}, 2, 0, 1},
      {"two coded rows for two losses",
       {{'S', 0}, {'C', 0, 4, 2, 11}, {'S', 3}, {'C', 1, 3, 2, 12}},
       {0, 1, 2, 3},
       4,
       0,
       0},
      {"covered rows are old",
       {{'S', 0}, {'S', 1}, {'S', 0}, {'C', 0, 2, 2, 3}, {'S', 2}},
       {0, 1, 2},
       3,
       2,
       0},
      {"mode-1 row with a zero leading coefficient",
       {{'S', 1}, {'C', 0, 3, 1, z}, {'S', 2}, {'C', 0, 3, 2, 50}},
       {0, 1, 2},
       3,
       0,
       1},
      {"after a slide",
       {{'S', 0}, {'S', 1}, {'H'}, {'S', 3}, {'S', 4}, {'C', 2, 3, 2, 8}},
       {0, 1, 2, 3, 4},
       5,
       0,
       0},
  };
  const std::vector<Row> sources = Sources(8, 1);
  for (const ArrivalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r(4, &sources);
    uint32_t handled = 0;
    for (const Event& e : c.events) {
      if (e.kind == 'H') {
        // Only rows handed out since the previous slide are dropped. In the last case that is 2 -
        // 0, after which the coded row over 2-4 covers columns 0-2 of the 4.
        r.Slide(static_cast<uint32_t>(r.out().size()) - handled);
        handled = static_cast<uint32_t>(r.out().size());
        continue;
      }
      ASSERT_TRUE(r.Insert(e.start, e.kind == 'S' ? 1 : e.count, e.mode, e.seed));
    }
    EXPECT_EQ(r.out(), c.handedOut);
    const FECReceiveMatrixCounters n = FECReceiveMatrix_Counters(r.rm());
    EXPECT_EQ(n.useful, c.useful);
    EXPECT_EQ(n.old, c.old);
    EXPECT_EQ(n.redundant, c.redundant);
    // The counter is a running total that a slide does not lower, so it is compared with the whole
    // list.
    EXPECT_EQ(n.handedOut, c.handedOut.size());
  }
}

TEST(FECReceiveMatrixTest, FitsRefusesRangesOutsideTheColumns) {
  GF8_InitTables();
  FECReceiveMatrix* rm = FECReceiveMatrix_Create(8, 16);
  ASSERT_NE(rm, nullptr);
  // The last two ranges would pass a plain start + count test, since 0xFFFFFFFF + 2 wraps to 1 and
  // 1 + 0xFFFFFFFF to 0. Fits compares count with window - start instead.
  struct {
    uint32_t start, count;
    bool fits;
  } cases[] = {{0, 1, true},  {7, 1, true},           {0, 8, true},
               {0, 0, false}, {8, 1, false},          {0, 9, false},
               {7, 2, false}, {0xFFFFFFFF, 2, false}, {1, 0xFFFFFFFF, false}};
  for (const auto& c : cases) EXPECT_EQ(FECReceiveMatrix_Fits(rm, c.start, c.count), c.fits);
  FECReceiveMatrix_Free(rm);
}

TEST(FECReceiveMatrixDeathTest, ReadingARowNotHandedOutStops) {
  GF8_InitTables();
  FECReceiveMatrix* rm = FECReceiveMatrix_Create(8, 16);
  const Row row = SourceRow(4, 1);
  // Only column 1 is filled, so row 0 is missing and nextOut stays 0.
  FECReceiveMatrix_Insert(rm, 1, 1, 2, 0, row.data(), row.size());
  uint32_t length;
  EXPECT_DEATH(FECReceiveMatrix_GetRow(rm, 0, &length), "VERIFY");
  // Mode 3 is above the last coding mode. The death checks run in a child process, so the matrix
  // here is still intact when it is freed.
  EXPECT_DEATH(FECReceiveMatrix_Insert(rm, 0, 2, 3, 0, row.data(), row.size()), "VERIFY");
  FECReceiveMatrix_Free(rm);
}

// Seeded windows of source rows with up to 20 % lost, coded rows over random
// sub-ranges and over the whole window, everything shuffled: every row comes
// out once, in order, equal to its source; then the window slides on.
TEST(FECReceiveMatrixTest, SeededLossAndShuffle) {
  struct Run {
    uint32_t window, windows, seed;
  } runs[] = {{8, 12, 1}, {16, 8, 2}, {64, 4, 3}, {128, 2, 4}, {512, 1, 5}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.window);
    std::mt19937 rng(run.seed);
    const std::vector<Row> sources = Sources(run.window * run.windows, run.seed, 300);
    Receiver r(run.window, &sources);
    for (uint32_t w = 0; w < run.windows; ++w) {
      const uint32_t base = w * run.window;
      std::vector<Event> events;
      const double loss = (rng() % 21) / 100.0;
      uint32_t lost = 0;
      for (uint32_t i = 0; i < run.window; ++i) {
        if (std::uniform_real_distribution<>(0, 1)(rng) < loss) {
          ++lost;
        } else {
          events.push_back({'S', base + i, 1, 0, 0});
        }
      }
      for (uint32_t k = 0; k < lost / 2; ++k) {
        const uint32_t start = rng() % run.window;
        // The count ends at the window's edge at the latest; a count of 1 makes this a plain
        // source row, possibly a duplicate.
        const uint32_t count = 1 + rng() % (run.window - start);
        events.push_back({'C', base + start, count, 2, static_cast<uint32_t>(rng())});
      }
      // One row over the whole window for each loss, plus two spare in case some combinations are
      // dependent. With 3 rows lost there are 5 of these and 1 over a sub-range.
      for (uint32_t k = 0; k < lost + 2; ++k) {
        events.push_back({'C', base, run.window, 2, static_cast<uint32_t>(rng())});
      }
      std::shuffle(events.begin(), events.end(), rng);
      for (const Event& e : events) {
        ASSERT_TRUE(r.Insert(e.start, e.count, e.mode, e.seed));
        // A fatal assertion inside Drain leaves only Drain, so the failure is looked up here to
        // end the test.
        if (::testing::Test::HasFatalFailure()) return;
      }
      ASSERT_EQ(r.out().size(), base + run.window);
      for (uint32_t i = 0; i < base + run.window; ++i) ASSERT_EQ(r.out()[i], i);
      r.Slide(run.window);
      // Redundant rows were removed on insertion, so sliding a full window leaves nothing behind.
      EXPECT_EQ(FECReceiveMatrix_RowCount(r.rm()), 0u);
    }
  }
}

}  // namespace
