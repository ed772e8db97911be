// Fatal stop and checked allocation of the runtime libraries.
//
// A broken invariant, a failed allocation or the misuse of a lock is
// unrecoverable for the runtime libraries: they all end in Panic, which
// reports the message and ends the process. The checked allocators never
// return null for a non-empty request, so no caller tests their result.
#ifndef KYX_LIB_MISC_PANIC_H_
#define KYX_LIB_MISC_PANIC_H_

#include <cstddef>

// Formats the message (bsd_vsnprintf rules, cut to 2047 bytes), and then, in
// this order: writes it as one log line at level ALWAYS (0) under the function
// name "Panic" through the registered log hook, shuts logging down through the
// registered shutdown hook, writes "Tarvex KYX Service: <message>" to standard
// error, and aborts the process. Never returns.
//
// Only the first fatal stop of the process goes through those steps. A stop
// that begins while another thread is stopping writes its message to standard
// error and waits for the process to end (at most a few seconds, then it
// aborts by itself); a stop nested inside another on the same thread (a log
// hook that panics) writes its message to standard error and aborts at once.
// No lock of the caller is waited for. Any thread may call it at any time.
[[noreturn]] void Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The logging layer's entry points that Panic calls. The logging layer
// registers them when it starts (either may be null); until then Panic writes
// to standard error only. `writeLog` must write `message` as one line at level
// ALWAYS under the function name "Panic"; `shutdownLogger` must shut logging
// down (ShutdownLogger). Safe to call from any thread; the last call wins.
using PanicWriteLogFn = void (*)(const char* message);
using PanicShutdownLoggerFn = void (*)();
void Panic_SetLogHooks(PanicWriteLogFn writeLog, PanicShutdownLoggerFn shutdownLogger);

// The fixed formats of the fatal checks. Each passes the source file (as the
// build gives it) and the line.
#define VERIFY(cond)                               \
  do {                                             \
    if (__builtin_expect(!(cond), 0)) {            \
      Panic("VERIFY %s:%d\n", __FILE__, __LINE__); \
    }                                              \
  } while (0)
#define VERIFY_BUG(bugNr, cond)                                           \
  do {                                                                    \
    if (__builtin_expect(!(cond), 0)) {                                   \
      Panic("VERIFY %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bugNr)); \
    }                                                                     \
  } while (0)
#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)
#define PANIC() Panic("PANIC %s:%d\n", __FILE__, __LINE__)

// The message every checked allocator stops with.
inline constexpr const char kPanicAllocFailure[] = "Unrecoverable memory allocation failure\n";

// malloc(size); stops the process when that fails for a non-zero size. A size
// of 0 returns whatever malloc gives, null included.
void* Util_SafeMalloc(size_t size);
// calloc(count, size); stops the process when that fails, unless count or
// size is 0 (then malloc's result is returned as it is). A count × size that
// overflows is a failure.
void* Util_SafeCalloc(size_t count, size_t size);
// realloc(ptr, size); stops the process when that fails for a non-zero size.
void* Util_SafeRealloc(void* ptr, size_t size);
// A copy of `s` (free it), or null when `s` is null; stops when out of memory.
char* Util_SafeStrdup(const char* s);
// A NUL-terminated copy of at most `n` bytes of `s` (up to its first NUL), or
// null when `s` is null; stops when out of memory or when the length is
// SIZE_MAX.
char* Util_SafeStrndup(const char* s, size_t n);

#endif  // KYX_LIB_MISC_PANIC_H_
