// The runtime's thread library: named threads in a process-wide table, so that
// a thread can be joined by its id, and a new thread's id handed back to its
// creator only once the thread runs and is registered.
//
// VThread_Init must run once per process before threads are created; every
// later call, also a concurrent one, returns without effect.

#ifndef KYX_LIB_THREAD_VTHREAD_H_
#define KYX_LIB_THREAD_VTHREAD_H_

#include <cstddef>
#include <cstdint>

// The system's 32-bit thread id, carried as 64 bits.
using VThreadID = uint64_t;

// A thread's body. Runs on the new thread with the creator's data; when it
// returns the thread ends (its record stays until VThread_DestroyThread).
using VThreadStartRoutine = void (*)(void* data);

// A thread name holds at most this many bytes plus the terminator.
constexpr size_t VTHREAD_NAME_MAX = 31;

// Once per process: creates the thread table, names the calling thread after
// applicationName (at most 31 bytes) and registers it. Later calls do nothing.
void VThread_Init(const char* applicationName);

// VThreadCreate with the system's default stack size.
bool VThread_CreateThread(VThreadStartRoutine fn, void* data, const char* name, VThreadID* id);

// Starts a thread running fn(data), named name (cut to 31 bytes at a
// character boundary) or "vthread-<id>" when name is null. Returns true once
// the thread is running and registered; *id (when id is not null) is then its
// id, and 0 on failure. stackSize 0 means the system default.
bool VThreadCreate(VThreadStartRoutine fn, void* data, const char* name, size_t stackSize,
                   VThreadID* id);

// Removes the thread from the table and, unless it is the calling thread,
// waits without a time limit for it to end. An unknown id is ignored.
void VThread_DestroyThread(VThreadID id);

// The calling thread's id.
VThreadID VThread_GetCurrentThreadId();

// The calling thread's name (owned by the thread, valid while it runs). A
// thread that was never named is first named "host-<id>".
const char* VThread_CurName();

// Sets the calling thread's name, cut to 31 bytes.
void VThread_SetName(const char* name);

// Sets the calling thread's name to "<prefix>-<id>", cut to 31 bytes.
void VThread_SetNameWithId(const char* prefix);

#endif  // KYX_LIB_THREAD_VTHREAD_H_
