// Result codes of the platform layer.
//
// Every fallible operation of platform/ reports one of the numbers below.
// They are the numeric values the rest of the system was written against,
// so callers can pass them on unchanged where an interface expects them.
#ifndef KYX_PLATFORM_ERROR_H_
#define KYX_PLATFORM_ERROR_H_

#include <cstdint>
#include <string>

namespace kyx::platform {

using ErrorCode = uint32_t;

inline constexpr ErrorCode kErrorSuccess = 0;
inline constexpr ErrorCode kErrorFileNotFound = 2;
inline constexpr ErrorCode kErrorAccessDenied = 5;
inline constexpr ErrorCode kErrorInvalidHandle = 6;
inline constexpr ErrorCode kErrorNotEnoughMemory = 8;
inline constexpr ErrorCode kErrorInvalidData = 13;
inline constexpr ErrorCode kErrorNotSupported = 50;
inline constexpr ErrorCode kErrorInvalidParameter = 87;
inline constexpr ErrorCode kErrorModNotFound = 126;
inline constexpr ErrorCode kErrorProcNotFound = 127;
inline constexpr ErrorCode kErrorAlreadyExists = 183;
inline constexpr ErrorCode kErrorMoreData = 234;
inline constexpr ErrorCode kErrorNoMoreItems = 259;
inline constexpr ErrorCode kErrorNotOwner = 288;
inline constexpr ErrorCode kErrorTooManyPosts = 298;
inline constexpr ErrorCode kErrorBadDb = 1009;  // store file corrupt
inline constexpr ErrorCode kErrorKeyDeleted = 1018;
inline constexpr ErrorCode kErrorInvalidWindowHandle = 1400;
inline constexpr ErrorCode kErrorInvalidThreadId = 1444;
inline constexpr ErrorCode kErrorTimeout = 1460;
inline constexpr ErrorCode kErrorNotEnoughQuota = 1816;  // a thread's message queue is full

// A short English text for `code` (for log lines), e.g. "Access is denied.".
// Unknown codes give "Unknown error <code>.".
std::string ErrorText(ErrorCode code);

// Maps an errno value of a failed system call to the nearest code above.
ErrorCode ErrorFromErrno(int err);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_ERROR_H_
