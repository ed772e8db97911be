// Starts file_test_helper (path in $FILE_TEST_HELPER) as a child process
// and always reaps it.
#ifndef KYX_LIB_FILE_TESTING_HELPER_PROCESS_H_
#define KYX_LIB_FILE_TESTING_HELPER_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace kyx::testing {

// Owns one child and the read end of a pipe connected to its standard output. Copying is disabled
// because two owners would close the same descriptor and wait for the same child.
class HelperProcess {
 public:
  explicit HelperProcess(std::vector<std::string> args) {
    const char* helper = getenv("FILE_TEST_HELPER");
    std::vector<std::string> all = {helper != nullptr ? helper : "file_test_helper"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings inside all, which must not change until the spawn is
    // done.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on descriptor 1 does not
    // inherit the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, ReadLine would never see the end of the output.
    close(fds[1]);
    out_ = fds[0];
  }
  ~HelperProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads one line of the child's output ("" at its end).
  std::string ReadLine() {
    // Reading byte by byte leaves later lines in the pipe for the next call.
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  // The exit status (-1 when killed by a signal); reaps the child.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A reaped pid may be reused, so forgetting it keeps Kill and the destructor from signalling
    // another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace kyx::testing

#endif  // KYX_LIB_FILE_TESTING_HELPER_PROCESS_H_
