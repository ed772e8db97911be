#include "channel/buffer_info.h"

#include <algorithm>
#include <cstring>

#include "channel/vchan_interface.h"
#include "foundation/log.h"

namespace kyx {
namespace {

constexpr const char* kReadLogName = "BufferInfo::ReadChannel()";
constexpr const char* kReadName = "BufferInfo::ReadChannel";

// Receive answers that keep the partial frame.
// The first growth step of a receive buffer beyond the header.
constexpr uint64_t kFrameReadStep = 64 * 1024;

bool KeepsPartialFrame(int32_t result) {
  return result == vchan::kSuccess || result == vchan::kTimeout || result == vchan::kEmpty;
}

}  // namespace

int32_t XdrBufferInfoHeader(XdrCodec* codec, BufferInfoHeader* header) {
  if (codec == nullptr || header == nullptr) return 0;
  uint32_t* words[] = {&header->totalLength, &header->capability, &header->reserved1,
                       &header->scOptions,   &header->reserved2,  &header->reserved3};
  for (uint32_t* word : words) {
    if (!codec->CodeUInt32(word)) return 0;
  }
  return 1;
}

BufferInfo::BufferInfo(Channel* owner, const FrameDataCalls* calls)
    : owner_(owner), calls_(calls) {}

BufferInfo::~BufferInfo() = default;

void BufferInfo::InitBuffer(Channel* owner, const void* payload, uint32_t payloadLength,
                            uint32_t capability, uint32_t scOptions) {
  if (payload == nullptr || payloadLength > kMaxFrameSize - kFrameHeaderSize) {
    if (payload != nullptr) {
      KYX_LOG(kLogError, "BufferInfo::InitBuffer()", "frame of %u bytes is over the limit %u\n",
              payloadLength, kMaxFrameSize);
    }
    InitFrame(owner, {}, capability, scOptions);
    return;
  }
  std::vector<uint8_t> frame = room_.capacity() != 0 ? std::move(room_) : std::move(data_);
  frame.resize(size_t{payloadLength} + kFrameHeaderSize);
  if (payloadLength != 0) std::memcpy(frame.data() + kFrameHeaderSize, payload, payloadLength);
  InitFrame(owner, std::move(frame), capability, scOptions);
}

void BufferInfo::InitFrame(Channel* owner, std::vector<uint8_t> frame, uint32_t capability,
                           uint32_t scOptions) {
  data_.clear();
  room_ = std::vector<uint8_t>();
  oneWayCtx_.reset();
  transferred_ = 0;
  header_ = BufferInfoHeader{};
  status_ = kStatusUnset;
  owner_ = owner;
  streamBroken_ = false;
  if (frame.size() < kFrameHeaderSize) return;
  if (frame.size() > kMaxFrameSize) {
    KYX_LOG(kLogError, "BufferInfo::InitBuffer()", "frame of %zu bytes is over the limit %u\n",
            frame.size() - kFrameHeaderSize, kMaxFrameSize);
    return;
  }
  BufferInfoHeader header{static_cast<uint32_t>(frame.size()), capability, 0, scOptions, 0, 0};
  XdrCodec codec;
  codec.InitEncode(frame.data(), kFrameHeaderSize);
  if (!XdrBufferInfoHeader(&codec, &header)) {
    KYX_LOG(kLogDebug, "BufferInfo::InitBuffer()", "failed to encode the header\n");
    return;
  }
  data_ = std::move(frame);
  status_ = kStatusPending;
}

void BufferInfo::InitFrames(Channel* owner, std::vector<uint8_t> frames) {
  InitFrame(owner, {}, 0, 0);
  if (frames.empty()) return;
  data_ = std::move(frames);
  status_ = kStatusPending;
}

std::vector<uint8_t> BufferInfo::TakeStorage() {
  std::vector<uint8_t> storage = data_.capacity() != 0 ? std::move(data_) : std::move(room_);
  data_.clear();
  Drop();
  UpdateStatus();
  return storage;
}

void BufferInfo::AdoptStorage(std::vector<uint8_t> storage) {
  if (transferred_ != 0 || !data_.empty()) return;  // only an unused frame
  room_ = std::move(storage);
}

void BufferInfo::Drop() {
  room_ = std::vector<uint8_t>();
  data_.clear();
  header_ = BufferInfoHeader{};
  transferred_ = 0;
}

void BufferInfo::UpdateStatus() {
  // A received frame is complete at its header's length; one built for
  // sending (header zero) at its data's size.
  size_t expected = header_.totalLength != 0 ? header_.totalLength : data_.size();
  if (data_.empty()) {
    status_ = kStatusInvalid;
  } else if (transferred_ >= expected) {
    status_ = kStatusComplete;
  } else {
    status_ = kStatusPending;
  }
}

bool BufferInfo::ReadChannel(uint32_t handle, uint32_t connectionType) {
  if (handle == vchan::kInvalidHandle) {
    KYX_LOG(kLogDebug, kReadLogName, "%s: Bad handle.\n", kReadName);
    return false;
  }
  if (calls_ == nullptr || streamBroken_) return false;

  // Bytes known to be waiting beyond the header: the body's first step takes
  // them at once, so a frame that has fully arrived is read into a buffer of
  // its size instead of being grown (and copied) again on the way.
  uint32_t waitingBody = 0;
  if (header_.totalLength == 0) {
    // The header: read only once all of it (or all of its rest) is waiting.
    uint32_t need = kFrameHeaderSize - transferred_;
    uint32_t waiting = 0;
    int32_t r = calls_->getRxQueueByteCount(owner_, handle, connectionType, &waiting);
    if (r != vchan::kSuccess) waiting = 0;
    if (waiting < need) {
      KYX_LOG(kLogDebug, kReadLogName, "%s: type %d received %d not enough for header.\n",
              kReadName, static_cast<int>(connectionType), static_cast<int>(waiting));
      if (waiting != 0) KYX_LOG(kLogTrace, kReadLogName, "not a complete package\n");
      return true;
    }
    if (transferred_ == 0) {
      // Read into adopted storage as it is: growing a vector zeroes what it
      // adds, and every byte up to the frame's end is read over anyway.
      if (room_.capacity() != 0) data_ = std::move(room_);
      room_ = std::vector<uint8_t>();
      if (data_.size() < kFrameHeaderSize) data_.resize(kFrameHeaderSize);
    }
    uint32_t got = 0;
    r = calls_->recv(owner_, handle, connectionType, data_.data() + transferred_, need, &got, 0);
    if (!KeepsPartialFrame(r)) {
      Drop();
      UpdateStatus();
      return false;
    }
    if (got > need) got = need;  // a back end that claims more than asked
    if (got == 0 && transferred_ == 0) {
      room_ = std::move(data_);  // kept, with its size, for the next read
      data_.clear();
      KYX_LOG(kLogDebug, kReadLogName, "%s: no data received from channel.\n", kReadName);
      return true;
    }
    transferred_ += got;
    if (transferred_ < kFrameHeaderSize) {
      data_.resize(kFrameHeaderSize);
      status_ = kStatusPending;
      return true;
    }
    BufferInfoHeader header{};
    XdrCodec codec;
    codec.InitDecode(data_.data(), kFrameHeaderSize, false);
    if (!XdrBufferInfoHeader(&codec, &header) || header.totalLength < kFrameHeaderSize ||
        header.totalLength > kMaxFrameSize) {
      KYX_LOG(kLogError, kReadLogName,
              "%s: frame length %u outside %u..%u, the stream is broken.\n", kReadName,
              header.totalLength, kFrameHeaderSize, kMaxFrameSize);
      Drop();
      streamBroken_ = true;
      status_ = kStatusInvalid;
      return false;
    }
    header_ = header;
    waitingBody = waiting - need;
  }

  // The rest. The buffer grows with what actually arrives (at most doubling
  // per step), so the peer's length word alone never decides how much is
  // allocated; reading goes on within this call while the channel keeps
  // filling each step.
  uint32_t total = header_.totalLength;
  uint32_t gotInCall = 0;
  int32_t r = vchan::kSuccess;
  while (transferred_ < total) {
    uint64_t step = std::max<uint64_t>({transferred_, kFrameReadStep, waitingBody});
    waitingBody = 0;
    uint32_t target = static_cast<uint32_t>(std::min<uint64_t>(total, transferred_ + step));
    if (data_.size() < target) data_.resize(target);
    uint32_t want = target - transferred_;
    uint32_t got = 0;
    r = calls_->recv(owner_, handle, connectionType, data_.data() + transferred_, want, &got, 0);
    if (!KeepsPartialFrame(r)) break;
    if (got > want) got = want;
    transferred_ += got;
    gotInCall += got;
    if (r != vchan::kSuccess || got < want) break;
  }
  if (!KeepsPartialFrame(r)) {
    gotInCall = 0;
    Drop();
  } else {
    data_.resize(transferred_);  // keeps the capacity for the next call
  }
  UpdateStatus();
  KYX_LOG(kLogDebug, kReadLogName, "%s: data rxed %d\n", kReadName, static_cast<int>(gotInCall));
  return KeepsPartialFrame(r);
}

bool BufferInfo::WriteChannel(uint32_t handle, uint32_t sendArgument, uint32_t connectionType) {
  if (handle == vchan::kInvalidHandle || data_.empty() || calls_ == nullptr) return false;
  if (transferred_ >= data_.size()) return true;
  uint32_t left = static_cast<uint32_t>(data_.size()) - transferred_;
  uint32_t sent = 0;
  int32_t r = calls_->send(owner_, handle, connectionType, data_.data() + transferred_, left, &sent,
                           sendArgument);
  if (sent > left) sent = left;
  transferred_ += sent;
  UpdateStatus();
  return r == vchan::kSuccess;
}

}  // namespace kyx
