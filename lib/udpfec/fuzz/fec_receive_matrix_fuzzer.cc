// Drives a receive matrix with rows a peer could send: the input picks the
// window and a sequence of source rows, coded rows over any range, repeats,
// rows outside the window and slides. A row is inserted only when
// FECReceiveMatrix_Fits allows it and its mode is 0-2, as the receive path
// does; nothing may reach a fatal check, and every row handed out must equal
// its source.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/udpfec/fec_receive_matrix.h"
#include "lib/udpfec/fec_test_rows.h"
#include "lib/udpfec/gf8.h"

namespace {

using kyx::testing::CodedRow;
using kyx::testing::Row;
using kyx::testing::SameRow;
using kyx::testing::SourceRow;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t word() {
    return byte() | byte() << 8 | byte() << 16 | static_cast<uint32_t>(byte()) << 24;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GF8_InitTables();
  Input in(data, size);
  const uint32_t window = 1u << (in.byte() % 7);  // 1 .. 64
  constexpr uint32_t kPayload = 64;
  constexpr uint32_t kRows = 1024;
  static const std::vector<Row> sources = [] {
    std::vector<Row> rows;
    for (uint32_t i = 0; i < kRows; ++i) rows.push_back(SourceRow((i * 37) % 61, i));
    return rows;
  }();
  FECReceiveMatrix* rm = FECReceiveMatrix_Create(window, kPayload);
  uint32_t base = 0;       // absolute row of relative column 0
  uint32_t delivered = 0;  // rows handed out so far (absolute)
  for (int steps = 0; in.more() && steps < 4096; ++steps) {
    const uint8_t op = in.byte();
    if (op % 8 == 7) {
      // Slide everything handed out.
      const uint32_t n = delivered - base;
      FECReceiveMatrix_Slide(rm, n);
      base += n;
      continue;
    }
    // Ranges relative to the base, sometimes beyond the window or wrapping.
    uint32_t start = in.byte() % (window + 4);
    uint32_t count = op % 8 < 3 ? 1 : in.byte() % (window + 4);
    if (op & 0x80) start = in.word();
    if (op & 0x40) count = in.word();
    const uint32_t mode = (op >> 3) & 3;
    const uint32_t seed = in.word();
    if (!FECReceiveMatrix_Fits(rm, start, count) || mode > 2) continue;
    if (base + start + count > kRows) continue;
    const Row payload =
        count == 1 ? sources[base + start] : CodedRow(sources, base + start, count, mode, seed);
    FECReceiveMatrix_Insert(rm, start, count, mode, seed, payload.data(), payload.size());
    for (int32_t i; (i = FECReceiveMatrix_NextDecoded(rm)) >= 0;) {
      uint32_t length = 0;
      const uint8_t* row = FECReceiveMatrix_GetRow(rm, i, &length);
      if (base + i != delivered || !SameRow(row, length, sources[delivered])) abort();
      ++delivered;
    }
  }
  FECReceiveMatrix_Free(rm);
  return 0;
}
