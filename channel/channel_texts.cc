/*
 * Turns numeric codes and option words into log texts without allocating. Plain codes are searched
 * in small constant tables, and a miss falls back to decimal text in a per-thread ring of buffers.
 * Option words go into the caller's buffer through TextBuilder: the hex word first, then a version
 * for capabilities, then AppendFlags, which strikes out each bit it names and prints the remainder
 * in hex.
 */
#include "channel/channel_texts.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "channel/capability.h"

namespace kyx {
namespace {

constexpr int kRotatingBuffers = 8;
// The longest "%d" text, "-2147483648", needs 12 bytes with its terminator.
constexpr int kRotatingBufferSize = 32;

struct Name {
  // 64 bits hold both signed and unsigned codes without a clash: an unsigned 0xFFFFFFFF stays
  // 4294967295 and does not match an entry for -1.
  int64_t value;
  const char* text;
};

template <size_t N>
const char* Lookup(const Name (&names)[N], int64_t value) {
  for (const Name& n : names) {
    if (n.value == value) return n.text;
  }
  // The narrowing makes large unsigned values print as negative: 0xFFFFFFFF gives "-1".
  return IntToRotatingString(static_cast<int32_t>(value));
}

// Builds a text piece by piece into a caller's buffer, never past its end.
class TextBuilder {
 public:
  TextBuilder(char* buffer, int32_t size) : buffer_(buffer), size_(size) {
    // Terminated at once, so the buffer holds a valid string even if nothing is appended.
    if (size_ > 0) buffer_[0] = '\0';
  }

  // The format is argument 2 because the implicit `this` counts as argument 1.
  __attribute__((format(printf, 2, 3))) void Append(const char* format, ...) {
    // Once the text fills the buffer up to its terminator, later pieces are dropped.
    if (size_ <= 0 || length_ >= size_ - 1) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer_ + length_, static_cast<size_t>(size_ - length_), format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the whole piece would have had. With size 4 and "0x3000001" it
    // returns 9, so length_ becomes 3 and the text is "0x3".
    length_ = n >= size_ - length_ ? size_ - 1 : length_ + n;
  }

 private:
  char* buffer_;
  int32_t size_;
  // Excludes the terminator; stays between 0 and size_ - 1 for a positive size_.
  int32_t length_ = 0;
};

struct Flag {
  uint32_t bit;
  const char* name;
};

// Appends the named flags of `bits` in table order, then what is left.
void AppendFlags(TextBuilder& text, uint32_t bits, const char* separator, const Flag* flags,
                 size_t count) {
  // Stops early once every set bit has been named.
  for (size_t i = 0; i < count && bits != 0; ++i) {
    if ((bits & flags[i].bit) == 0) continue;
    text.Append("%s%s", separator, flags[i].name);
    // Only the first piece gets the caller's separator; later ones are joined by commas.
    separator = ",";
    bits &= ~flags[i].bit;
  }
  // Without any named flag the remainder takes the caller's separator, as in "0x1000:0x1000".
  if (bits != 0) text.Append("%s0x%x", separator, bits);
}

// Table order is print order, not bit order: POST stands last, so 0x3000009 ends in "MINIRPC,POST"
// although POST is the lower bit.
constexpr Flag kCapabilityFlags[] = {
    {kCapMiniRpc, "MINIRPC"},  {kCapHmac, "HMAC"},           {kCapAes, "AES"},
    {kCapSalsa, "SALSA"},      {kCapZlib, "ZLIB"},           {kCapSnappy, "SNAPPY"},
    {kCapMsft, "MSFT"},        {kCapRuvo, "RUVO"},           {kCapNoTcp, "NO_TCP"},
    {kCapNoVchan, "NO_VCHAN"}, {kCapNoSideChannel, "NO_SC"}, {kCapPost, "POST"},
};

constexpr Flag kScOptionFlags[] = {
    {kScOptAnyThread, "ANY_THREAD"}, {kScOptEnc, "ENC"},          {kScOptAes, "AES"},
    {kScOptSalsa, "SALSA"},          {kScOptComp, "COMP"},        {kScOptZlib, "ZLIB"},
    {kScOptSnappy, "SNAPPY"},        {kScOptMsft, "MSFT"},        {kScOptRuvo, "RUVO"},
    {kScOptNoTcp, "NO_TCP"},         {kScOptNoVchan, "NO_VCHAN"},
};

}  // namespace

char* IntToRotatingString(int32_t value) {
  // Per thread, so that no other thread can overwrite a text in use.
  thread_local char buffers[kRotatingBuffers][kRotatingBufferSize];
  thread_local uint32_t counter = 0;
  // The ninth call reuses the buffer of the first. The unsigned counter may overflow: 2^32 is a
  // multiple of eight, so the rotation continues unbroken.
  char* out = buffers[++counter % kRotatingBuffers];
  std::snprintf(out, kRotatingBufferSize, "%d", value);
  return out;
}

const char* ChannelCommandToString(int32_t command) {
  static constexpr Name kNames[] = {
      {-100, "CREATEOBJECT"},         {101, "DESTROYOBJECT"}, {102, "EXCHANGESECRET"},
      {103, "SENDPCOIPSIDECHANNAME"}, {104, "RUVO_REQUEST"},  {105, "RUVO_REPLY"},
  };
  return Lookup(kNames, command);
}

const char* ChannelConnectionCmdToString(uint32_t kind) {
  static constexpr Name kNames[] = {
      {0, "SEND"},
      {1, "DATA_RECEIVED"},
      {2, "NOTIFY_CONNECTION_EVENT"},
      {3, "NOTIFY_CHANNEL_EVENT"},
      {4, "DATA_READY"},
      {5, "RUVOASOCK_CONNECTED"},
      {6, "DUMMY"},
  };
  return Lookup(kNames, kind);
}

const char* ConnectionTypeToString(uint32_t type) {
  static constexpr Name kNames[] = {{0, "VCHAN"}, {1, "ASOCK"}};
  return Lookup(kNames, type);
}

const char* ChannelStateToString(int32_t state) {
  static constexpr Name kNames[] = {
      {-1, "UNINITIALIZED"}, {0, "DISCONNECTED"}, {1, "PENDING"}, {2, "CONNECTED"}};
  return Lookup(kNames, state);
}

const char* ObjectStateToString(int32_t state) {
  static constexpr Name kNames[] = {
      {-1, "UNINITIALIZED"}, {0, "DISCONNECTED"},         {1, "PENDING"},
      {2, "CONNECTED"},      {3, "SIDE_CHANNEL_PENDING"}, {4, "SIDE_CHANNEL_CONNECTED"},
  };
  return Lookup(kNames, state);
}

const char* SideChannelTypeToString(uint32_t type) {
  static constexpr Name kNames[] = {{1, "PCOIP"}, {2, "TCP"}, {3, "RUVO"}};
  return Lookup(kNames, type);
}

const char* ChannelMessageTypeToString(uint32_t kind) {
  static constexpr Name kNames[] = {
      {0, "SEND"},
      {1, "RECV"},
      {2, "VCHAN_OPEN"},
      {3, "VCHAN_OPEN_REJECTED"},
      {4, "VCHAN_CLOSE_PENDING"},
      {5, "VCHAN_CLOSE"},
      {6, "WAKEUP_MSGQUEUE"},
  };
  return Lookup(kNames, kind);
}

char* CapabilityToString(uint32_t word, char* buffer, int32_t size) {
  // Returns before TextBuilder is built, because its constructor writes through the pointer.
  if (buffer == nullptr || size <= 0) return buffer;
  TextBuilder text(buffer, size);
  text.Append("0x%x", word);
  const char* separator = ":";
  uint32_t major = (word & kCapMajorVersionMask) >> 24;
  uint32_t minor = (word & kCapMinorVersionMask) >> 16;
  // A minor version is printed even when the major one is 0: 0x10000 gives "v0.1". With both 0 the
  // version part is left out.
  if (minor != 0) {
    text.Append("%sv%u.%u", separator, major, minor);
  } else if (major != 0) {
    text.Append("%sv%u", separator, major);
  }
  // The version fields are masked out so that they don't reappear as unnamed bits. The separator
  // is still ":", so flags follow a version as in ":v3:POST".
  AppendFlags(text, word & ~(kCapMajorVersionMask | kCapMinorVersionMask), separator,
              kCapabilityFlags, std::size(kCapabilityFlags));
  return buffer;
}

char* SideChannelOptionsToString(uint32_t word, char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return buffer;
  TextBuilder text(buffer, size);
  text.Append("0x%x", word);
  // The whole word is passed, so bits that would be a version in a capability word appear as
  // unnamed: 0x1000001 ends in "ANY_THREAD,0x1000000".
  AppendFlags(text, word, ":", kScOptionFlags, std::size(kScOptionFlags));
  return buffer;
}

}  // namespace kyx
