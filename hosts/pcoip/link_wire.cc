/*
 * Turns the link's messages into bytes and back and moves them over a stream socket. Writer
 * reserves the header, appends fields and fills in the length at Finish; ReadMessage reads a
 * header, bounds its length and fetches the payload, which a Reader then walks field by field.
 * Bulk data takes a shorter way: PutDataHeader and WriteAllParts send a small head and the
 * caller's own bytes without joining them in one buffer. Nothing here keeps two writers apart, so
 * messages sent by several threads on one socket could mix unless the caller serialises them.
 */
#include "hosts/pcoip/link_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hosts/common/owner_folder.h"
#include "platform/spin_wait.h"

namespace kyx::pcoip::wire {

namespace {

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Each byte is widened before its shift; as a promoted signed int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

Writer::Writer(uint32_t type) : buf_(kHeaderSize) {
  PutU32(buf_.data(), type);
}

Writer& Writer::U32(uint32_t value) {
  // The offset is taken before the resize and the pointer after it, because growing the vector may
  // move its storage.
  size_t at = buf_.size();
  buf_.resize(at + 4);
  PutU32(buf_.data() + at, value);
  return *this;
}

Writer& Writer::Name(std::string_view name) {
  size_t at = buf_.size();
  buf_.resize(at + kNameField, 0);
  // A 40-byte name is cut to 31, which leaves the last zero of the field as the terminator that
  // Reader::Name insists on.
  size_t n = name.size() < kNameField - 1 ? name.size() : kNameField - 1;
  std::memcpy(buf_.data() + at, name.data(), n);
  return *this;
}

Writer& Writer::Bytes(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + size);
  return *this;
}

std::vector<uint8_t> Writer::Finish() {
  PutU32(buf_.data() + 4, static_cast<uint32_t>(buf_.size() - kHeaderSize));
  // The buffer is moved out, so one Writer yields one message.
  return std::move(buf_);
}

bool Reader::U32(uint32_t* value) {
  if (end_ - p_ < 4) return false;
  *value = GetU32(p_);
  p_ += 4;
  return true;
}

bool Reader::Name(std::string* name) {
  if (static_cast<size_t>(end_ - p_) < kNameField) return false;
  const void* nul = std::memchr(p_, 0, kNameField);
  if (nul == nullptr) return false;
  name->assign(reinterpret_cast<const char*>(p_), static_cast<const uint8_t*>(nul) - p_);
  p_ += kNameField;
  return true;
}

const uint8_t* Reader::Rest(size_t* size) const {
  *size = static_cast<size_t>(end_ - p_);
  return p_;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void PutDataHeader(uint8_t (&out)[kDataHeaderSize], uint32_t handle, uint32_t size) {
  PutU32(out, kData);
  // The length covers the handle word too: 3 bytes of data give 7. Above kMaxPayload - 4 bytes,
  // ReadMessage at the other end refuses the message.
  PutU32(out + 4, 4 + size);
  PutU32(out + 8, handle);
}

bool WriteAllParts(int fd, const void* head, size_t head_size, const void* body, size_t body_size) {
  iovec parts[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(body), body_size}};
  iovec* next = parts;
  size_t count = 2;
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t done = static_cast<size_t>(n);
    // With a 12-byte head and a 5000-byte body, a send that takes 1012 bytes drops the head here,
    // then moves the body's start by 1000 and leaves 4000.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

uint32_t HostSpinMicroseconds() {
  static const uint32_t bound = [] {
    const char* text = std::getenv("KYX_PCOIP_SPIN_MICROSECONDS");
    // strtoul would also take leading blanks and a sign, and turn "-1" into a huge number; asking
    // for a digit first rules that out.
    if (text == nullptr || *text < '0' || *text > '9') return platform::kDefaultSpinMicroseconds;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0') return platform::kDefaultSpinMicroseconds;
    return static_cast<uint32_t>(std::min<unsigned long>(value, platform::kMaxSpinMicroseconds));
  }();
  return bound;
}

bool ReadAll(int fd, void* data, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
    // End of stream is a failure even when part of the data has arrived.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Nothing waiting: sleep in poll for input only. A reader asleep in
        // recv on a Unix stream socket is also woken whenever the peer
        // consumes what this end wrote (room to write again), which cost a
        // needless thread wake-up on both ends for every message. A reader
        // whose messages came quickly of late first polls for a short while.
        pollfd pfd{fd, POLLIN, 0};
        platform::SpinningWait wait(HostSpinMicroseconds());
        if (wait.Spin([&] { return poll(&pfd, 1, 0) != 0; })) continue;
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadMessage(int fd, uint32_t* type, std::vector<uint8_t>* payload) {
  uint8_t header[kHeaderSize];
  if (!ReadAll(fd, header, sizeof(header))) return false;
  *type = GetU32(header);
  uint32_t size = GetU32(header + 4);
  // Checked before the resize, so a corrupt length cannot make the buffer grow towards 4 GiB. The
  // payload stays unread, so the stream is out of step afterwards and the link has to end.
  if (size > kMaxPayload) return false;
  // A reused buffer keeps its old bytes up to its size: they are read over,
  // so only what it grows by is zeroed.
  payload->resize(size);
  return size == 0 || ReadAll(fd, payload->data(), size);
}

bool PeerCredentials(int fd, uint32_t* uid, uint32_t* pid) {
  return hosts::PeerCredentials(fd, uid, pid);
}

}  // namespace kyx::pcoip::wire
