// A server's 3-certificate chain judged as a TLS connect judges it: through
// X509_verify_cert with the verification callback (OpenSSL's judgement and
// the system engine's), beside OpenSSL's X509_verify_cert alone and GnuTLS's
// trust-list verification alone on the same chain. The benchmark links
// OpenSSL and GnuTLS; the loader uses that OpenSSL.

#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "bench/support/private_folder.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

// The three benchmarks share one fixture, built on first use and kept until the process ends: a
// root, an intermediate and a leaf certificate, loaded into both OpenSSL and GnuTLS. VerifyOnce
// serves both OpenSSL runs and attaches the callback when it is given parameters, while the GnuTLS
// run asks its trust list directly. Each iteration checks the verdict, so an untrusted chain ends
// the run with an error instead of yielding a rate.
struct Fixture {
  X509* leaf = nullptr;
  STACK_OF(X509) * untrusted = nullptr;
  X509_STORE* store = nullptr;
  SSL* ssl = nullptr;
  gnutls_x509_trust_list_t gnutlsTrust = nullptr;
  gnutls_x509_crt_t gnutlsChain[2] = {};
};

// The caller owns the returned certificate. A missing or unreadable file aborts, since no run
// could mean anything without it.
X509* ReadPem(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) abort();
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (x == nullptr) abort();
  return x;
}

gnutls_x509_crt_t ReadGnutls(const std::string& path) {
  gnutls_datum_t data{};
  if (gnutls_load_file(path.c_str(), &data) < 0) abort();
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  if (gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM) < 0) abort();
  // The import keeps its own copy, so the loaded file data can go.
  gnutls_free(data.data);
  return crt;
}

Fixture& Get() {
  // The static initializer runs once, and callers fetch the fixture before their timed loop, so
  // making keys stays out of the figures.
  static Fixture* f = [] {
    const std::string& dir = kyx::bench::PrivateFolder();
    // The intermediate needs CA:TRUE to be accepted as an issuer. The leaf's serverAuth fits the
    // ssl_server purpose in VerifyOnce, and its localhost name fits the host name in
    // BM_VerifyWithCallback.
    const std::string script =
        "cd '" + dir +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=BenchRoot"
        " -addext basicConstraints=critical,CA:TRUE -keyout root.key -out root.crt"
        " && openssl req -new -newkey rsa:2048 -nodes -subj /CN=BenchInter -keyout inter.key"
        " -out inter.csr && printf 'basicConstraints=critical,CA:TRUE\\n' > ca.ext"
        " && openssl x509 -req -in inter.csr -CA root.crt -CAkey root.key -CAcreateserial"
        " -days 2 -extfile ca.ext -out inter.crt"
        " && openssl req -new -newkey rsa:2048 -nodes -subj /CN=localhost -keyout leaf.key"
        " -out leaf.csr && printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n'"
        " > leaf.ext && openssl x509 -req -in leaf.csr -CA inter.crt -CAkey inter.key"
        " -CAcreateserial -days 2 -extfile leaf.ext -out leaf.crt";
    // The commands are joined by &&, so one failure fails the whole script; the parentheses make
    // the redirection cover every command.
    if (system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) abort();
    // Set ahead of SSL_Init, so that any read of it from there on finds this root.
    setenv("KYX_SYSTEM_TRUST_FILE", (dir + "/root.crt").c_str(), 1);
    SSL_Init(nullptr, nullptr, nullptr);
    auto* fx = new Fixture;
    fx->leaf = ReadPem(dir + "/leaf.crt");
    fx->untrusted = sk_X509_new_null();
    // The stack takes over the pointer. The intermediate is offered as untrusted, as a server
    // would send it; trust comes from the root in the store.
    sk_X509_push(fx->untrusted, ReadPem(dir + "/inter.crt"));
    fx->store = X509_STORE_new();
    X509* root = ReadPem(dir + "/root.crt");
    X509_STORE_add_cert(fx->store, root);
    // The store holds a reference of its own.
    X509_free(root);
    fx->ssl = SSL_new(SSL_GetDefaultContext());
    gnutls_x509_trust_list_init(&fx->gnutlsTrust, 0);
    gnutls_x509_trust_list_add_trust_file(fx->gnutlsTrust, (dir + "/root.crt").c_str(), nullptr,
                                          GNUTLS_X509_FMT_PEM, 0, 0);
    // Leaf first, then its issuer; the root is left to the trust list.
    fx->gnutlsChain[0] = ReadGnutls(dir + "/leaf.crt");
    fx->gnutlsChain[1] = ReadGnutls(dir + "/inter.crt");
    return fx;
  }();
  return *f;
}

int VerifyOnce(Fixture& f, SSLPeerCheckParams* params) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // Has to precede the settings below, because initializing resets the context's callback and
  // extra data.
  X509_STORE_CTX_init(ctx, f.store, f.leaf, f.untrusted);
  X509_STORE_CTX_set_default(ctx, "ssl_server");
  if (params != nullptr) {
    // The route from the context to the parameters has two steps: the context carries the SSL, and
    // the SSL carries params under the library's index.
    SSL_set_ex_data(f.ssl, SSL_GetExDataIndex(), params);
    X509_STORE_CTX_set_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx(), f.ssl);
    X509_STORE_CTX_set_verify_cb(ctx, &SSLVerifyCallback);
  }
  const int ok = X509_verify_cert(ctx);
  X509_STORE_CTX_free(ctx);
  return ok;
}

void BM_VerifyWithCallback(benchmark::State& state) {
  Fixture& f = Get();
  SSLPeerCheckParams params{};
  snprintf(params.hostName, sizeof params.hostName, "localhost");
  for (auto _ : state) {
    // The same params serve each iteration, so the state is cleared before the next verification.
    params.state = 0;
    if (VerifyOnce(f, &params) != 1 || params.status != 5) {
      state.SkipWithError("not trusted");
      break;
    }
  }
}
BENCHMARK(BM_VerifyWithCallback);

void BM_OpenSslVerifyAlone(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    if (VerifyOnce(f, nullptr) != 1) {
      state.SkipWithError("not trusted");
      break;
    }
  }
}
BENCHMARK(BM_OpenSslVerifyAlone);

void BM_GnutlsVerifyAlone(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    // Starts nonzero, so a call that fails before writing it is not taken for trusted, which is 0.
    unsigned status = 1;
    gnutls_x509_trust_list_verify_crt2(f.gnutlsTrust, f.gnutlsChain, 2, nullptr, 0, 0, &status,
                                       nullptr);
    if (status != 0) {
      state.SkipWithError("not trusted");
      break;
    }
  }
}
BENCHMARK(BM_GnutlsVerifyAlone);

}  // namespace

BENCHMARK_MAIN();
