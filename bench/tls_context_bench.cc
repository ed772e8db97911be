// The default TLS context beside the same OpenSSL calls made directly:
// making and freeing it, and a TLS 1.2 handshake over a BIO pair with it as
// the server. The benchmark links OpenSSL; the loader uses that copy.

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include "bench/support/bench_certificate.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

// The leading !aNULL bars suites without authentication for good, so no later entry in the list
// can bring one back.
constexpr char kCiphers[] = "!aNULL:kECDH+AESGCM:ECDH+AESGCM:RSA+AESGCM:kECDH+AES:ECDH+AES:RSA+AES";
constexpr char kCurves[] = "secp521r1:secp384r1:prime256v1";

// Runs the set-up once, however often it is called: the library may enter a benchmark function
// several times while it settles the iteration count, and a function-local static is initialised a
// single time.
void Start() {
  static const bool started = [] {
    kyx::bench::BenchCertificate();
    SSL_Init(nullptr, nullptr, nullptr);
    return true;
  }();
  (void)started;
}

SSL_CTX* DirectContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  // With SSLv3, TLS 1.0, 1.1 and 1.3 switched off, TLS 1.2 is what remains, whatever the client
  // offers.
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                               SSL_OP_NO_TLSv1_3 | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                               SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_quiet_shutdown(ctx, 1);
  SSL_CTX_set_cipher_list(ctx, kCiphers);
  SSL_CTX_set1_groups_list(ctx, kCurves);
  return ctx;
}

// Runs both ends on one thread; what one SSL writes into its BIO the other reads from its own.
bool Handshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx) {
  SSL* server = SSL_new(serverCtx);
  SSL* client = SSL_new(clientCtx);
  BIO *a, *b;
  // Size 0 takes OpenSSL's default buffer size for each half.
  BIO_new_bio_pair(&a, 0, &b, 0);
  // The same BIO serves for reading and writing, and the SSL owns it from here, so SSL_free below
  // releases it.
  SSL_set_bio(server, a, a);
  SSL_set_bio(client, b, b);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  bool s = false, c = false;
  // The client goes first because it opens the exchange. An end that waits for its peer returns
  // something other than 1 and is tried again in the next round; the limit of 100 ends a handshake
  // that cannot finish.
  for (int i = 0; i < 100 && !(s && c); ++i) {
    if (!c) c = SSL_do_handshake(client) == 1;
    if (!s) s = SSL_do_handshake(server) == 1;
  }
  SSL_free(server);
  SSL_free(client);
  // Errors left in this thread's queue would mislead a later SSL_get_error.
  ERR_clear_error();
  return s && c;
}

void BM_ContextNewFree_Default(benchmark::State& state) {
  Start();
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_DefaultContext();
    benchmark::DoNotOptimize(ctx);
    ossl::SSL_CTX_free(ctx);
  }
}
BENCHMARK(BM_ContextNewFree_Default);

void BM_ContextNewFree_Direct(benchmark::State& state) {
  Start();
  for (auto _ : state) {
    SSL_CTX* ctx = DirectContext();
    benchmark::DoNotOptimize(ctx);
    SSL_CTX_free(ctx);
  }
}
BENCHMARK(BM_ContextNewFree_Direct);

// Handshakes with `server` (given the certificate here, freed at the end)
// from a client context with OpenSSL's defaults.
void RunHandshakes(benchmark::State& state, SSL_CTX* server) {
  kyx::bench::UseBenchCertificate(server);
  SSL_CTX* client = SSL_CTX_new(TLS_method());
  for (auto _ : state) {
    if (!Handshake(server, client)) state.SkipWithError("handshake failed");
  }
  SSL_CTX_free(client);
  SSL_CTX_free(server);
}

void BM_Handshake12_DefaultServer(benchmark::State& state) {
  Start();
  RunHandshakes(state, SSL_DefaultContext());
}
BENCHMARK(BM_Handshake12_DefaultServer);

void BM_Handshake12_DirectServer(benchmark::State& state) {
  Start();
  RunHandshakes(state, DirectContext());
}
BENCHMARK(BM_Handshake12_DirectServer);

}  // namespace

BENCHMARK_MAIN();
