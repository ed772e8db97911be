// Shared pieces of the file library's sources; not for other folders.
#ifndef KYX_LIB_FILE_FILE_INTERNAL_H_
#define KYX_LIB_FILE_FILE_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <string>

namespace kyx::file {

// A call result meaning "another process holds the file" (a sharing
// violation); never a real errno value.
inline constexpr int kHeld = -32;

// True when another open holds path exclusively (see file_io.h).
bool IsHeld(const char* path);

// The share holds' flock(2). Tests put a stand-in here (null restores the
// system's) to play file systems whose locks behave otherwise, such as
// NFS, where a shared hold needs a descriptor open for reading and an
// exclusive one a descriptor open for writing (else EBADF).
using FlockFunction = int (*)(int fd, int operation);
void SetFlockForTesting(FlockFunction flock);
int Flock(int fd, int operation);

// True when path is too long for the system.
bool PathTooLong(const char* path);

// Calls call() until it succeeds or fails with something other than a hold
// or EACCES, or msecMaxWaitTime has passed (pausing 10-100 ms between
// calls). Logs the expiry line when logExpiry. Returns the errno result
// (a hold becomes EACCES, and *held, when given, tells it was one) and
// leaves it in errno.
int RetryLoop(const char* functionName, const char* path, uint32_t msecMaxWaitTime, bool logExpiry,
              const std::function<int()>& call, bool* held = nullptr);

// Liveness of lockers (file_lock.cc). A process is named by its start in
// clock ticks since boot, which the kernel keeps and a clock step leaves
// alone; the wall-clock boot time ("btime") moves with every step.

// Reads the start ticks (field 22) of a /proc/<pid>/stat text. False when the
// text is not such a line.
bool ParseProcStartTicks(const std::string& statText, uint64_t* ticks);

// The start as a Windows file time, from the ticks, the boot time in seconds
// since 1970 and the tick rate; 0 when either of the latter is unknown.
uint64_t CreationFileTime(uint64_t ticks, uint64_t bootTime, long hz);

// The start mark of a member record: "<ticks>@<boot id>", or "<ticks>" when
// the boot id is unknown.
std::string FormatStartMark(uint64_t ticks, const std::string& bootID);

// Whether a process now running with liveTicks during boot liveBootID is the
// one that wrote mark. A mark of an earlier boot never matches; text that is
// not a mark matches (there is nothing to judge by).
bool StartMarkMatches(const std::string& mark, uint64_t liveTicks, const std::string& liveBootID);

}  // namespace kyx::file

#endif  // KYX_LIB_FILE_FILE_INTERNAL_H_
