// Text helpers: bounded formatting, comparing and splitting, path pieces,
// log time stamps and durations, and the log folders.
//
// Every function that writes into a caller's buffer leaves it terminated
// (when it has room for at least the terminator).
#ifndef KYX_FOUNDATION_STRING_UTILS_H_
#define KYX_FOUNDATION_STRING_UTILS_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kyx {
namespace StringUtils {

// Formats into buffer[size] with truncation; the result is always
// terminated. Returns the length written: size - 1 when the text was cut, 0
// (empty text) when formatting failed, and 0 without writing for a null
// buffer or a size below 1.
int SafeSprintf(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int SafeVsprintf(char* buffer, int size, const char* format, va_list args);

// Formats into buffer[count]: the characters written, or -1 when they do
// not fit (the buffer then holds the text cut to count - 1 characters,
// terminated).
int Snprintf(char* buffer, size_t count, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats through a 10240-byte buffer; a longer result is cut to 10239
// characters.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

// Appends src to the text in dst[size], cut to fit; returns dst. A dst with
// no terminator within size is first cut to size - 1 characters.
char* SafeStrcat(char* dst, size_t size, const char* src);

// Copies at most maxChars characters of src into dst (which holds
// maxChars + 1) and terminates it. maxChars below 1 or a null src give an
// empty text.
void SafeStrncpy(char* dst, const char* src, int maxChars);

// Compare the first strlen(prefix) / last strlen(suffix) characters (ASCII
// case-insensitively unless caseSensitive). False when either is null, and
// for EndsWith when s is shorter than the suffix.
bool StartsWith(const char* s, const char* prefix, bool caseSensitive);
bool EndsWith(const char* s, const char* suffix, bool caseSensitive);

// The first case-insensitive occurrence of needle; null for a null or empty
// haystack or when absent; the haystack itself for a null or empty needle.
const char* StrStrNoCase(const char* haystack, const char* needle);

// Appends to *parts every piece between delimiters, empty pieces included,
// and the rest after the last delimiter; returns the number appended (the
// number of delimiters plus one).
int Split(const std::string& s, char delimiter, std::vector<std::string>* parts);

// Allocates the terminated UTF-8 form of a terminated UTF-16 text into *out
// (the caller frees it with free()). Returns 0; 87 for a null argument; 1113
// when the text holds an unpaired surrogate (*out untouched); 14 when the
// allocation failed.
uint32_t WideToUtf8(const char16_t* text, char** out);

// Path pieces; both '/' and '\' separate.
// The path up to its last separator; a separator at position 0 (the root)
// or of a drive root ("C:\") stays; "." without a separator.
std::string GetDirectory(const std::string& path);
// The part after the last separator; the whole path without one.
std::string GetFileName(const std::string& path);
// The file name without its extension (from the last '.' within the file
// name).
std::string GetBaseName(const std::string& path);
// name alone when dir is empty; else dir, a '/' unless dir ends with a
// separator, and name.
std::string JoinPath(const std::string& dir, const std::string& name);

// The service's common log folder, "/var/log/Tarvex/WZN/logs/", into
// *folder; true only when that folder exists (it is not created).
bool GetServiceLogFolder(std::string* folder);

// The per-user log folder "<temp>tarvex-<user>/" into *folder, created
// (owner-only) when missing. A numbered per-session last element of the
// temporary folder is cut off, so every session of a user shares one
// folder. The user name is $USERNAME (else $USER, else "default"); a name
// holding a separator, "." or "..", or over 256 characters is not used
// ("default" instead); a temporary folder with "." or ".." elements gives
// false. An existing folder must be a real folder (not a
// link) owned by the caller and writable by nobody else; otherwise, or
// when it cannot be created, false.
bool GetLogFolder(std::string* folder);

// The current time with milliseconds: "YYYY-MM-DD hh:mm:ss.mmm" local, or
// "YYYY-MM-DDThh:mm:ss.mmmZ" in UTC.
std::string GetTimeStamp(bool utc);
// The same into buffer[size]; returns the length written; 0 without
// writing for a null buffer or a size below 1.
int FormatTimeStamp(char* buffer, int size, bool utc);

// The zone now in force: "<name> (UTC +h:mm)" or "<name> (UTC +h)"; empty
// when the zone has no name.
std::string GetTimeZoneText();
// The same text for a zone name and its bias in minutes (UTC = local +
// bias: a zone ahead of UTC has a negative bias).
std::string FormatTimeZoneText(const char* name, int32_t biasMinutes);

}  // namespace StringUtils

// A duration as the log shows it: "250ms", "1.500s", "0:01:15.250",
// "1 days 1:00:00.000". decimals 3, 6 and 9 name sub-second values in ms,
// us and ns; decimals 0 or less round to whole seconds.
std::string FormatDuration(double seconds, int decimals);

}  // namespace kyx

#endif  // KYX_FOUNDATION_STRING_UTILS_H_
