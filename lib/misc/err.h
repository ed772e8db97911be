// Cached English texts of system error codes, for log lines and messages.
//
// Each code is formatted once per process; the text's address stays valid for
// the life of the process and is never freed by a caller. None of the
// functions disturbs the calling thread's last error (errno). Any thread may
// call them.
#ifndef KYX_LIB_MISC_ERR_H_
#define KYX_LIB_MISC_ERR_H_

#include <cstdint>

using Err_Number = uint32_t;  // a Windows-style error code (platform/error.h)

inline constexpr Err_Number ERR_INVALID = 0xFFFFFFFFu;  // "-1": not a text of ours

// The English text of `code` without trailing period or line break, or
// "Unknown error <code> (0x<code>)" for a code the system has no text for.
const char* Err_CodeToString(Err_Number code);

// Err_CodeToString of the calling thread's last error (its errno, as the
// platform layer's code).
const char* Err_LastErrorString();

// The code whose text `string` is (an address returned by the two functions
// above), or ERR_INVALID for any other address.
Err_Number Err_StringToCode(const char* string);

#endif  // KYX_LIB_MISC_ERR_H_
