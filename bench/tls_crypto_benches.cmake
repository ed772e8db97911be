# Benchmarks of the TLS and crypto libraries, each beside OpenSSL called
# directly (they link OpenSSL; the loader then uses that copy).
find_package(OpenSSL QUIET)
if(NOT OpenSSL_FOUND)
  return()
endif()

# OpenSSL through the run-time wrappers beside direct calls.
kyx_bench(NAME ssl_wrapper_bench SOURCES ssl_wrapper_bench.cc
          DEPS kyx_lib_ssl kyx_lib_misc_log_capture OpenSSL::SSL OpenSSL::Crypto)
# The default TLS context beside one configured directly.
kyx_bench(NAME tls_context_bench SOURCES tls_context_bench.cc
          DEPS kyx_lib_ssl kyx_lib_misc_log_capture OpenSSL::SSL OpenSSL::Crypto)
# The server certificate and key, directly and through kyx-authsvc, beside
# OpenSSL's own file loading.
kyx_bench(NAME ssl_cert_load_bench SOURCES ssl_cert_load_bench.cc
          DEPS kyx_lib_ssl kyx_lib_misc_log_capture OpenSSL::SSL OpenSSL::Crypto)
if(TARGET ssl_cert_load_bench)
  target_compile_definitions(ssl_cert_load_bench PRIVATE KYX_AUTHSVC_BINARY="$<TARGET_FILE:kyx-authsvc>")
endif()
# Digests, HMAC, PBKDF2 and random bytes beside OpenSSL's one-shot calls.
kyx_bench(NAME crypto_digest_bench SOURCES crypto_digest_bench.cc
          DEPS kyx_lib_crypto kyx_lib_misc_log_capture OpenSSL::SSL OpenSSL::Crypto)
# AES-CBC and RSA beside OpenSSL's EVP calls.
kyx_bench(NAME crypto_cipher_bench SOURCES crypto_cipher_bench.cc
          DEPS kyx_lib_crypto kyx_lib_misc_log_capture OpenSSL::SSL OpenSSL::Crypto)
# The side channels' cipher objects and compressor beside the libraries
# under them.
kyx_bench(NAME sidechannel_crypto_bench SOURCES sidechannel_crypto_bench.cc
          DEPS kyx_sidechannel_codec kyx_lib_misc_log_capture OpenSSL::SSL OpenSSL::Crypto)
# Side-channel frames beside the same steps on the libraries directly.
kyx_bench(NAME sidechannel_frame_bench SOURCES sidechannel_frame_bench.cc
          DEPS kyx_sidechannel_frames OpenSSL::Crypto)
# A server's chain through the verification callback (OpenSSL and the
# system engine) beside OpenSSL's and GnuTLS's verification alone.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(BENCH_GNUTLS QUIET IMPORTED_TARGET gnutls)
  if(BENCH_GNUTLS_FOUND)
    kyx_bench(NAME cert_verify_bench SOURCES cert_verify_bench.cc
              DEPS kyx_lib_ssl kyx_lib_misc_log_capture OpenSSL::SSL OpenSSL::Crypto
                   PkgConfig::BENCH_GNUTLS)
  endif()
endif()
# TLS sockets beside SSL_write/SSL_read and SSL_connect/SSL_accept.
kyx_bench(NAME tls_socket_bench SOURCES tls_socket_bench.cc
          DEPS kyx_lib_ssl kyx_lib_misc_log_capture OpenSSL::SSL OpenSSL::Crypto)
