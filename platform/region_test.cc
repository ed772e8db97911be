/*
 * Holds Region to pixman: both build regions from the same rectangles, run the same operations,
 * and must end with the same rectangles in the same order. Random lists cover single operations
 * and long chains, while small tables give the answers by hand for edges that touch, nest, vanish
 * or lie at the ends of the 32-bit range. The other tests cover offsets that run out of range,
 * copies and moves, the byte format with its refused headers, and the texts for known and unknown
 * codes. Random generators have fixed seeds, so a failing round repeats on the next run.
 */
#include "platform/region.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/region_data.h"

namespace kyx::platform {
namespace {

// The ends of the coordinate range, where an edge computed in 32 bits would overflow.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// pixman is the independent implementation every result is held to.
class Pixman {
 public:
  // The destructor calls fini, so every constructor has to leave r_ initialised, here as an empty
  // region.
  Pixman() { pixman_region32_init(&r_); }
  // Empty and inverted rectangles are dropped before pixman sees them, matching Region, which is
  // expected to ignore them.
  explicit Pixman(const std::vector<Rect>& rects) {
    std::vector<pixman_box32_t> boxes;
    for (const Rect& x : rects) {
      if (!x.IsEmpty()) boxes.push_back({x.left, x.top, x.right, x.bottom});
    }
    pixman_region32_init_rects(&r_, boxes.data(), static_cast<int>(boxes.size()));
  }
  ~Pixman() { pixman_region32_fini(&r_); }
  // Two copies would hold the same pixman storage and both would free it, so copying is ruled out.
  Pixman(const Pixman&) = delete;
  Pixman& operator=(const Pixman&) = delete;

  pixman_region32_t* get() { return &r_; }
  // The boxes pixman returns belong to r_, so they are copied out and the result may outlive this
  // object, as it does in PixmanCombine.
  std::vector<Rect> Rects() {
    int n = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&r_, &n);
    std::vector<Rect> out;
    for (int i = 0; i < n; ++i) out.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
    return out;
  }

 private:
  pixman_region32_t r_;
};

// pixman's answer for a (op) b; exclusive or as (a - b) | (b - a).
std::vector<Rect> PixmanCombine(const std::vector<Rect>& a, const std::vector<Rect>& b,
                                RegionOp op) {
  Pixman pa(a), pb(b), out;
  switch (op) {
    case RegionOp::kAnd:
      pixman_region32_intersect(out.get(), pa.get(), pb.get());
      break;
    case RegionOp::kOr:
      pixman_region32_union(out.get(), pa.get(), pb.get());
      break;
    case RegionOp::kDiff:
      pixman_region32_subtract(out.get(), pa.get(), pb.get());
      break;
    // pixman is given no exclusive or here, so the two one-sided differences go into regions of
    // their own and are then joined; pa and pb must stay unchanged until both are taken.
    case RegionOp::kXor: {
      Pixman ab, ba;
      pixman_region32_subtract(ab.get(), pa.get(), pb.get());
      pixman_region32_subtract(ba.get(), pb.get(), pa.get());
      pixman_region32_union(out.get(), ab.get(), ba.get());
      break;
    }
    case RegionOp::kCopy:
      pixman_region32_copy(out.get(), pa.get());
      break;
  }
  return out.Rects();
}

// Copies into the same vector type the pixman side returns, so that one comparison checks count,
// order and coordinates.
std::vector<Rect> Ours(const Region& r) {
  return {r.Rects().begin(), r.Rects().end()};
}

// The type follows from the number of rectangles alone: 0 is null, 1 is simple, 2 or more is
// complex.
RegionType TypeOf(size_t count) {
  return count == 0 ? RegionType::kNull : count == 1 ? RegionType::kSimple : RegionType::kComplex;
}

// Random rectangles: in [0, range) to force shared and touching edges, or
// anywhere in the 32-bit range (range 0).
std::vector<Rect> RandomRects(std::mt19937& rng, int count, int32_t range) {
  std::vector<Rect> rects;
  auto coordinate = [&]() -> int32_t {
    // All 32 bits of the generator are used, so about half of the coordinates are negative.
    if (range == 0) return static_cast<int32_t>(rng());
    return static_cast<int32_t>(rng() % static_cast<uint32_t>(range));
  };
  // Draws with no width or height are thrown away and drawn again, so exactly `count` rectangles
  // come back. A range of 1 would never end, because every coordinate would be 0.
  while (static_cast<int>(rects.size()) < count) {
    int32_t x1 = coordinate(), x2 = coordinate(), y1 = coordinate(), y2 = coordinate();
    if (x1 == x2 || y1 == y2) continue;
    // Sorting the pairs turns any two corners into a proper rectangle: x 40 and 12 with y 7 and 30
    // give {12, 7, 40, 30}.
    rects.push_back({std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)});
  }
  return rects;
}

// kCopy has to stay last: the chain test picks with `rng() % 4` and so reaches only the four
// operations before it.
const RegionOp kOps[] = {RegionOp::kAnd, RegionOp::kOr, RegionOp::kXor, RegionOp::kDiff,
                         RegionOp::kCopy};

TEST(RegionTest, RandomRegionsAgreeWithPixmanForEveryOperation) {
  std::mt19937 rng(20261226);
  for (int32_t range : {64, 0}) {
    for (int round = 0; round < 150; ++round) {
      const int n = 1 + static_cast<int>(rng() % 200);
      const int m = 1 + static_cast<int>(rng() % 200);
      std::vector<Rect> a = RandomRects(rng, n, range);
      std::vector<Rect> b = RandomRects(rng, m, range);
      Region ra(a), rb(b);
      {
        // Construction is checked alone first, so a fault there isn't reported as a fault of an
        // operation.
        Pixman pa(a);
        ASSERT_EQ(Ours(ra), pa.Rects()) << "construction, range " << range;
      }
      for (RegionOp op : kOps) {
        SCOPED_TRACE(testing::Message()
                     << "op " << static_cast<int>(op) << " range " << range << " round " << round);
        Region out;
        RegionType type = out.Combine(ra, rb, op);
        std::vector<Rect> expected = PixmanCombine(a, b, op);
        ASSERT_EQ(Ours(out), expected);
        EXPECT_EQ(type, TypeOf(expected.size()));
        // The type is checked twice, as the return value of Combine and as the state the result
        // keeps.
        EXPECT_EQ(out.Type(), type);
        // The same into one of the operands.
        Region alias = ra;
        // Here the output is also the first operand, so Combine must not overwrite rectangles it
        // still has to read.
        alias.Combine(alias, rb, op);
        ASSERT_EQ(alias, out);
      }
    }
  }
}

// Many small steps on one region, each checked: the visible-region walk
// subtracts window after window.
TEST(RegionTest, ChainsOfOperationsAgreeWithPixman) {
  std::mt19937 rng(7);
  for (int32_t range : {200, 0}) {
    Region ours(Rect{0, 0, 1920, 1080});
    Pixman theirs(std::vector<Rect>{{0, 0, 1920, 1080}});
    for (int step = 0; step < 400; ++step) {
      std::vector<Rect> next = RandomRects(rng, 1 + static_cast<int>(rng() % 3), range);
      // The remainder is 0 to 3, which leaves out kCopy; the default branch below therefore stands
      // for kXor.
      RegionOp op = kOps[rng() % 4];
      ours.Combine(ours, Region(next), op);
      Pixman other(next), result;
      switch (op) {
        case RegionOp::kAnd:
          pixman_region32_intersect(result.get(), theirs.get(), other.get());
          break;
        case RegionOp::kOr:
          pixman_region32_union(result.get(), theirs.get(), other.get());
          break;
        case RegionOp::kDiff:
          pixman_region32_subtract(result.get(), theirs.get(), other.get());
          break;
        default: {
          Pixman ab, ba;
          pixman_region32_subtract(ab.get(), theirs.get(), other.get());
          pixman_region32_subtract(ba.get(), other.get(), theirs.get());
          pixman_region32_union(result.get(), ab.get(), ba.get());
        }
      }
      // The next step starts from this result, so a mistake in one step would carry on into the
      // later ones.
      pixman_region32_copy(theirs.get(), result.get());
      ASSERT_EQ(Ours(ours), theirs.Rects()) << "step " << step << " range " << range;
      // Moved back and forth: the same region.
      Region moved = ours;
      // This holds only while no edge lies within 37 (across) or 11 (down) of an end of the range;
      // there the first move would cut the region and the second could not restore it.
      moved.Offset(-37, 11);
      moved.Offset(37, -11);
      ASSERT_EQ(moved, ours);
      // An empty region would give later intersections and differences nothing to work on. Both
      // sides must be reset together or the next comparison fails.
      if (ours.IsEmpty()) {
        // Start again from the screen.
        ours.SetRect({0, 0, 1920, 1080});
        pixman_box32_t screen = {0, 0, 1920, 1080};
        pixman_region32_reset(theirs.get(), &screen);
      }
    }
  }
}

// One row of the table: `a` (op) `b` must give `expected`, listed from top to bottom and then left
// to right, since the comparison depends on order.
struct Case {
  const char* name;
  std::vector<Rect> a;
  std::vector<Rect> b;
  RegionOp op;
  std::vector<Rect> expected;
  RegionType type;
};

TEST(RegionTest, SmallCasesWhereAFaultWouldShow) {
  // Right and bottom edges are exclusive, so {0, 0, 5, 5} and {5, 5, 10, 10} share a corner but no
  // area. The hole case cuts the square into bands 0-3, 3-6 and 6-10; the middle one keeps a piece
  // on each side, which makes four rectangles. In the overlapping squares, band 2-4 holds 0-4 and
  // 2-6, and exclusive or leaves 0-2 and 4-6.
  const Case cases[] = {
      {"a hole splits a rectangle into four",
       {{0, 0, 10, 10}},
       {{3, 3, 6, 6}},
       RegionOp::kDiff,
       {{0, 0, 10, 3}, {0, 3, 3, 6}, {6, 3, 10, 6}, {0, 6, 10, 10}},
       RegionType::kComplex},
      {"touching side by side merge into one",
       {{0, 0, 5, 10}},
       {{5, 0, 10, 10}},
       RegionOp::kOr,
       {{0, 0, 10, 10}},
       RegionType::kSimple},
      {"touching one above the other merge into one",
       {{0, 0, 10, 5}},
       {{0, 5, 10, 10}},
       RegionOp::kOr,
       {{0, 0, 10, 10}},
       RegionType::kSimple},
      {"disjoint rectangles intersect to nothing",
       {{0, 0, 5, 5}},
       {{5, 5, 10, 10}},
       RegionOp::kAnd,
       {},
       RegionType::kNull},
      {"exclusive or of equal regions is empty",
       {{0, 0, 4, 4}, {8, 0, 12, 4}},
       {{8, 0, 12, 4}, {0, 0, 4, 4}},
       RegionOp::kXor,
       {},
       RegionType::kNull},
      {"exclusive or of overlapping squares",
       {{0, 0, 4, 4}},
       {{2, 2, 6, 6}},
       RegionOp::kXor,
       {{0, 0, 4, 2}, {0, 2, 2, 4}, {4, 2, 6, 4}, {2, 4, 6, 6}},
       RegionType::kComplex},
      {"difference that leaves nothing",
       {{1, 1, 3, 3}},
       {{0, 0, 4, 4}},
       RegionOp::kDiff,
       {},
       RegionType::kNull},
      {"copy ignores the second operand",
       {{1, 2, 3, 4}},
       {{0, 0, 100, 100}},
       RegionOp::kCopy,
       {{1, 2, 3, 4}},
       RegionType::kSimple},
      {"edges at the ends of the range",
       {{kMin, kMin, kMax, kMax}},
       {{kMin, kMin, 0, 0}},
       RegionOp::kDiff,
       {{0, kMin, kMax, 0}, {kMin, 0, kMax, kMax}},
       RegionType::kComplex},
      {"whole range intersected with a corner",
       {{kMin, kMin, kMax, kMax}},
       {{kMax - 1, kMax - 1, kMax, kMax}},
       RegionOp::kAnd,
       {{kMax - 1, kMax - 1, kMax, kMax}},
       RegionType::kSimple},
      {"empty rectangles are ignored",
       {{5, 5, 5, 9}, {0, 0, 2, 2}, {9, 3, 1, 4}},
       {{3, 3, 3, 3}},
       RegionOp::kOr,
       {{0, 0, 2, 2}},
       RegionType::kSimple},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Region out;
    EXPECT_EQ(out.Combine(Region(c.a), Region(c.b), c.op), c.type);
    EXPECT_EQ(Ours(out), c.expected);
    // pixman also answers each row, so a wrong expectation written by hand would show up as well.
    EXPECT_EQ(Ours(out), PixmanCombine(c.a, c.b, c.op));
  }
}

TEST(RegionTest, ARegionMinusItselfIsEmptyAndAliasingIsAllowed) {
  Region r(std::vector<Rect>{{0, 0, 10, 10}, {20, 0, 30, 10}, {5, 20, 8, 40}});
  EXPECT_EQ(r.Type(), RegionType::kComplex);
  // Output and both operands are one object here, and the difference must still see the full
  // region on both sides.
  EXPECT_EQ(r.Combine(r, r, RegionOp::kDiff), RegionType::kNull);
  EXPECT_TRUE(r.IsEmpty());
  // The bounds must go back to all zeros and not keep those of the former rectangles.
  EXPECT_EQ(r.Bounds(), Rect{});
  Region s(std::vector<Rect>{{0, 0, 10, 10}, {20, 0, 30, 10}});
  Region copy = s;
  EXPECT_EQ(s.Combine(s, s, RegionOp::kOr), RegionType::kComplex);
  EXPECT_EQ(s, copy);
  EXPECT_EQ(s.Combine(s, s, RegionOp::kAnd), RegionType::kComplex);
  EXPECT_EQ(s, copy);
  EXPECT_EQ(s.Combine(s, s, RegionOp::kXor), RegionType::kNull);
}

TEST(RegionTest, OffsetMovesAndStopsAtTheEndsOfTheRange) {
  // Negative offsets, then a difference on the moved region.
  Region r(std::vector<Rect>{{100, 100, 200, 150}, {120, 150, 180, 300}});
  // Each edge moves by the same amounts: {100, 100, 200, 150} becomes {-50, -20, 50, 30}, so the
  // region now lies across zero.
  r.Offset(-150, -120);
  EXPECT_EQ(Ours(r), (std::vector<Rect>{{-50, -20, 50, 30}, {-30, 30, 30, 180}}));
  EXPECT_EQ(r.Bounds(), (Rect{-50, -20, 50, 180}));
  Region out;
  out.Combine(r, Region(Rect{-100, 0, 0, 100}), RegionOp::kDiff);
  EXPECT_EQ(Ours(out), PixmanCombine(Ours(r), {{-100, 0, 0, 100}}, RegionOp::kDiff));

  // Past the end: edges stop at it, collapsed rectangles go, and what now
  // touches is merged.
  Region edge(std::vector<Rect>{{kMax - 10, 0, kMax - 5, 10}, {kMax - 3, 0, kMax, 10}});
  // Moving by 20 takes all four vertical edges past kMax; each stops there, both rectangles have
  // zero width and nothing is left.
  edge.Offset(20, 0);
  EXPECT_TRUE(edge.IsEmpty());
  Region wide(std::vector<Rect>{{kMax - 30, 0, kMax - 20, 10}, {kMax - 10, 0, kMax - 5, 10}});
  // The first rectangle moves whole, from kMax - 30 to kMax - 15. The second has both vertical
  // edges stopped at kMax and disappears.
  wide.Offset(15, 0);
  EXPECT_EQ(Ours(wide), (std::vector<Rect>{{kMax - 15, 0, kMax - 5, 10}}));
  Region low(Rect{kMin, kMin, kMin + 4, kMin + 4});
  // Left and top are already at kMin and stay, while right and bottom move by 1 and 2, so the 4 by
  // 4 square shrinks to 3 by 2.
  low.Offset(-1, -2);
  EXPECT_EQ(Ours(low), (std::vector<Rect>{{kMin, kMin, kMin + 3, kMin + 2}}));
}

TEST(RegionTest, SizesAreSixtyFourBitAndTypesCountRectangles) {
  const Rect all{kMin, kMin, kMax, kMax};
  // The full width is 4294967295, too large for int32_t, and its square still fits in 64 unsigned
  // bits.
  EXPECT_EQ(all.Width(), int64_t{kMax} - kMin);
  EXPECT_EQ(all.Area(), uint64_t(0xFFFFFFFFu) * 0xFFFFFFFFu);
  EXPECT_EQ((Rect{5, 5, 1, 9}).Width(), 0);
  EXPECT_EQ(Region().Type(), RegionType::kNull);
  EXPECT_EQ(Region(Rect{0, 0, 0, 5}).Type(), RegionType::kNull);
  EXPECT_EQ(Region(all).Type(), RegionType::kSimple);
  Region two(std::vector<Rect>{{0, 0, 1, 1}, {2, 0, 3, 1}});
  EXPECT_TRUE(two.Contains(2, 0));
  // {0, 0, 1, 1} covers only the point (0, 0): x = 1 falls in the gap before the second rectangle,
  // and y = 1 is below both.
  EXPECT_FALSE(two.Contains(1, 0));
  EXPECT_FALSE(two.Contains(0, 1));
}

TEST(RegionTest, CopiesAndMovesKeepTheirOwnStorage) {
  std::mt19937 rng(3);
  Region big(RandomRects(rng, 50, 100));
  // The steps below need a region of more than four rectangles, so the random input is checked to
  // give one.
  ASSERT_GT(big.Rects().size(), 4u);
  Region small(Rect{1, 1, 2, 2});
  Region copy = big;
  EXPECT_EQ(copy, big);
  Region moved = std::move(copy);
  EXPECT_EQ(moved, big);
  EXPECT_TRUE(copy.IsEmpty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  // The same object goes from many rectangles to one and back to many, by copy and by move, so
  // assignment is tried with both larger and smaller contents.
  moved = small;
  EXPECT_EQ(moved, small);
  moved = std::move(big);
  EXPECT_GT(moved.Rects().size(), 4u);
  small = moved;
  EXPECT_EQ(small, moved);
  Region inlineMoved = Region(Rect{3, 3, 4, 4});
  EXPECT_EQ(Ours(inlineMoved), (std::vector<Rect>{{3, 3, 4, 4}}));
}

TEST(RegionDataTest, SizeQueryExactBufferHeaderAndRoundTrip) {
  Region r(std::vector<Rect>{{0, 0, 10, 3}, {0, 3, 3, 6}, {6, 3, 10, 6}, {0, 6, 10, 10}});
  ASSERT_EQ(r.Rects().size(), 4u);
  // The size query writes nothing.
  std::vector<uint8_t> small(RegionDataSize(4) - 1, 0xEE);
  // Four rectangles need 32 + 4 x 16 = 96 bytes. An empty span and a buffer of 95 bytes both get
  // that number back, and the short buffer keeps its 0xEE filling.
  EXPECT_EQ(r.Data({}), RegionDataSize(4));
  EXPECT_EQ(r.Data(small), RegionDataSize(4));
  for (uint8_t b : small) EXPECT_EQ(b, 0xEE);
  // An exact buffer is filled.
  std::vector<uint8_t> exact(RegionDataSize(4));
  ASSERT_EQ(r.Data(exact), exact.size());
  RegionDataHeader header;
  // Copied out with memcpy because a byte vector holds no RegionDataHeader object that could be
  // read in place.
  std::memcpy(&header, exact.data(), sizeof(header));
  EXPECT_EQ(header.headerSize, 32u);
  EXPECT_EQ(header.type, 1u);
  EXPECT_EQ(header.count, 4u);
  EXPECT_EQ(header.rectBytes, 64u);
  EXPECT_EQ(header.bounds.left, 0);
  EXPECT_EQ(header.bounds.bottom, 10);
  for (size_t i = 0; i < 4; ++i) {
    RegionDataRect rect;
    std::memcpy(&rect, exact.data() + 32 + 16 * i, sizeof(rect));
    const Rect& ours = r.Rects()[i];
    EXPECT_EQ(rect.left, ours.left);
    EXPECT_EQ(rect.top, ours.top);
    EXPECT_EQ(rect.right, ours.right);
    EXPECT_EQ(rect.bottom, ours.bottom);
  }
  std::optional<Region> back = Region::FromData(exact);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
  // A larger buffer: the same bytes, the rest untouched.
  std::vector<uint8_t> larger(200, 0x11);
  ASSERT_EQ(r.Data(larger), RegionDataSize(4));
  EXPECT_EQ(std::memcmp(larger.data(), exact.data(), exact.size()), 0);
  EXPECT_EQ(larger[exact.size()], 0x11);
  // The empty region: a header alone.
  std::vector<uint8_t> empty(32);
  ASSERT_EQ(Region().Data(empty), 32u);
  std::optional<Region> none = Region::FromData(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->IsEmpty());
}

TEST(RegionDataTest, FromDataRefusesHeadersThatDisagreeWithTheBuffer) {
  Region r(std::vector<Rect>{{0, 0, 1, 1}, {5, 5, 6, 6}});
  std::vector<uint8_t> good(RegionDataSize(2));
  r.Data(good);
  // Each case starts from a good copy with one 32-bit field replaced at its byte offset, so only
  // that field can be the reason for the refusal.
  auto with = [&](size_t offset, uint32_t value) {
    std::vector<uint8_t> bad = good;
    std::memcpy(bad.data() + offset, &value, sizeof(value));
    return bad;
  };
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 32)},
      {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 31)},
      {"count past the end", with(8, 3)},
      {"huge count", with(8, 0xFFFFFFFFu)},
      {"byte size not count x 16", with(12, 33)},
      {"byte size wraps with the count",
       [&] {
         // 0x10000001 x 16 is 0x100000010, which is 16 when cut to 32 bits. Count and byte size
         // would then agree for a reader that multiplies in 32 bits, so the refusal needs a wider
         // product.
         std::vector<uint8_t> b = with(8, 0x10000001u);
         uint32_t wrapped = 0x10000001u * 16u;  // 16 in 32 bits
         std::memcpy(b.data() + 12, &wrapped, 4);
         return b;
       }()},
      {"header size", with(0, 40)},
      {"type", with(4, 2)},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(Region::FromData(b.bytes).has_value());
  }
  // Rectangles from outside need not be canonical: their union is taken.
  std::vector<uint8_t> raw(RegionDataSize(2));
  // The bounds are left at zero and the right-hand rectangle comes first, yet the read succeeds:
  // the two touch at x = 5 and come back as one.
  RegionDataHeader header{32, 1, 2, 32, {0, 0, 0, 0}};
  RegionDataRect rects[2] = {{5, 0, 10, 10}, {0, 0, 5, 10}};
  std::memcpy(raw.data(), &header, 32);
  std::memcpy(raw.data() + 32, rects, 32);
  std::optional<Region> read = Region::FromData(raw);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(Ours(*read), (std::vector<Rect>{{0, 0, 10, 10}}));
}

TEST(RegionTest, OperationAndTypeNames) {
  EXPECT_STREQ(RegionOpName(1), "AND");
  EXPECT_STREQ(RegionOpName(4), "DIFF");
  EXPECT_STREQ(RegionOpName(5), "COPY");
  EXPECT_STREQ(RegionOpName(9), "9Op");
  EXPECT_STREQ(RegionTypeName(1), "Null Region");
  EXPECT_STREQ(RegionTypeName(3), "Complex Region");
  // Written as a subtraction because 2147483648 doesn't fit in an int, so the minimum can't be
  // formed by negating it.
  EXPECT_STREQ(RegionTypeName(-2147483647 - 1), "-2147483648 Region");
}

// The names of unknown values are formatted per thread: two threads naming
// different values at once each read their own (TSan sees no shared buffer).
TEST(RegionTest, NamesOfUnknownValuesAreKeptPerThread) {
  auto name = [](int value) {
    // Many rounds give the two threads time to overlap; a single call each could finish one after
    // the other and prove nothing.
    for (int i = 0; i < 2000; ++i) {
      const std::string op = RegionOpName(value);
      const std::string type = RegionTypeName(value);
      if (op != std::to_string(value) + "Op" || type != std::to_string(value) + " Region") {
        ADD_FAILURE() << op << " / " << type;
        // One mismatch is enough, so the thread stops instead of reporting up to 2000 failures.
        return;
      }
    }
  };
  std::thread first(name, 17);
  std::thread second(name, 4242);
  first.join();
  second.join();
}

}  // namespace
}  // namespace kyx::platform
