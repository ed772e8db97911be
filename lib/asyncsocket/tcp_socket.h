// The TCP asynchronous socket (internal to the socket library): its fields
// after the common part, its table, and the routines its files share.
//
// Every function here is called holding the socket's poll-parameter lock (the
// public calls and the poll loop take it), except where it says otherwise.
#ifndef KYX_LIB_ASYNCSOCKET_TCP_SOCKET_H_
#define KYX_LIB_ASYNCSOCKET_TCP_SOCKET_H_

#include <cstdint>

#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/asyncsocket/tcp_stream.h"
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
  TcpStream* sslSock;                       // owns fd (its close flag is set)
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
AsyncTCPSocket* AsyncTCPSocketWrap(TcpStream* stream, int fd,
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
// Writing.
int AsyncTCPSocketWriteBuffers(AsyncTCPSocket* s);
void AsyncTCPSocketSendCallback(void* clientData);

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

#endif  // KYX_LIB_ASYNCSOCKET_TCP_SOCKET_H_
