// Input bytes become two rectangle lists and a sequence of operations and
// offsets; after every step the result is held to pixman's, and the raw
// bytes are also read as region data. A mismatch aborts.
#include <pixman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/region.h"

namespace {

using kyx::platform::Rect;
using kyx::platform::Region;
using kyx::platform::RegionOp;

struct Reader {
  const uint8_t* data;
  size_t size;
  bool Take(void* out, size_t n) {
    if (size < n) return false;
    std::memcpy(out, data, n);
    data += n;
    size -= n;
    return true;
  }
  uint8_t Byte() {
    uint8_t b = 0;
    Take(&b, 1);
    return b;
  }
};

// Small coordinates most of the time (shared edges), full 32-bit ones when
// the selector says so.
int32_t Coordinate(Reader& in, bool wide) {
  if (wide) {
    int32_t v = 0;
    in.Take(&v, sizeof(v));
    return v;
  }
  return static_cast<int32_t>(in.Byte() % 48) - 8;
}

std::vector<Rect> Rects(Reader& in) {
  std::vector<Rect> rects;
  const int count = in.Byte() % 24;
  for (int i = 0; i < count && in.size > 0; ++i) {
    const bool wide = (in.Byte() & 0x80) != 0;
    rects.push_back(
        {Coordinate(in, wide), Coordinate(in, wide), Coordinate(in, wide), Coordinate(in, wide)});
  }
  return rects;
}

void Load(pixman_region32_t* out, const std::vector<Rect>& rects) {
  std::vector<pixman_box32_t> boxes;
  for (const Rect& r : rects) {
    if (!r.IsEmpty()) boxes.push_back({r.left, r.top, r.right, r.bottom});
  }
  pixman_region32_fini(out);
  pixman_region32_init_rects(out, boxes.data(), static_cast<int>(boxes.size()));
}

void Check(const Region& ours, pixman_region32_t* theirs) {
  int n = 0;
  const pixman_box32_t* boxes = pixman_region32_rectangles(theirs, &n);
  if (static_cast<size_t>(n) != ours.Rects().size()) abort();
  for (int i = 0; i < n; ++i) {
    const Rect& r = ours.Rects()[static_cast<size_t>(i)];
    if (r.left != boxes[i].x1 || r.top != boxes[i].y1 || r.right != boxes[i].x2 ||
        r.bottom != boxes[i].y2) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Outside region data first: checked against its length, never read past.
  if (std::optional<Region> read = Region::FromData({data, size})) {
    std::vector<uint8_t> back(read->Data({}));
    read->Data(back);
    if (!Region::FromData(back).has_value()) abort();
  }

  Reader in{data, size};
  std::vector<Rect> a = Rects(in);
  std::vector<Rect> b = Rects(in);
  Region ours(a), other(b);
  pixman_region32_t theirs, second, scratch;
  pixman_region32_init(&theirs);
  pixman_region32_init(&second);
  pixman_region32_init(&scratch);
  Load(&theirs, a);
  Load(&second, b);
  Check(ours, &theirs);
  Check(other, &second);
  for (int step = 0; step < 16 && in.size > 0; ++step) {
    const uint8_t what = in.Byte();
    switch (what % 6) {
      case 0:
        ours.Combine(ours, other, RegionOp::kAnd);
        pixman_region32_intersect(&theirs, &theirs, &second);
        break;
      case 1:
        ours.Combine(ours, other, RegionOp::kOr);
        pixman_region32_union(&theirs, &theirs, &second);
        break;
      case 2:
        ours.Combine(ours, other, RegionOp::kDiff);
        pixman_region32_subtract(&theirs, &theirs, &second);
        break;
      case 3:
        ours.Combine(ours, other, RegionOp::kXor);
        pixman_region32_subtract(&scratch, &second, &theirs);
        pixman_region32_subtract(&theirs, &theirs, &second);
        pixman_region32_union(&theirs, &theirs, &scratch);
        break;
      case 4: {
        // Offsets small enough to stay in range, so pixman's translation is
        // exact too.
        const int32_t dx = static_cast<int8_t>(in.Byte());
        const int32_t dy = static_cast<int8_t>(in.Byte());
        const Rect bounds = ours.Bounds();
        if (!ours.IsEmpty() &&
            (int64_t{bounds.left} + dx < INT32_MIN || int64_t{bounds.right} + dx > INT32_MAX ||
             int64_t{bounds.top} + dy < INT32_MIN || int64_t{bounds.bottom} + dy > INT32_MAX)) {
          break;
        }
        ours.Offset(dx, dy);
        pixman_region32_translate(&theirs, dx, dy);
        break;
      }
      default:
        // The other operand becomes a copy of the result.
        other.Combine(ours, other, RegionOp::kCopy);
        pixman_region32_copy(&second, &theirs);
        break;
    }
    Check(ours, &theirs);
    Check(other, &second);
  }
  pixman_region32_fini(&theirs);
  pixman_region32_fini(&second);
  pixman_region32_fini(&scratch);
  return 0;
}
