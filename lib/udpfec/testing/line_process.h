// A helper program in a process of its own for the cross-process tests:
// its stdout read line by line, lines written to its stdin. Closing stdin
// asks it to end; the destructor expects a clean exit unless it was killed.
#ifndef KYX_LIB_UDPFEC_TESTING_LINE_PROCESS_H_
#define KYX_LIB_UDPFEC_TESTING_LINE_PROCESS_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kyx::testing {

class LineProcess {
 public:
  LineProcess(const char* program, const std::vector<std::string>& args) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      close(out[0]);
      close(in[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~LineProcess() {
    if (in_ >= 0) close(in_);
    int status = 0;
    if (pid_ > 0) {
      bool ended = false;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(ended = waitpid(pid_, &status, WNOHANG) == pid_) &&
             std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    if (out_ >= 0) close(out_);
  }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Ends it at once (SIGKILL) and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The next line, or "" after `seconds` or at the end of its output.
  std::string ReadLine(double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buffer_;
};

// The port of a helper's "listening <port>" first line, or 0 (a failure).
inline int ListeningPort(LineProcess& p, double seconds = 20) {
  const std::string line = p.ReadLine(seconds);
  if (line.rfind("listening ", 0) != 0) {
    ADD_FAILURE() << "no listening line: " << line;
    return 0;
  }
  return std::stoi(line.substr(10));
}

}  // namespace kyx::testing

#endif  // KYX_LIB_UDPFEC_TESTING_LINE_PROCESS_H_
