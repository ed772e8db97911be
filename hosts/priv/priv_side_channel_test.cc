// The side-channel interface of the private service library and of its
// shim against a kyx-privd of the test's own, with Python's socket module as
// the side-channel client.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/priv_sidechannel.h"
#include "hosts/priv/privd_wire.h"
#include "hosts/priv/testing/privd_process.h"
#include "lib/misc/testing/python_peer.h"

// Drives the C interface of each library against a real daemon: a request is registered through
// the interface, a Python client connects to the daemon's TCP port with an auth id, and the
// matched connection comes back through a callback. Callbacks and log lines land in globals under
// one mutex, where WaitDelivered and TakeDelivered pick them up. The daemon must run and its
// socket path be in the environment before the library's Init, and Exit must come before the
// library is unloaded. Two tests leave the library aside and speak the daemon's packet protocol
// from a forked child.
extern char** environ;

namespace kyx::priv {
namespace {

using namespace std::chrono_literals;

// What the library's callbacks delivered, and what it logged.
struct Delivered {
  // These two echo the request's own values and tell a test which request was answered.
  uint32_t pid;
  uint32_t handle;
  int fd;  // -1 for a null hand-over
  // A copy of the record, so that nothing here keeps the callback's pointer; left zeroed for a
  // null hand-over.
  platform::SocketHandover handover;
};

// Neither the hand-over callback nor the log function carries a context pointer, so what they
// deliver has to go to globals. This mutex guards both lists.
std::mutex gMutex;
std::condition_variable gChanged;
std::vector<Delivered> gDelivered;
std::vector<std::string> gLog;

// The descriptor belongs to the test from here on: whoever takes the entry closes it, and TearDown
// closes those left in the list.
void OnHandover(uint32_t pid, uint32_t handle, const platform::SocketHandover* handover) {
  std::lock_guard<std::mutex> lock(gMutex);
  Delivered d{pid, handle, handover != nullptr ? handover->fd : -1, {}};
  if (handover != nullptr) d.handover = *handover;
  gDelivered.push_back(d);
  gChanged.notify_all();
}

// Formats before taking the lock. Text beyond 1023 characters is cut, which vsnprintf does without
// overrunning the buffer.
void CaptureLog(const char* name, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(gMutex);
  gLog.push_back(std::string(name) + " " + std::to_string(level) + " " + text);
}

std::string Hex(const std::string& bytes) {
  return kyx::testing::ToHex(bytes);
}

// The Python client, run in the background: Finish() gives its line.
class PyClient {
 public:
  // Starts the client without waiting for it. If the pipe cannot be made, both members stay -1 and
  // Finish returns an empty string. The id and the payload travel as hex, so their bytes need no
  // care on a command line.
  PyClient(uint16_t port, const std::string& authId, const std::string& payload) {
    std::vector<std::string> args = {KYX_PYTHON3, PRIVD_PY_CLIENT, std::to_string(port),
                                     Hex(authId), Hex(payload)};
    std::vector<char*> argv;
    // Points into the strings of `args`, which therefore must stay unchanged until the spawn is
    // done.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so the child keeps just
    // its standard output.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Without this, the parent would itself hold the pipe open for writing and the read in Finish
    // would not see the end.
    close(out[1]);
    out_ = out[0];
  }
  ~PyClient() { Finish(); }

  // Reads to the end of the output before waiting for the exit, so a child with much to say cannot
  // block on a full pipe. Later calls return the kept text, which makes the call from the
  // destructor harmless. Newlines are stripped but not blanks, which is why tests compare with
  // "ack " and its trailing space.
  std::string Finish() {
    if (out_ >= 0) {
      char buf[4096];
      for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) said_.append(buf, n);
      close(out_);
      out_ = -1;
    }
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    while (!said_.empty() && said_.back() == '\n') said_.pop_back();
    return said_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string said_;
};

// The count includes the entries "." and ".." and the descriptor of this directory stream. That
// surplus is the same each time, so compare two results and do not read one as an exact number.
size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) count++;
  if (dir != nullptr) closedir(dir);
  return count;
}

struct Library {
  const char* path;
  const char* prefix;  // of its entry points
};

class PrivSideChannelTest : public ::testing::TestWithParam<Library> {
 protected:
  void SetUp() override {
    {
      // The globals outlive a single test, so leftovers of the previous one are dropped here.
      std::lock_guard<std::mutex> lock(gMutex);
      gDelivered.clear();
      gLog.clear();
    }
    std::string error;
    ASSERT_TRUE(privd_.Start(KYX_PRIVD, &error)) << error;
    // Init reads the socket path when it makes its client, so the variable must be set by then.
    setenv("KYX_PRIV_SOCKET", privd_.socketPath().c_str(), 1);
    module_ = dlopen(GetParam().path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    const std::string prefix = GetParam().prefix;
    // The entry names are built from the prefix: "KyxservicePriv" gives KyxservicePriv_Init. This
    // is how one fixture serves both libraries.
    init_ = reinterpret_cast<void (*)(void*)>(dlsym(module_, (prefix + "_Init").c_str()));
    exit_ = reinterpret_cast<void (*)()>(dlsym(module_, (prefix + "_Exit").c_str()));
    get_ = reinterpret_cast<uint32_t (*)(uint32_t, KyxSideChannelInterface*)>(
        dlsym(module_, (prefix + "_GetSidechannelInterface").c_str()));
    ASSERT_TRUE(init_ && exit_ && get_);
    init_(reinterpret_cast<void*>(CaptureLog));
    ASSERT_EQ(get_(2, &iface_), 1u);
    ASSERT_EQ(iface_.version, 2u);
  }

  void TearDown() override {
    // Exit stops the library's client while its code is still loaded. Descriptors are collected
    // after that, when no further callback can add one.
    if (exit_ != nullptr) exit_();
    if (module_ != nullptr) dlclose(module_);
    std::lock_guard<std::mutex> lock(gMutex);
    for (const Delivered& d : gDelivered) {
      if (d.fd >= 0) close(d.fd);
    }
    gDelivered.clear();
  }

  // Waits until `count` callbacks came (false when they did not in time).
  static bool WaitDelivered(size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(gMutex);
    return gChanged.wait_for(lock, limit, [&] { return gDelivered.size() >= count; });
  }

  static std::vector<Delivered> TakeDelivered() {
    std::lock_guard<std::mutex> lock(gMutex);
    // The explicit move is needed, since returning a global would copy it. It leaves the list
    // empty, so a later WaitDelivered counts from zero.
    return std::move(gDelivered);
  }

  // Asks on behalf of this process, the only pid the daemon accepts from it. The first 8 bytes of
  // the secret are the auth id that the client will send, and the rest is key material.
  uint8_t Ask(uint32_t handle, const std::string& secret, uint32_t ttlMs = 5000) {
    return iface_.requestTcp(static_cast<uint32_t>(getpid()), handle,
                             reinterpret_cast<const uint8_t*>(secret.data()),
                             static_cast<uint32_t>(secret.size()), ttlMs, OnHandover);
  }

  testing::PrivdProcess privd_;
  void* module_ = nullptr;
  void (*init_)(void*) = nullptr;
  void (*exit_)() = nullptr;
  uint32_t (*get_)(uint32_t, KyxSideChannelInterface*) = nullptr;
  KyxSideChannelInterface iface_ = {};
};

TEST_P(PrivSideChannelTest, HandsOverTheAcknowledgedConnection) {
  const std::string secret = "AUTHID01KEYKEY01";
  ASSERT_EQ(Ask(5, secret), 1);
  // Sent right behind the auth id, so both may reach the daemon together. It has to leave these
  // bytes for whoever receives the socket.
  const std::string payload = "bytes sent right after the auth id";
  PyClient client(privd_.port(), secret.substr(0, 8), payload);
  ASSERT_TRUE(WaitDelivered(1));
  std::vector<Delivered> got = TakeDelivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(got[0].handle, 5u);
  ASSERT_GE(got[0].fd, 0);
  EXPECT_EQ(got[0].handover.family, AF_INET);
  EXPECT_EQ(got[0].handover.type, SOCK_STREAM);
  EXPECT_EQ(got[0].handover.protocol, IPPROTO_TCP);
  int fd = got[0].fd;
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  // The socket must arrive in blocking mode, whatever mode the daemon used; the read loop below
  // relies on it.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  std::string received(payload.size(), '\0');
  size_t have = 0;
  // TCP keeps no message borders, so the payload may come in several pieces.
  while (have < received.size()) {
    ssize_t n = read(fd, received.data() + have, received.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(received, payload);
  ASSERT_EQ(write(fd, "answer", 6), 6);
  close(fd);
  EXPECT_EQ(client.Finish(), "ack " + Hex("answer"));

  // The secret is in no log, as bytes or as hex.
  std::string logs = privd_.Log();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const std::string& l : gLog) logs += l;
  }
  // "AUTHID01" and "KEYKEY01" are looked for separately, so a log that shows just one half is
  // caught too.
  for (const std::string& part : {secret.substr(0, 8), secret.substr(8)}) {
    EXPECT_EQ(logs.find(part), std::string::npos) << logs;
    EXPECT_EQ(logs.find(Hex(part)), std::string::npos) << logs;
  }
}

TEST_P(PrivSideChannelTest, AWrongAuthIdIsClosedWithoutAcknowledgement) {
  const std::string secret = "RIGHTID1hashkey1";
  ASSERT_EQ(Ask(6, secret), 1);
  // Differs from the registered id in its last character alone, so a comparison of a shorter
  // prefix would let it in.
  PyClient wrong(privd_.port(), "RIGHTID2", "x");
  EXPECT_EQ(wrong.Finish(), "noack ");
  EXPECT_NE(privd_.Log().find("unknown auth id"), std::string::npos);
  // Even an id that matched nothing is kept out of the log.
  EXPECT_EQ(privd_.Log().find("RIGHTID2"), std::string::npos);
  // A wrong guess costs the waiting request nothing.
  PyClient right(privd_.port(), "RIGHTID1", "");
  ASSERT_TRUE(WaitDelivered(1));
  auto got = TakeDelivered();
  ASSERT_GE(got[0].fd, 0);
  close(got[0].fd);
  EXPECT_EQ(right.Finish(), "ack ");
  // A registration matches once: the same id again is unknown.
  PyClient replay(privd_.port(), "RIGHTID1", "");
  EXPECT_EQ(replay.Finish(), "noack ");
}

// The agent sends the secret to the client before it asks for the
// connection: a client that comes first waits for the registration.
TEST_P(PrivSideChannelTest, AClientAheadOfItsRegistrationWaitsForIt) {
  const std::string secret = "EARLYID1hashkey1";
  PyClient early(privd_.port(), secret.substr(0, 8), "after");
  auto until = std::chrono::steady_clock::now() + 10s;
  // Waits until the daemon reports the client as pending. Registering sooner could give the usual
  // order and test nothing new.
  while (privd_.Log().find("waits for the registration") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(privd_.Log().find("waits for the registration"), std::string::npos);
  ASSERT_EQ(Ask(9, secret), 1);
  ASSERT_TRUE(WaitDelivered(1));
  auto got = TakeDelivered();
  ASSERT_GE(got[0].fd, 0);
  char bytes[5];
  size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = read(got[0].fd, bytes + have, sizeof bytes - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  // What the client sent while it was waiting must still be in the stream for the receiver.
  EXPECT_EQ(std::string(bytes, sizeof bytes), "after");
  close(got[0].fd);
  EXPECT_EQ(early.Finish(), "ack ");
}

TEST_P(PrivSideChannelTest, AnExpiredRequestCallsBackWithNull) {
  // Lives for 200 ms and no client comes, so the one callback has to be the null one, recorded as
  // descriptor -1.
  ASSERT_EQ(Ask(7, "EXPIRES1hashkey1", 200), 1);
  ASSERT_TRUE(WaitDelivered(1));
  auto got = TakeDelivered();
  EXPECT_EQ(got[0].handle, 7u);
  EXPECT_EQ(got[0].fd, -1);
  PyClient late(privd_.port(), "EXPIRES1", "");
  EXPECT_EQ(late.Finish(), "noack ");
  EXPECT_NE(privd_.Log().find("expired"), std::string::npos);
}

TEST_P(PrivSideChannelTest, ACancelledRequestIsGoneWithoutACallback) {
  ASSERT_EQ(Ask(8, "CANCEL01hashkey1"), 1);
  EXPECT_EQ(iface_.cancelTcp(static_cast<uint32_t>(getpid()), 8), 1);
  // The first cancel removed the request, so the second has nothing to cancel and answers 0.
  EXPECT_EQ(iface_.cancelTcp(static_cast<uint32_t>(getpid()), 8), 0);
  PyClient client(privd_.port(), "CANCEL01", "");
  EXPECT_EQ(client.Finish(), "noack ");
  EXPECT_FALSE(WaitDelivered(1, 200ms));
}

TEST_P(PrivSideChannelTest, ACancelRacingAConnectionLeavesNoDescriptor) {
  // One round first, so that the library's thread and its pipe exist
  // before the count.
  ASSERT_EQ(Ask(99, "WARMUP00hashkey1", 50), 1);
  ASSERT_TRUE(WaitDelivered(1));
  TakeDelivered();
  const size_t before = OpenDescriptors();
  int cancelled = 0;
  for (uint32_t round = 0; round < 16; round++) {
    // Eight characters and the terminator: round 7 gives "RACE0007". The key half is appended in
    // the next step to make 16 bytes.
    char id[9];
    snprintf(id, sizeof id, "RACE%04u", round);
    ASSERT_EQ(Ask(100 + round, std::string(id) + "hashkey1"), 1);
    PyClient client(privd_.port(), id, "data");
    // The pause grows from 0 to 37.5 ms over the rounds, so the cancel falls before, during or
    // after the hand-over.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 2500));
    bool wasCancelled = iface_.cancelTcp(static_cast<uint32_t>(getpid()), 100 + round) == 1;
    if (wasCancelled) {
      cancelled++;
      // Either the daemon never matched it, or the library closed what it
      // was handed: the client sees no more than its acknowledgement.
      std::string said = client.Finish();
      EXPECT_TRUE(said == "noack " || said == "ack ") << said;
      EXPECT_FALSE(WaitDelivered(1, 50ms)) << "a callback after a cancel";
    } else {
      // A cancel that answers 0 came too late, so the callback must arrive. Exactly one of the two
      // outcomes holds in each round.
      ASSERT_TRUE(WaitDelivered(1));
      auto got = TakeDelivered();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].handle, 100 + round);
      ASSERT_GE(got[0].fd, 0);
      close(got[0].fd);
      EXPECT_EQ(client.Finish(), "ack ");
    }
    TakeDelivered();
  }
  // Makes sure the cancel won at least once; the first round, which has no pause, is the
  // likeliest.
  EXPECT_GT(cancelled, 0);
  size_t after = OpenDescriptors();
  // The library may close a descriptor on its own thread a little after the cancel returns, so the
  // count gets up to a second to settle.
  for (int i = 0; i < 100 && after != before; i++) {
    std::this_thread::sleep_for(10ms);
    after = OpenDescriptors();
  }
  EXPECT_EQ(after, before);
}

TEST_P(PrivSideChannelTest, RefusesWhatItCannotServe) {
  const uint8_t secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint32_t self = static_cast<uint32_t>(getpid());
  struct Case {
    const char* name;
    uint32_t pid;
    const uint8_t* secret;
    uint32_t length;
    uint32_t ttl;
    KyxSideChannelCallback callback;
  };
  // Each case spoils one argument of an otherwise good request, so a refusal can be traced to that
  // argument.
  const Case cases[] = {
      {"no secret", self, nullptr, 16, 1000, OnHandover},
      {"short secret", self, secret, 8, 1000, OnHandover},
      {"no callback", self, secret, 16, 1000, nullptr},
      {"no time to live", self, secret, 16, 0, OnHandover},
      {"another process", 1, secret, 16, 1000, OnHandover},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iface_.requestTcp(c.pid, 40, c.secret, c.length, c.ttl, c.callback), 0) << c.name;
  }
  // This refusal has to come from the daemon, which compares the pid in the request with the
  // caller's own.
  EXPECT_NE(privd_.Log().find("asked for process 1"), std::string::npos);
  // A handle that waits, or an auth id that waits, cannot wait twice.
  ASSERT_EQ(Ask(41, "TWICE001hashkey1"), 1);
  // Same handle with a new auth id; the next line is the reverse, a new handle with the auth id
  // that waits.
  EXPECT_EQ(Ask(41, "TWICE002hashkey1"), 0);
  EXPECT_EQ(Ask(42, "TWICE001hashkey2"), 0);
  EXPECT_EQ(iface_.cancelTcp(self, 41), 1);
  // Handle 42 was refused above, so nothing may have been kept for it.
  EXPECT_EQ(iface_.cancelTcp(self, 42), 0);
  EXPECT_FALSE(WaitDelivered(1, 100ms));
}

TEST_P(PrivSideChannelTest, AProcessOfAnotherUserIsNotServed) {
  // Even where the socket is open to everyone, the daemon judges the
  // caller by its credentials.
  ASSERT_EQ(chmod(privd_.folder().c_str(), 0755), 0);
  // Connecting to a Unix socket needs write permission on the socket and search permission on its
  // folder, so both are opened. What turns the child away is then the daemon and not the file
  // system.
  ASSERT_EQ(chmod(privd_.socketPath().c_str(), 0666), 0);
  const std::string path = privd_.socketPath();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after giving up root's user id the process could no longer
    // change it. The exit codes tell the parent what happened: 2 for no change of user, 3 for no
    // connection, 1 for an answer received, 0 for none. _exit keeps the child out of the test
    // framework's cleanup.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    Request r;
    r.type = RequestType::kUdp;
    r.pid = static_cast<uint32_t>(getpid());
    uint8_t packet[kRequestSize];
    EncodeRequest(r, packet);
    // The daemon may already have closed the connection. Without MSG_NOSIGNAL the send would then
    // raise SIGPIPE, and the child would die by signal instead of reporting its code.
    send(s, packet, sizeof packet, MSG_NOSIGNAL);
    uint8_t reply[kEventSize];
    _exit(recv(s, reply, sizeof reply, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(privd_.Log().find("of user 65534"), std::string::npos) << privd_.Log();
}

TEST_P(PrivSideChannelTest, TheRequestsOfAKilledProcessAreGone) {
  // Carries one byte from the child once the daemon has answered, so that the kill cannot come
  // before the registration.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string path = privd_.socketPath();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    Request r;
    r.pid = static_cast<uint32_t>(getpid());
    r.handle = 1;
    // A minute is far longer than the test runs, so expiry cannot explain why the request is gone.
    r.ttlMs = 60000;
    std::memcpy(r.authId, "KILLED01", kAuthIdLength);
    uint8_t packet[kRequestSize];
    EncodeRequest(r, packet);
    send(s, packet, sizeof packet, MSG_NOSIGNAL);
    uint8_t reply[kEventSize];
    char ok = recv(s, reply, sizeof reply, 0) == static_cast<ssize_t>(kEventSize) ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(4);
    // Keeps the connection open until the kill, since closing it is what withdraws the request.
    pause();
    _exit(0);
  }
  // With the parent's copy closed, the read below returns 0 if the child ends without writing,
  // instead of blocking for good.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 1);
  // SIGKILL leaves the child no chance to cancel anything; the daemon learns of it only because
  // the kernel closes the socket.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The daemon sees the close in its next round; the client comes after.
  for (int i = 0; i < 100 && privd_.Log().find("withdrew") == std::string::npos; i++) {
    // Up to a second for the daemon to notice. A client that came sooner could still be matched.
    std::this_thread::sleep_for(10ms);
  }
  PyClient client(privd_.port(), "KILLED01", "");
  EXPECT_EQ(client.Finish(), "noack ");
}

TEST_P(PrivSideChannelTest, AWaitingRequestEndsWhenTheDaemonGoes) {
  ASSERT_EQ(Ask(9, "DAEMON01hashkey1"), 1);
  privd_.Stop();
  ASSERT_TRUE(WaitDelivered(1));
  auto got = TakeDelivered();
  // The caller is told through the same null callback as for an expiry.
  EXPECT_EQ(got[0].fd, -1);
  // With no daemon there is nothing to register with.
  EXPECT_EQ(Ask(10, "DAEMON02hashkey1"), 0);
}

TEST_P(PrivSideChannelTest, ExitEndsWaitingRequestsWithoutCallbacks) {
  ASSERT_EQ(Ask(11, "EXITS001hashkey1"), 1);
  // Taken while the request waits and the library is connected, to compare with the count after
  // Exit.
  const size_t waiting = OpenDescriptors();
  exit_();
  EXPECT_LT(OpenDescriptors(), waiting);
  // The record still points at the library's functions, which stay loaded. They find no client
  // after Exit and answer 0.
  EXPECT_EQ(Ask(12, "EXITS002hashkey1"), 0);
  PyClient client(privd_.port(), "EXITS001", "");
  EXPECT_EQ(client.Finish(), "noack ");
  EXPECT_FALSE(WaitDelivered(1, 100ms));
  init_(reinterpret_cast<void*>(CaptureLog));  // for TearDown's exit
}

TEST_P(PrivSideChannelTest, TheUdpEntryGivesALoopbackSocket) {
  int32_t fd = -1;
  ASSERT_EQ(iface_.getUdpSocket(77, &fd), 1);
  ASSERT_GE(fd, 0);
  struct sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(addr.sin_family, AF_INET);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  // The socket must come already bound, or the sender would have no port to aim at.
  ASSERT_NE(addr.sin_port, 0);
  std::string command = std::string(KYX_PYTHON3) +
                        " -c \"import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                        ".sendto(b'ruvo datagram', ('127.0.0.1', " +
                        std::to_string(ntohs(addr.sin_port)) + "))\"";
  ASSERT_EQ(system(command.c_str()), 0);
  struct pollfd pfd = {fd, POLLIN, 0};
  // Bounds the wait, so a lost datagram fails the test instead of leaving recv blocked.
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  char buf[64];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ruvo datagram");
  close(fd);
  // With nowhere to put the descriptor, the call must fail.
  EXPECT_EQ(iface_.getUdpSocket(78, nullptr), 0);
}

TEST_P(PrivSideChannelTest, TheRecordGrowsOnlyAtItsEnd) {
  uint8_t raw[sizeof(KyxSideChannelInterface)];
  // A pattern that shows which bytes are written: those still 0xab afterwards were left alone.
  std::memset(raw, 0xab, sizeof raw);
  auto* record = reinterpret_cast<KyxSideChannelInterface*>(raw);
  ASSERT_EQ(get_(1, record), 1u);
  EXPECT_EQ(record->version, 1u);
  EXPECT_NE(record->requestTcp, nullptr);
  EXPECT_NE(record->cancelTcp, nullptr);
  // Version 1 ends where the UDP entry starts. A caller built for it may have allocated no more
  // than that, so a write past this offset would hit foreign memory.
  for (size_t i = offsetof(KyxSideChannelInterface, getUdpSocket); i < sizeof raw; i++) {
    EXPECT_EQ(raw[i], 0xab) << "byte " << i << " written for version 1";
  }
  // A request for a newer version than the library has is answered with the newest it knows: ask
  // for 3, get 2.
  ASSERT_EQ(get_(3, record), 1u);
  EXPECT_EQ(record->version, 2u);
  EXPECT_NE(record->getUdpSocket, nullptr);
  EXPECT_EQ(get_(0, record), 0u);
  EXPECT_EQ(get_(2, nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(Libraries, PrivSideChannelTest,
                         ::testing::Values(Library{KYX_PRIV_LIBRARY, "KyxservicePriv"},
                                           Library{KYX_SHIM_LIBRARY, "KyxIEUtilPrivShim"}),
                         [](const ::testing::TestParamInfo<Library>& info) {
                           // Names the runs after the library, as in
                           // "Libraries/PrivSideChannelTest.RefusesWhatItCannotServe/KyxservicePriv".
                           // The framework accepts only letters, digits and underscores here, so a
                           // path would not do.
                           return std::string(info.param.prefix);
                         });

}  // namespace
}  // namespace kyx::priv
