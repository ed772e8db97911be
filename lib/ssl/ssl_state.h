// The TLS library's process-wide state: one-time start-up of OpenSSL, the
// FIPS switch, the default TLS context and tear-down.
//
// Every entry point of the TLS and crypto libraries calls SSL_Init first;
// the first call decides where OpenSSL comes from. All of it is serialised
// by one recursive lock ("sslStateLock"), which lives for the process.
#ifndef KYX_LIB_SSL_SSL_STATE_H_
#define KYX_LIB_SSL_SSL_STATE_H_

#include <openssl/ssl.h>

// Gives the OpenSSL library folder for `libDir` and `arg` (a new string the
// library frees, or null to use libDir). Preference_GetString fits, with
// the key "libdir" as argument.
using SSLLibDirCallback = char* (*)(const char* libDir, const char* arg);

// Starts the library once: loads OpenSSL (from the folder the callback
// gives, else libDir, else the usual places), starts it without reading the
// machine's OpenSSL configuration, switches FIPS on when it was requested,
// and makes the default context. Returns at once when already started.
// Failures stop the process. The callback runs without the state lock held.
// Any thread.
void SSL_Init(SSLLibDirCallback getLibDir, const char* libDir, const char* arg);

// Tears the state down (default context, file paths, Diffie-Hellman
// parameters) so that a later SSL_Init starts again; OpenSSL stays loaded,
// the computed protocol mask and lists stay. Nothing when not started.
void SSL_Exit();

// Whether SSL_Init has completed and SSL_Exit has not run since.
bool SSL_IsInitialized();

// Requests FIPS mode; when OpenSSL is already started it is switched on at
// once. It cannot be switched off. Without FIPS support in OpenSSL this
// stops the process ("SSL Error: FIPS_mode_set is missing." after start-up;
// before it, the next SSL_Init stops with "SSL Error: FIPS APIs are not
// available.").
void SSL_SetFIPSMode();

// True only when started and OpenSSL reports FIPS mode on.
bool SSL_IsFIPSMode();

// A new context (the caller frees it with SSL_CTX_free) with the configured
// protocols ("tls.protocols"), ciphers ("tls.ciphers"), curves
// ("tls.curves"), fixed options and the Diffie-Hellman callback. Requires
// SSL_Init. Failure stops the process.
SSL_CTX* SSL_DefaultContext();

// The context made at start-up, owned by the library; null when not started.
SSL_CTX* SSL_GetDefaultContext();

// The connection data index for verification parameters; -1 before start-up.
int SSL_GetExDataIndex();

// Logs each queued OpenSSL error as "SSL Error: <text>" (at warning level,
// or debug level when `warning` is false) and empties the queue.
void SSLLogErrorQueue(bool warning = true);

// The option bits to clear and set for a "tls.protocols" text: every
// protocol OpenSSL knows starts disabled (SSL_OP_NO_SSLv3, _TLSv1, _TLSv1_1,
// _TLSv1_2, _TLSv1_3), and each token "ssl3", "tls1.0", "tls1.1" or
// "tls1.2" (separated by commas or blanks, any case) enables its own; TLS
// 1.3 is never enabled. A null text counts as empty.
uint64_t SSLProtocolMaskFromText(const char* text);

// The Diffie-Hellman parameters for a handshake asking for `keyLength`
// bits: the 1024-bit group up to 1024, 4096-bit above 2048, else 2048-bit;
// from the size's file in the "SSL" folder when it parses (read once), else a
// built-in group. Owned by the library until SSL_Exit. Null before start-up.
DH* SSLTempDHCallback(SSL* ssl, int isExport, int keyLength);

#endif  // KYX_LIB_SSL_SSL_STATE_H_
