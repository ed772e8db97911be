// The FEC asynchronous socket, shared by the adapter's files (creation and
// the transport's start and stop, the pumps, options and queries). Not for
// other folders.
//
// Every field after the common part is used on the thread that holds the
// socket's poll-parameter lock (the public calls and the pumps take it),
// except the four scheduled marks, which the FEC host thread sets.
#ifndef KYX_LIB_UDPFEC_FEC_ASYNC_SOCKET_INTERNAL_H_
#define KYX_LIB_UDPFEC_FEC_ASYNC_SOCKET_INTERNAL_H_

#include <atomic>
#include <cstdint>

#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/udpfec/fec_async_socket.h"

// One send not yet completely taken by the FEC socket, oldest first.
struct FECAsyncSendEntry {
  FECAsyncSendEntry* prev;
  FECAsyncSendEntry* next;
  AsyncSocketSendCallback sendFn;
  void* clientData;
  uint8_t* buf;
  int len;
  int taken;
};

struct FECAsyncSocket : AsyncSocket {
  FECSocket* fecSocket;  // the socket's reference; null after close
  uint8_t inRecvPump;
  FECAsyncSendEntry* sendHead;
  FECAsyncSendEntry* sendTail;
  uint8_t sendLowLatencyMode;
  AsyncSocketConnectCallback connectCb;  // cleared before its one call
  void* connectData;
  AsyncSocketConnectCallback acceptCb;  // a listener's, for each accepted socket
  void* acceptData;
  uint8_t remoteCloseReported;  // error 4 goes to the owner once
  std::atomic<uint8_t> recvScheduled, sendScheduled, acceptScheduled, stateScheduled;
};

extern const AsyncSocketVTable kFECAsyncSocketVTable;

// The FEC socket's callbacks (host thread, FEC socket lock held): each
// schedules its pump.
void FECAsyncSocketReadableCb(FECSocket* socket, void* clientData);
void FECAsyncSocketWritableCb(FECSocket* socket, void* clientData);
void FECAsyncSocketStateCb(FECSocket* socket, void* clientData);
void FECAsyncSocketAcceptCb(FECSocket* socket, void* clientData);

// Scheduling a pump: registered at most once at a time.
void FECAsyncSocketScheduleRecvPump(FECAsyncSocket* s);
void FECAsyncSocketScheduleSendPump(FECAsyncSocket* s);
void FECAsyncSocketScheduleStatePump(FECAsyncSocket* s);
void FECAsyncSocketScheduleAcceptPump(FECAsyncSocket* s);
// Removes every scheduled pump (slot 22).
void FECAsyncSocketCancelPumps(FECAsyncSocket* s);

// The process's FEC sockets below adapter sockets, so that the transport's
// stop can end them: Track when one is wrapped; Untrack when its adapter
// socket lets go of it, which says whether the transport still runs it (the
// caller may then close it on the host; otherwise the stop has ended it).
void FECAsyncSocketTrack(FECSocket* socket);
bool FECAsyncSocketUntrack(FECSocket* socket);

// Table slots.
int FECAsyncSocketSetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, const void* value,
                            uint32_t valueLen);
int FECAsyncSocketGetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, void* value,
                            int32_t* valueLen);
int FECAsyncSocketGetLastError(AsyncSocket* asock);
int FECAsyncSocketGetRemoteIPStr(AsyncSocket* asock, char** ipStr);
int FECAsyncSocketGetINETIPStr(AsyncSocket* asock, int family, char** ipStr);
int FECAsyncSocketGetPort(AsyncSocket* asock);
int FECAsyncSocketRecv(AsyncSocket* asock, void* buf, int len, uint8_t partial,
                       AsyncSocketRecvCallback cb, void* cbData);
int FECAsyncSocketSend(AsyncSocket* asock, void* buf, int len, AsyncSocketSendCallback sendFn,
                       void* clientData);
bool FECAsyncSocketSendsPending(AsyncSocket* asock);
int FECAsyncSocketGetStats(AsyncSocket* asock, AsyncSocketNetworkStats* stats);
int FECAsyncSocketClose(AsyncSocket* asock);
int FECAsyncSocketCancelRecv(AsyncSocket* asock, int* partialRecvd, void** recvBuf,
                             AsyncSocketRecvCallback* recvFn, uint8_t force);
int FECAsyncSocketCancelCallbacks(AsyncSocket* asock);
void FECAsyncSocketDestroy(AsyncSocket* asock);

#endif  // KYX_LIB_UDPFEC_FEC_ASYNC_SOCKET_INTERNAL_H_
