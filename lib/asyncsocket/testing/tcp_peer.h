// A Python TCP peer (testdata/tcp_peer.py) in a process of its own, started
// on a free loopback port and always stopped by the destructor.
#ifndef KYX_LIB_ASYNCSOCKET_TESTING_TCP_PEER_H_
#define KYX_LIB_ASYNCSOCKET_TESTING_TCP_PEER_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kyx::testing {

class TcpPeer {
 public:
  // mode and options as tcp_peer.py takes them ("echo", "--v6", ...).
  explicit TcpPeer(std::vector<std::string> args) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    std::vector<std::string> argv = {KYX_PYTHON3, KYX_TCP_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    if (f == nullptr || fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f != nullptr) fclose(f);
  }
  ~TcpPeer() { Kill(); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  int port() const { return port_; }

  // Ends the peer at once (SIGKILL), as a crash would.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace kyx::testing

#endif  // KYX_LIB_ASYNCSOCKET_TESTING_TCP_PEER_H_
