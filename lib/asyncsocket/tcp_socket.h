// The TCP asynchronous socket (internal to the socket library): its fields
// after the common part, its table, and the routines its files share.
//
// Every function here is called holding the socket's poll-parameter lock (the
// public calls and the poll loop take it), except where it says otherwise.
#ifndef KYX_LIB_ASYNCSOCKET_TCP_SOCKET_H_
#define KYX_LIB_ASYNCSOCKET_TCP_SOCKET_H_

#include <cstdint>

#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/ssl/ssl_socket.h"
#include "platform/socket.h"

// One queued send.
struct AsyncTCPSendEntry {
  AsyncTCPSendEntry* next;
  void* buf;
  uint32_t len;
  AsyncSocketSendCallback sendFn;
  void* clientData;
};

struct AsyncTCPSocket : AsyncSocket {
  int fd;                                   // -1 when none
  SSLSocket* sslSock;                       // owns fd (its close flag is set)
  uint32_t lastError;                       // last WinSock error seen (slot 3)
  kyx::platform::SocketAddress localAddr;   // filled when a connect completes
  kyx::platform::SocketAddress remoteAddr;  // the connected peer
  AsyncSocketConnectCallback connectFn;
  AsyncSocketSslDoneCallback sslAcceptFn, sslConnectFn;
  int32_t sslPollFlags;           // POLL_FLAG_READ or POLL_FLAG_WRITE while a TLS step waits
  void* clientData;               // for connectFn and the TLS done callbacks
  PollerFunction connectCheckFn;  // the completion while the periodic check is registered
  PollerFunction sendFn, recvFn;  // the poll callbacks used for writing and reading
  uint32_t flushOnCloseMs;
  uint8_t recvCbRegistered, recvTimerRegistered;
  AsyncTCPSendEntry* sendQueue;
  AsyncTCPSendEntry* sendQueueTail;
  uint32_t headSent;  // bytes of the head entry already written
  uint8_t sendCbRegistered, sendCbIsTimer;
  uint8_t sendWouldBlock;
  int8_t sendLowLatencyMode;
  uint32_t inlineSendDepth;
  uint8_t ioDone;  // a read or write succeeded once
  uint8_t inRecvLoop;
  uint32_t blockingRecvDepth;
  AsyncTCPSocket* listener4;
  AsyncTCPSocket* listener6;
  uint8_t passFdMode;
  int passedFd;
  // Beyond the fields above: threads inside a wait on fd (they keep their
  // reference and release only the lock), and the listener a per-family
  // listening socket reports to.
  uint32_t waiters;
  AsyncTCPSocket* parentListener;
};

extern const AsyncSocketVTable kAsyncTCPSocketVTable;

// Poll registrations of a socket: with its flags OR-ed in, its class set and
// its lock. A socket registration waits on fd; a timer fires after delayUs.
PollStatus AsyncTCPSocketPollAdd(AsyncTCPSocket* s, bool socket, PollFlags flags, PollerFunction f,
                                 intptr_t info);
bool AsyncTCPSocketPollRemove(AsyncTCPSocket* s, bool socket, PollFlags flags, PollerFunction f);

// Makes fd non-blocking and creates the socket (state 2) around stream,
// whose close flag it sets. Null with *error on failure; the stream and fd
// are then still the caller's.
AsyncTCPSocket* AsyncTCPSocketWrap(SSLSocket* stream, int fd,
                                   const AsyncSocketPollParams* pollParams, int* error);

// The connect completion; pendingError is the error the periodic check
// found, or 0 to read it from the socket. 0 or 1 (the owner hears of it).
int AsyncTCPSocketConnectInternal(AsyncTCPSocket* s, int pendingError);
void AsyncTCPSocketConnectCallback(void* clientData);
// Removes the periodic connect check when it is registered.
void AsyncTCPSocketRemoveConnectCheck(AsyncTCPSocket* s);

// Reading.
int AsyncTCPSocketRegisterRecvCb(AsyncTCPSocket* s);
int AsyncTCPSocketFillRecvBuffer(AsyncTCPSocket* s);
void AsyncTCPSocketRecvCallback(void* clientData);
void AsyncTCPSocketRecvTimerCallback(void* clientData);
// Removes the read-ready callback and the receive timer where registered.
void AsyncTCPSocketRemoveRecvCallbacks(AsyncTCPSocket* s);
// Writing.
int AsyncTCPSocketWriteBuffers(AsyncTCPSocket* s);
void AsyncTCPSocketSendCallback(void* clientData);

// Waiting on the caller's thread (tcp_wait.cc). PollWork waits until one of
// socks[0..num) can be read (or written), for at most timeoutMs (negative:
// no limit); the locks of the given sockets that this thread holds are
// released only for the wait itself, and the references are kept. 0 with
// *outSock, 2 time-out, 1 failure, 9 when a socket was closed meanwhile.
int AsyncTCPSocketPollWork(AsyncTCPSocket** socks, int num, bool read, int timeoutMs,
                           AsyncTCPSocket** outSock);
// The same for one socket, or for a listener's per-family sockets.
int AsyncTCPSocketPoll(AsyncTCPSocket* s, bool read, int timeoutMs, AsyncTCPSocket** outSock);

// Accepting (tcp_accept.cc): one accept on listener `l`'s fd, reporting the
// new socket to its listener's connectFn. 0, 1 (nothing to accept) or 7.
int AsyncTCPSocketAcceptInternal(AsyncTCPSocket* l);
// Registers or removes the accept callbacks of a listener (or of its
// per-family sockets). Register gives 0 or 8.
int AsyncTCPSocketRegisterAccept(AsyncTCPSocket* s);
void AsyncTCPSocketRemoveAccept(AsyncTCPSocket* s);

// Listening sockets. `address` is a numeric address or name to bind; null
// listens on every address of both families (an IPv4 and an IPv6 socket,
// the latter IPv6-only), and `dualStack` with an IPv6 address makes one
// socket that also takes IPv4 peers (which the accept path refuses as
// mapped addresses). Port 0 picks a free one (both families get the same).
// connectFn gets each accepted socket, in state 2, on the poll thread. Null
// with *error (15 unresolvable, 10/11 bind, 12 listen, 8 poll) on failure.
AsyncSocket* AsyncTCPSocket_Listen(const char* address, unsigned int port,
                                   AsyncSocketConnectCallback connectFn, void* clientData,
                                   const AsyncSocketPollParams* pollParams, int* error,
                                   bool dualStack = false);

// Table slots (argument lists in asyncsocket_int.h).
int AsyncTCPSocketSetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, const void* value,
                            uint32_t valueLen);
int AsyncTCPSocketGetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, void* value,
                            int32_t* valueLen);
int AsyncTCPSocketGetLastError(AsyncSocket* asock);
int AsyncTCPSocketGetFd(AsyncSocket* asock);
int AsyncTCPSocketGetRemoteIPStr(AsyncSocket* asock, char** ipStr);
int AsyncTCPSocketGetINETIPStr(AsyncSocket* asock, int family, char** ipStr);
int AsyncTCPSocketGetPort(AsyncSocket* asock);
int AsyncTCPSocketSetCloseOptions(AsyncSocket* asock, uint32_t flushOnCloseMs,
                                  AsyncSocketCloseCallback closeCb);
int AsyncTCPSocketRecv(AsyncSocket* asock, void* buf, int len, uint8_t partial,
                       AsyncSocketRecvCallback cb, void* cbData);
int AsyncTCPSocketRecvPassedFd(AsyncSocket* asock, void* buf, int len, AsyncSocketRecvCallback cb,
                               void* cbData);
int AsyncTCPSocketTakePassedFd(AsyncSocket* asock);
int AsyncTCPSocketSend(AsyncSocket* asock, void* buf, int len, AsyncSocketSendCallback sendFn,
                       void* clientData);
bool AsyncTCPSocketSendsPending(AsyncSocket* asock);
int AsyncTCPSocketClose(AsyncSocket* asock);
int AsyncTCPSocketCancelRecv(AsyncSocket* asock, int* partialRecvd, void** recvBuf,
                             AsyncSocketRecvCallback* recvFn, uint8_t force);
int AsyncTCPSocketCancelCallbacks(AsyncSocket* asock);
int AsyncTCPSocketGetLocalQelmAddr(AsyncSocket* asock, uint32_t* cid, uint32_t* port);
int AsyncTCPSocketGetRemoteQelmAddr(AsyncSocket* asock, uint32_t* cid, uint32_t* port);
void AsyncTCPSocketDestroy(AsyncSocket* asock);
int AsyncTCPSocketFlush(AsyncSocket* asock, int timeoutMs);
int AsyncTCPSocketRecvBlocking(AsyncSocket* asock, void* buf, int len, int* received,
                               int timeoutMs);
int AsyncTCPSocketRecvPartialBlocking(AsyncSocket* asock, void* buf, int len, int* received,
                                      int timeoutMs);
int AsyncTCPSocketSendBlocking(AsyncSocket* asock, void* buf, int len, int* sent, int timeoutMs);
int AsyncTCPSocketDoOneMsg(AsyncSocket* asock, uint8_t read, int timeoutMs);
int AsyncTCPSocketWaitForConnection(AsyncSocket* asock, int timeoutMs);
int AsyncTCPSocketWaitForReadable(AsyncSocket** asock, int numSock, int timeoutMs, int* outIdx);
bool AsyncTCPSocketSslConnectBlocking(AsyncSocket* asock, SSLPeerCheckParams* verifyParam,
                                      ssl_ctx_st* sslCtx);
int AsyncTCPSocketSslConnectAsync(AsyncSocket* asock, SSLPeerCheckParams* verifyParam,
                                  ssl_ctx_st* sslCtx, AsyncSocketSslDoneCallback sslConnectFn,
                                  void* clientData);
bool AsyncTCPSocketSslAcceptBlocking(AsyncSocket* asock, ssl_ctx_st* sslCtx);
int AsyncTCPSocketSslAcceptAsync(AsyncSocket* asock, ssl_ctx_st* sslCtx,
                                 AsyncSocketSslDoneCallback sslAcceptFn, void* clientData);
// Removes a pending TLS step's socket callback (close).
void AsyncTCPSocketRemoveSslStep(AsyncTCPSocket* s);

#endif  // KYX_LIB_ASYNCSOCKET_TCP_SOCKET_H_
