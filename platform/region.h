// Regions: sets of whole pixels made of rectangles, with the algebra the
// overlay's clipping computes with (intersection, union, exclusive or,
// difference, copy), moved, bounded, and written out as region data
// (platform/region_data.h).
//
// A Region is a plain value: copyable, movable, no handles, no locks (one
// region is used by one thread at a time; different regions are
// independent). Up to four rectangles are kept inline without allocating.
//
// Canonical form. A region is kept as y-x bands: its rectangles sorted by
// top; rectangles of one band share top and bottom and are sorted by left,
// neither overlapping nor touching; two bands that touch vertically never
// have the same left/right spans (they are merged into one). Every set of
// pixels therefore has exactly one rectangle list, so two regions are equal
// exactly when their Rects() are equal, element by element.
//
// Coordinates are 32-bit signed; a rectangle is [left, right) x [top,
// bottom), empty when right <= left or bottom <= top, and empty rectangles
// are ignored wherever they are given. Widths, heights and areas of
// rectangles whose edges lie anywhere in the 32-bit range are computed in 64
// bits (Rect::Width, Height, Area).
#ifndef KYX_PLATFORM_REGION_H_
#define KYX_PLATFORM_REGION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kyx::platform {

struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  bool IsEmpty() const { return right <= left || bottom <= top; }
  // 0 for an empty rectangle.
  int64_t Width() const { return IsEmpty() ? 0 : int64_t{right} - left; }
  int64_t Height() const { return IsEmpty() ? 0 : int64_t{bottom} - top; }
  // At most 2^64 / 4: never overflows.
  uint64_t Area() const { return static_cast<uint64_t>(Width()) * static_cast<uint64_t>(Height()); }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// How Combine joins its two operands.
enum class RegionOp : int32_t {
  kAnd = 1,   // pixels in both
  kOr = 2,    // pixels in either
  kXor = 3,   // pixels in exactly one
  kDiff = 4,  // pixels of the first not in the second
  kCopy = 5,  // the first operand; the second is not read
};

// What a region is, by its number of rectangles.
enum class RegionType : int32_t {
  kNull = 1,     // empty
  kSimple = 2,   // one rectangle
  kComplex = 3,  // more than one
};

class Region {
 public:
  // The empty region.
  Region() = default;
  // One rectangle; an empty rectangle gives the empty region.
  explicit Region(const Rect& rect);
  // The union of the rectangles, in any order, overlapping or not.
  explicit Region(std::span<const Rect> rects);

  Region(const Region& other);
  Region(Region&& other) noexcept;
  Region& operator=(const Region& other);
  Region& operator=(Region&& other) noexcept;
  ~Region();

  // *this := a (op) b, and its type. `a`, `b` and *this may be the same
  // object (r.Combine(r, s, RegionOp::kDiff)).
  RegionType Combine(const Region& a, const Region& b, RegionOp op);

  // Moves every rectangle by (dx, dy). Edges that would leave the 32-bit
  // range stop at its ends; rectangles that collapse there are dropped.
  void Offset(int32_t dx, int32_t dy);

  // Makes the region empty, or one rectangle.
  void Clear();
  void SetRect(const Rect& rect);

  // The smallest rectangle holding the region; all zero when empty.
  Rect Bounds() const;
  RegionType Type() const;
  bool IsEmpty() const { return size_ == 0; }
  // The rectangles in canonical order; valid until the region changes.
  std::span<const Rect> Rects() const { return {data_, size_}; }
  // Whether the pixel (x, y) is in the region.
  bool Contains(int32_t x, int32_t y) const;

  // Region data (platform/region_data.h): returns the bytes the region needs
  // (header and rectangles) and writes them into `out` only when they fit;
  // a smaller `out`, an empty one included, is left untouched. The header's
  // bounding rectangle is Bounds().
  size_t Data(std::span<uint8_t> out) const;

  // Reads region data written by Data or by anyone else: the header must say
  // 32 bytes and rectangles, its byte size must be its count times 16, and
  // the buffer must hold that many rectangles; otherwise nothing. The
  // rectangles need not be canonical (their union is taken) and the header's
  // bounding rectangle is not trusted.
  static std::optional<Region> FromData(std::span<const uint8_t> data);

  friend bool operator==(const Region& a, const Region& b);

 private:
  static constexpr uint32_t kInline = 4;

  void Assign(const Rect* rects, size_t count);
  // Takes the rectangles of `built` (canonical), handing this region's
  // spare storage back in it.
  void Adopt(std::vector<Rect>& built);
  void ComputeBounds();

  // The rectangles: inline_ for up to kInline of them, else heap_'s.
  Rect* data_ = inline_;
  uint32_t size_ = 0;
  Rect bounds_{};
  Rect inline_[kInline];
  std::vector<Rect> heap_;
};

// The names the log lines use: "AND" ... "COPY" (other values "%dOp") and
// "Null Region", "Simple Region", "Complex Region" (other values "%d
// Region"). The text lives in a buffer of the calling thread, valid until
// that thread's next call of the same function.
const char* RegionOpName(int32_t op);
const char* RegionTypeName(int32_t type);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_REGION_H_
