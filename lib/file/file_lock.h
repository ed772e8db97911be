// Advisory file locks, shared ("S") or exclusive ("X"), that work between
// threads, processes and machines sharing a folder (module `fileLock`).
//
// A lock on <path> is a set of files in the lock directory "<path>.lck":
// per locker an entry directory "D%05u.lck" while it chooses its number, an
// entry file "E%05u.lck" while its record is written, and the member file
// "M%05u.lck" (512 bytes: machine id, execution id, number, S/X, creation
// time, lc=checksum, start=<ticks since boot>@<boot id>) while it waits or
// holds. Order is decided by the numbers (bakery algorithm). A locker on
// this machine that died is found by its process id and start and its files
// are removed; the start is compared in the kernel's boot-relative ticks
// when the record carries them, so a step of the wall clock (which moves the
// creation time computed from it) never makes a live locker look dead.
//
// Any thread may call these; two threads are independent lockers.
#ifndef KYX_LIB_FILE_FILE_LOCK_H_
#define KYX_LIB_FILE_FILE_LOCK_H_

#include <cstdint>

#include "lib/misc/msg_list.h"

struct FileLockToken;

inline constexpr uint32_t FILELOCK_DEFAULT_WAIT = 2500;
inline constexpr uint32_t FILELOCK_INFINITE_WAIT = 0xFFFFFFFF;

// Locks path (shared when readOnly, else exclusive), waiting at most
// msecMaxWaitTime (0 none, 0xFFFFFFFF without limit). The token, or null
// with *err (when not null) set: EAGAIN on time-out, else the failure; a
// "msg.fileLock.win32" message is added to *messages (when not null).
FileLockToken* FileLock_Lock(const char* path, bool readOnly, uint32_t msecMaxWaitTime, int* err,
                             MsgList** messages);

// Releases and frees token. True when released; otherwise *err and a message.
bool FileLock_Unlock(FileLockToken* token, int* err, MsgList** messages);

// "pid-creationtime(exe)" of the calling process (new string).
char* FileLockGetExecutionID();
// False only when id names a process on this machine that has ended or whose
// start time differs. The creation time in an id is derived from the wall
// clock's boot time, which a clock step moves; member records are judged by
// their start mark instead, this is for records without one.
bool FileLockValidExecutionID(const char* executionID);
// "uuid=<host uuid>" or the old-style id; process-wide, not to be freed.
const char* FileLockGetMachineID();
bool FileLockMachineIDMatch(const char* hostMachineID, const char* otherMachineID);

// The djb2 location checksum of a lock directory path (ASCII lower-cased).
uint32_t FileLockLocationChecksum(const char* path);

#endif  // KYX_LIB_FILE_FILE_LOCK_H_
