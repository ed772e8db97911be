// kyx-privd: hands the TCP connections of side-channel clients to the agent
// processes that wait for them. One per machine.
//
//   kyx-privd [--socket PATH] [--port N]
//
// The socket defaults to $KYX_PRIV_SOCKET, else /run/kyxservice/kyx-privd;
// the port to 9427 (0: any free port). Once both listen it prints
// "listening on 127.0.0.1:<port>" on standard output. SIGTERM or SIGINT
// stops it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hosts/priv/privd_daemon.h"
#include "hosts/priv/privd_wire.h"

namespace {

int gStopPipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 1;
  ssize_t ignored = write(gStopPipe[1], &c, 1);
  (void)ignored;
}

int Usage() {
  fprintf(stderr, "usage: kyx-privd [--socket PATH] [--port N]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  kyx::priv::DaemonOptions options;
  options.socketPath = kyx::priv::SocketPath();
  options.port = kyx::priv::kDefaultPort;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (i + 1 < argc && arg == "--socket") {
      options.socketPath = argv[++i];
    } else if (i + 1 < argc && arg == "--port") {
      char* end = nullptr;
      unsigned long port = strtoul(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port > 65535) return Usage();
      options.port = static_cast<uint16_t>(port);
    } else {
      return Usage();
    }
  }
  if (options.socketPath == kyx::priv::kDefaultSocket) mkdir("/run/kyxservice", 0755);
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(gStopPipe, O_CLOEXEC) != 0) return 1;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  return kyx::priv::RunDaemon(options, gStopPipe[0], [](uint16_t port) {
    printf("listening on 127.0.0.1:%u\n", port);
    fflush(stdout);
  });
}
