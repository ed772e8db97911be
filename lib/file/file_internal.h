// Shared pieces of the file library's sources; not for other folders.
#ifndef KYX_LIB_FILE_FILE_INTERNAL_H_
#define KYX_LIB_FILE_FILE_INTERNAL_H_

#include <cstdint>
#include <functional>

namespace kyx::file {

// A call result meaning "another process holds the file" (a sharing
// violation); never a real errno value.
inline constexpr int kHeld = -32;

// True when another open holds path exclusively (see file_io.h).
bool IsHeld(const char* path);

// True when path is too long for the system.
bool PathTooLong(const char* path);

// Calls call() until it succeeds or fails with something other than a hold
// or EACCES, or msecMaxWaitTime has passed (pausing 10-100 ms between
// calls). Logs the expiry line when logExpiry. Returns the errno result
// (a hold becomes EACCES, and *held, when given, tells it was one) and
// leaves it in errno.
int RetryLoop(const char* functionName, const char* path, uint32_t msecMaxWaitTime, bool logExpiry,
              const std::function<int()>& call, bool* held = nullptr);

}  // namespace kyx::file

#endif  // KYX_LIB_FILE_FILE_INTERNAL_H_
