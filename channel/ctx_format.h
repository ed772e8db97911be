// The wire form of an RPC context. Every item is XDR (big-endian, 4-byte
// units); variants are coded as XdrCodec::CodeVariant codes them.
//
//   marker            u32   always kCtxFormatMarker (-100)
//   contextType       u32   1 request, 3 reply, 4 one-way request
//   header count H    u32   2 on everything this program sends
//   H header values   variants: object handle, request id (u32 each)
//   command           variant: u32 number or string name
//   parameter count P u32
//   P parameters      pairs of variants: name (string, "" when positional),
//                     value
//   returnCode        u32
//   return count R    u32
//   R return values   pairs, as the parameters
//   aborted           char  (1 true, 0 false)   \  optional on receipt: a
//   abortFlag         char  (1 true, 0 false)    > context that ends after
//   abortError        u32                       /  the return values is whole
//
// Counts are read as signed 32-bit numbers: 0x80000000 and above count as no
// entries. A count is never trusted for an allocation: entries are decoded
// one at a time and each must fit in the bytes that are left.
//
// Local only (never on the wire): noReply, deferredReply, arrivalHandle,
// options (the frame header's capability word), frameScOptions (the frame
// header's side-channel options).
#ifndef KYX_CHANNEL_CTX_FORMAT_H_
#define KYX_CHANNEL_CTX_FORMAT_H_

#include <cstdint>

namespace kyx {

// The first word of every context: -100 as a u32.
inline constexpr uint32_t kCtxFormatMarker = 0xFFFFFF9Cu;

// The number of header entries a sender writes: object handle, request id.
inline constexpr uint32_t kCtxHeaderEntries = 2;

}  // namespace kyx

#endif  // KYX_CHANNEL_CTX_FORMAT_H_
