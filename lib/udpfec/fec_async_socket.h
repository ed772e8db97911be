// FEC connections as asynchronous sockets (lib/asyncsocket/asyncsocket.h):
// the transport's process-wide start and stop, connecting and listening
// sockets made from host names and ports, and wrapping an FEC socket.
//
// The FEC socket's own callbacks run on the FEC host thread; here they only
// schedule poll callbacks ("pumps", real-time, no delay, the socket's class
// set and lock), which do the reading, writing and reporting on the poll
// thread. After creation a socket is used through the AsyncSocket_* calls
// alone. It has no OS descriptor (AsyncSocket_GetFd gives -1) and no
// blocking calls.
#ifndef KYX_LIB_UDPFEC_FEC_ASYNC_SOCKET_H_
#define KYX_LIB_UDPFEC_FEC_ASYNC_SOCKET_H_

#include <cstddef>
#include <cstdint>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/udpfec/fec_socket.h"

// Statistics of an FEC socket (table slot 19).
struct AsyncSocketNetworkStats {
  uint32_t bandwidthDelayProduct;  // bytes
  uint32_t rttMs;
  uint32_t rttVarMs;
  uint32_t queuedBytes;  // not yet sent by the FEC socket, plus untaken bytes of pending sends
  uint32_t outstandingBytes;
  double lossRatePercent;
};
static_assert(sizeof(AsyncSocketNetworkStats) == 32, "five u32 and one f64");

// The option layer of the socket library: option 0 is the low-latency send
// mode (one byte), option 1 the DSCP value (u32).
inline constexpr uint32_t kFECAsyncOptionLayer = 66535;
inline constexpr uint32_t kFECAsyncOptionLowLatency = 0;
inline constexpr uint32_t kFECAsyncOptionDscp = 1;

// Builds the GF(2^8) tables and starts the process's FEC host "fecHost" on
// its thread "fecHostThread". True when the host runs (also when it already
// did); false when it could not start (nothing is left then).
bool FECAsyncSocket_Init();
// Stops the host. FEC sockets still alive are reset and closed on the host
// thread first, so no timer of theirs outlives it; their asynchronous
// sockets stay usable only to be closed. Nothing when the host is not
// running. Not concurrently with other calls on FEC sockets.
void FECAsyncSocket_Exit();

// Connects to `hostname` (UTF-8 name or numeric address, any family) and
// `port` over the application's UDP descriptor `fd` (-1: a new one). The
// socket is in state 1; connectFn (may be null) runs on the poll thread once
// the connection is established, and a failed connection reaches the error
// handler with 6. `tag`, `key` (at most 32 bytes) and `options` (null: the
// defaults) go to the FEC socket; `flags` is unused. Null with *outError: 5
// without FECAsyncSocket_Init, 15 unresolvable, 1 the FEC socket could not
// be made, 6 the connect could not start.
AsyncSocket* FECAsyncSocketConnect(int fd, const char* hostname, unsigned int port,
                                   AsyncSocketConnectCallback connectFn, void* clientData,
                                   uint32_t flags, const AsyncSocketPollParams* pollParams,
                                   uint32_t tag, const uint8_t* key, size_t keyLength,
                                   const FECSocketOptions* options, int* outError);
// Listens on the application's bound UDP descriptor `fd`, or (fd -1) on
// `hostname` (null: every address) and `port`: with a port count of 1 that
// port (0: any), with 2 or more the first free port of [port, port + count),
// with 0 any port. The socket is in state 0; acceptFn runs on the poll
// thread with each accepted connection, a new socket in state 2. Null with
// *outError: 5 without FECAsyncSocket_Init or without acceptFn, 15
// unresolvable, 12 the listener could not be made, 1 listening failed.
AsyncSocket* FECAsyncSocketListen(int fd, const char* hostname, unsigned int port,
                                  unsigned int portCount, AsyncSocketConnectCallback acceptFn,
                                  void* clientData, const AsyncSocketPollParams* pollParams,
                                  const FECSocketOptions* options, int* outError);
// An asynchronous socket around `socket`, whose reference it takes over.
// Null when it cannot be made (the reference stays the caller's).
AsyncSocket* FECAsyncSocketWrap(FECSocket* socket, const AsyncSocketPollParams* pollParams);

#endif  // KYX_LIB_UDPFEC_FEC_ASYNC_SOCKET_H_
