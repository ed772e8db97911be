// Named events shared between the processes of one machine.
//
// A name picks one event per machine (and per user: the backing object is
// created private to the user that created it). Any process that opens the
// same name sees the same set/cleared state. The handle of a named event is
// an ordinary Handle: SetEvent, ResetEvent, PulseEvent, CloseHandle and the
// waits of platform/waitable.h accept it, mixed with local handles.
//
// A name may hold any bytes (at most 100); it is never used as a path.
// PulseEvent on a named event gives kErrorNotSupported. The event lives
// while a handle to it is open in some process; the handles of a process
// that was killed count as closed, so an event only it had open is gone (a
// later create starts a fresh one, and the backing files of such events are
// removed by the next process of the user that opens a named event).
#ifndef KYX_PLATFORM_NAMED_EVENT_H_
#define KYX_PLATFORM_NAMED_EVENT_H_

#include <string_view>

#include "platform/error.h"
#include "platform/waitable.h"

namespace kyx::platform {

// Opens the named event `name`, creating it (with `reset` and
// `initially_set`) when no process has it open. An existing event keeps its
// own reset kind and state; *existed (when not null) tells which happened.
// On success *out holds a new handle that the caller closes with
// CloseHandle. Errors: kErrorInvalidParameter for an empty or too long
// name; kErrorAccessDenied when the shared object belongs to another user;
// an I/O code when it cannot be created.
ErrorCode CreateNamedEvent(std::string_view name, Event::Reset reset, bool initially_set,
                           Handle* out, bool* existed = nullptr);

// Opens an existing named event. kErrorFileNotFound when no process has one
// of that name open.
ErrorCode OpenNamedEvent(std::string_view name, Handle* out);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_NAMED_EVENT_H_
