// Host information: the monotonic clock, microsecond sleeps, the executable's
// path, the host name and machine identity, process existence, random bytes
// from the system, a small seeded generator and three string helpers.
//
// Every function may be called from any thread; values computed once per
// process (machine identity) are published atomically.

#ifndef KYX_LIB_MISC_HOSTINFO_H_
#define KYX_LIB_MISC_HOSTINFO_H_

#include <cstddef>
#include <cstdint>

// Nanoseconds of a monotonic clock with an arbitrary origin; never runs
// backwards.
uint64_t Hostinfo_NanosecondClock();

// Sleeps at least us microseconds, in whole milliseconds rounded up (a sleep
// of 1 us lasts one millisecond). A negative count sleeps 0.
void Hostinfo_SleepMicroseconds(int32_t us);

// The full path of the process's executable (caller frees with free()), or
// null. privilege must be 0 or 1; 2 or more logs a warning and yields null.
char* Hostinfo_GetModulePath(uint32_t privilege);

// The host's fully qualified name (caller frees with free()), or null.
char* Hostinfo_HostName();

// The machine identity: a hash of the host name and a 64-bit hardware id
// (the first Ethernet-like adapter's address). Never fails: a part that cannot
// be found is 0. Either pointer may be null.
void Hostinfo_MachineID(uint32_t* hostNameHash, uint64_t* hardwareID);
// The host-name hash of Hostinfo_MachineID: h = 5381, then h = h * 33 + byte
// for each byte, in 32 bits ("abc" gives 193485963).
uint32_t Hostinfo_HostNameHash(const char* name);

// Finds the hardware id. Returns 0 on success (the id may be 0), 22 when the
// adapter query fails, 12 when memory runs out.
int ObtainHardwareID(uint64_t* hardwareID);

// 1 the process exists, 0 it does not, 2 it cannot be told.
int Hostinfo_QueryProcessExistence(int pid);

// Fills buffer with size random bytes from the system. A size that does not
// fit in 32 bits fails without touching the buffer.
bool RandomBytesWin32(uint64_t size, void* buffer);

// The TT800 generator: a seeded state (caller frees with free()) and its
// next number. A state is used by one thread at a time.
struct RandomTT800State {
  uint32_t x[25];
  int i;
  int j;
};
RandomTT800State* Random_TT800Seed(uint32_t seed);
uint32_t Random_TT800Next(RandomTT800State* state);

// The next token of text at *index, skipping leading delimiters; a new string
// (caller frees with free()), or null when none is left. *index is left on
// the delimiter (or the end) after the token.
char* StrUtil_GetNextToken(uint32_t* index, const char* text, const char* delimiters);

// Reads an unsigned decimal number as strtoul(..., 10) does into *value and
// advances *text past it. False (nothing changed) when there are no digits or
// the value does not fit in 32 bits.
bool StrUtil_ParseUint(uint32_t* value, const char** text);

// True when text begins with prefix (always for an empty prefix).
bool StrUtil_HasPrefix(const char* text, const char* prefix);

#endif  // KYX_LIB_MISC_HOSTINFO_H_
