// For implementations of the asynchronous socket only (TCP, the UDP transport
// adapters): the common part every socket starts with, the table of
// operations, and the routines the implementations share.
//
// An implementation's socket is a struct that derives from AsyncSocket (its
// own fields follow the common part), is allocated zeroed and is freed only
// by its Destroy slot, which the reference counting calls.
#ifndef KYX_LIB_ASYNCSOCKET_ASYNCSOCKET_INT_H_
#define KYX_LIB_ASYNCSOCKET_ASYNCSOCKET_INT_H_

#include <cstdint>

#include "lib/asyncsocket/asyncsocket.h"

struct AsyncSocketVTable;
// Statistics record of slot 19, defined by the implementation that fills it.
struct AsyncSocketNetworkStats;
// Verification record and TLS context of slots 9 to 12, the TLS library's
// (lib/ssl/ssl_verify.h) and OpenSSL's (SSL_CTX).
struct SSLPeerCheckParams;
struct ssl_ctx_st;

// The common part, in this order.
struct AsyncSocket {
  uint32_t id;        // serial number, shown in every log line of the socket
  uint32_t refCount;  // changed only under the poll-parameter lock
  AsyncSocketPollParams pollParams;
  uint32_t state;  // AsyncSocketState
  uint8_t errorReported;
  AsyncSocketErrorHandler errorFn;
  void* errorData;
  uint8_t* recvBuf;  // buffer of the pending receive; null when none
  int32_t recvPos;   // bytes received into recvBuf so far
  uint32_t recvLen;  // bytes asked for
  AsyncSocketRecvCallback recvFn;
  void* recvData;
  uint8_t recvPartial;  // deliver as soon as any bytes arrived
  const AsyncSocketVTable* vt;
};

using AsyncSocketCloseCallback = void (*)(AsyncSocket* asock, void* clientData);

// The operations of one implementation; a null entry is not supported.
// Every entry is called holding the socket's lock and a reference.
struct AsyncSocketVTable {
  int (*getState)(AsyncSocket* asock);  // 0
  int (*setOption)(AsyncSocket* asock, uint32_t layer, uint32_t option, const void* value,
                   uint32_t valueLen);  // 1
  int (*getOption)(AsyncSocket* asock, uint32_t layer, uint32_t option, void* value,
                   int32_t* valueLen);                                // 2
  int (*getLastError)(AsyncSocket* asock);                            // 3
  int (*getFd)(AsyncSocket* asock);                                   // 4
  int (*getRemoteIPStr)(AsyncSocket* asock, char** ipStr);            // 5
  int (*getINETIPStr)(AsyncSocket* asock, int family, char** ipStr);  // 6
  int (*getPort)(AsyncSocket* asock);                                 // 7
  int (*setCloseOptions)(AsyncSocket* asock, uint32_t flushOnCloseMs,
                         AsyncSocketCloseCallback closeCb);  // 8
  bool (*sslConnectBlocking)(AsyncSocket* asock, SSLPeerCheckParams* verifyParam,
                             ssl_ctx_st* sslCtx);  // 9
  int (*sslConnectAsync)(AsyncSocket* asock, SSLPeerCheckParams* verifyParam, ssl_ctx_st* sslCtx,
                         AsyncSocketSslDoneCallback sslConnectFn,
                         void* clientData);                           // 10
  bool (*sslAcceptBlocking)(AsyncSocket* asock, ssl_ctx_st* sslCtx);  // 11
  int (*sslAcceptAsync)(AsyncSocket* asock, ssl_ctx_st* sslCtx,
                        AsyncSocketSslDoneCallback sslAcceptFn, void* clientData);  // 12
  int (*flush)(AsyncSocket* asock, int timeoutMs);                                  // 13
  int (*recv)(AsyncSocket* asock, void* buf, int len, uint8_t partial, AsyncSocketRecvCallback cb,
              void* cbData);  // 14
  int (*recvPassedFd)(AsyncSocket* asock, void* buf, int len, AsyncSocketRecvCallback cb,
                      void* cbData);        // 15
  int (*takePassedFd)(AsyncSocket* asock);  // 16
  int (*send)(AsyncSocket* asock, void* buf, int len, AsyncSocketSendCallback sendFn,
              void* clientData);                                        // 17
  bool (*sendsPending)(AsyncSocket* asock);                             // 18
  int (*getStats)(AsyncSocket* asock, AsyncSocketNetworkStats* stats);  // 19
  int (*close)(AsyncSocket* asock);                                     // 20
  int (*cancelRecv)(AsyncSocket* asock, int* partialRecvd, void** recvBuf,
                    AsyncSocketRecvCallback* recvFn, uint8_t force);            // 21
  int (*cancelCallbacks)(AsyncSocket* asock);                                   // 22
  int (*getLocalQelmAddr)(AsyncSocket* asock, uint32_t* cid, uint32_t* port);   // 23
  int (*getRemoteQelmAddr)(AsyncSocket* asock, uint32_t* cid, uint32_t* port);  // 24
  void* unused25;
  void* unused26;
  void* unused27;
  void* unused28;
  void* unused29;
  void* unused30;
  int (*recvBlocking)(AsyncSocket* asock, void* buf, int len, int* received, int timeoutMs);  // 31
  int (*recvPartialBlocking)(AsyncSocket* asock, void* buf, int len, int* received,
                             int timeoutMs);                                              // 32
  int (*sendBlocking)(AsyncSocket* asock, void* buf, int len, int* sent, int timeoutMs);  // 33
  int (*doOneMsg)(AsyncSocket* asock, uint8_t read, int timeoutMs);                       // 34
  int (*waitForConnection)(AsyncSocket* asock, int timeoutMs);                            // 35
  // Takes no single socket: waits for any of `asock[0..numSock)`.
  int (*waitForReadable)(AsyncSocket** asock, int numSock, int timeoutMs,
                         int* outIdx);  // 36
  void (*destroy)(AsyncSocket* asock);  // 37
};
static_assert(sizeof(AsyncSocketVTable) == 304, "38 slots");

// The common state getter (slot 0).
int AsyncSocketGetState(AsyncSocket* asock);

// Fills the common part of a freshly zeroed socket: the next id, one
// reference (the creator's), the table, and the poll parameters copied (or,
// for null, flags 0, no lock, class set 1). Parameters naming an outside poll
// interface are refused with a warning: 5, and the caller frees the object.
int AsyncSocketInitBase(AsyncSocket* asock, const AsyncSocketPollParams* pollParams,
                        const AsyncSocketVTable* vtable);

// Count a reference up, or down (destroying the socket at 0). Neither takes
// the lock: call them holding it.
void AsyncSocketAddRef(AsyncSocket* asock);
void AsyncSocketRelease(AsyncSocket* asock);

// Takes the poll-parameter lock (when there is one), then a reference; and
// the reverse, destroying the socket after releasing the lock when that was
// the last reference.
void AsyncSocketLock(AsyncSocket* asock);
void AsyncSocketUnlock(AsyncSocket* asock);

// Drops the creator's reference; the last step of every close operation.
void AsyncSocketCloseRelease(AsyncSocket* asock);

// Reports an asynchronous failure: marks it reported and calls the error
// handler, or, without one, closes the socket.
void AsyncSocketHandleError(AsyncSocket* asock, int asockErr);

// Records a receive (the common checks and fields). 0, 5 (no error handler,
// bad arguments) or 3 (not connected).
int AsyncSocketSetRecvBuf(AsyncSocket* asock, void* buf, int len, bool partial,
                          AsyncSocketRecvCallback cb, void* cbData);

// Hands out and clears the pending receive; each out may be null.
void AsyncSocketTakeRecv(AsyncSocket* asock, int* recvPos, void** recvBuf,
                         AsyncSocketRecvCallback* recvFn);

// Called after the implementation added bytes to recvPos: delivers a
// completed receive. True when the implementation must stop reading, with
// *error 9 when the owner closed the socket in its callback and 0 when it
// cancelled the receive; false (keep reading) otherwise, *error 0.
bool AsyncSocketDispatchRecvCallback(AsyncSocket* asock, int* error);

AsyncSocketPollParams* AsyncSocketGetPollParams(AsyncSocket* asock);

// One log line of the socket, "SOCKET <id> (<fd>) " then the message, written
// as one hook call: debug (TOVA_Log) or warning (TOVA_Warning).
void AsyncSocketLog(AsyncSocket* asock, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void AsyncSocketWarn(AsyncSocket* asock, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // KYX_LIB_ASYNCSOCKET_ASYNCSOCKET_INT_H_
