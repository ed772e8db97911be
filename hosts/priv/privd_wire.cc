/*
 * Packs requests and events into fixed-size packets, unpacks them again, and moves such packets
 * over a socket with at most one descriptor handed on. Each encoder and its decoder share the same
 * literal offsets, so a field that moves has to move in both, along with the size constant. The
 * transport functions know nothing of the contents: a receiver passes the length from
 * ReceivePacket to a decoder, which checks size and magic before it reads further.
 */
#include "hosts/priv/privd_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kyx::priv {
namespace {

// Copies bytes instead of casting the pointer, because a packet buffer need not be aligned for a
// uint32_t.
void Put32(uint8_t* at, uint32_t value) {
  std::memcpy(at, &value, sizeof value);
}

uint32_t Get32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::string SocketPath() {
  const char* path = std::getenv("KYX_PRIV_SOCKET");
  return path != nullptr && path[0] != '\0' ? path : kDefaultSocket;
}

// Five 4-byte words fill offsets 0 to 19 and the auth id 20 to 27, which makes the 28 bytes of
// kRequestSize. The auth id is copied for UDP too.
void EncodeRequest(const Request& request, uint8_t out[kRequestSize]) {
  Put32(out, kMagic);
  Put32(out + 4, static_cast<uint32_t>(request.type));
  Put32(out + 8, request.pid);
  Put32(out + 12, request.handle);
  Put32(out + 16, request.ttlMs);
  std::memcpy(out + 20, request.authId, kAuthIdLength);
}

bool DecodeRequest(const uint8_t* data, size_t size, Request* out, std::string* why) {
  // Checked first, because the reads below go up to offset 27 without further bounds checks.
  if (size != kRequestSize) {
    *why = "a request of " + std::to_string(size) + " bytes";
    return false;
  }
  if (Get32(data) != kMagic) {
    *why = "not a request";
    return false;
  }
  uint32_t type = Get32(data + 4);
  if (type != static_cast<uint32_t>(RequestType::kTcp) &&
      type != static_cast<uint32_t>(RequestType::kUdp)) {
    *why = "unknown request type " + std::to_string(type);
    return false;
  }
  // Decoding into a local leaves *out untouched when the request is refused.
  Request r;
  r.type = static_cast<RequestType>(type);
  r.pid = Get32(data + 8);
  r.handle = Get32(data + 12);
  r.ttlMs = Get32(data + 16);
  std::memcpy(r.authId, data + 20, kAuthIdLength);
  if (r.type == RequestType::kTcp && r.ttlMs == 0) {
    *why = "a TCP request without a time to live";
    return false;
  }
  *out = r;
  return true;
}

void EncodeEvent(const Event& event, uint8_t out[kEventSize]) {
  Put32(out, kMagic);
  Put32(out + 4, static_cast<uint32_t>(event.type));
  Put32(out + 8, event.result);
  Put32(out + 12, event.pid);
  Put32(out + 16, event.handle);
  // The signed fields travel as their bit patterns, so a -1 comes back as -1 after the cast in
  // DecodeEvent.
  Put32(out + 20, static_cast<uint32_t>(event.family));
  Put32(out + 24, static_cast<uint32_t>(event.sockType));
  Put32(out + 28, static_cast<uint32_t>(event.protocol));
}

bool DecodeEvent(const uint8_t* data, size_t size, Event* out) {
  if (size != kEventSize || Get32(data) != kMagic) return false;
  uint32_t type = Get32(data + 4);
  // The range test relies on the event types being consecutive, 1 to 3; a type added after
  // kExpired needs the upper bound moved.
  if (type < static_cast<uint32_t>(EventType::kReply) ||
      type > static_cast<uint32_t>(EventType::kExpired)) {
    return false;
  }
  out->type = static_cast<EventType>(type);
  out->result = Get32(data + 8);
  out->pid = Get32(data + 12);
  out->handle = Get32(data + 16);
  out->family = static_cast<int32_t>(Get32(data + 20));
  out->sockType = static_cast<int32_t>(Get32(data + 24));
  out->protocol = static_cast<int32_t>(Get32(data + 28));
  return true;
}

bool SendPacket(int socket, const void* data, size_t size, int passFd) {
  struct iovec iov = {const_cast<void*>(data), size};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted for the buffer.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
  }
  ssize_t n;
  do {
    // With MSG_NOSIGNAL a peer that has gone gives EPIPE instead of a SIGPIPE that could end the
    // process.
    n = sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

ssize_t ReceivePacket(int socket, void* data, size_t size, int* fd) {
  *fd = -1;
  struct iovec iov = {data, size};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for a few descriptors, so that a sender that attaches more than
  // one cannot make us lose track of (and leak) the rest.
  alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header, so that is taken off first: two descriptors leave 8 bytes,
    // and 8 / 4 gives 2.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (*fd < 0) {
        *fd = got;
      } else {
        close(got);
      }
    }
  }
  // Tested after the loop, so that a descriptor which arrived with a cut-off packet is already
  // known and can be closed.
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
    errno = EMSGSIZE;
    return -1;
  }
  return n;
}

bool SameAuthId(const uint8_t a[kAuthIdLength], const uint8_t b[kAuthIdLength]) {
  // Differences pile up by OR, so one unequal byte, say 0x41 ^ 0x43 = 0x02, keeps the result
  // nonzero whatever follows; volatile keeps the compiler from leaving the loop early.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < kAuthIdLength; i++) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace kyx::priv
