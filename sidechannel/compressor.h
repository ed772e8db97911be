// Compression of side-channel payloads: a small interface made by type,
// with snappy's raw block format as its one implementation.
#ifndef KYX_SIDECHANNEL_COMPRESSOR_H_
#define KYX_SIDECHANNEL_COMPRESSOR_H_

#include <cstddef>
#include <cstdint>

namespace kyx {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // The worst-case compressed size of `length` bytes.
  virtual size_t MaxCompressedLength(const uint8_t* data, uint32_t length) = 0;
  // What a compressed block expands to; 0 when it is no valid block (or
  // would not fit 32 bits).
  virtual uint32_t UncompressedLength(const uint8_t* data, uint32_t length) = 0;
  // *size is the output capacity on entry and the compressed size on
  // return; *ratio (optional) is compressed size ÷ input length.
  virtual bool Compress(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* size,
                        double* ratio) = 0;
  // Expands a block into `output` of *capacity bytes (not updated).
  virtual bool Uncompress(const uint8_t* input, uint32_t length, uint8_t* output,
                          uint32_t* capacity) = 0;
};

class SnappyCompressor : public Compressor {
 public:
  explicit SnappyCompressor(uint32_t minimumSize) : minimumSize_(minimumSize) {}
  size_t MaxCompressedLength(const uint8_t* data, uint32_t length) override;
  uint32_t UncompressedLength(const uint8_t* data, uint32_t length) override;
  bool Compress(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t* size,
                double* ratio) override;
  bool Uncompress(const uint8_t* input, uint32_t length, uint8_t* output,
                  uint32_t* capacity) override;

 private:
  uint32_t minimumSize_;
};

inline constexpr uint32_t kCompressorSnappy = 1;

struct CompressorFactory {
  // Type 1 makes a SnappyCompressor refusing inputs below `minimumSize`
  // (caller owns); other types are logged and give null.
  static Compressor* CreateCompressor(uint32_t type, uint32_t minimumSize);
};

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_COMPRESSOR_H_
