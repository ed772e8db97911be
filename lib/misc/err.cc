#include "lib/misc/err.h"

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/hash_table.h"
#include "lib/misc/panic.h"
#include "lib/string/str.h"
#include "platform/error.h"

namespace {

struct ErrInfo {
  Err_Number number;
  char* string;
};

// The process-wide caches: by code and by text address, created once by
// compare-and-swap and used in their atomic mode. Records are never freed.
std::atomic<HashTable*> gByCode{nullptr};
std::atomic<HashTable*> gByText{nullptr};

constexpr uint32_t kBuckets = 2048;
constexpr size_t kTextSize = 2048;

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The system's text of the code, without trailing line breaks and periods.
void ErrFormatMessage(Err_Number code, char* buf, size_t size) {
  std::string text = kyx::platform::ErrorText(code);
  // The platform layer answers "Unknown error <n>." when it has no text.
  bool known = text.rfind("Unknown error ", 0) != 0;
  if (known) {
    for (;;) {
      if (EndsWith(text, "\n") || EndsWith(text, "\r") || EndsWith(text, ".")) {
        text.pop_back();
      } else if (EndsWith(text, "\xE3\x80\x82")) {  // U+3002, the ideographic full stop
        text.resize(text.size() - 3);
      } else {
        break;
      }
    }
    Str_Snprintf(buf, size, "%s", text.c_str());
  } else {
    Str_Snprintf(buf, size, "Unknown error %d (0x%x)", static_cast<int>(code), code);
  }
}

HashTable* ByCode() {
  return HashTable_AllocOnce(&gByCode, kBuckets, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
}

HashTable* ByText() {
  return HashTable_AllocOnce(&gByText, kBuckets, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
}

}  // namespace

const char* Err_CodeToString(Err_Number code) {
  int savedErrno = errno;
  HashTable* byCode = ByCode();
  const void* key = reinterpret_cast<const void*>(static_cast<uintptr_t>(code));
  void* found = nullptr;
  ErrInfo* info;
  if (HashTable_Lookup(byCode, key, &found)) {
    info = static_cast<ErrInfo*>(found);
  } else {
    char text[kTextSize];
    ErrFormatMessage(code, text, sizeof text);
    auto* mine = static_cast<ErrInfo*>(Util_SafeMalloc(sizeof(ErrInfo)));
    mine->number = code;
    mine->string = Util_SafeStrdup(text);
    // Never end in the middle of a UTF-8 character.
    mine->string[StrUtf8CutPosition(mine->string, strlen(mine->string))] = '\0';
    info = static_cast<ErrInfo*>(HashTable_LookupOrInsert(byCode, key, mine));
    if (info != mine) {
      free(mine->string);
      free(mine);
    }
  }
  HashTable_Insert(ByText(), info->string, info);
  errno = savedErrno;
  return info->string;
}

const char* Err_LastErrorString() {
  int savedErrno = errno;
  const char* text = Err_CodeToString(kyx::platform::ErrorFromErrno(savedErrno));
  errno = savedErrno;
  return text;
}

Err_Number Err_StringToCode(const char* string) {
  HashTable* byText = ByText();
  void* found = nullptr;
  if (!HashTable_Lookup(byText, string, &found)) return ERR_INVALID;
  return static_cast<ErrInfo*>(found)->number;
}
