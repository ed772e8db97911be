/*
 * Converts between dictionary lines and name and value strings. Reading gathers bytes in a growing
 * buffer up to a line end or the end of the file, then parses the whole length, NUL bytes
 * included; writing escapes the value and appends it to the caller's buffer. The parser returns
 * false both for a line that defines nothing and for lack of memory, and errno set to ENOMEM tells
 * the reader which it was. Line text and escaped copies are wiped when released.
 */
#include "lib/dict/dict_line.h"

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/escape.h"
#include "lib/misc/panic.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsNameByte(char c) {
  return c != '\0' && !IsBlank(c) && c != '#' && c != '=';
}

// Bytes written escaped in a marshalled value.
struct MarshalEscapes {
  int32_t table[256] = {};
  // Tab (0x09) is left out of the ranges, so it is written as it is; the quotes around the value
  // keep it from being taken for white space.
  MarshalEscapes() {
    for (int b = 0; b <= 0x08; b++) table[b] = 1;
    for (int b = 0x0A; b <= 0x1F; b++) table[b] = 1;
    table[0x7F] = 1;
    table[static_cast<unsigned char>('"')] = 1;
    // Left bare, a '|' followed by two hexadecimal digits would be read back as another byte: the
    // text "|41" would return as "A".
    table[static_cast<unsigned char>('|')] = 1;
  }
};

}  // namespace

// Makes one pass from left to right, testing p against end before each read because the line has
// no terminator. The outputs are set only at the end, so a false return leaves both null.
bool DictLL_UnmarshalLine(const char* line, size_t lineLength, char** name, char** value) {
  *name = nullptr;
  *value = nullptr;
  const char* p = line;
  const char* end = line + lineLength;
  while (p < end && IsBlank(*p)) p++;
  const char* nameStart = p;
  while (p < end && IsNameByte(*p)) p++;
  if (p == nameStart) return false;
  const char* nameEnd = p;
  while (p < end && IsBlank(*p)) p++;
  if (p == end || *p != '=') return false;
  p++;
  while (p < end && IsBlank(*p)) p++;
  const char* valueStart;
  const char* valueEnd;
  if (p < end && *p == '"') {
    valueStart = ++p;
    while (p < end && *p != '"' && *p != '\0') p++;
    // The scan stopped at the end or at a NUL, so the quote was never closed.
    if (p == end || *p != '"') return false;
    valueEnd = p++;
  } else {
    valueStart = p;
    while (p < end && *p != '\0' && !IsBlank(*p) && *p != '#') p++;
    valueEnd = p;
  }
  while (p < end && IsBlank(*p)) p++;
  // Only a comment may follow the value: "x = a b" fails here at the 'b', and so does a value cut
  // off by a NUL.
  if (p < end && *p != '#') return false;
  size_t valueLength = 0;
  char* unescaped =
      Escape_Undo('|', valueStart, static_cast<size_t>(valueEnd - valueStart), &valueLength);
  if (unescaped == nullptr) {
    errno = ENOMEM;
    return false;
  }
  *name = Util_SafeStrndup(nameStart, static_cast<size_t>(nameEnd - nameStart));
  *value = unescaped;
  return true;
}

void DictLL_WipeFree(void* p) {
  if (p == nullptr) return;
  // free may change errno, and DictLL_ReadLine sets ENOMEM before its buffer's destructor comes
  // through here.
  int saved = errno;
  // The whole block: a value may hold NUL bytes, and a grown buffer has
  // room past its text.
  explicit_bzero(p, malloc_usable_size(p));
  free(p);
  errno = saved;
}

namespace {

// The line being read: grown by moving to a block twice the size, the old
// one zeroed before it is freed.
class LineBuffer {
 public:
  ~LineBuffer() { DictLL_WipeFree(data_); }
  bool Push(char c) {
    // One byte stays spare for the terminator Release writes: a 128-byte block holds 127
    // characters, and the next one moves the text to 256.
    if (size_ + 1 >= capacity_ && !Grow()) return false;
    data_[size_++] = c;
    return true;
  }
  size_t size() const { return size_; }
  // The NUL-terminated text (the caller frees it with DictLL_WipeFree).
  char* Release() {
    // An empty line has had no Push, so a block is allocated here to return "" and keep null for
    // lack of memory.
    if (data_ == nullptr && !Grow()) return nullptr;
    data_[size_] = '\0';
    char* text = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return text;
  }

 private:
  bool Grow() {
    size_t capacity = capacity_ == 0 ? 128 : capacity_ * 2;
    // Doubling that wraps around gives a smaller number and is refused.
    if (capacity < capacity_) return false;
    char* grown = static_cast<char*>(malloc(capacity));
    if (grown == nullptr) return false;
    if (size_ != 0) memcpy(grown, data_, size_);
    DictLL_WipeFree(data_);
    data_ = grown;
    capacity_ = capacity;
    return true;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

int DictLL_ReadLine(FILE* stream, char** line, char** name, char** value) {
  *line = nullptr;
  *name = nullptr;
  *value = nullptr;
  LineBuffer text;
  // Tells the end of the file from a last line without a line end: "last" is returned as a line,
  // and the next call returns 1.
  bool any = false;
  for (;;) {
    int c = getc(stream);
    if (c == EOF) {
      if (ferror(stream)) {
        if (errno == 0) errno = EIO;
        return 0;
      }
      if (!any) return 1;
      break;
    }
    any = true;
    if (c == '\n' || c == '\r') break;
    if (!text.Push(static_cast<char>(c))) {
      errno = ENOMEM;
      return 0;
    }
  }
  const size_t length = text.size();
  char* lineCopy = text.Release();
  if (lineCopy == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  // A NUL inside the line makes it a syntax error (no name or value holds
  // one), so the whole length is parsed.
  errno = 0;
  // A line that is not a variable still counts as read: it is returned with a null name and value.
  // Only ENOMEM turns the result into 0.
  if (!DictLL_UnmarshalLine(lineCopy, length, name, value) && errno == ENOMEM) {
    DictLL_WipeFree(lineCopy);
    return 0;
  }
  *line = lineCopy;
  return 2;
}

bool DictLL_MarshalLine(DynBuf* output, const char* name, const char* text) {
  if (name == nullptr) {
    return DynBuf_Append(output, text, strlen(text)) && DynBuf_Append(output, "\n", 1);
  }
  static const MarshalEscapes escapes;
  size_t escapedLength = 0;
  char* escaped = Escape_Do('|', escapes.table, text, strlen(text), &escapedLength);
  if (escaped == nullptr) return false;
  // The appends stop at the first failure, so a false return can leave part of the line in output.
  bool ok = DynBuf_Append(output, name, strlen(name)) && DynBuf_Append(output, " = \"", 4) &&
            DynBuf_Append(output, escaped, escapedLength) && DynBuf_Append(output, "\"\n", 2);
  DictLL_WipeFree(escaped);
  return ok;
}
