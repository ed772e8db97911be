// BufferInfo: one main-channel frame (channel/frame_format.h) while it is
// being written to or read from a virtual channel, and the coder of the
// frame header.
//
// A frame crosses the channel in as many pieces as it takes in both
// directions: the writer sends what the channel accepts and the rest on a
// later call; the reader keeps its partial frame between calls and goes on
// at the same offset. A frame is used by one thread at a time (the
// connection's receive handling, or its sending thread); it has no lock.
#ifndef KYX_CHANNEL_BUFFER_INFO_H_
#define KYX_CHANNEL_BUFFER_INFO_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "channel/channel_ctx.h"
#include "channel/frame_format.h"
#include "channel/xdr_codec.h"
#include "foundation/rc_object.h"

namespace kyx {

class Channel;

// The six header words in wire order.
struct BufferInfoHeader {
  uint32_t totalLength;
  uint32_t capability;
  uint32_t reserved1;
  uint32_t scOptions;
  uint32_t reserved2;
  uint32_t reserved3;
};
static_assert(sizeof(BufferInfoHeader) == kFrameHeaderSize);

// Codes the header in the codec's direction: six u32 in field order.
// Nonzero on success; 0 for a null argument or as soon as one word fails.
int32_t XdrBufferInfoHeader(XdrCodec* codec, BufferInfoHeader* header);

// The data calls of the frame layer: the channel's static calls in the
// service (they pick the vchan table of the owner, or the process-wide one
// when the owner is null, and the connection type), a fake in tests. Each
// returns 0 or a negative vchan result code; the counts are written on
// success.
struct FrameDataCalls {
  int32_t (*getRxQueueByteCount)(Channel* owner, uint32_t handle, uint32_t connectionType,
                                 uint32_t* count);
  int32_t (*recv)(Channel* owner, uint32_t handle, uint32_t connectionType, void* buffer,
                  uint32_t size, uint32_t* bytesRead, uint32_t last);
  int32_t (*send)(Channel* owner, uint32_t handle, uint32_t connectionType, const void* data,
                  uint32_t size, uint32_t* bytesSent, uint32_t last);
};

class BufferInfo : public RCObject {
 public:
  enum Status : uint32_t {
    kStatusUnset = 0,
    kStatusPending = 1,  // part of the frame transferred
    kStatusComplete = 2,
    kStatusInvalid = 3,  // the frame holds no data
  };

  // An empty frame for receiving: no data, nothing transferred, header zero,
  // status unset. `calls` must outlive the frame.
  BufferInfo(Channel* owner, const FrameDataCalls* calls);

  // Makes this frame the frame of `payload` (copied behind a header of
  // total length payloadLength + 24, `capability`, `scOptions`), status
  // pending. A null payload leaves the frame empty (status unset); so does
  // a frame over kMaxFrameSize (logged): the sending thread discards such a
  // frame.
  void InitBuffer(Channel* owner, const void* payload, uint32_t payloadLength, uint32_t capability,
                  uint32_t scOptions);
  // The same for a payload already in place: `frame` holds kFrameHeaderSize
  // bytes of room for the header (overwritten here), then the payload, and
  // becomes this frame's storage without a copy. A frame shorter than the
  // header or over kMaxFrameSize leaves the frame empty (status unset).
  void InitFrame(Channel* owner, std::vector<uint8_t> frame, uint32_t capability,
                 uint32_t scOptions);
  // Whole frames back to back (`frames`, their headers included), written
  // as one: status pending, or unset when empty.
  void InitFrames(Channel* owner, std::vector<uint8_t> frames);

  // Reads what is waiting on the channel into this frame. The header is read
  // once 24 bytes are waiting (fewer are left in the channel); the rest in
  // as many calls as it takes. A receive that answers timeout or empty keeps
  // the partial frame; any other error drops it (status invalid).
  //
  // A header whose total length is below 24 or above kMaxFrameSize drops the
  // frame (status invalid) and marks the stream broken (IsStreamBroken):
  // nothing after it can be framed, and the caller must close the
  // connection.
  //
  // Returns true unless data was lost or nothing could be read at all: a
  // bad handle, a dropped frame, a broken stream. Waiting for more bytes (a
  // partial frame, a partial header, nothing waiting) is the normal case and
  // gives true.
  bool ReadChannel(uint32_t handle, uint32_t connectionType);

  // Writes the rest of this frame (`sendArgument` is the send call's last
  // argument). False for a bad handle or an empty frame; true without a call
  // when everything is written; otherwise whether the send call returned 0.
  // The bytes it did write are counted either way.
  bool WriteChannel(uint32_t handle, uint32_t sendArgument, uint32_t connectionType);

  uint32_t GetStatus() const { return status_; }
  bool IsStreamBroken() const { return streamBroken_; }

  // The frame's bytes, header included: on a received frame those that have
  // arrived (the buffer grows with them, never ahead on the peer's length
  // word alone), the whole frame once complete.
  const std::vector<uint8_t>& data() const { return data_; }
  uint32_t transferred() const { return transferred_; }

  // Moves the frame's storage out (the frame is empty afterwards) / gives an
  // unused frame storage to read or build into (a frame already in use
  // ignores it). The connection hands the storage of frames it has delivered
  // or written to the next ones, so that a stream of large frames does not
  // live in fresh memory each time. The adopted bytes are not part of the
  // frame (data() stays empty); a read or build overwrites them instead of
  // zeroing the storage first.
  std::vector<uint8_t> TakeStorage();
  void AdoptStorage(std::vector<uint8_t> storage);
  // A received frame's decoded header (zero until decoded); zero on a frame
  // built for sending.
  const BufferInfoHeader& header() const { return header_; }
  Channel* owner() const { return owner_; }

  // The one-way request the frame keeps alive until it has been written.
  void SetOneWayContext(std::unique_ptr<ChannelCtx> context) { oneWayCtx_ = std::move(context); }
  std::unique_ptr<ChannelCtx> TakeOneWayContext() { return std::move(oneWayCtx_); }
  ChannelCtx* oneWayContext() const { return oneWayCtx_.get(); }

 protected:
  ~BufferInfo() override;

 private:
  void Drop();
  void UpdateStatus();

  std::vector<uint8_t> data_;
  // Adopted storage not yet read or built into, with the size it had.
  std::vector<uint8_t> room_;
  std::unique_ptr<ChannelCtx> oneWayCtx_;
  uint32_t transferred_ = 0;
  BufferInfoHeader header_{};
  uint32_t status_ = kStatusUnset;
  Channel* owner_;
  const FrameDataCalls* calls_;
  bool streamBroken_ = false;
};

}  // namespace kyx

#endif  // KYX_CHANNEL_BUFFER_INFO_H_
