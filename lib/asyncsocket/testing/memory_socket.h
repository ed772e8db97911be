// A socket in memory for the tests of the common part: bytes reach its
// pending receive only when a test delivers them, as an implementation's
// read loop would, so every path of the receive and its callbacks can be
// driven step by step without an OS socket.
#ifndef KYX_LIB_ASYNCSOCKET_TESTING_MEMORY_SOCKET_H_
#define KYX_LIB_ASYNCSOCKET_TESTING_MEMORY_SOCKET_H_

#include <cstddef>
#include <cstdint>

#include "lib/asyncsocket/asyncsocket_int.h"

namespace kyx::testing {

// The descriptor number memory sockets show in their log lines.
inline constexpr int kMemorySocketFd = 99;

// A new memory socket in `state` (connected unless said), with one reference
// (the creator's); null with *error 5 when the parameters are refused.
// Slots: state, fd, recv, close, cancelRecv, destroy; the others are empty.
AsyncSocket* MemorySocketCreate(const AsyncSocketPollParams* params, int* error,
                                uint32_t state = ASYNCSOCKET_STATE_CONNECTED);

// Delivers data[0..length) to the pending receive under the socket's lock,
// in pieces of what the receive has room for, dispatching after each piece.
// Stops when no receive is pending or the dispatch says stop. Returns the
// dispatch's error; *consumed (may be null) counts the bytes taken. The
// socket may be destroyed on return when the callback closed it and the
// caller held no reference of its own.
int MemorySocketDeliver(AsyncSocket* asock, const uint8_t* data, size_t length, size_t* consumed);

// Memory sockets alive now (created and not yet destroyed), over all threads.
int MemorySocketsAlive();

}  // namespace kyx::testing

#endif  // KYX_LIB_ASYNCSOCKET_TESTING_MEMORY_SOCKET_H_
