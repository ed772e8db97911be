/*
 * Turns link messages into bytes and back, and moves them over a stream socket. On the way out,
 * Writer collects a header and fields and Finish fills in the length, while PutDataHeader makes a
 * separate header that WriteAllParts can send ahead of a body without copying it. On the way in,
 * ReadFrame pulls a header from a Source, reads the bytes of kData and kMsg into a malloc'ed
 * buffer and gives other types to Decode, which follows the field string from Layout. A false from
 * ReadFrame can leave the stream in the middle of a message, so reading cannot go on after it.
 */
#include "hosts/jex/jex_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kyx::jex::wire {

namespace {

// Shifting byte by byte gives little-endian output on any host and needs no alignment: 0x0102 is
// stored as 02 01 00 00.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Reads fields in order from a byte range it does not own. Each read compares its need with what
// is left before it moves p_, so p_ never passes end_.
class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool U32(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    *v = GetU32(p_);
    p_ += 4;
    return true;
  }
  bool U64(uint64_t* v) {
    if (end_ - p_ < 8) return false;
    *v = GetU64(p_);
    p_ += 8;
    return true;
  }
  bool Text(std::string* text) {
    uint32_t n = 0;
    // n is compared with the bytes left instead of being added to p_, so a huge length cannot push
    // the pointer past the range.
    if (!U32(&n) || n > kMaxText || static_cast<size_t>(end_ - p_) < n) return false;
    if (std::memchr(p_, 0, n) != nullptr) return false;
    text->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool AtEnd() const { return p_ == end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The fields of each type: 'k' key, 'u' u32, 'v' further u64, 't' text.
const char* Layout(uint32_t type) {
  // The order of letters is the wire order, so it must change together with the code that builds
  // the message. For example, "uvutt" fills u[0], v[0], u[1], text and text2. kData and kMsg have
  // no entry, because ReadFrame handles them itself.
  switch (type) {
    case kHello:
      return "uuuuu";
    case kWelcome:
      return "uuuuut";
    case kSession:
      return "u";
    case kConfig:
      return "uu";
    case kListen:
    case kUnlisten:
      return "t";
    case kOpen:
      return "kuut";
    case kResume:
      return "k";
    case kReject:
    case kClose:
    case kCredit:
      return "ku";
    case kFeature:
      return "kt";
    case kMsgJoin:
      return "ktt";
    case kMsgJoined:
      return "kuv";
    case kMsgLeave:
      return "k";
    case kMsgMember:
      return "uvutt";
    default:
      return nullptr;
  }
}

}  // namespace

bool Decode(uint32_t type, const uint8_t* payload, size_t size, Message* out) {
  const char* layout = Layout(type);
  if (layout == nullptr) return false;
  Cursor in(payload, size);
  // Fields go into a local message that is moved to *out only at the end, so a failed decode
  // leaves *out untouched.
  Message msg;
  msg.type = type;
  size_t next_u = 0;
  size_t next_v = 0;
  size_t next_t = 0;
  for (const char* f = layout; *f != '\0'; ++f) {
    bool ok = false;
    switch (*f) {
      case 'k':
        ok = in.U64(&msg.key);
        break;
      case 'u':
        // The index is tested before it is used, so a layout with more than five 'u' fields fails
        // instead of writing past the array.
        ok = next_u < 5 && in.U32(&msg.u[next_u++]);
        break;
      case 'v':
        ok = next_v < 2 && in.U64(&msg.v[next_v++]);
        break;
      case 't':
        ok = next_t < 2 && in.Text(next_t++ == 0 ? &msg.text : &msg.text2);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  if (!in.AtEnd()) return false;
  *out = std::move(msg);
  return true;
}

// The eight header bytes start as zeros; the length half stays zero until Finish, so a message
// must not be sent without it.
Writer::Writer(uint32_t type) : buf_(kHeaderSize) {
  PutU32(buf_.data(), type);
}

Writer& Writer::U32(uint32_t value) {
  size_t at = buf_.size();
  buf_.resize(at + 4);
  PutU32(buf_.data() + at, value);
  return *this;
}

Writer& Writer::U64(uint64_t value) {
  size_t at = buf_.size();
  buf_.resize(at + 8);
  PutU64(buf_.data() + at, value);
  return *this;
}

Writer& Writer::Text(std::string_view text) {
  if (text.size() > kMaxText) text = text.substr(0, kMaxText);
  U32(static_cast<uint32_t>(text.size()));
  buf_.insert(buf_.end(), text.begin(), text.end());
  return *this;
}

Writer& Writer::Bytes(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + size);
  return *this;
}

std::vector<uint8_t> Writer::Finish() {
  // The length excludes the header: a key alone makes a 16-byte buffer and a length of 8. The
  // buffer is then moved out, so call Finish once, as the last step.
  PutU32(buf_.data() + 4, static_cast<uint32_t>(buf_.size() - kHeaderSize));
  return std::move(buf_);
}

void PutDataHeader(uint8_t (&out)[kDataHeaderSize], uint64_t key, uint32_t size) {
  PutU32(out, kData);
  // The key counts as payload, so 100 data bytes give a length of 108.
  PutU32(out + 4, 8 + size);
  PutU64(out + 8, key);
}

bool ReadFrame(Source& source, Frame* frame) {
  uint8_t header[kHeaderSize];
  if (!source.Read(header, sizeof(header))) return false;
  uint32_t type = GetU32(header);
  uint32_t size = GetU32(header + 4);
  // Tested before anything is allocated, so a bad length cannot cause a large allocation.
  if (size > kMaxPayload) return false;
  frame->data.reset();
  frame->data_size = 0;
  if (type == kData) {
    uint8_t key[8];
    // The test for less than 8 must come first, since size - 8 is unsigned and would wrap.
    if (size < 8 || size - 8 > kMaxChunk || !source.Read(key, sizeof(key))) return false;
    frame->msg = Message{};
    frame->msg.type = kData;
    frame->msg.key = GetU64(key);
    uint32_t n = size - 8;
    // One byte more than asked, so that an empty message still has a buffer
    // to hand over.
    frame->data.reset(static_cast<uint8_t*>(std::malloc(n + 1)));
    if (frame->data == nullptr) return false;
    frame->data_size = n;
    return n == 0 || source.Read(frame->data.get(), n);
  }
  if (type == kMsg) {
    uint8_t ids[24];
    if (size < sizeof(ids) || size - sizeof(ids) > kMaxChunk || !source.Read(ids, sizeof(ids)))
      return false;
    frame->msg = Message{};
    frame->msg.type = kMsg;
    frame->msg.key = GetU64(ids);
    frame->msg.v[0] = GetU64(ids + 8);
    frame->msg.v[1] = GetU64(ids + 16);
    uint32_t n = size - static_cast<uint32_t>(sizeof(ids));
    frame->data.reset(static_cast<uint8_t*>(std::malloc(n + 1)));
    if (frame->data == nullptr) return false;
    frame->data_size = n;
    return n == 0 || source.Read(frame->data.get(), n);
  }
  // Control messages are small: read onto the stack.
  if (size > 2 * kMaxText + 64) return false;
  // The largest layout, kMsgMember with two full texts, needs 4 + 8 + 4 + 2 * (4 + 1024) = 2072
  // bytes, which fits in these 2112.
  uint8_t payload[2 * kMaxText + 64];
  if (size > 0 && !source.Read(payload, size)) return false;
  return Decode(type, payload, size, &frame->msg);
}

// Tries recv first and polls only when nothing is there. max must not be 0, since a recv result of
// 0 is taken as the end of the stream.
bool FdSource::Fill(uint8_t* p, size_t max, size_t* got) {
  for (;;) {
    ssize_t n = recv(fd_, p, max, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
  }
}

bool FdSource::Read(void* data, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    if (begin_ < end_) {
      size_t n = std::min(size, end_ - begin_);
      std::memcpy(p, buf_.data() + begin_, n);
      begin_ += n;
      p += n;
      size -= n;
      continue;
    }
    size_t got = 0;
    // Reached only with an empty buffer, so reading straight into the caller's memory keeps the
    // stream in order. A tail shorter than the buffer goes through it and may bring in the start
    // of the next message.
    if (size >= buf_.size()) {
      if (!Fill(p, size, &got)) return false;
      p += got;
      size -= got;
      continue;
    }
    if (!Fill(buf_.data(), buf_.size(), &got)) return false;
    begin_ = 0;
    end_ = got;
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  return WriteAllParts(fd, data, size, nullptr, 0);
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
    // Steps over the parts that were fully written, then trims the one cut short. With a head of
    // 16, a body of 100 and 50 bytes sent, the head is passed and the body resumes at offset 34
    // with 66 left.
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

}  // namespace kyx::jex::wire
