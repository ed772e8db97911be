// A child process for the host's tests: started with posix_spawn, its stdin
// and stdout on pipes, always killed and reaped by the destructor.
#ifndef KYX_HOSTS_PCOIP_TESTDATA_CHILD_PROCESS_H_
#define KYX_HOSTS_PCOIP_TESTDATA_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace kyx::pcoip::testing {

// Runs one child and talks to it by lines. Output passes from the pipe into buffer_, and WaitLine
// moves complete lines from there to lines_. pid_ is positive only while a child is started and
// not yet reaped, which Wait, Kill and the destructor rely on.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; if it inherited the write end
    // of its own stdin, CloseStdin would never give it end of file. The adddup2 copies do not
    // carry the flag, so they survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // args[0] is used as a path, with no PATH search.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; while it held out[1], reading stdout_ could not reach end
    // of file.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~ChildProcess() {
    CloseStdin();
    // End of input lets the child finish by itself for up to 10 seconds; after SIGKILL the
    // unlimited wait reaps it.
    if (pid_ > 0 && Wait(10000) == -1) {
      kill(pid_, SIGKILL);
      Wait(-1);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  void WriteLine(const std::string& line) {
    std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = write(stdin_, text.data(), text.size());
  }

  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Reads lines until one contains needle; false on time-out or end of output.
  bool WaitLine(const std::string& needle, int timeout_ms = 30000, std::string* found = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t eol;
      // Lines already buffered are searched before reading more. A match returns at once, leaving
      // later lines for the next call, while skipped lines are consumed and remain only in the
      // transcript.
      while ((eol = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        lines_.push_back(line);
        if (line.find(needle) != std::string::npos) {
          if (found != nullptr) *found = line;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd pfd{stdout_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the deadline check, which ends the loop.
      if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(stdout_, buf, sizeof(buf));
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Every line read so far, for failure messages.
  std::string Transcript() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

  // The exit status (as waitpid gives it), or -1 when still running after
  // timeout_ms (-1: wait without limit).
  int Wait(int timeout_ms) {
    // After the child is reaped, further calls return the stored status.
    if (pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int status = 0;
      // A negative timeout blocks in waitpid; otherwise WNOHANG polls about every 10 ms until the
      // deadline.
      pid_t r = waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
      if (r == pid_) {
        // Clearing the pid keeps Kill from signalling a process that has since been given the same
        // number.
        pid_ = 0;
        status_ = status;
        return status;
      }
      if (r < 0) return -1;
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      usleep(10000);
    }
  }

  void Kill(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

}  // namespace kyx::pcoip::testing

#endif  // KYX_HOSTS_PCOIP_TESTDATA_CHILD_PROCESS_H_
