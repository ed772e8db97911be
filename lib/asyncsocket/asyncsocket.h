// The asynchronous socket: one handle type for every byte-stream transport
// (TCP, the UDP transport with forward error correction, TLS over it), and
// the calls its owners use.
//
// A socket is created by an implementation's own creation call and then used
// only through the AsyncSocket_* calls below. Results of work done later come
// back through per-call callbacks; unless a callback type says otherwise they
// run on the thread that runs the poll loop (lib/pollDefault/poll.h) for the
// socket's poll class set, holding the socket's poll-parameter lock.
//
// Every call takes the socket's poll-parameter lock and a reference for its
// duration, so a socket is never destroyed during a call, and an owner may
// call the socket from inside its callbacks (the lock is recursive). After
// its own AsyncSocket_Close returned, an owner must not use the socket again.
#ifndef KYX_LIB_ASYNCSOCKET_ASYNCSOCKET_H_
#define KYX_LIB_ASYNCSOCKET_ASYNCSOCKET_H_

#include <cstdint>

#include "lib/pollDefault/poll.h"

struct AsyncSocket;  // opaque to owners
struct MXUserRecLock;
// An outside poll interface. None exists in this system; a socket refuses
// parameters that name one.
struct AsyncSocketOutsidePoll;

// Poll settings of a socket, copied at creation.
struct AsyncSocketPollParams {
  uint32_t flags;                 // OR-ed into the flags of every poll registration
  MXUserRecLock* lock;            // taken around every call and callback; may be null
  PollClassSet classSet;          // poll classes the socket's callbacks run on
  AsyncSocketOutsidePoll* iPoll;  // must be null
};
static_assert(sizeof(AsyncSocketPollParams) == 32);

enum AsyncSocketState : uint32_t {
  ASYNCSOCKET_STATE_LISTEN = 0,
  ASYNCSOCKET_STATE_CONNECTING = 1,
  ASYNCSOCKET_STATE_CONNECTED = 2,
  ASYNCSOCKET_STATE_CB_CANCELLED = 3,  // no more I/O callbacks; close follows
  ASYNCSOCKET_STATE_CLOSED = 4,        // final
};

// Error codes (AsyncSocketError); 0 is success.
enum : int32_t {
  ASOCKERR_SUCCESS = 0,
  ASOCKERR_GENERIC = 1,  // an OS call failed; the OS error is kept in the socket
  ASOCKERR_TIMEOUT = 2,
  ASOCKERR_NOTCONNECTED = 3,
  ASOCKERR_REMOTE_DISCONNECT = 4,
  ASOCKERR_INVAL = 5,
  ASOCKERR_CONNECT = 6,
  ASOCKERR_ACCEPT = 7,  // no text of its own: the text functions call it unknown
  ASOCKERR_POLL = 8,
  ASOCKERR_CLOSED = 9,
  ASOCKERR_BIND = 10,
  ASOCKERR_BINDADDRINUSE = 11,
  ASOCKERR_LISTEN = 12,
  ASOCKERR_CONNECTSSL = 13,
  ASOCKERR_NETUNREACH = 14,
  ASOCKERR_ADDRUNRESV = 15,
  ASOCKERR_BUSY = 16,
};

// A receive completed: `buf` (the caller's own buffer) holds `len` bytes.
// Poll thread, under the socket's lock. The receive stays armed: unless the
// callback records a new one or cancels, the next bytes go to the same buffer
// from offset 0.
using AsyncSocketRecvCallback = void (*)(void* buf, int len, AsyncSocket* asock, void* clientData);
// A queued send was written completely (or, at close, `len` says how much of
// it was): the caller may free or reuse `buf`. Poll thread, or the sender's
// own thread in low-latency mode; under the socket's lock.
using AsyncSocketSendCallback = void (*)(void* buf, int len, AsyncSocket* asock, void* clientData);
// An asynchronous operation failed with `error`; the owner normally closes
// the socket here. Poll thread (or the thread of the call that found the
// failure), under the socket's lock.
using AsyncSocketErrorHandler = void (*)(int error, AsyncSocket* asock, void* clientData);
// A connect finished, or a listener accepted `asock` (the new socket). Poll
// thread, or the thread waiting in AsyncSocket_WaitForConnection.
using AsyncSocketConnectCallback = void (*)(AsyncSocket* asock, void* clientData);
// A stepwise TLS connect or accept ended, successfully when `ok`. Poll thread.
using AsyncSocketSslDoneCallback = void (*)(bool ok, AsyncSocket* asock, void* clientData);

// Starts the platform's socket layer: 0, or 1 when it cannot be started.
int AsyncSocket_Init();
// Connects by host name (UTF-8; IPv4 first, then IPv6) to port. Returns a
// socket in state 1 whose connectFn runs once the connect finished (a failed
// connect reaches the error handler with 1 instead), or null with *outError
// (5 bad arguments, 15 unresolvable, 14 network unreachable, 6 other connect
// failures, 8 poll registration). flags are unused; pollParams may be null.
AsyncSocket* AsyncSocket_Connect(const char* hostname, unsigned int port,
                                 AsyncSocketConnectCallback connectFn, void* clientData,
                                 uint32_t flags, const AsyncSocketPollParams* pollParams,
                                 int* outError);
// Makes a socket (state 2) of an OS socket that is already connected; closing
// the socket then closes fd. On failure null with *outError, and fd stays
// open and the caller's.
AsyncSocket* AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams* pollParams, int* outError);

// The socket's serial number (from 1, never reused); 5 for a null socket.
uint32_t AsyncSocket_GetId(AsyncSocket* asock);
// The AsyncSocketState; 5 for a null socket or an implementation without it.
int AsyncSocket_GetState(AsyncSocket* asock);
// Sets an option of the implementation (layer, option, value of valueLen
// bytes). 0 or an error code.
int AsyncSocket_SetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, const void* value,
                          uint32_t valueLen);
// Low-latency mode: a send issued while nothing is queued is written at once
// on the caller's thread.
int AsyncSocket_SetSendLowLatencyMode(AsyncSocket* asock, bool enable);
// The OS socket, or -1 (null socket, or an implementation without one).
int AsyncSocket_GetFd(AsyncSocket* asock);
// The local port, or -1 when there is none.
int AsyncSocket_GetPort(AsyncSocket* asock);
// Records a receive into buf[0..len) that completes as soon as any bytes
// arrived. The error handler must be set first (else 5).
int AsyncSocket_RecvPartial(AsyncSocket* asock, void* buf, int len, AsyncSocketRecvCallback recvFn,
                            void* clientData);
// Blocking forms, on the caller's thread; *received / *sent count the bytes.
// A negative timeoutMs waits without limit. Calling one from inside a socket
// callback holds the poll thread for up to timeoutMs.
int AsyncSocket_RecvPartialBlocking(AsyncSocket* asock, void* buf, int len, int* received,
                                    int timeoutMs);
int AsyncSocket_SendBlocking(AsyncSocket* asock, void* buf, int len, int* sent, int timeoutMs);
// Queues buf[0..len) for sending; sendFn (may be null) is called once it is
// written. The buffer must stay valid until then.
int AsyncSocket_Send(AsyncSocket* asock, void* buf, int len, AsyncSocketSendCallback sendFn,
                     void* clientData);
// Closes the socket and drops the creator's reference. Queued sends are
// completed with the counts written so far. 9 when already closed.
int AsyncSocket_Close(AsyncSocket* asock);
// Cancels the pending receive, handing out what it had (each out may be
// null). 5 while sends are pending.
int AsyncSocket_CancelRecv(AsyncSocket* asock, int* partialRecvd, void** recvBuf,
                           AsyncSocketRecvCallback* recvFn);
// Waits on the caller's thread until a connecting socket is connected (0) or
// a listener accepted a connection; 2 after timeoutMs.
int AsyncSocket_WaitForConnection(AsyncSocket* asock, int timeoutMs);
// Sets, or with nulls removes, the error handler. 0; 5 for a null socket.
int AsyncSocket_SetErrorFn(AsyncSocket* asock, AsyncSocketErrorHandler errorFn, void* clientData);
// The catalogue text of an error code ("@&!*@*@(msg.asyncsocket.timeout)Time-out
// error"); an unknown code (7 included) is logged and gives the unknown text.
const char* AsyncSocket_MsgError(int asyncSockError);
// The English text of an error code ("Time-out error"), for log lines.
const char* AsyncSocket_ErrorText(int asyncSockError);

#endif  // KYX_LIB_ASYNCSOCKET_ASYNCSOCKET_H_
