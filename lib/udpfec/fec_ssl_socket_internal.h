// The TLS-over-FEC socket, shared by its files (creation and the TLS steps,
// the table). Not for other folders. Every field is used under the poll
// lock the socket shares with its transport.
#ifndef KYX_LIB_UDPFEC_FEC_SSL_SOCKET_INTERNAL_H_
#define KYX_LIB_UDPFEC_FEC_SSL_SOCKET_INTERNAL_H_

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/udpfec/fec_ssl_socket.h"

// A TLS context shared by a listener and its accepted sockets.
struct AsyncSslContextRecord {
  SSL_CTX* ctx;
  bool owned;  // made here: freed with the last reference
  int count;
};

inline constexpr int kAsyncSslRecvBufferSize = 32768;
inline constexpr int kAsyncSslFlushChunk = 20480;

struct AsyncSslSocket : AsyncSocket {
  AsyncSocket* transport;  // the FEC socket; null after close
  AsyncSocketConnectCallback doneCb;
  void* doneData;
  AsyncSslContextRecord* ctxRec;
  SSLPeerCheckParams* peerCheck;  // our copy, or null
  SSL* ssl;
  BIO* readBio;
  BIO* writeBio;
  uint8_t recvBuffer[kAsyncSslRecvBufferSize];
  std::atomic<uint8_t> inReadPump;
  bool isServer;
};

extern const AsyncSocketVTable kAsyncSslSocketVTable;

// Sends what the connection object produced. 0 or the transport's error.
int AsyncSslSocketFlush(AsyncSslSocket* s);
// Delivers decrypted bytes to the pending receive.
void AsyncSslSocketReadPump(AsyncSslSocket* s);
// Drops one reference of a context record, freeing it (and an owned
// context) with the last.
void AsyncSslContextRelease(AsyncSslContextRecord* record);

int AsyncSslSocketSend(AsyncSocket* asock, void* buf, int len, AsyncSocketSendCallback sendFn,
                       void* clientData);
int AsyncSslSocketClose(AsyncSocket* asock);
void AsyncSslSocketDestroy(AsyncSocket* asock);

#endif  // KYX_LIB_UDPFEC_FEC_SSL_SOCKET_INTERNAL_H_
