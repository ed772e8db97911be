/*
 * Converts between UTF-8, UTF-16LE, US-ASCII and ISO-8859-1 by appending to a DynBuf. Each
 * conversion reserves room for the longest possible output up front, then writes through a raw
 * pointer without further bounds checks. db->size grows only after the whole input has converted,
 * so a failure midway leaves the visible content unchanged, although the storage may already have
 * been enlarged.
 */
#include "lib/misc/codeset_unicode.h"

#include <cstring>

#include "lib/misc/codeset.h"

namespace {

// Makes room for `extra` more bytes; false when the size wraps or memory runs
// out.
bool Reserve(DynBuf* db, size_t extra) {
  if (extra > SIZE_MAX - db->size) return false;
  size_t need = db->size + extra;
  return need <= db->allocated || DynBuf_Enlarge(db, need);
}

// Writes 1 to 4 bytes and returns how many. The caller must have reserved the room and must pass a
// value below 0x110000. 0x20AC becomes E2 82 AC.
inline size_t PutUtf8(unsigned char* out, uint32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

bool CodeSetUtf8ToUtf16le(const char* in, size_t size, DynBuf* db) {
  // Every input byte gives at most one 16-bit unit (4 bytes give 2).
  if (size > SIZE_MAX / 2 || !Reserve(db, size * 2)) return false;
  // Taken only after Reserve, which may move the storage.
  auto* out = reinterpret_cast<unsigned char*>(db->data + db->size);
  unsigned char* const start = out;
  const char* p = in;
  const char* end = in + size;
  while (p < end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      // memcpy reads the eight bytes without requiring p to be aligned.
      memcpy(&word, p, 8);
      // The mask tests the top bit of all eight bytes at once. A block with a non-ASCII byte is
      // left to the code below, which takes one character and then tries again.
      if (word & 0x8080808080808080ULL) break;
      for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<unsigned char>(p[i]);
        out[2 * i + 1] = 0;
      }
      out += 16;
      p += 8;
    }
    // The block loop may have consumed the input exactly, and *p would then lie past the end.
    if (p >= end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      out[0] = static_cast<unsigned char>(*p++);
      out[1] = 0;
      out += 2;
      continue;
    }
    uint32_t c;
    int n = CodeSet_GetUtf8(p, end, &c);
    // CodeSet_GetUtf8 accepts surrogates and values such as 0x110000, so they are refused here.
    if (n == 0 || (c >= 0xD800 && c <= 0xDFFF) || c >= 0x110000) return false;
    p += n;
    if (c < 0x10000) {
      out[0] = static_cast<unsigned char>(c);
      out[1] = static_cast<unsigned char>(c >> 8);
      out += 2;
    } else {
      // 0x1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten bits DE00, stored as
      // 3D D8 00 DE.
      c -= 0x10000;
      uint32_t lead = 0xD800 + (c >> 10);
      uint32_t trail = 0xDC00 + (c & 0x3FF);
      out[0] = static_cast<unsigned char>(lead);
      out[1] = static_cast<unsigned char>(lead >> 8);
      out[2] = static_cast<unsigned char>(trail);
      out[3] = static_cast<unsigned char>(trail >> 8);
      out += 4;
    }
  }
  db->size += static_cast<size_t>(out - start);
  return true;
}

bool CodeSetUtf16leToUtf8(const char* in, size_t size, DynBuf* db) {
  if (size % 2 != 0) return false;
  size_t units = size / 2;
  // A unit gives at most 3 bytes (a pair 4).
  if (units > SIZE_MAX / 3 || !Reserve(db, units * 3)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  auto* out = reinterpret_cast<unsigned char*>(db->data + db->size);
  unsigned char* const start = out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = p[2 * i] | (uint32_t{p[2 * i + 1]} << 8);
    if (c < 0x80) {
      *out++ = static_cast<unsigned char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      // The bound is tested before the next unit is read.
      if (c >= 0xDC00 || i + 1 >= units) return false;  // lone trail, or lead at the end
      uint32_t trail = p[2 * i + 2] | (uint32_t{p[2 * i + 3]} << 8);
      if (trail < 0xDC00 || trail > 0xDFFF) return false;
      // Rebuilds the code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step of i then skips the trail unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (trail - 0xDC00);
      ++i;
    }
    out += PutUtf8(out, c);
  }
  db->size += static_cast<size_t>(out - start);
  return true;
}

// Three bytes are reserved per input byte because the replacement U+FFFD is EF BF BD. With both
// flag bits set, replacing wins over dropping.
bool CodeSetAsciiToUtf8(const char* in, size_t size, uint32_t flags, DynBuf* db) {
  if (size > SIZE_MAX / 3 || !Reserve(db, size * 3)) return false;
  auto* out = reinterpret_cast<unsigned char*>(db->data + db->size);
  unsigned char* const start = out;
  for (size_t i = 0; i < size; ++i) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      *out++ = b;
    } else if (flags == CSGTG_NORMAL) {
      return false;
    } else if (flags & CSGTG_TRANSLIT) {
      *out++ = 0xEF;
      *out++ = 0xBF;
      *out++ = 0xBD;
    }
  }
  db->size += static_cast<size_t>(out - start);
  return true;
}

bool CodeSetUtf8ToAscii(const char* in, size_t size, uint32_t flags, DynBuf* db) {
  // A character never gives more than one output byte, so the input size is enough.
  if (!Reserve(db, size)) return false;
  auto* out = reinterpret_cast<unsigned char*>(db->data + db->size);
  unsigned char* const start = out;
  const char* p = in;
  const char* end = in + size;
  while (p < end) {
    auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      *out++ = b;
      ++p;
      continue;
    }
    if (flags == CSGTG_NORMAL) return false;
    int n = CodeSet_GetUtf8(p, end, nullptr);
    // A valid character is skipped whole and an invalid byte alone, so p always advances and each
    // gives at most one 0x1A.
    p += n == 0 ? 1 : n;
    if (flags & CSGTG_TRANSLIT) *out++ = 0x1A;
  }
  db->size += static_cast<size_t>(out - start);
  return true;
}

// A byte's value is its code point, so two output bytes suffice: E9 becomes C3 A9.
bool CodeSetLatin1ToUtf8(const char* in, size_t size, DynBuf* db) {
  if (size > SIZE_MAX / 2 || !Reserve(db, size * 2)) return false;
  auto* out = reinterpret_cast<unsigned char*>(db->data + db->size);
  unsigned char* const start = out;
  for (size_t i = 0; i < size; ++i) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      *out++ = b;
    } else {
      *out++ = static_cast<unsigned char>(0xC0 | (b >> 6));
      *out++ = static_cast<unsigned char>(0x80 | (b & 0x3F));
    }
  }
  db->size += static_cast<size_t>(out - start);
  return true;
}
