// Runs kyx-authsvc (path in $AUTHSVC_BINARY) as a child process on a socket
// of its own and talks to it as callers do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

class AuthsvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/authsvc_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = dir_ + "/sock";
    file_ = dir_ + "/key.pem";
    std::ofstream(file_) << "secret";
    const char* binary = getenv("AUTHSVC_BINARY");
    ASSERT_NE(binary, nullptr);
    std::vector<std::string> args = {
        binary, "--socket", socket_, "--allow-dir", dir_, "--allow-uid", std::to_string(getuid())};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) pid_ = -1;
    ASSERT_NE(pid_, -1);
    // The service says "listening" once its socket accepts callers.
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) said += c;
    close(out[0]);
    ASSERT_EQ(said, "listening\n");
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    unlink(file_.c_str());
    unlink(socket_.c_str());
    rmdir(dir_.c_str());
  }

  int Connect() {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  // Reads the reply up to the service's close; the descriptor passed with
  // it, if any, goes to *fd.
  static std::string ReadReply(int s, int* fd) {
    *fd = -1;
    std::string reply;
    for (;;) {
      char buf[512];
      struct iovec iov = {buf, sizeof buf};
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      struct msghdr msg = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(s, &msg, MSG_CMSG_CLOEXEC);
      if (n <= 0) break;
      for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          memcpy(fd, CMSG_DATA(c), sizeof *fd);
        }
      }
      reply.append(buf, static_cast<size_t>(n));
    }
    return reply;
  }

  std::string Request() const {
    return "opensecurable" + file_ + "|2156 -2147483648 7 3 0 " + std::to_string(getpid());
  }

  std::string dir_, socket_, file_;
  pid_t pid_ = -1;
};

TEST_F(AuthsvcTest, ServesARequestAndPassesTheDescriptor) {
  int s = Connect();
  ASSERT_GE(s, 0);
  std::string request = Request();
  ASSERT_EQ(write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  shutdown(s, SHUT_WR);
  int fd = -1;
  std::string reply = ReadReply(s, &fd);
  close(s);
  EXPECT_EQ(reply.rfind("TOKEN ", 0), 0u) << reply;
  ASSERT_GE(fd, 0);
  char text[16] = {};
  EXPECT_EQ(pread(fd, text, sizeof text - 1, 0), 6);
  EXPECT_STREQ(text, "secret");
  close(fd);
}

// A caller that sends its request a byte at a time, each well within any
// per-read time-out, is still cut off, and the next caller is then served.
TEST_F(AuthsvcTest, TricklingCallerIsCutOff) {
  int slow = Connect();
  ASSERT_GE(slow, 0);
  // Long enough to outlast the service's deadline many times over, short
  // enough to stay below the request size limit.
  std::string request = Request();
  bool cutOff = false;
  std::string reply;
  for (int i = 0; i < 120 && !cutOff; i++) {
    char byte = request[static_cast<size_t>(i) % request.size()];
    if (send(slow, &byte, 1, MSG_NOSIGNAL) != 1) {
      cutOff = true;
      break;
    }
    struct pollfd pfd = {slow, POLLIN, 0};
    if (poll(&pfd, 1, 250) > 0) {
      int fd = -1;
      reply = ReadReply(slow, &fd);
      if (fd >= 0) close(fd);
      cutOff = true;
    }
  }
  close(slow);
  ASSERT_TRUE(cutOff) << "a trickling caller held the service for 30 seconds";
  EXPECT_EQ(reply, "ERROR the request did not arrive");

  int s = Connect();
  ASSERT_GE(s, 0);
  ASSERT_EQ(write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  shutdown(s, SHUT_WR);
  int fd = -1;
  reply = ReadReply(s, &fd);
  close(s);
  EXPECT_EQ(reply.rfind("TOKEN ", 0), 0u) << reply;
  if (fd >= 0) close(fd);
}

}  // namespace
