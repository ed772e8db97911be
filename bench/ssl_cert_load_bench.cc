// Loading the server certificate and key as an accept does: opened directly,
// and through the authorization service, beside OpenSSL's own file loading
// of the same files.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/misc/preference.h"
#include "lib/ssl/ssl_certs.h"
#include "lib/ssl/ssl_state.h"

// Times how long it takes to put a certificate and private key into an SSL_CTX by three routes.
// The first benchmark to run calls Start, which makes a temporary folder, a self-signed
// certificate and a running authorization service; later calls find the folder name set and return
// at once. The two kyx benchmarks make the same call and differ only in a process-wide preference,
// so each sets it before its loop. A static object stops the service and removes the folder at
// exit.
extern char** environ;

namespace {

std::string gFolder;
pid_t gService = -1;

// Declared after gFolder and gService, so it is destroyed before the string it reads. The service
// is stopped and waited for first, since its socket lies in the folder being removed.
struct Cleanup {
  ~Cleanup() {
    if (gService > 0) {
      kill(gService, SIGTERM);
      waitpid(gService, nullptr, 0);
    }
    std::error_code ignored;
    if (!gFolder.empty()) std::filesystem::remove_all(gFolder, ignored);
  }
} gCleanup;

void Start() {
  if (!gFolder.empty()) return;
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char pattern[] = "/tmp/kyx_cert_bench_XXXXXX";
  gFolder = mkdtemp(pattern);
  for (const char* v : {"KYX_COMMON_APPDATA_DIR", "KYX_REGISTRY_MACHINE_ROOT",
                        "KYX_REGISTRY_USER_ROOT", "XDG_CONFIG_HOME"}) {
    // Set before the service is spawned and SSL_Init runs; the service inherits these values
    // through environ.
    setenv(v, gFolder.c_str(), 1);
  }
  const std::string ssl = gFolder + "/Tarvex/SSL";
  std::filesystem::create_directories(ssl);
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench -keyout " + ssl +
      "/zol.key -out " + ssl + "/zol.crt >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) abort();
  const std::string socket = gFolder + "/authsvc.sock";
  setenv("KYX_AUTHSVC_SOCKET", socket.c_str(), 1);
  std::string args[] = {KYX_AUTHSVC_BINARY,      "--socket",          socket,
                        "--allow-dir",           gFolder + "/Tarvex", "--allow-uid",
                        std::to_string(getuid())};
  // The pointers lead into args, which must outlive the spawn; the null ends the list.
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                  args[4].data(), args[5].data(), args[6].data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the service's standard output away, so that it cannot mix with the benchmark report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&gService, argv[0], &actions, nullptr, argv, environ) != 0) abort();
  posix_spawn_file_actions_destroy(&actions);
  while (access(socket.c_str(), F_OK) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The socket file appears when the service binds it, which comes before it listens, so a short
  // extra wait follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SSL_Init(nullptr, nullptr, nullptr);
}

void BM_LoadCertificates_Direct(benchmark::State& state) {
  Start();
  Preference_SetFromString("tessd.forceUseForStandaloneQRV=FALSE", true);
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  for (auto _ : state) {
    if (!SSLLoadCertificates(ctx, SSL_CERTS_THROUGH_AUTH_SERVICE))
      state.SkipWithError("load failed");
  }
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_LoadCertificates_Direct);

void BM_LoadCertificates_ThroughService(benchmark::State& state) {
  Start();
  // The load below passes the same flag as the direct run; this preference is what selects the
  // service.
  Preference_SetFromString("tessd.forceUseForStandaloneQRV=TRUE", true);
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  for (auto _ : state) {
    if (!SSLLoadCertificates(ctx, SSL_CERTS_THROUGH_AUTH_SERVICE))
      state.SkipWithError("load failed");
  }
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_LoadCertificates_ThroughService);

void BM_LoadCertificates_OpenSSLFiles(benchmark::State& state) {
  Start();
  const std::string ssl = gFolder + "/Tarvex/SSL";
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  for (auto _ : state) {
    SSL_CTX_use_certificate_file(ctx, (ssl + "/zol.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, (ssl + "/zol.key").c_str(), SSL_FILETYPE_PEM);
    // Returns 1 only when the context holds a certificate and a private key that belongs to it.
    if (SSL_CTX_check_private_key(ctx) != 1) state.SkipWithError("load failed");
  }
  SSL_CTX_free(ctx);
}
BENCHMARK(BM_LoadCertificates_OpenSSLFiles);

}  // namespace

BENCHMARK_MAIN();
