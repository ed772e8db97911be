// Conversion between UTF-8 text and UTF-16 (the form of registry strings).
#ifndef KYX_PLATFORM_UTF16_H_
#define KYX_PLATFORM_UTF16_H_

#include <string>
#include <string_view>

namespace kyx::platform {

// UTF-8 to UTF-16. false (and *out unspecified) on malformed UTF-8.
bool Utf8ToUtf16(std::string_view in, std::u16string* out);
// UTF-16 to UTF-8. false on an unpaired surrogate.
bool Utf16ToUtf8(std::u16string_view in, std::string* out);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_UTF16_H_
