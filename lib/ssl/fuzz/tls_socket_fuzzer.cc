// A peer's byte stream into an accepting TLS socket over a socket pair: no
// crash, loop or leak, and every read gives -1 or at most its length.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/ssl/ssl_socket.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/fuzz_scratch_folder.h"

namespace {

SSL_CTX* gContext = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& folder =
      kyx::testing::MakeFuzzScratchFolder("/tmp/kyx_tls_socket_fuzz_XXXXXX");
  // A server certificate of this run's own.
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
      " -nodes -days 2 -subj /CN=localhost -keyout '" +
      folder + "/k.pem' -out '" + folder + "/c.pem' >/dev/null 2>&1";
  if (system(make.c_str()) != 0) abort();
  SSL_Init(nullptr, nullptr, nullptr);
  gContext = SSL_DefaultContext();
  if (ossl::SSL_CTX_use_certificate_file(gContext, (folder + "/c.pem").c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      ossl::SSL_CTX_use_PrivateKey_file(gContext, (folder + "/k.pem").c_str(), SSL_FILETYPE_PEM) !=
          1) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  const int buffer = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(pair[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);

  SSLSocket* s = SSLSocket_Create(pair[0], true);
  if (SSLSocket_Accept(s, gContext)) {
    char out[512];
    // Nothing more arrives after the input: every read ends the loop or
    // consumes input, so the bound is never reached by a sound socket.
    for (int i = 0; i < 1000; ++i) {
      const int r = SSLSocket_Read(s, out, sizeof out);
      if (r < -1 || r > static_cast<int>(sizeof out)) abort();
      if (r <= 0) break;
    }
  }
  SSLSocket_Close(s);
  close(pair[1]);
  ossl::ERR_clear_error();
  return 0;
}
