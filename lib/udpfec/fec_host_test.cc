/*
 * Exercises the host through its public calls with real threads, loopback UDP sockets and captured
 * log lines. The fixture gives each of its tests a running host; callbacks on the host thread
 * write into recorders or atomics, and the test thread waits for these with WaitFor before it
 * asserts. Client data often sits on the test's stack, so a test must let its timers fire, cancel
 * them or stop the thread before it returns. The descriptor and socket pair tests need no host.
 */
#include "lib/udpfec/fec_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/testing/log_hooks_capture.h"
#include "platform/qos.h"

namespace {

using namespace std::chrono_literals;
using kyx::platform::SocketAddress;
using kyx::testing::CountLogged;
using kyx::testing::Logged;

// Checks the predicate at once, then about every millisecond until it holds or the limit has
// passed. It runs on the calling thread, so state that a callback also writes must be atomic or
// locked.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class FECHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kyx::testing::ClearCapturedLogLines();
    host_ = FECHost_Create("fecHost");
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(FECHost_StartThread(host_, "fecHostThread"));
  }
  void TearDown() override {
    // A test that destroys the host itself must null host_, or the host would be stopped and freed
    // again here. A test that only stops the thread leaves it set, so StopThread then runs twice.
    if (host_ != nullptr) {
      FECHost_StopThread(host_);
      FECHost_Destroy(host_);
    }
  }
  FECHost* host_ = nullptr;
};

// Add runs on the host thread while the test thread calls size, hence the lock.
struct Recorder {
  std::mutex lock;
  std::vector<int> fired;
  void Add(int v) {
    std::lock_guard<std::mutex> g(lock);
    fired.push_back(v);
  }
  size_t size() {
    std::lock_guard<std::mutex> g(lock);
    return fired.size();
  }
};
// A timer callback gets one pointer, so this carries both the recorder and the value; its address
// also identifies the timer to cancel.
struct Tag {
  Recorder* r;
  int v;
};
void RecordTimer(void* cd) {
  auto* t = static_cast<Tag*>(cd);
  t->r->Add(t->v);
}

TEST_F(FECHostTest, EqualDeadlinesFireInInsertionOrder) {
  Recorder r;
  std::vector<Tag> tags;
  // All tags are in place before an address is taken, since a growing vector would move them and
  // leave the timers with dangling pointers.
  for (int i = 0; i < 8; ++i) tags.push_back({&r, i});
  const double at = FECHost_Now() + 0.05;
  FECHost_AddTimer(host_, RecordTimer, &tags[5], at + 0.01);  // later deadline, fires last
  for (int i = 0; i < 5; ++i) FECHost_AddTimer(host_, RecordTimer, &tags[i], at);
  ASSERT_TRUE(WaitFor([&] { return r.size() == 6; }));
  // Reading without the lock works here because the sixth firing was the last pending timer, so
  // nothing writes any more.
  EXPECT_EQ(r.fired, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(FECHostTest, OnlyANewFirstTimerWakesTheThread) {
  Recorder r;
  Tag soon{&r, 1}, later{&r, 2};
  std::this_thread::sleep_for(50ms);  // the thread now waits its 3600 s
  const uint64_t before = FECHost_WakeupsSent(host_);
  FECHost_AddTimer(host_, RecordTimer, &soon, FECHost_Now() + 0.02);
  ASSERT_TRUE(WaitFor([&] { return r.size() == 1; }, 1000ms));
  // The new deadline falls long before the end of the thread's wait, so adding it must send a
  // byte, and firing it must send no second one.
  EXPECT_EQ(FECHost_WakeupsSent(host_), before + 1);
  std::this_thread::sleep_for(20ms);
  // This timer is first in an empty list and may wake the thread, so the count is taken after it
  // and must not change for the 200 s one.
  FECHost_AddTimer(host_, RecordTimer, &soon, FECHost_Now() + 100);
  const uint64_t afterFirst = FECHost_WakeupsSent(host_);
  FECHost_AddTimer(host_, RecordTimer, &later, FECHost_Now() + 200);  // not first: no byte
  EXPECT_EQ(FECHost_WakeupsSent(host_), afterFirst);
  EXPECT_TRUE(FECHost_CancelTimer(host_, RecordTimer, &soon));
  EXPECT_TRUE(FECHost_CancelTimer(host_, RecordTimer, &later));
}

TEST_F(FECHostTest, CancelRemovesOneEntry) {
  Recorder r;
  Tag t{&r, 7};
  const double at = FECHost_Now() + 0.05;
  FECHost_AddTimer(host_, RecordTimer, &t, at);
  FECHost_AddTimer(host_, RecordTimer, &t, at);
  EXPECT_TRUE(FECHost_CancelTimer(host_, RecordTimer, &t));
  ASSERT_TRUE(WaitFor([&] { return r.size() == 1; }));
  // The first firing came at about 50 ms; a further 80 ms gives a second entry that was not
  // removed time to show itself.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_FALSE(FECHost_CancelTimer(host_, RecordTimer, &t));
}

struct Udp {
  int fd;
  SocketAddress address;
};
Udp BoundUdp() {
  Udp u;
  u.fd = FECHostSocket_Create(2, 2, 17, -1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(u.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(FECHostSocket_GetLocalAddr(u.fd, &u.address), 0);
  return u;
}
void Poke(const Udp& u) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sendto(s, "x", 1, 0, u.address.get(), u.address.length);
  close(s);
}

struct CloseInside {
  FECHost* host;
  std::atomic<bool> openDuringCallback{false};
  std::atomic<int> calls{0};
};
// Asks for the close from inside the descriptor's own callback, then sleeps so that a close made
// too early would show in fcntl. The call count is raised last, so a test that sees 1 also sees
// the final open flag.
void CloseInsideCallback(void* cd, int fd) {
  auto* c = static_cast<CloseInside*>(cd);
  char b[8];
  recv(fd, b, sizeof(b), 0);
  FECHost_CloseSocket(c->host, fd);
  std::this_thread::sleep_for(20ms);
  c->openDuringCallback = fcntl(fd, F_GETFD) != -1;
  ++c->calls;
}

TEST_F(FECHostTest, DescriptorClosedInItsCallbackStaysOpenUntilItReturns) {
  Udp u = BoundUdp();
  CloseInside c{host_};
  ASSERT_TRUE(FECHost_WatchFd(host_, u.fd, &c, CloseInsideCallback));
  Poke(u);
  ASSERT_TRUE(WaitFor([&] { return c.calls.load() == 1; }));
  EXPECT_TRUE(c.openDuringCallback.load());
  EXPECT_TRUE(WaitFor([&] { return fcntl(u.fd, F_GETFD) == -1; }));
}

struct Counter {
  std::atomic<int> n{0};
};
void CountAndDrain(void* cd, int fd) {
  char b[8];
  // poll(2) reports a descriptor for as long as data is queued, so the queue is emptied; n counts
  // callbacks, not datagrams.
  while (recv(fd, b, sizeof(b), MSG_DONTWAIT) > 0) {
  }
  ++static_cast<Counter*>(cd)->n;
}

// An fd_set as select(2) uses it ends at 1024 descriptors; the numbers 1100 to 1399 lie beyond
// that.
TEST_F(FECHostTest, ServesDescriptorsAbove1024) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // dup2 refuses a number at or above the soft limit, so that is raised to 2048, or to the hard
  // limit if lower.
  if (limit.rlim_cur < 1500) {
    limit.rlim_cur = std::min<rlim_t>(2048, limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << "the test needs 1500 descriptors";
  }
  Counter counter;
  std::vector<Udp> sockets;
  for (int i = 0; i < 300; ++i) {
    Udp u = BoundUdp();
    const int high = 1100 + i;
    // The socket is duplicated onto the wanted number and the original closed; it keeps its bound
    // port through the duplicate.
    ASSERT_EQ(dup2(u.fd, high), high);
    close(u.fd);
    u.fd = high;
    sockets.push_back(u);
    ASSERT_TRUE(FECHost_WatchFd(host_, high, &counter, CountAndDrain));
  }
  for (const Udp& u : sockets) Poke(u);
  EXPECT_TRUE(WaitFor([&] { return counter.n.load() >= 300; }));
  for (const Udp& u : sockets) FECHost_CloseSocket(host_, u.fd);
}

struct Slow {
  std::atomic<bool> started{false}, finished{false};
};
// The started flag is set before the 200 ms sleep, so the test can call StopThread while the
// callback is still running; finished must then be true when that call returns.
void SlowCallback(void* cd, int fd) {
  auto* s = static_cast<Slow*>(cd);
  char b[8];
  recv(fd, b, sizeof(b), 0);
  s->started = true;
  std::this_thread::sleep_for(200ms);
  s->finished = true;
}

TEST_F(FECHostTest, StopDuringACallbackReturnsAfterIt) {
  Udp u = BoundUdp();
  Slow slow;
  ASSERT_TRUE(FECHost_WatchFd(host_, u.fd, &slow, SlowCallback));
  Poke(u);
  ASSERT_TRUE(WaitFor([&] { return slow.started.load(); }));
  FECHost_StopThread(host_);
  EXPECT_TRUE(slow.finished.load());
  // Left behind at exit: the watch and a timer, each logged.
  EXPECT_TRUE(Logged("fecHost: At exit, still have 1 WatchFds"));
  FECHost_Destroy(host_);
  host_ = nullptr;
  close(u.fd);
}

TEST_F(FECHostTest, AtExitLinesNameUnfiredTimers) {
  Recorder r;
  Tag t{&r, 1};
  FECHost_AddTimer(host_, RecordTimer, &t, FECHost_Now() + 1000);
  FECHost_AddTimer(host_, RecordTimer, &t, FECHost_Now() + 2000);
  FECHost_StopThread(host_);
  EXPECT_TRUE(Logged("fecHost: At exit, still have 2 unfired timer callbacks"));
  // No watch was added, so the host's own wake-up socket must not be reported as one left behind.
  EXPECT_FALSE(Logged("WatchFds"));
}

void Nothing(void*) {}

// Four threads add 10000 timers in all while a sampler reads the number of unread wake-up bytes,
// which must not exceed one however many adds want to wake the thread.
TEST_F(FECHostTest, WakeUpsAreCoalesced) {
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!done) {
      const int q = FECHost_WakeBytesQueued(host_);
      if (q > most) most = q;
    }
  });
  std::vector<std::thread> threads;
  static int tags[4];
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      // Thread 0 adds 1000000, 999996, 999992 and so on, thread 3 adds 999997, 999993 and so on,
      // so no two deadlines are equal.
      for (int i = 0; i < 2500; ++i) {
        // Ever earlier deadlines far ahead: each is first when added.
        FECHost_AddTimer(host_, Nothing, &tags[k], 1e6 - i * 4 - k);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  sampler.join();
  EXPECT_LE(most.load(), 1);
  for (int k = 0; k < 4; ++k) {
    // Each tag must yield 2500 successful cancels, which shows that no concurrent add was lost.
    for (int i = 0; i < 2500; ++i) ASSERT_TRUE(FECHost_CancelTimer(host_, Nothing, &tags[k]));
  }
}

// --- descriptors -----------------------------------------------------------

TEST(FECHostSocketTest, ApplicationDescriptorsMustMatch) {
  // The domain and type are the system's constants, while family and wantedType use WinSock
  // numbering: an AF_INET6 socket fails as family 2 and matches as 23. Protocol 0 in the last row
  // asks for no protocol check.
  struct Case {
    int domain, type, family, wantedType, protocol;
    const char* line;
  } cases[] = {
      {AF_INET6, SOCK_DGRAM, 2, 2, 17, "AddressFamily (domain) Mismatch!"},
      {AF_INET, SOCK_STREAM, 2, 2, 0, "SocketType (family) Mismatch!"},
      {AF_INET, SOCK_DGRAM, 2, 2, 132, "Protocol (protocol) Mismatch!"},
      {AF_INET, SOCK_DGRAM, 2, 2, 17, "domain, family & protocol match"},
      {AF_INET6, SOCK_DGRAM, 23, 2, 0, "domain, family & protocol match"},
  };
  for (const Case& c : cases) {
    kyx::testing::ClearCapturedLogLines();
    const int fd = socket(c.domain, c.type | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int got = FECHostSocket_Create(c.family, c.wantedType, c.protocol, fd);
    EXPECT_TRUE(Logged(c.line)) << c.line;
    if (std::string(c.line).find("Mismatch") != std::string::npos) {
      EXPECT_EQ(got, -1);
      EXPECT_NE(fcntl(fd, F_GETFD), -1);  // the application's descriptor is left alone
    } else {
      EXPECT_EQ(got, fd);
      EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    }
    close(fd);
  }
}

// Three consecutive free ports on 127.0.0.1.
uint16_t FreeRun(std::vector<int>* holders) {
  // The kernel picks the base port, then base to base + 2 are each bound and released again, so
  // the caller can bind them. After 50 failed attempts the result is 0.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t base = ntohs(a.sin_port);
    close(probe);
    // Keeps base + 2 within 16 bits.
    if (base > 65000) continue;
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      a.sin_port = htons(base + i);
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ok = false;
      close(s);
    }
    if (ok) return base;
  }
  (void)holders;
  return 0;
}

int Occupy(uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return s;
}

TEST(FECHostSocketTest, PortRanges) {
  const uint16_t base = FreeRun(nullptr);
  ASSERT_NE(base, 0);
  SocketAddress loopback;
  auto* a = reinterpret_cast<sockaddr_in*>(loopback.get());
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loopback.length = sizeof(sockaddr_in);
  auto boundPort = [](int fd) {
    SocketAddress local;
    FECHostSocket_GetLocalAddr(fd, &local);
    return local.port();
  };
  // A count of 1 binds plainly.
  int fd = FECHostSocket_Create(2, 2, 17, -1);
  EXPECT_EQ(FECHostSocket_BindInPortRange(fd, loopback, base, 1), 0);
  EXPECT_EQ(boundPort(fd), base);
  // The range skips taken ports: base is taken now.
  int next = FECHostSocket_Create(2, 2, 17, -1);
  EXPECT_EQ(FECHostSocket_BindInPortRange(next, loopback, base, 3), 0);
  EXPECT_EQ(boundPort(next), base + 1);
  // All taken: fails with the reservation line.
  const int third = Occupy(base + 2);
  kyx::testing::ClearCapturedLogLines();
  int last = FECHostSocket_Create(2, 2, 17, -1);
  EXPECT_NE(FECHostSocket_BindInPortRange(last, loopback, base, 3), 0);
  EXPECT_TRUE(Logged("Failed to look up UDP Port reservation"));
  for (int s : {fd, next, third, last}) close(s);
}

// --- DSCP ------------------------------------------------------------------

int ArrivingTos(int sender, uint16_t* port) {
  // One datagram goes from the sender to a fresh loopback receiver, and the result is the TOS byte
  // it arrived with, or -1 when none came within 2 s.
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(receiver, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &len);
  if (port != nullptr) *port = ntohs(a.sin_port);
  sendto(sender, "d", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  pollfd p{receiver, POLLIN, 0};
  poll(&p, 1, 2000);
  char buf[4];
  alignas(cmsghdr) unsigned char control[64];
  iovec iov{buf, sizeof(buf)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  int tos = -1;
  // MSG_DONTWAIT lets a poll that timed out end in -1 instead of blocking here.
  if (recvmsg(receiver, &msg, MSG_DONTWAIT) == 1) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos = *CMSG_DATA(c);
    }
  }
  close(receiver);
  return tos;
}

TEST_F(FECHostTest, DscpMarksPerDescriptor) {
  // Forgetting the load state makes the first mark log the initialisation and the second log that
  // the module is already loaded, whatever ran earlier.
  FECHost_ResetQosForTesting();
  const int a = FECHostSocket_Create(2, 2, 17, -1);
  const int b = FECHostSocket_Create(2, 2, 17, -1);
  ASSERT_TRUE(FECHostSetDscpWithQwave(host_, a, nullptr, 2, 46));
  ASSERT_TRUE(FECHostSetDscpWithQwave(host_, b, nullptr, 2, 10));
  EXPECT_TRUE(Logged("Qwave module is initialized successfully"));
  EXPECT_TRUE(Logged("Qwave module is already loaded."));
  // The DSCP value fills the upper six bits of the TOS byte: 46 * 4 = 184 and 10 * 4 = 40.
  EXPECT_EQ(ArrivingTos(a, nullptr), 184);
  EXPECT_EQ(ArrivingTos(b, nullptr), 40);
  // Closing one leaves the other's mark alone.
  FECHost_CloseSocket(host_, a);
  EXPECT_EQ(ArrivingTos(b, nullptr), 40);
  FECHost_CloseSocket(host_, b);
}

TEST_F(FECHostTest, RefusedMarkingIsALoadFailureOnce) {
  FECHost_ResetQosForTesting();
  kyx::platform::QosSetProbeFailureForTesting(EPERM);
  const int a = FECHostSocket_Create(2, 2, 17, -1);
  // The first call tries to load the service and logs the error; the next two find the remembered
  // failure and log only that, hence the counts 1 and 2.
  EXPECT_FALSE(FECHostSetDscpWithQwave(host_, a, nullptr, 2, 46));
  EXPECT_FALSE(FECHostSetDscpWithQwave(host_, a, nullptr, 2, 46));
  EXPECT_FALSE(FECHostSetDscpWithQwave(host_, a, nullptr, 2, 46));
  EXPECT_EQ(CountLogged("Unable to load Qwave module, error:"), 1);
  EXPECT_EQ(CountLogged("QWave module LoadLibrary has Failed before"), 2);
  EXPECT_EQ(ArrivingTos(a, nullptr), 0);
  kyx::platform::QosSetProbeFailureForTesting(0);
  FECHost_ResetQosForTesting();
  FECHost_CloseSocket(host_, a);
}

TEST(FECHostPairTest, SocketPairBothFamilies) {
  for (int family : {2, 23}) {
    int pair[2];
    ASSERT_EQ(socketpairHelper(family, pair), 0);
    ASSERT_EQ(send(pair[0], "ab", 2, 0), 2);
    char b[2];
    ASSERT_EQ(recv(pair[1], b, 2, 0), 2);
    close(pair[0]);
    close(pair[1]);
  }
  int pair[2];
  // 7 is neither supported family, so the result must be WinSock's code for an unsupported address
  // family, not an errno value.
  EXPECT_EQ(socketpairHelper(7, pair), 10047);
}

}  // namespace
