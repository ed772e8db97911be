// TLS over the UDP transport: an asynchronous socket whose OpenSSL
// connection runs over two memory BIOs, fed by and draining to an FEC
// asynchronous socket (fec_async_socket.h), or, when the caller asks for no
// TLS, the plain FEC socket itself.
//
// The TLS socket shares its transport's poll parameters: every step runs on
// the poll thread (or in the caller's call) under that lock. OpenSSL must be
// started (SSL_Init) before TLS is asked for. Log lines start with "faSSL: ".
#ifndef KYX_LIB_UDPFEC_FEC_SSL_SOCKET_H_
#define KYX_LIB_UDPFEC_FEC_SSL_SOCKET_H_

#include <cstdint>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/udpfec/fec_socket.h"

struct ssl_ctx_st;
struct SSLPeerCheckParams;

// Connects to `hostname` and `port` (see FECAsyncSocketConnect for `tag`,
// `key`, `options` and the errors). Without `useTls` this is the plain FEC
// connect. With it, connectFn runs once the TLS handshake completed; the
// handshake uses `sslCtx` (kept by the caller, never freed here) or the
// default context, and with `verifyParam` (copied) the server's certificate
// is judged by it; a failed handshake reaches the error handler with 1.
AsyncSocket* AsyncSslSocket_Connect(const char* hostname, unsigned int port,
                                    AsyncSocketConnectCallback connectFn, void* clientData,
                                    uint32_t flags, const AsyncSocketPollParams* pollParams,
                                    bool useTls, ssl_ctx_st* sslCtx,
                                    const SSLPeerCheckParams* verifyParam, uint32_t tag,
                                    const uint8_t* key, uint32_t keyLength,
                                    const FECSocketOptions* options, int* outError);

// Listens on the application's bound UDP descriptor `udpFd` (-1 is refused
// with 5). Without `useTls` this is the plain FEC listen. With it, acceptFn
// runs with each accepted TLS socket once its handshake completed; the
// handshakes share `sslCtx` (kept by the caller), or without one a server
// context of the default context with the certificate "srv.cert" and the
// key "srv.key" (PEM) of the current directory: both must load and match,
// and the key must not be writable by anyone but this process's user, else
// the listen fails with 12.
AsyncSocket* AsyncSslSocket_Listen(int udpFd, AsyncSocketConnectCallback acceptFn, void* clientData,
                                   const AsyncSocketPollParams* pollParams, bool useTls,
                                   ssl_ctx_st* sslCtx, const FECSocketOptions* options,
                                   int* outError);

#endif  // KYX_LIB_UDPFEC_FEC_SSL_SOCKET_H_
