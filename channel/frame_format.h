// The main-channel frame. Everything that crosses the main virtual channel
// is a frame: a 24-byte header of six XDR unsigned ints (big-endian), then
// the XDR form of one RPC context (channel/ctx_format.h).
//
//   bytes  0-3   total length = 24 + payload length
//   bytes  4-7   the sender's capability word (channel/capability.h), ORed
//                with the context's options
//   bytes  8-11  0
//   bytes 12-15  side-channel options (the context's frameScOptions)
//   bytes 16-19  0
//   bytes 20-23  0
//   bytes 24-    payload: one context, first word -100
//
// Frames follow one another without gaps; only the length marks the end.
// A receiver refuses a total length below the header size or above
// kMaxFrameSize: the stream then cannot be trusted any more (there is no
// way to find the next frame), and the connection must be closed rather
// than read on.
#ifndef KYX_CHANNEL_FRAME_FORMAT_H_
#define KYX_CHANNEL_FRAME_FORMAT_H_

#include <cstdint>

namespace kyx {

inline constexpr uint32_t kFrameHeaderSize = 24;

// The largest frame either side builds or accepts, header included. The one
// bound on what a peer's length word can make a receiver allocate.
inline constexpr uint32_t kMaxFrameSize = 64u * 1024 * 1024;

}  // namespace kyx

#endif  // KYX_CHANNEL_FRAME_FORMAT_H_
