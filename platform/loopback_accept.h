// Accepting our own connection on a loopback listener.
//
// Signalling pairs are made by connecting a socket to a loopback listener of
// our own; another local process may connect to that listener first. The
// accept below takes only the connection that comes from the address our
// client socket has, and turns every other one away.
#ifndef KYX_PLATFORM_LOOPBACK_ACCEPT_H_
#define KYX_PLATFORM_LOOPBACK_ACCEPT_H_

#include <sys/socket.h>

namespace kyx::platform {

// Told of each connection that was turned away (before it is closed).
using StrangerFn = void (*)(void* context, const sockaddr_storage& peer, socklen_t length);

// Accepts on `listener` until a connection comes from exactly `expected`
// (same length and bytes); others go to `stranger` (may be null) and are
// closed. Waits at most waitMs for each connection and turns away at most
// maxStrangers. Returns the accepted descriptor (close-on-exec, blocking), or
// -1 with errno (ETIMEDOUT, ECONNREFUSED after too many strangers, or
// accept's own).
int AcceptExpectedPeer(int listener, const sockaddr_storage& expected, socklen_t expectedLength,
                       int maxStrangers, int waitMs, StrangerFn stranger, void* context);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_LOOPBACK_ACCEPT_H_
