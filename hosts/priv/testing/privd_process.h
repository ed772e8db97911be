// A kyx-privd of a test's own: its socket in a fresh folder, its TCP
// listener on a free loopback port, its standard error kept in a file of
// that folder. Stopped (SIGTERM, waited for) when the object goes.
#ifndef KYX_HOSTS_PRIV_TESTING_PRIVD_PROCESS_H_
#define KYX_HOSTS_PRIV_TESTING_PRIVD_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kyx::priv::testing {

class PrivdProcess {
 public:
  PrivdProcess() = default;
  ~PrivdProcess() { Stop(); }
  PrivdProcess(const PrivdProcess&) = delete;
  PrivdProcess& operator=(const PrivdProcess&) = delete;

  // Starts `binary` (the build's kyx-privd) and waits until it listens.
  // False (with *error) when it did not come up.
  bool Start(const std::string& binary, std::string* error) {
    char pattern[] = "/tmp/kyx_privd_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      *error = "no folder";
      return false;
    }
    dir_ = pattern;
    socket_ = dir_ + "/privd.sock";
    log_ = dir_ + "/privd.log";
    std::vector<std::string> args = {binary, "--socket", socket_, "--port", "0"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      *error = "cannot start " + binary;
      return false;
    }
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) said += c;
    close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (said.compare(0, prefix.size(), prefix) != 0) {
      *error = "kyx-privd said '" + said + "': " + Log();
      return false;
    }
    port_ = static_cast<uint16_t>(std::stoi(said.substr(prefix.size())));
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      unlink(socket_.c_str());
      unlink(log_.c_str());
      rmdir(dir_.c_str());
      dir_.clear();
    }
  }

  // Everything the daemon wrote to standard error so far.
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const std::string& socketPath() const { return socket_; }
  const std::string& folder() const { return dir_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  std::string socket_;
  std::string log_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kyx::priv::testing

#endif  // KYX_HOSTS_PRIV_TESTING_PRIVD_PROCESS_H_
