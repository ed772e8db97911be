// The socket libraries of the TCP and RUVO side channels, started by their
// first user and stopped by the last, and the one thread that turns the
// poll loop for them (class 0): every socket callback and poll timer of the
// asynchronous sockets and the UDP transport runs there.
#ifndef KYX_SIDECHANNEL_RUVO_SOCKET_H_
#define KYX_SIDECHANNEL_RUVO_SOCKET_H_

#include <cstdint>

#include "foundation/qx_thread.h"
#include "sidechannel/side_channel_connection.h"

namespace kyx {

// Takes a reference. The first one starts TLS (once per process), the
// asynchronous socket library and the UDP transport; whenever the poll
// thread is not running it is started. 0, or the socket library's error,
// or 1 (transport or thread not started); a failure leaves the count as it
// was.
int RuvoSocketInit(bool fipsMode);

// Drops a reference; the last one stops the poll thread (waiting for it)
// and the UDP transport. The socket and TLS libraries stay up. At a count
// of 0 it does nothing.
void RuvoSocketExit();

// Keeps a reference to a channel object's poll parameter until the poll
// thread has ended: a closed socket may still run a callback under the
// parameter's lock until then.
void RuvoPollAddParam(PollParamPtr param);

// The poll thread's body: the poll loop for class 0 until the exit flag is
// set, then the parameter list is emptied. False: one pass.
bool RuvoPollThreadProc(void* argument, QXThread* thread);

// The four starts, replaceable so that every failure step can be tested.
struct RuvoSocketCalls {
  int (*asyncSocketInit)();
  bool (*transportInit)();
  void (*transportExit)();
  bool (*startThread)(QXThread* thread);  // starts RuvoPollThreadProc on it
};
// The real ones.
RuvoSocketCalls DefaultRuvoSocketCalls();
// Replaces the calls; returns the ones it replaced. Tests only, at count 0.
RuvoSocketCalls SetRuvoSocketCalls(const RuvoSocketCalls& calls);

// For tests and logs: the count, whether the poll thread runs and its id
// (0 when none), and how many parameters the list holds.
int32_t RuvoSocketRefCount();
bool RuvoPollThreadRunning();
uint32_t RuvoPollThreadId();
size_t RuvoPollParamCount();

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_RUVO_SOCKET_H_
