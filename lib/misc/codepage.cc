/*
 * Determines the locale's code page and converts text between a code page and UTF-16LE. UTF-8 goes
 * to the CodeSet functions; other pages are turned into an iconv name and go through Iconv, with
 * UTF-16LE on the other side. Output is appended to the caller's DynBuf, and Iconv restores the
 * buffer's size on failure, so no partial text is left counted in it.
 */
#include "lib/misc/codepage.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <string>

#include "lib/misc/codeset_unicode.h"
#include "lib/misc/log_hooks.h"
#include "lib/unicode/unicode_encodings.h"

namespace {

uint32_t DetermineCurrent() {
  // A separate locale object leaves the process's global locale, which other threads may be using,
  // unchanged.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return kCodePageUtf8;
  // Copied, because the returned string may not outlive the locale object freed next.
  std::string codeset = nl_langinfo_l(CODESET, loc);
  freelocale(loc);
  // The second name is glibc's for plain ASCII, which UTF-8 contains, so such text reads the same.
  if (codeset.empty() || codeset == "ANSI_X3.4-1968") return kCodePageUtf8;
  int row = UnicodeIANALookup(codeset.c_str());
  if (row < 0 || kUnicodeEncodingTable[row].winCodePage == kUnicodeNoCodePage ||
      !kUnicodeEncodingTable[row].supported) {
    // A character set the string library does not serve (KOI8-R, EUC-JP,
    // GB18030, ...) would leave the current encoding unknown, and with it
    // every file read in it: such text is taken as UTF-8 instead.
    TOVA_Log("UNICODE: the locale's character set %s is not supported; using UTF-8.\n",
             codeset.c_str());
    return kCodePageUtf8;
  }
  return kUnicodeEncodingTable[row].winCodePage;
}

// The iconv name of a Windows code page.
std::string IconvName(uint32_t codePage) {
  // These names do not come out of the rules below, where 28605, for one, would become CP28605.
  switch (codePage) {
    case 20127:
      return "ASCII";
    case 708:
      return "ISO-8859-6";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 51949:
      return "EUC-KR";
    case 20932:
      return "EUC-JP";
    case 50220:
    case 50221:
      return "ISO-2022-JP";
    case 54936:
      return "GB18030";
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 12000:
      return "UTF-32LE";
    case 12001:
      return "UTF-32BE";
    case 65000:
      return "UTF-7";
    default:
      break;
  }
  // 28592 gives ISO-8859-2; a number outside the range, such as 1252, gives CP1252.
  if (codePage >= 28591 && codePage <= 28599) {
    return "ISO-8859-" + std::to_string(codePage - 28590);
  }
  return "CP" + std::to_string(codePage);
}

// Converts with iconv, appending to db; strict.
bool Iconv(const char* to, const char* from, const char* in, size_t size, DynBuf* db) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  size_t start = db->size;
  char* inPtr = const_cast<char*>(in);
  size_t inLeft = size;
  bool flushing = false;  // after the input, a stateful encoding's reset sequence
  bool ok = true;
  for (;;) {
    // Keeps at least 16 bytes free so that a call can make progress: a 10-byte input asks for 64
    // more bytes, a 100-byte one for 200.
    if (db->allocated - db->size < 16 &&
        !DynBuf_Enlarge(db, db->size + (size < 32 ? 64 : size * 2))) {
      ok = false;
      break;
    }
    char* outPtr = db->data + db->size;
    size_t room = db->allocated - db->size;
    size_t outLeft = room;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                        : iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    // Counted before the error check: on E2BIG iconv has already written some output and moved
    // inPtr on, and the next turn resumes from there.
    db->size += room - outLeft;
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG && DynBuf_Enlarge(db, db->allocated + 64)) continue;
      ok = false;  // EILSEQ, EINVAL: invalid or unrepresentable input
      break;
    }
    if (r != 0) {
      ok = false;  // iconv substituted a character the target lacks
      break;
    }
    if (flushing) break;
    // The reset sequence takes a turn of its own, with its own room check; ISO-2022-JP text may
    // have to end by switching back to ASCII.
    if (inLeft == 0) flushing = true;
  }
  iconv_close(cd);
  if (!ok) db->size = start;
  return ok;
}

}  // namespace

uint32_t CodePage_Current() {
  // Worked out once, on the first call, even with several threads; later locale changes are not
  // noticed.
  static const uint32_t current = DetermineCurrent();
  return current;
}

bool CodePage_ToUtf16le(uint32_t codePage, const char* in, size_t size, DynBuf* db) {
  if (codePage == kCodePageUtf8) return CodeSetUtf8ToUtf16le(in, size, db);
  return Iconv("UTF-16LE", IconvName(codePage).c_str(), in, size, db);
}

bool CodePage_FromUtf16le(uint32_t codePage, const char* in, size_t size, DynBuf* db) {
  if (codePage == kCodePageUtf8) return CodeSetUtf16leToUtf8(in, size, db);
  // A UTF-16 unit takes two bytes, so an odd size cannot be whole text.
  if (size % 2 != 0) return false;
  return Iconv(IconvName(codePage).c_str(), "UTF-16LE", in, size, db);
}
