/*
 * Exercises W32Auth_OpenSecurable against the real service, run as a child process, and against
 * scripted listeners that send fixed replies or run as another user. The fixture gives each test
 * its own temporary folder and points the environment at it, so client and listener meet at the
 * socket path set there. A listener has to be listening before the client call, so the helpers
 * bind first or wait for a ready signal. A refusal returns just -1 and errno, so several tests
 * read the captured log to learn which check refused.
 */
#include "lib/win32auth/w32auth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/preference.h"
#include "lib/misc/testing/log_hooks_capture.h"

extern char** environ;

namespace {

using kyx::testing::Logged;

constexpr uint32_t kAccess = W32AUTH_GENERIC_READ | W32AUTH_GENERIC_WRITE;
constexpr uint32_t kShare = W32AUTH_FILE_SHARE_READ | W32AUTH_FILE_SHARE_WRITE;

// The service as a child process, always stopped and reaped.
class Service {
 public:
  // Starts the program named by AUTHSVC_PROGRAM, which must be set, and returns once the child has
  // printed its first line or closed its output. Tests check ready() before they connect.
  explicit Service(std::vector<std::string> args) {
    std::vector<std::string> all = {getenv("AUTHSVC_PROGRAM")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must not grow or go away before posix_spawn has
    // run.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Without this close the parent would hold a write end itself, and the read loop would never
    // see end of file if the child died silently.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    ready_ = line == "listening";
  }
  ~Service() {
    // A failed spawn leaves pid_ at -1, and kill with -1 would signal every process this one is
    // permitted to signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

class W32AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kyx-w32auth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/allowed");
    std::filesystem::create_directories(dir_ + "/common");
    std::filesystem::create_directories(dir_ + "/machine");
    setenv("KYX_COMMON_APPDATA_DIR", (dir_ + "/common").c_str(), 1);
    setenv("KYX_REGISTRY_MACHINE_ROOT", (dir_ + "/machine").c_str(), 1);
    socket_ = dir_ + "/authsvc.sock";
    setenv("KYX_AUTHSVC_SOCKET", socket_.c_str(), 1);
    std::ofstream(dir_ + "/allowed/key.pem") << "private bytes";
    std::ofstream(dir_ + "/outside.pem") << "other";
    Preference_Init();
    // With the preference at TRUE the tests reach the service even when run as root;
    // NoServiceAndDirectOpens sets it to FALSE for its direct opens.
    Preference_SetFromString("tessd.forceUseForStandaloneQRV=TRUE", true);
    kyx::testing::ClearCapturedLogLines();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string ReadAll(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  std::string dir_;
  std::string socket_;
};

TEST_F(W32AuthTest, ServiceOpensAnAllowedFile) {
  // Root is served by default; another user only when the service names it.
  std::vector<std::string> args = {"--socket", socket_, "--allow-dir", dir_ + "/allowed"};
  if (geteuid() != 0) args.insert(args.end(), {"--allow-uid", std::to_string(geteuid())});
  Service service(args);
  ASSERT_TRUE(service.ready());
  int fd = W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE_ALT, (dir_ + "/allowed/key.pem").c_str(),
                                 kAccess, kShare, W32AUTH_OPEN_EXISTING,
                                 W32AUTH_FILE_ATTRIBUTE_READONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd), "private bytes");
  close(fd);
}

TEST_F(W32AuthTest, ServiceRefusesACallerItShouldRefuse) {
  // Only another user may use this service.
  Service service({"--socket", socket_, "--allow-dir", dir_ + "/allowed", "--allow-uid", "4242"});
  ASSERT_TRUE(service.ready());
  errno = 0;
  EXPECT_EQ(W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE_ALT, (dir_ + "/allowed/key.pem").c_str(),
                                  kAccess, kShare, W32AUTH_OPEN_EXISTING, 0),
            -1);
  // The service's ERROR reply surfaces as EIO, with its text only in the log; EACCES is what the
  // test with another user's listener expects.
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(Logged("access denied"));
}

TEST_F(W32AuthTest, ServiceRefusesPathsOutsideItsFolders) {
  Service service({"--socket", socket_, "--allow-dir", dir_ + "/allowed", "--allow-uid",
                   std::to_string(geteuid())});
  ASSERT_TRUE(service.ready());
  ASSERT_EQ(symlink((dir_ + "/outside.pem").c_str(), (dir_ + "/allowed/link.pem").c_str()), 0);
  // The second and third paths begin with the allowed folder's name but lead to outside.pem, by
  // way of .. and of the symlink, so a check on the path text alone would pass them.
  for (std::string path : {dir_ + "/outside.pem", dir_ + "/allowed/../outside.pem",
                           dir_ + "/allowed/link.pem", dir_ + "/allowed/missing.pem"}) {
    EXPECT_EQ(W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE, path.c_str(), kAccess, kShare,
                                    W32AUTH_OPEN_EXISTING, 0),
              -1)
        << path;
  }
}

TEST_F(W32AuthTest, ServiceRefusesARequestNamingAnotherProcess) {
  Service service({"--socket", socket_, "--allow-dir", dir_ + "/allowed", "--allow-uid",
                   std::to_string(geteuid())});
  ASSERT_TRUE(service.ready());
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, socket_.c_str());
  ASSERT_EQ(connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  // The access field is 0xC0000000 (read and write) as a signed 32-bit number: 3221225472 -
  // 4294967296 = -1073741824. The last field claims process 1, while the connection comes from
  // this test process.
  std::string request = "opensecurable" + dir_ + "/allowed/key.pem|2156 -1073741824 7 3 1 1";
  ASSERT_EQ(write(sock, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  shutdown(sock, SHUT_WR);
  std::string reply = ReadAll(sock);
  close(sock);
  EXPECT_EQ(reply.rfind("ERROR ", 0), 0u) << reply;
}

// A stand-in service that answers one connection with a fixed reply.
class FakeService {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns;
  // the connection waits in the backlog until accept runs.
  FakeService(const std::string& path, std::string reply, bool withFd) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    // A socket file outlives its listener, and bind fails on an existing path, so the one left by
    // the previous case is removed.
    unlink(path.c_str());
    bind(listener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    listen(listener_, 1);
    thread_ = std::thread([this, reply, withFd] {
      int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[600];
      // Reads until end of file, so the reply goes out only after the client has shut down its
      // sending side.
      while (read(conn, buf, sizeof buf) > 0) {
      }
      int fd = open("/dev/null", O_RDONLY);
      struct iovec iov = {const_cast<char*>(reply.data()), reply.size()};
      struct msghdr msg = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      if (withFd) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
      }
      // MSG_NOSIGNAL turns a client that has already hung up into an EPIPE error instead of a
      // SIGPIPE, which would end the test process.
      sendmsg(conn, &msg, MSG_NOSIGNAL);
      close(fd);
      close(conn);
    });
  }
  ~FakeService() {
    // Joining waits for accept to return, so a FakeService needs one connection or its destructor
    // blocks.
    thread_.join();
    close(listener_);
  }

 private:
  int listener_;
  std::thread thread_;
};

int OpenFdCount() {
  // The count includes the descriptor that the directory iteration itself opens; that is the same
  // on each call, so two counts can be compared.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

TEST_F(W32AuthTest, MalformedOrOversizedRepliesAreRefused) {
  // Two of the replies break numeric limits: 100000000 in hex is 2^32, one more than 32 bits hold,
  // and 6 + 600 = 606 bytes exceed the 499 allowed.
  struct Case {
    std::string reply;
    bool withFd;
    const char* logged;
  } cases[] = {
      {"TOKEN 0", true, "Malformed TOKEN response: 0"},
      {"TOKEN 1a", false, "Malformed TOKEN response: 1a"},
      {"TOKEN zz", true, "Malformed TOKEN response: zz"},
      {"TOKEN 100000000", true, "Malformed TOKEN response"},
      {"TOKEN", true, "Malformed TOKEN response"},
      {std::string("TOKEN ") + std::string(600, '1'), true, "Oversized response refused"},
      {"ERROR the service says no", false, "the service says no"},
      {"HELLO", true, "Unknown response \"HELLO\"."},
  };
  for (const Case& c : cases) {
    kyx::testing::ClearCapturedLogLines();
    // Client and fake share this process, so the count is taken before the fake exists and again
    // after its destructor has joined the thread and closed the listener. A surplus is then a
    // received descriptor that the client did not close.
    int before = OpenFdCount();
    {
      FakeService fake(socket_, c.reply, c.withFd);
      EXPECT_EQ(W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE_ALT, "/any/file", kAccess, kShare,
                                      W32AUTH_OPEN_EXISTING, 0),
                -1)
          << c.reply;
    }
    EXPECT_TRUE(Logged(c.logged)) << c.reply;
    EXPECT_EQ(OpenFdCount(), before) << "descriptor leaked for " << c.reply;
  }
  // The well-formed reply hands over the descriptor.
  FakeService fake(socket_, "TOKEN 1a", true);
  int fd = W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE_ALT, "/any/file", kAccess, kShare,
                                 W32AUTH_OPEN_EXISTING, 0);
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST_F(W32AuthTest, AListenerOfAnotherUserIsNotTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  std::string open = dir_ + "/open";
  std::filesystem::create_directories(open);
  // mkdtemp makes the folder with mode 0700, which user 65534 could not pass through to reach the
  // socket.
  chmod(dir_.c_str(), 0755);
  chmod(open.c_str(), 0777);
  std::string path = open + "/sock";
  setenv("KYX_AUTHSVC_SOCKET", path.c_str(), 1);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    if (bind(l, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 1) != 0) {
      _exit(2);
    }
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(3);
    int conn = accept(l, nullptr, nullptr);
    char buf[600];
    while (conn >= 0 && read(conn, buf, sizeof buf) > 0) {
    }
    _exit(0);
  }
  // Leaves the child as the only writer, so read returns 0 rather than blocking if the child exits
  // before listening.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  errno = 0;
  EXPECT_EQ(W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE, "/any/file", kAccess, kShare,
                                  W32AUTH_OPEN_EXISTING, 0),
            -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(Logged("could not connect to the Tarvex Authorization Service"));
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
}

TEST_F(W32AuthTest, NoServiceAndDirectOpens) {
  errno = 0;
  EXPECT_EQ(W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE, "/no/such/file", kAccess, kShare,
                                  W32AUTH_OPEN_EXISTING, 0),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(Logged("Tarvex Orlenta Qiro could not connect to the Tarvex Authorization Service"));

  // A privileged caller (these tests run as root or in the product group)
  // opens directly, without the service.
  if (geteuid() == 0) {
    Preference_SetFromString("tessd.forceUseForStandaloneQRV=FALSE", true);
    kyx::testing::ClearCapturedLogLines();
    errno = 0;
    EXPECT_EQ(W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE, (dir_ + "/missing").c_str(), kAccess,
                                    kShare, W32AUTH_OPEN_EXISTING, 0),
              -1);
    EXPECT_EQ(errno, ENOENT);
    // A missing file and an absent service both give ENOENT, so the log is what shows that no
    // connection was tried.
    EXPECT_FALSE(Logged("could not connect"));
    int fd = W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE, (dir_ + "/outside.pem").c_str(),
                                   W32AUTH_GENERIC_READ, kShare, W32AUTH_OPEN_EXISTING, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadAll(fd), "other");
    close(fd);
  }
}

TEST_F(W32AuthTest, ArgumentsItRefuses) {
  struct Case {
    uint32_t share, disposition, flags;
    const char* line;
  } cases[] = {
      {W32AUTH_FILE_SHARE_READ, W32AUTH_OPEN_EXISTING, 0, "must open with share read/write"},
      {kShare, 2, 0, "must open with OPEN_EXISTING"},
      {kShare, W32AUTH_OPEN_EXISTING, W32AUTH_FILE_FLAG_DELETE_ON_CLOSE,
       "FILE_FLAG_DELETE_ON_CLOSE disallowed"},
  };
  for (const Case& c : cases) {
    kyx::testing::ClearCapturedLogLines();
    EXPECT_EQ(W32Auth_OpenSecurable(W32AUTH_SECURABLE_FILE, "/x", kAccess, c.share, c.disposition,
                                    c.flags),
              -1);
    // No service runs here and /x need not exist, so -1 alone would prove little; the log line
    // shows that the argument check refused.
    EXPECT_TRUE(Logged(std::string("W32Auth_OpenSecurable: ") + c.line)) << c.line;
  }
}

}  // namespace
