// Encoding names: the lookup of a name in the character-set table (with a
// process-wide cache) and the current code page's encoding.

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/codeset.h"
#include "lib/misc/hash_table.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/unicode/unicode.h"
#include "lib/unicode/unicode_encodings.h"

namespace {

// Process-wide state of this file: the name cache (created once by
// compare-and-swap, filled with atomic inserts) and the current encoding
// (every writer stores the same value).
std::atomic<HashTable*> gNameCache{nullptr};
std::atomic<StringEncoding> gCurrentEncoding{STRING_ENCODING_UNKNOWN};

constexpr uint32_t kNameCacheBuckets = 128;

// Letters and digits only, lower-cased: "Utf_8" and "UTF-8" both give "utf8".
std::string Reduce(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    // Explicit ranges keep the result independent of the C locale; bytes from 0x80 are dropped
    // like punctuation.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Tries the strictest match first: code page number, then exact name, then reduced name. A loose
// match therefore cannot take a name away from the row that spells it exactly. Within a pass the
// first row in table order wins.
int FindRow(const char* name) {
  // "windows-<digits>" names a code page.
  if (strncmp(name, "windows-", 8) == 0 || strncmp(name, "Windows-", 8) == 0) {
    const char* digits = name + 8;
    bool allDigits = *digits != '\0';
    for (const char* p = digits; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') allDigits = false;
    }
    // Nine digits fit in 32 bits. The limit also keeps out 4294967295, which equals
    // kUnicodeNoCodePage and would match a row without a code page. A number not in the table
    // falls through to the name passes.
    if (allDigits && strlen(digits) <= 9) {
      auto codePage = static_cast<uint32_t>(strtoul(digits, nullptr, 10));
      for (int i = 0; i < kUnicodeEncodingRows; ++i) {
        if (kUnicodeEncodingTable[i].winCodePage == codePage) return i;
      }
    }
  }
  for (int i = 0; i < kUnicodeEncodingRows; ++i) {
    for (const char* const* n = kUnicodeEncodingTable[i].names; *n != nullptr; ++n) {
      if (strcmp(*n, name) == 0) return i;
    }
  }
  std::string reduced = Reduce(name);
  for (int i = 0; i < kUnicodeEncodingRows; ++i) {
    for (const char* const* n = kUnicodeEncodingTable[i].names; *n != nullptr; ++n) {
      if (Reduce(*n) == reduced) return i;
    }
  }
  return -1;
}

}  // namespace

int UnicodeIANALookup(const char* name) {
  HashTable* cache =
      HashTable_AllocOnce(&gNameCache, kNameCacheBuckets,
                          HASH_ISTRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, nullptr);
  void* cached = nullptr;
  // A hit is judged by the return value, not by the pointer: row 0 is stored as a null pointer.
  if (HashTable_Lookup(cache, name, &cached)) {
    return static_cast<int>(reinterpret_cast<intptr_t>(cached));
  }
  int row = FindRow(name);
  // Misses are not cached, so an unknown name is searched for and logged again on each call.
  if (row < 0) {
    TOVA_Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup", name);
    return -1;
  }
  // The row number itself is stored in the pointer, so there is no allocation to own. Threads that
  // miss at the same time compute the same row, as the table is constant.
  HashTable_Insert(cache, name, reinterpret_cast<void*>(static_cast<intptr_t>(row)));
  return row;
}

StringEncoding Unicode_EncodingNameToEnum(const char* name) {
  int row = UnicodeIANALookup(name);
  if (row < 0 || !kUnicodeEncodingTable[row].supported) return STRING_ENCODING_UNKNOWN;
  return kUnicodeEncodingTable[row].encoding;
}

StringEncoding Unicode_GetCurrentEncoding() {
  StringEncoding current = gCurrentEncoding.load(std::memory_order_relaxed);
  // UNKNOWN doubles as "not determined yet", so a code page that cannot be resolved is looked up
  // again on each call.
  if (current != STRING_ENCODING_UNKNOWN) return current;
  int row = UnicodeIANALookup(CodeSet_GetCurrentEncodingName());
  current = (row >= 0 && kUnicodeEncodingTable[row].supported) ? kUnicodeEncodingTable[row].encoding
                                                               : STRING_ENCODING_UNKNOWN;
  // Relaxed order is enough because no other data is published through this value.
  gCurrentEncoding.store(current, std::memory_order_relaxed);
  return current;
}

StringEncoding Unicode_ResolveEncoding(StringEncoding encoding) {
  // The result can still be UNKNOWN, so callers check it before using it as a table number.
  return encoding == STRING_ENCODING_DEFAULT ? Unicode_GetCurrentEncoding() : encoding;
}

bool Unicode_IsEncodingValid(StringEncoding encoding) {
  // The unsigned cast turns negative numbers such as -1 and -2 into huge ones, so one comparison
  // rejects both ends.
  return static_cast<uint32_t>(encoding) < static_cast<uint32_t>(STRING_ENCODING_MAX_SPECIFIED);
}

const char* Unicode_EncodingEnumToName(StringEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  // Searches by the encoding field, so a row's position need not equal its encoding number.
  for (int i = 0; i < kUnicodeEncodingRows; ++i) {
    const UnicodeEncodingRow& row = kUnicodeEncodingTable[i];
    if (row.encoding == encoding) return row.names[row.preferredName];
  }
  TOVA_Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
  NOT_REACHED();
}
