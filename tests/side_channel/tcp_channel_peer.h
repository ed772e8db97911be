// What the two ends of a TCP socket channel between two processes share:
// bytes both can make from a seed, their SHA-256 (OpenSSL's), reading and
// writing a channel through the socket-channel table as a side channel
// does (the receive event opened by the table's name, -505 answered by
// sending the rest), and the framing of the benchmark's requests.
#ifndef KYX_TESTS_SIDE_CHANNEL_TCP_CHANNEL_PEER_H_
#define KYX_TESTS_SIDE_CHANNEL_TCP_CHANNEL_PEER_H_

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "channel/vchan_interface.h"
#include "foundation/qx_event.h"
#include "sidechannel/asock_chan_table.h"

namespace kyx::tcppeer {

// splitmix64 as a byte stream: the same seed gives the same bytes however
// the stream is cut into pieces (on this little-endian machine).
class SeededBytes {
 public:
  explicit SeededBytes(uint64_t seed) : state_(seed) {}
  void Fill(uint8_t* out, size_t n) {
    size_t i = 0;
    // Whole words while none is begun (little-endian, as the bytes below).
    for (; used_ == 8 && i + 8 <= n; i += 8) {
      uint64_t w = Next();
      std::memcpy(out + i, &w, 8);
    }
    for (; i < n; ++i) {
      if (used_ == 8) {
        word_ = Next();
        used_ = 0;
      }
      out[i] = static_cast<uint8_t>(word_ >> (8 * used_++));
    }
  }

 private:
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  uint64_t state_;
  uint64_t word_ = 0;
  int used_ = 8;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Update(const void* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
      std::snprintf(two, sizeof two, "%02x", digest[i]);
      hex += two;
    }
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// One open channel of the table, read and written from any two threads.
class ChannelIo {
 public:
  // name: the name the channel was opened with (its receive event's).
  ChannelIo(uint32_t handle, const std::string& name) : handle_(handle) {
    char eventName[vchan::kRxEventNameSize] = {};
    if (asock_chan_get_rx_event_name(name.c_str(), eventName) == vchan::kSuccess) {
      event_ = std::make_unique<QXEvent>(false, false, eventName);
    }
  }
  bool HasEvent() const { return event_ != nullptr && event_->IsValid(); }
  // Times the receive event woke a wait.
  uint64_t wakeups() const { return wakeups_; }

  // All n bytes, sending again what a full send left; false on a failure.
  bool SendAll(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      uint32_t part = static_cast<uint32_t>(std::min<size_t>(n, 1u << 20));
      uint32_t sent = 0;
      int32_t r = asock_chan_send(handle_, p, part, &sent, 0);
      if (r != vchan::kSuccess && r != vchan::kFull) return false;
      p += sent;
      n -= sent;
    }
    return true;
  }
  // Up to n bytes (at least one), waiting on the receive event while the
  // channel is empty: the count, 0 at the end of the stream, -1 on failure
  // or after timeoutMs without data.
  long Recv(void* buffer, size_t n, uint32_t timeoutMs = 30000) {
    uint64_t waited = 0;
    for (;;) {
      uint32_t got = 0;
      int32_t r = asock_chan_recv(handle_, buffer,
                                  static_cast<uint32_t>(std::min<size_t>(n, 1u << 30)), &got, 0);
      if (r == vchan::kSuccess) return got;
      if (r == vchan::kAbort) return 0;
      if (r != vchan::kEmpty || waited >= timeoutMs) return -1;
      // The event is set after each arrival; the wait is bounded in case
      // an arrival came between the read and the wait.
      if (event_ != nullptr && event_->Wait(20) == 0) {
        ++wakeups_;
      } else if (event_ == nullptr) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
      }
      waited += 20;
    }
  }
  // Exactly n bytes; false when the stream ended or failed first.
  bool RecvAll(void* buffer, size_t n, uint32_t timeoutMs = 30000) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
      long got = Recv(p, n, timeoutMs);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  const uint32_t handle_;
  std::unique_ptr<QXEvent> event_;
  uint64_t wakeups_ = 0;
};

// The benchmark's requests: a 5-byte header (operation, u32 length, little
// endian), then the payload.
enum Op : uint8_t {
  kOpDiscard = 'D',  // payload dropped
  kOpEcho = 'E',     // payload sent back
  kOpAck = 'A',      // no payload; one byte 'a' back
  kOpQuit = 'Q',
};
inline void EncodeHeader(Op op, uint32_t length, uint8_t out[5]) {
  out[0] = op;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(length >> (8 * i));
}
inline uint32_t HeaderLength(const uint8_t header[5]) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t{header[1 + i]} << (8 * i);
  return n;
}

// Hex text of bytes, and back (false for a text of another length or with
// other characters).
inline std::string ToHex(const uint8_t* p, size_t n) {
  std::string hex;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    hex += two;
  }
  return hex;
}
inline bool FromHex(const std::string& hex, uint8_t* out, size_t n) {
  if (hex.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

}  // namespace kyx::tcppeer

#endif  // KYX_TESTS_SIDE_CHANNEL_TCP_CHANNEL_PEER_H_
