// The BIO under a TLS socket's OpenSSL connection: the platform's recv and
// send on one OS socket, so that a TLS write or shutdown to a closed peer
// never raises SIGPIPE and the WinSock last error stays the socket's.
#ifndef KYX_LIB_SSL_SSL_SOCKET_BIO_H_
#define KYX_LIB_SSL_SSL_SOCKET_BIO_H_

#include <openssl/ssl.h>

// Gives `ssl` a socket BIO over `fd` for reading and writing (the
// connection owns it; the socket stays the caller's). False when the BIO
// cannot be made.
bool SSLAttachSocketBio(SSL* ssl, int fd);

#endif  // KYX_LIB_SSL_SSL_SOCKET_BIO_H_
