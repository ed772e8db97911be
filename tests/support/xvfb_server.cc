/*
 * Runs helper processes for X tests and stops them again. An X server is forked with a pipe on
 * which it reports its display number, and that report doubles as the sign that it is up. The peer
 * is a script whose stdin and stdout are pipes, so a command is one line written and an answer one
 * line read, in strict turn. Both objects take the pid right after the fork, so a start that fails
 * later still stops the child through the destructor.
 */
#include "tests/support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kyx::testing {

namespace {

// Asks with SIGTERM, polls for up to two seconds (200 times 10 ms), then kills. A successful
// waitpid also reaps the child, so no zombie stays. The guard matters because kill() with 0 or -1
// addresses a whole group of processes, and -1 is the pid of an object that has no child.
void StopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::Start(int width, int height, std::string* error) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  return Launch("Xvfb", {"-nolisten", "tcp", "-screen", "0", screen, "-nolock"}, nullptr, error);
}

std::unique_ptr<XvfbServer> XvfbServer::StartNested(const std::string& host, int width, int height,
                                                    std::string* error) {
  // Unlike Xvfb's, this screen argument carries no depth: 800x600 rather than 800x600x24.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height);
  return Launch("Xephyr", {"-nolisten", "tcp", "-screen", screen, "-resizeable", "-nolock"},
                host.c_str(), error);
}

std::unique_ptr<XvfbServer> XvfbServer::Launch(const char* program, std::vector<std::string> args,
                                               const char* hostDisplay, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  // Must come before argv is built: argv points into these strings, and inserting later would move
  // them.
  args.insert(args.begin(), {program, "-displayfd", std::to_string(fds[1])});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The server ends with the test process, however that ends (the fork
    // is made on the process's main thread, which lives as long as it).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come, so a changed parent
    // pid ends the child here.
    if (getppid() != parent) _exit(1);
    fcntl(fds[1], F_SETFD, 0);  // the display number comes back through it
    if (hostDisplay != nullptr) setenv("DISPLAY", hostDisplay, 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(program, argv.data());
    _exit(127);
  }
  // With the parent's write end closed, a server that exits early gives end of file below instead
  // of a full timeout.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    *error = "fork failed";
    return nullptr;
  }
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  server->pid_ = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The number may arrive in pieces, so reading goes on until the newline. The 20 seconds apply to
  // each wait, not to the whole loop. "99\n" becomes display ":99".
  while (number.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1) {
    char buffer[32];
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.empty() || number.find('\n') == std::string::npos) {
    *error = std::string(program) + " did not start (is its package installed?)";
    return nullptr;  // the destructor stops the child
  }
  number.erase(number.find('\n'));
  server->display_ = ":" + number;
  return server;
}

XvfbServer::~XvfbServer() {
  StopChild(pid_);
}

std::unique_ptr<XPeer> XPeer::Start(const std::string& python, const std::string& script,
                                    std::string* error) {
  int toPeer[2], fromPeer[2];
  // This changes the whole process: writing to a closed pipe then fails with an error that Ask can
  // report, instead of killing the test.
  signal(SIGPIPE, SIG_IGN);  // a peer that ended answers "peer gone"
  if (pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    // The copies made by dup2 lack the close-on-exec flag, so they survive execl while the
    // original descriptors close.
    dup2(toPeer[0], 0);
    dup2(fromPeer[1], 1);
    execl(python.c_str(), python.c_str(), script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toPeer[0]);
  close(fromPeer[1]);
  std::unique_ptr<XPeer> peer(new XPeer());
  peer->pid_ = pid;
  peer->in_ = fdopen(toPeer[1], "w");
  peer->out_ = fdopen(fromPeer[0], "r");
  if (pid < 0 || peer->in_ == nullptr || peer->out_ == nullptr) {
    *error = "could not start the peer";
    return nullptr;
  }
  // A first round trip proves that the script runs and answers; a failed exec shows up here as a
  // closed pipe.
  if (peer->Ask("sync") != "ok") {
    *error = "the peer did not answer (is python3-xlib installed?)";
    return nullptr;
  }
  return peer;
}

XPeer::~XPeer() {
  if (in_ != nullptr) fclose(in_);
  if (out_ != nullptr) fclose(out_);
  StopChild(pid_);
}

std::string XPeer::Ask(const std::string& command) {
  // Without the flush the command could stay in the stdio buffer while getline waits for its
  // answer.
  if (fprintf(in_, "%s\n", command.c_str()) < 0 || fflush(in_) != 0) return "error peer gone";
  char* line = nullptr;
  size_t capacity = 0;
  const ssize_t length = getline(&line, &capacity, out_);
  std::string answer(line != nullptr && length > 0 ? std::string(line, static_cast<size_t>(length))
                                                   : std::string());
  free(line);
  if (length <= 0) return "error peer gone";
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer;
}

uint32_t XPeer::AskId(const std::string& command) {
  std::string answer = Ask(command);
  // Base 0 accepts both notations: "ok 0x1a" and "ok 26" both give 26.
  if (answer.rfind("ok ", 0) != 0) return 0;
  return static_cast<uint32_t>(std::strtoul(answer.c_str() + 3, nullptr, 0));
}

}  // namespace kyx::testing
