// The one start of the TLS library for the socket side channels, whose
// ciphers and sockets need it.
#ifndef KYX_SIDECHANNEL_SSL_START_H_
#define KYX_SIDECHANNEL_SSL_START_H_

namespace kyx {

// Starts the TLS library once per process: from the folder named by the
// machine store's "SslInstallPath" (with "x64" appended) when it is set,
// else from the "libdir" preference; with fipsMode FIPS mode is requested
// first and must then be on, or the process stops. A later call, also with
// another fipsMode, changes nothing. True.
bool KyxInitOpenSSL(bool fipsMode);

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_SSL_START_H_
