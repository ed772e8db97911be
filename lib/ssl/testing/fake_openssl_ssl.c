// A stand-in TLS library with OpenSSL's file and shared-object name that
// exports nothing, for the loader's tests.
static int kyx_fake_ssl_unused __attribute__((unused));
