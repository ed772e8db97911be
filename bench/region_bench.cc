// Regions beside pixman on the same inputs: subtracting 1, 10, 100 and 1000
// random rectangles one at a time from a 1920x1080 screen (the shape of the
// visible-region walk), the union of 100 random rectangles, and the
// intersection of two 100-rectangle regions.

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <random>
#include <vector>

#include "platform/region.h"

namespace {

using kyx::platform::Rect;
using kyx::platform::Region;
using kyx::platform::RegionOp;

// Windows of a desktop: random rectangles of random sizes over the screen.
std::vector<Rect> Windows(int count, uint32_t seed) {
  // The output of mt19937 is fixed by the standard, so equal seeds give our regions and pixman
  // exactly the same rectangles.
  std::mt19937 rng(seed);
  std::vector<Rect> rects;
  for (int i = 0; i < count; ++i) {
    // Widths run from 20 to 619 and heights from 20 to 419, so no rectangle is empty. A draw of
    // 1250 gives 1250 % 600 = 50 and a width of 70.
    const int32_t w = 20 + static_cast<int32_t>(rng() % 600);
    const int32_t h = 20 + static_cast<int32_t>(rng() % 400);
    // The cast comes before the subtraction so that the result can go negative: x runs from -100
    // to 1999 and y from -60 to 1139. Some rectangles therefore hang over the screen's edges or
    // lie outside it.
    const int32_t x = static_cast<int32_t>(rng() % 2100) - 100;
    const int32_t y = static_cast<int32_t>(rng() % 1200) - 60;
    rects.push_back({x, y, x + w, y + h});
  }
  return rects;
}

void BM_SubtractWindows_Ours(benchmark::State& state) {
  const std::vector<Rect> windows = Windows(static_cast<int>(state.range(0)), 1);
  std::vector<Region> each;
  // The one-rectangle regions are built before timing starts, so the loop measures the
  // subtractions and not their construction.
  for (const Rect& r : windows) each.emplace_back(r);
  Region visible;
  for (auto _ : state) {
    // The previous iteration has cut visible down, so each one starts again from the full screen.
    visible.SetRect({0, 0, 1920, 1080});
    for (const Region& w : each) {
      // The region is both source and destination here, so Combine has to cope with its output
      // aliasing an input.
      visible.Combine(visible, w, RegionOp::kDiff);
      // Once the screen is covered the rest is skipped, so a large argument may take far fewer
      // subtractions than its count. The pixman loop stops on the same condition.
      if (visible.IsEmpty()) break;
    }
    benchmark::DoNotOptimize(visible.Rects().data());
  }
}
BENCHMARK(BM_SubtractWindows_Ours)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

void BM_SubtractWindows_Pixman(benchmark::State& state) {
  const std::vector<Rect> windows = Windows(static_cast<int>(state.range(0)), 1);
  std::vector<pixman_region32_t> each(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    const Rect& r = windows[i];
    // Pixman wants a width and a height here, not the far edges: left 100 and right 170 become a
    // width of 70.
    pixman_region32_init_rect(&each[i], r.left, r.top, static_cast<unsigned>(r.right - r.left),
                              static_cast<unsigned>(r.bottom - r.top));
  }
  pixman_region32_t visible;
  // The region must be initialised before the first reset, because reset frees whatever data the
  // region held.
  pixman_region32_init(&visible);
  for (auto _ : state) {
    pixman_box32_t screen = {0, 0, 1920, 1080};
    pixman_region32_reset(&visible, &screen);
    for (pixman_region32_t& w : each) {
      pixman_region32_subtract(&visible, &visible, &w);
      if (!pixman_region32_not_empty(&visible)) break;
    }
    benchmark::DoNotOptimize(pixman_region32_n_rects(&visible));
  }
  pixman_region32_fini(&visible);
  for (pixman_region32_t& w : each) pixman_region32_fini(&w);
}
BENCHMARK(BM_SubtractWindows_Pixman)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

void BM_Union100_Ours(benchmark::State& state) {
  const std::vector<Rect> rects = Windows(100, 2);
  for (auto _ : state) {
    // The constructor does the union of all the rectangles in one call. The region is also
    // destroyed inside the loop, so its release is timed too.
    Region all(rects);
    benchmark::DoNotOptimize(all.Rects().data());
  }
}
BENCHMARK(BM_Union100_Ours);

void BM_Union100_Pixman(benchmark::State& state) {
  const std::vector<Rect> rects = Windows(100, 2);
  // The conversion to pixman's box type is done once, outside the timing.
  std::vector<pixman_box32_t> boxes;
  for (const Rect& r : rects) boxes.push_back({r.left, r.top, r.right, r.bottom});
  for (auto _ : state) {
    pixman_region32_t all;
    pixman_region32_init_rects(&all, boxes.data(), static_cast<int>(boxes.size()));
    benchmark::DoNotOptimize(pixman_region32_n_rects(&all));
    // Each iteration initialises a new region, so it must be released here or its storage would
    // leak. This matches the destructor in the other union benchmark.
    pixman_region32_fini(&all);
  }
}
BENCHMARK(BM_Union100_Pixman);

void BM_Intersect100_Ours(benchmark::State& state) {
  // Different seeds make the two operands different sets of rectangles.
  const Region a(Windows(100, 3));
  const Region b(Windows(100, 4));
  Region out;
  for (auto _ : state) {
    out.Combine(a, b, RegionOp::kAnd);
    benchmark::DoNotOptimize(out.Rects().data());
  }
}
BENCHMARK(BM_Intersect100_Ours);

void BM_Intersect100_Pixman(benchmark::State& state) {
  // Pixman copies the boxes into the region, so the local vector may go away when the lambda
  // returns.
  auto load = [](pixman_region32_t* r, const std::vector<Rect>& rects) {
    std::vector<pixman_box32_t> boxes;
    for (const Rect& x : rects) boxes.push_back({x.left, x.top, x.right, x.bottom});
    pixman_region32_init_rects(r, boxes.data(), static_cast<int>(boxes.size()));
  };
  pixman_region32_t a, b, out;
  load(&a, Windows(100, 3));
  load(&b, Windows(100, 4));
  // The intersection replaces the contents of an existing region, so out has to be valid before
  // the first call.
  pixman_region32_init(&out);
  for (auto _ : state) {
    pixman_region32_intersect(&out, &a, &b);
    benchmark::DoNotOptimize(pixman_region32_n_rects(&out));
  }
  pixman_region32_fini(&a);
  pixman_region32_fini(&b);
  pixman_region32_fini(&out);
}
BENCHMARK(BM_Intersect100_Pixman);

}  // namespace

BENCHMARK_MAIN();
