// Finding, checking and binding the OpenSSL 3 of the machine at run time.
//
// The TLS library loads OpenSSL's crypto and TLS libraries by file name,
// checks that the crypto library is at least OpenSSL 3.0, and resolves every
// entry point of ssl_entry_points.h into the wrappers' table. Loading happens
// once per process (inside SSL_Init); the libraries stay loaded for the
// life of the process.
#ifndef KYX_LIB_SSL_SSL_LOADER_H_
#define KYX_LIB_SSL_SSL_LOADER_H_

#include <cstdint>

#include "platform/module.h"

// The file names of the pair.
inline constexpr char kSSLCryptoLibraryName[] = "libcrypto.so.3";
inline constexpr char kSSLTlsLibraryName[] = "libssl.so.3";
// The oldest crypto library accepted (OpenSSL 3.0.0), compared with what its
// OpenSSL_version_num returns.
inline constexpr unsigned long kSSLMinimumVersion = 0x30000000UL;

// Opens the pair (SSLOpenLibraries with the version checked), resolves every
// entry point and, when the machine's OpenSSL has a fips provider, fills the
// FIPS entries. Returns only on success: a pair that cannot be found, an
// already loaded pair that is too old, or a missing entry point stops the
// process (Panic) with its text. A second call does nothing. Any thread;
// calls are serialised.
void SSLLoadSharedLibraries(const char* libDir);

// Finds a usable pair, the first of:
//   1. both libraries already loaded in the process (an old one stops it);
//   2. beside the module holding this code, when its path is absolute;
//   3. beside the process's executable;
//   4. only with a folder: under libDir, in the layouts "%s/lib/%s-x86-64/%s",
//      "%s/lib/%s/%s", "%s/lib/%s" and "%s/%s";
//   5. the distribution's library folder.
// A candidate that lacks a file, sits in a folder others can write, lacks the
// version entry or is older than kSSLMinimumVersion (with checkVersion) is
// skipped (logged, apart from a missing file). On success both modules are
// set; otherwise false and both are null.
bool SSLOpenLibraries(const char* libDir, bool checkVersion, kyx::platform::ModuleHandle* crypto,
                      kyx::platform::ModuleHandle* ssl);

// Loads the pair cryptoName and sslName from the folder of `path` (up to
// its last '/'); a path without one is logged and fails. As SSLOpenLibraries
// otherwise.
bool SSLOpenLibrariesDerived(const char* path, const char* cryptoName, const char* sslName,
                             bool checkVersion, kyx::platform::ModuleHandle* crypto,
                             kyx::platform::ModuleHandle* ssl);

// The FIPS switches: OpenSSL 3 has no FIPS_mode_set/FIPS_mode exports, so
// these are ours over its default properties and its "fips" provider. Null
// until loading, and null after it when no fips provider can be loaded.
using SSLFipsModeSetFn = int (*)(int on);
using SSLFipsModeFn = int (*)();
SSLFipsModeSetFn SSLFipsModeSetEntry();
SSLFipsModeFn SSLFipsModeEntry();

// Whether SSLLoadSharedLibraries has completed in this process.
bool SSLSharedLibrariesLoaded();

#endif  // KYX_LIB_SSL_SSL_LOADER_H_
