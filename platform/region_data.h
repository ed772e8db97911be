// The region-data format: how a region travels as bytes (the clip-region
// message of the overlay carries it, Region::Data writes it and
// Region::FromData reads it).
//
//   offset  size  field
//   0       4     header size, always 32
//   4       4     type, always 1 (rectangles)
//   8       4     count: number of rectangles
//   12      4     rectangle bytes: count x 16
//   16      16    bounding rectangle: left, top, right, bottom (i32 each)
//   32      16n   the rectangles, each left, top, right, bottom (i32 each)
//
// All fields are little-endian as in memory on this machine. A reader
// checks the header against the buffer's length before reading a
// rectangle.
#ifndef KYX_PLATFORM_REGION_DATA_H_
#define KYX_PLATFORM_REGION_DATA_H_

#include <cstddef>
#include <cstdint>

namespace kyx::platform {

inline constexpr uint32_t kRegionDataHeaderSize = 32;
inline constexpr uint32_t kRegionDataTypeRectangles = 1;
inline constexpr uint32_t kRegionDataRectSize = 16;

struct RegionDataRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

struct RegionDataHeader {
  uint32_t headerSize;  // kRegionDataHeaderSize
  uint32_t type;        // kRegionDataTypeRectangles
  uint32_t count;
  uint32_t rectBytes;  // count * kRegionDataRectSize
  RegionDataRect bounds;
};

static_assert(sizeof(RegionDataRect) == kRegionDataRectSize);
static_assert(sizeof(RegionDataHeader) == kRegionDataHeaderSize);
static_assert(offsetof(RegionDataHeader, count) == 8);
static_assert(offsetof(RegionDataHeader, rectBytes) == 12);
static_assert(offsetof(RegionDataHeader, bounds) == 16);

// The bytes a region of `count` rectangles needs.
constexpr size_t RegionDataSize(size_t count) {
  return kRegionDataHeaderSize + count * kRegionDataRectSize;
}

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_REGION_DATA_H_
