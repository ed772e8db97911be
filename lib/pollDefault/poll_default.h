// The default poll implementation: one process-wide set of registrations run
// by whichever threads call Poll_RunLoop. Timers wait in a queue ordered by
// due time, waitable handles in one message-aware wait of the looping thread,
// and sockets in socket threads (at most two per class) that block in
// poll(2) and hand ready sockets back to the looping thread through an event.
//
// Callbacks run on a looping thread, outside the implementation's lock, and
// holding their registration's lock when it has one. That lock is only
// tried: a callback whose lock is busy is retried later, throttled so that it
// neither blocks the other callbacks nor makes the loop spin.
//
// Limits: 57 handles per class, two socket threads per class, 4095 sockets
// per socket thread (64 with the preference "poll.forceSelect").

#ifndef KYX_LIB_POLLDEFAULT_POLL_DEFAULT_H_
#define KYX_LIB_POLLDEFAULT_POLL_DEFAULT_H_

#include "lib/pollDefault/poll.h"

// The implementation's table, for Poll_Install.
const PollImpl* PollDefault_Impl();

#endif  // KYX_LIB_POLLDEFAULT_POLL_DEFAULT_H_
