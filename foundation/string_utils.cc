/*
 * Wraps C formatting, copying, path and clock calls in helpers that bound their output and give a
 * defined result for null or empty input. SafeVsprintf is the base of most formatting here, from
 * Format to the time stamps and durations; Snprintf stands apart because it reports cut text as a
 * failure. The log folder code takes the temporary folder through a chain of checks, adds a user
 * name from the environment, creates the folder and accepts it only if it belongs to the caller.
 * The helpers share no state of their own.
 */
#include "foundation/string_utils.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/log.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kyx {
namespace StringUtils {
namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

size_t LastSeparator(const std::string& path) {
  return path.find_last_of("/\\");
}

}  // namespace

int SafeVsprintf(char* buffer, int size, const char* format, va_list args) {
  if (buffer == nullptr || size < 1) return 0;
  if (format == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the full text would have had, so a result of size or more means a
  // cut: 20 characters into size 8 give 7. The returned length lets a caller continue at buffer +
  // length, as FormatDuration does. args is used up afterwards, and the caller still owes va_end.
  int written = vsnprintf(buffer, static_cast<size_t>(size), format, args);
  if (written < 0) {
    buffer[0] = '\0';
    return 0;
  }
  if (written >= size) return size - 1;
  return written;
}

int SafeSprintf(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int written = SafeVsprintf(buffer, size, format, args);
  va_end(args);
  return written;
}

// The terminator needs a place too: with count 4, "abc" returns 3, while "abcd" leaves "abc" in
// the buffer and returns -1.
int Snprintf(char* buffer, size_t count, const char* format, ...) {
  if (buffer == nullptr || count == 0 || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  int written = vsnprintf(buffer, count, format, args);
  va_end(args);
  if (written < 0) {
    buffer[0] = '\0';
    return -1;
  }
  if (static_cast<size_t>(written) >= count) return -1;  // cut, still terminated
  return written;
}

std::string FormatV(const char* format, va_list args) {
  char buffer[10240];
  SafeVsprintf(buffer, sizeof(buffer), format, args);
  // The string is built up to the first terminator, so a zero character formatted with %c ends the
  // result there.
  return std::string(buffer);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

char* SafeStrcat(char* dst, size_t size, const char* src) {
  if (dst == nullptr || size == 0) return dst;
  // The search stops at size, so a dst without a terminator is not read past its end; length ==
  // size is exactly that case.
  size_t length = strnlen(dst, size);
  if (length == size) {
    length = size - 1;
    dst[length] = '\0';
  }
  if (src == nullptr) return dst;
  // One byte is kept for the terminator. With size 8 and "abcde" in dst, room is 2, and appending
  // "xyz" gives "abcdexy".
  size_t room = size - 1 - length;
  size_t add = strnlen(src, room);
  memcpy(dst + length, src, add);
  dst[length + add] = '\0';
  return dst;
}

void SafeStrncpy(char* dst, const char* src, int maxChars) {
  if (dst == nullptr) return;
  if (maxChars < 1 || src == nullptr) {
    dst[0] = '\0';
    return;
  }
  // src is read for at most maxChars characters and needs no terminator within them. Unlike
  // strncpy, the rest of dst is not filled with zeros.
  size_t length = strnlen(src, static_cast<size_t>(maxChars));
  memcpy(dst, src, length);
  dst[length] = '\0';
}

bool StartsWith(const char* s, const char* prefix, bool caseSensitive) {
  if (s == nullptr || prefix == nullptr) return false;
  size_t length = strlen(prefix);
  // No length check is needed: a shorter s differs at its terminator and the comparison stops
  // there. An empty prefix matches any text.
  return caseSensitive ? strncmp(s, prefix, length) == 0 : strncasecmp(s, prefix, length) == 0;
}

bool EndsWith(const char* s, const char* suffix, bool caseSensitive) {
  if (s == nullptr || suffix == nullptr) return false;
  size_t length = strlen(s);
  size_t suffixLength = strlen(suffix);
  // Without this check the tail pointer would lie before the start of s.
  if (length < suffixLength) return false;
  const char* tail = s + length - suffixLength;
  return caseSensitive ? strcmp(tail, suffix) == 0 : strcasecmp(tail, suffix) == 0;
}

const char* StrStrNoCase(const char* haystack, const char* needle) {
  // Tested before the needle, so an empty haystack gives null even for an empty needle.
  if (haystack == nullptr || haystack[0] == '\0') return nullptr;
  if (needle == nullptr || needle[0] == '\0') return haystack;
  size_t length = strlen(needle);
  for (const char* p = haystack; *p != '\0'; ++p) {
    if (strncasecmp(p, needle, length) == 0) return p;
  }
  return nullptr;
}

int Split(const std::string& s, char delimiter, std::vector<std::string>* parts) {
  if (parts == nullptr) return 0;
  int count = 0;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(delimiter, start);
    if (end == std::string::npos) {
      // After a trailing delimiter start equals the size, which substr accepts, so the last piece
      // is empty. "a,,b" gives "a", "" and "b"; an empty text gives one empty piece.
      parts->push_back(s.substr(start));
      return count + 1;
    }
    parts->push_back(s.substr(start, end - start));
    ++count;
    start = end + 1;
  }
}

uint32_t WideToUtf8(const char16_t* text, char** out) {
  if (text == nullptr || out == nullptr) return 87;
  // Collected here first, so an unpaired surrogate found midway leaves *out untouched and nothing
  // to free.
  std::string utf8;
  for (const char16_t* p = text; *p != 0; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // p[1] may be the terminator, which lies outside the low range, so a high surrogate at the
      // end of the text is refused as well.
      if (p[1] < 0xDC00 || p[1] > 0xDFFF) return 1113;
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++p skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00);
      ++p;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return 1113;
    }
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      // The lead byte takes the high bits and each following byte takes six: U+00E9 becomes C3 A9.
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (c >> 18));
      utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Copied into malloc memory because the caller releases it with free().
  char* copy = static_cast<char*>(malloc(utf8.size() + 1));
  if (copy == nullptr) return 14;
  memcpy(copy, utf8.c_str(), utf8.size() + 1);
  *out = copy;
  return 0;
}

std::string GetDirectory(const std::string& path) {
  size_t last = LastSeparator(path);
  if (last == std::string::npos) return ".";
  // The root keeps its separator: "/file" gives "/", not an empty text.
  if (last == 0) return path.substr(0, 1);
  if (last == 2 && path[1] == ':' && isalpha(static_cast<unsigned char>(path[0]))) {
    return path.substr(0, 3);
  }
  // A trailing separator counts as the last one, so "/var/log/" gives "/var/log".
  return path.substr(0, last);
}

std::string GetFileName(const std::string& path) {
  size_t last = LastSeparator(path);
  if (last == std::string::npos) return path;
  return path.substr(last + 1);
}

std::string GetBaseName(const std::string& path) {
  // The folder is removed first, so a dot in a folder name is not taken for an extension.
  // "archive.tar.gz" gives "archive.tar", and ".profile" gives an empty text.
  std::string name = GetFileName(path);
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return name;
  return name.substr(0, dot);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (IsSeparator(dir.back())) return dir + name;
  return dir + "/" + name;
}

bool GetServiceLogFolder(std::string* folder) {
  // The machine's common data folder for logs, in place of the program-data
  // known folder.
  std::string path = "/var/log/Tarvex/WZN/logs/";
  if (path.size() > 259) return false;
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // A null folder just asks whether the folder exists; on false *folder is left as it was.
  if (folder != nullptr) *folder = path;
  return true;
}

namespace {

// A name that may become one element of a path.
bool IsSafePathElement(const std::string& name) {
  // The name comes from the environment and is pasted into a path: a separator or ".." in it would
  // move the log folder somewhere else.
  if (name.empty() || name.size() > 256) return false;
  if (name == "." || name == "..") return false;
  for (char c : name) {
    if (IsSeparator(c) || c == '\0') return false;
  }
  return true;
}

std::string LogUserName() {
  const char* names[] = {"USERNAME", "USER"};
  for (const char* variable : names) {
    const char* value = getenv(variable);
    // Only an unset variable passes the turn to the next. One that is set but unusable, even an
    // empty one, ends the search with "default".
    if (value == nullptr) continue;
    std::string name(value);
    if (IsSafePathElement(name)) return name;
    KYX_LOG(kLogWarn, "StringUtils::GetLogFolder()",
            "Ignoring user name from %s: not usable in a path\n", variable);
    return "default";
  }
  return "default";
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // The cast matters because isdigit is undefined for negative char values.
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// An existing folder that only its owner, the caller, can change.
bool IsPrivateFolder(const std::string& path) {
  struct stat info;
  // lstat judges a link itself and not its target, so a link to a folder fails S_ISDIR. The mask
  // 022 covers the write bits of group and others: mode 0755 passes, 0775 does not.
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 022) == 0;
}

// A folder path without "." or ".." elements.
bool HasNoDotElements(const std::string& path) {
  size_t start = 0;
  // At the last element end is the size, and start then moves one past it and ends the loop. Whole
  // elements are compared, so a name such as "..a" passes.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string element = path.substr(start, end - start);
    if (element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool GetLogFolder(std::string* folder) {
  std::string temp = platform::TempFolder();
  if (temp.empty() || temp.size() > 1024) return false;
  if (!HasNoDotElements(temp)) {
    KYX_LOG(kLogError, "StringUtils::GetLogFolder()",
            "Temporary folder %s has relative elements; no log folder\n", temp.c_str());
    return false;
  }
  if (EndsWith(temp.c_str(), "Windows\\Temp\\", false) ||
      EndsWith(temp.c_str(), "Windows/Temp/", false)) {
    return GetServiceLogFolder(folder);
  }
  // A per-session subfolder ("/tmp/2/") gives way to its parent.
  std::string trimmed = temp;
  while (!trimmed.empty() && IsSeparator(trimmed.back())) trimmed.pop_back();
  // For "/tmp/2/" trimmed is "/tmp/2", the last separator is at 4, and temp becomes "/tmp/". A
  // root of "/" trims to nothing and stays as it is.
  size_t last = LastSeparator(trimmed);
  if (last != std::string::npos && AllDigits(trimmed.substr(last + 1))) {
    temp = trimmed.substr(0, last + 1);
  }
  // Nothing is put between temp and the name, so temp has to end with a separator here.
  std::string path = temp + "tarvex-" + LogUserName() + "/";
  // The check below needs the path without its final separator: with one, lstat would follow a
  // link and judge its target.
  std::string bare = path.substr(0, path.size() - 1);
  // An existing entry is no error at this point, since it may be the folder of an earlier run.
  // Whether it is a folder, and whose, is decided next.
  if (mkdir(bare.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // The folder sits in a shared temporary folder under a name anyone can
  // guess: use it only when it is really ours.
  if (!IsPrivateFolder(bare)) {
    KYX_LOG(kLogError, "StringUtils::GetLogFolder()",
            "Log folder %s is not a private folder of this user\n", bare.c_str());
    return false;
  }
  if (folder != nullptr) *folder = path;
  return true;
}

int FormatTimeStamp(char* buffer, int size, bool utc) {
  if (buffer == nullptr || size < 1) return 0;
  platform::CalendarTime now = utc ? platform::UtcTime() : platform::LocalTime();
  return SafeSprintf(buffer, size, "%04d-%02d-%02d%c%02d:%02d:%02d.%03d%s", now.year, now.month,
                     now.day, utc ? 'T' : ' ', now.hour, now.minute, now.second, now.milliseconds,
                     utc ? "Z" : "");
}

std::string GetTimeStamp(bool utc) {
  // The stamp takes 23 characters in local form and 24 with the "Z", so 64 bytes leave ample room.
  char buffer[64];
  FormatTimeStamp(buffer, sizeof(buffer), utc);
  return std::string(buffer);
}

std::string FormatTimeZoneText(const char* name, int32_t biasMinutes) {
  if (name == nullptr || name[0] == '\0') return std::string();
  // Hours and minutes come from the magnitude, so neither is negative; the sign is added
  // separately and runs against the bias: -330 gives "+5:30" and 300 gives "-5".
  int32_t magnitude = biasMinutes < 0 ? -biasMinutes : biasMinutes;
  int hours = magnitude / 60;
  int minutes = magnitude % 60;
  char sign = biasMinutes < 0 ? '+' : '-';
  if (minutes != 0) return Format("%s (UTC %c%d:%02d)", name, sign, hours, minutes);
  return Format("%s (UTC %c%d)", name, sign, hours);
}

std::string GetTimeZoneText() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return std::string();
  // tm_gmtoff is local minus UTC in seconds; the bias is UTC minus local.
  int32_t bias = static_cast<int32_t>(-local.tm_gmtoff / 60);
  // Two hours ahead of UTC is an offset of 7200 seconds, a bias of -120 and the text "+2". The
  // offset is the one in force now, daylight saving included.
  return FormatTimeZoneText(local.tm_zone, bias);
}

}  // namespace StringUtils

std::string FormatDuration(double seconds, int decimals) {
  long long whole = 0;
  long long fraction = 0;
  if (decimals > 0) {
    // With decimals the value is cut, not rounded; the whole seconds are split off first and the
    // rest is scaled to an integer.
    whole = static_cast<long long>(seconds);
    double scale = std::pow(10.0, decimals);
    // A hair above the cut, so 0.3 s at 3 decimals reads 300, not 299.
    fraction = static_cast<long long>((seconds - static_cast<double>(whole)) * scale + 1e-6);
    // The small addition can lift a value just below the next second to the full scale:
    // 0.9999999995 at 3 decimals gives 1000, which would print four digits, so it is held at 999.
    if (fraction >= static_cast<long long>(scale)) fraction = static_cast<long long>(scale) - 1;
  } else {
    // Halves round up, and the carry reaches the larger units: 59.5 becomes 60 and prints as
    // "0:01:00".
    whole = static_cast<long long>(seconds + 0.5);
  }
  // 90061 seconds split into 1 day, 1 hour, 1 minute and 1 second.
  long long days = whole / 86400;
  int hours = static_cast<int>((whole / 3600) % 24);
  int minutes = static_cast<int>((whole / 60) % 60);
  int secs = static_cast<int>(whole % 60);
  char buffer[128];
  int length = 0;
  if (days > 0) length = StringUtils::SafeSprintf(buffer, sizeof(buffer), "%lld days ", days);
  // The next piece starts on the terminator of the day text, or at the start of the buffer when
  // there are no days.
  char* rest = buffer + length;
  int room = static_cast<int>(sizeof(buffer)) - length;
  // days is tested too, so exactly one day still gets its clock part: "1 days 0:00:00".
  if (days != 0 || hours != 0 || minutes != 0) {
    if (decimals > 0) {
      // The fraction is padded with zeros to the number of decimals; 5 at 3 decimals must read
      // ".005", not ".5".
      StringUtils::SafeSprintf(rest, room, "%d:%02d:%02d.%0*lld", hours, minutes, secs, decimals,
                               fraction);
    } else {
      StringUtils::SafeSprintf(rest, room, "%d:%02d:%02d", hours, minutes, secs);
    }
  } else if (decimals <= 0) {
    StringUtils::SafeSprintf(rest, room, "%ds", secs);
  } else if (secs >= 1) {
    StringUtils::SafeSprintf(rest, room, "%d.%0*llds", secs, decimals, fraction);
  } else if (decimals == 3) {
    StringUtils::SafeSprintf(rest, room, "%lldms", fraction);
  } else if (decimals == 6) {
    StringUtils::SafeSprintf(rest, room, "%lldus", fraction);
  } else if (decimals == 9) {
    StringUtils::SafeSprintf(rest, room, "%lldns", fraction);
  } else {
    // Other precisions have no unit name here, so a value below one second stays in seconds: 0.25
    // at 2 decimals gives "0.25s".
    StringUtils::SafeSprintf(rest, room, "%d.%0*llds", secs, decimals, fraction);
  }
  return std::string(buffer);
}

}  // namespace kyx
