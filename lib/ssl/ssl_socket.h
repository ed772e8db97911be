// One connected OS socket and, once TLS is set up on it, its OpenSSL
// connection: every byte of a TCP socket goes through here, plain ones too.
//
// Results follow the WinSock conventions of the platform layer: a count, or
// -1 with the thread's last socket error (10035 when TLS or the socket must
// wait, 10013 after a failed TLS set-up, 10054 when the peer closed the TLS
// session), so plain and TLS connections look alike to the caller.
//
// A wrapper belongs to one socket and is used by one thread at a time; the
// caller closes it exactly once.
#ifndef KYX_LIB_SSL_SSL_SOCKET_H_
#define KYX_LIB_SSL_SSL_SOCKET_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "lib/ssl/ssl_verify.h"

struct SSLSocket {
  SSL* sslCnx;        // null until TLS is prepared
  int32_t fd;         // the OS socket
  uint8_t encrypted;  // I/O goes through TLS
  uint8_t closeSocket;
  uint8_t connectFailed;  // a TLS set-up failed: I/O is refused
  int32_t sslError;       // OpenSSL's error kind of the last TLS call
};

// A new wrapper of `fd`; with `closeSocket` closing the wrapper closes fd.
SSLSocket* SSLSocket_Create(int fd, bool closeSocket);
void SSLSocket_SetCloseOnShutdown(SSLSocket* s);

// One TLS shutdown when encrypted (no wait for the peer's answer), then
// frees the wrapper; closes the OS socket when the flag is set and returns
// that call's result, else 0.
int SSLSocket_Close(SSLSocket* s);

// Bytes read or written, or -1 (see above). Lengths above INT_MAX are taken
// as INT_MAX. ReadWithFd sets *fd to -1 first: no descriptors travel here.
int SSLSocket_Read(SSLSocket* s, void* buffer, size_t length);
int SSLSocket_ReadWithFd(SSLSocket* s, void* buffer, size_t length, int* fd);
int SSLSocket_Write(SSLSocket* s, const void* buffer, size_t length);

// Bytes OpenSSL already holds decrypted; 0 when not encrypted.
int SSLSocket_Pending(SSLSocket* s);

// Whether the next TLS step waits for incoming data (else for room to write).
bool SSLSocket_WantsRead(SSLSocket* s);

// Client role. With a record, the server's certificate is judged by it
// (ssl_verify.h); the record is attached to the connection only until the
// connect ends. A trusted-certificate list of the record applies to this
// connection alone when `context` is the default context, and replaces the
// trusted certificates of a caller's own context.
bool SSLSocket_PrepareConnect(SSLSocket* s, SSLPeerCheckParams* params, SSL_CTX* context);
// 1 done, 0 call again when the socket is ready (see WantsRead), -1 failed.
int SSLSocket_ConnectStep(SSLSocket* s);
// Prepares and steps every 100 ms until done, for at most 120 seconds.
bool SSLSocket_Connect(SSLSocket* s, SSLPeerCheckParams* params, SSL_CTX* context);

// Server role. On the default context the server certificate and key are
// loaded first; without them the accept fails.
bool SSLSocket_PrepareAccept(SSLSocket* s, SSL_CTX* context);
int SSLSocket_AcceptStep(SSLSocket* s);
// Prepares and makes one accept call; the handshake completes in later
// reads and writes. False when the set-up or that call failed for good.
bool SSLSocket_Accept(SSLSocket* s, SSL_CTX* context);
bool SSLSocket_AcceptDefault(SSLSocket* s);

// For tests: the blocking connect's limit in milliseconds (0 restores the
// 120-second limit).
void SSLSocket_SetConnectLimitForTest(uint32_t milliseconds);

#endif  // KYX_LIB_SSL_SSL_SOCKET_H_
