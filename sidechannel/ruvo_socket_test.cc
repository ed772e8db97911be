// The socket libraries' reference count and the RUVO poll thread: the
// reference and failure tables over replaced library starts, real TCP and
// FEC socket callbacks on the poll thread, the parameter list, the TLS start
// and many users at once.
#include "sidechannel/ruvo_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/testing/captured_log.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "lib/pollDefault/poll.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/user/userlock.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/utf16.h"
#include "sidechannel/ssl_start.h"

namespace kyx {
namespace {

// Private registry roots for the whole program: the TLS start reads the
// machine store.
class PrivateRegistry : public ::testing::Environment {
 public:
  // Makes a temporary folder with separate machine and user roots and names both in the
  // environment, where the registry code and the death-test children pick them up.
  void SetUp() override {
    // A death test runs this program again with the parent's environment:
    // that run uses the parent's folder and leaves its removal to the parent.
    if (getenv("KYX_RUVO_SOCKET_TEST_FOLDER") != nullptr) return;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/kyx-ruvo-socket-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_EQ(mkdir((folder_ + "/machine").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder_ + "/user").c_str(), 0700), 0);
    setenv("KYX_REGISTRY_MACHINE_ROOT", (folder_ + "/machine").c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", (folder_ + "/user").c_str(), 1);
    // This variable is the mark that a child process looks for. A child returns early from SetUp
    // with folder_ still empty, so its TearDown removes nothing.
    setenv("KYX_RUVO_SOCKET_TEST_FOLDER", folder_.c_str(), 1);
  }
  void TearDown() override {
    // An empty folder_ means that this process made no folder: it is a death-test child, or
    // mkdtemp failed.
    if (folder_.empty()) return;
    std::string command = "rm -rf '" + folder_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
  }

 private:
  std::string folder_;
};
// Registered while static objects are initialised, before the tests run. Google Test owns the
// object and deletes it.
[[maybe_unused]] ::testing::Environment* const kRegistry =
    ::testing::AddGlobalTestEnvironment(new PrivateRegistry);

// What the replaced starts were asked, and how they answer.
struct Fake {
  // The counters are atomic because ManyUsersAtOnce drives the replaced starts from eight threads.
  std::atomic<int> asyncInits{0};
  std::atomic<int> transportInits{0};
  std::atomic<int> transportExits{0};
  std::atomic<int> threadStarts{0};
  // The answers below are plain fields: a test changes them only between its calls, when no start
  // is running.
  int asyncResult = 0;
  bool transportResult = true;
  bool threadResult = true;
  bool shortThread = false;  // the started thread ends by itself at once
};
// The replaced starts are lambdas without captures, as plain function pointers require, so they
// reach the fixture's Fake through this pointer. It must be set before FakeCalls is installed and
// stay set until the last reference is dropped, because that drop calls transportExit.
Fake* gFake = nullptr;

// Returning false ends the thread after one pass, which gives a poll thread that is gone although
// nobody stopped it.
bool EndAtOnce(void*, QXThread*) {
  return false;
}

// The lambdas fill RuvoSocketCalls by position, so their order must follow the order of its
// fields.
RuvoSocketCalls FakeCalls() {
  return RuvoSocketCalls{[] {
                           ++gFake->asyncInits;
                           return gFake->asyncResult;
                         },
                         [] {
                           ++gFake->transportInits;
                           return gFake->transportResult;
                         },
                         [] { ++gFake->transportExits; },
                         [](QXThread* thread) {
                           // Counted before the answer is chosen, so a refused start counts as
                           // well.
                           ++gFake->threadStarts;
                           if (!gFake->threadResult) return false;
                           // Either way a real thread is started. Here it gets a body that ends at
                           // once, otherwise the default start gives it the real poll loop.
                           if (gFake->shortThread)
                             return thread->Start(EndAtOnce, nullptr, 100, false);
                           return DefaultRuvoSocketCalls().startThread(thread);
                         }};
}

// Checks about once a millisecond. The condition is tested before the clock, so one that already
// holds succeeds even with a timeout of 0. False means that the time ran out.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the real reference counting over counted, scriptable library starts. Every test has to
// begin and end at a count of 0.
class RuvoSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The poll implementation has to be in place before a test's first RuvoSocketInit, which
    // starts a thread that runs the poll loop.
    Poll_InstallDefault();
    // The calls may be replaced only at a count of 0, so a reference left by an earlier test stops
    // this one here.
    ASSERT_EQ(RuvoSocketRefCount(), 0);
    gFake = &fake_;
    saved_ = SetRuvoSocketCalls(FakeCalls());
  }
  // The loop drops what a test left behind when an assertion ended it early. The saved calls go
  // back only after that, and Poll_Exit comes last, when no thread turns the loop any more.
  void TearDown() override {
    while (RuvoSocketRefCount() > 0) RuvoSocketExit();
    EXPECT_FALSE(RuvoPollThreadRunning());
    SetRuvoSocketCalls(saved_);
    gFake = nullptr;
    Poll_Exit();
  }

  Fake fake_;
  RuvoSocketCalls saved_{};
};

// Each step: the call, then the count, whether the thread runs, and the
// starts and stops of the libraries so far.
TEST_F(RuvoSocketTest, ReferenceTable) {
  // The three library counters are totals since the start of the case, not changes made by the
  // step.
  struct Step {
    bool init;
    int32_t count;
    bool running;
    int asyncInits;
    int transportInits;
    int transportExits;
    const char* logged;  // a line the step logs, or null
  };
  // In the first case the second init only raises the count from 1 to 2 and starts nothing. The
  // first exit leaves the thread running at a count of 1, and the second takes the count to 0,
  // ends the thread and stops the transport once.
  const struct {
    const char* label;
    std::vector<Step> steps;
  } cases[] = {
      {"two inits, then two exits",
       {{true, 1, true, 1, 1, 0, "Poll tid: "},
        {true, 2, true, 1, 1, 0, nullptr},
        {false, 1, true, 1, 1, 0, "Ruvo refcnt = 1"},
        {false, 0, false, 1, 1, 1, "Ruvo Poll thread exit."}}},
      {"an exit at 0 changes nothing; the next init starts everything",
       {{false, 0, false, 0, 0, 0, "Ruvo refcnt = 0"},
        {true, 1, true, 1, 1, 0, nullptr},
        {false, 0, false, 1, 1, 1, nullptr}}},
      {"init after the last exit starts the libraries and the thread again",
       {{true, 1, true, 1, 1, 0, nullptr},
        {false, 0, false, 1, 1, 1, nullptr},
        {true, 1, true, 2, 2, 1, nullptr},
        {false, 0, false, 2, 2, 2, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one fixture, so the totals start over here. The case before ended at a count
    // of 0, so no library call is under way.
    fake_.asyncInits = fake_.transportInits = fake_.transportExits = 0;
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      // A new capture for each step, so a line logged by an earlier step cannot satisfy this one.
      testing::CapturedLog log(kLogDebug);
      if (step.init) {
        EXPECT_EQ(RuvoSocketInit(false), 0);
      } else {
        RuvoSocketExit();
      }
      EXPECT_EQ(RuvoSocketRefCount(), step.count);
      EXPECT_EQ(RuvoPollThreadRunning(), step.running);
      EXPECT_EQ(fake_.asyncInits.load(), step.asyncInits);
      EXPECT_EQ(fake_.transportInits.load(), step.transportInits);
      EXPECT_EQ(fake_.transportExits.load(), step.transportExits);
      if (step.logged != nullptr) {
        EXPECT_TRUE(log.Contains(step.logged)) << step.logged;
      }
    }
  }
}

TEST_F(RuvoSocketTest, FailureTable) {
  // Each row fails one start. The socket library's error 7 comes back unchanged, while the other
  // two failures give 1. Only the thread row expects a transport exit, because only there is a
  // started transport to undo.
  const struct {
    const char* label;
    int asyncResult;
    bool transportResult;
    bool threadResult;
    int result;
    int transportExits;
    const char* logged;
  } cases[] = {
      {"socket library", 7, true, true, 7, 0, "AsyncSocket_Init() failed (err = 7)."},
      {"transport", 0, false, true, 1, 0, "FECAsyncSocket_Init() failed."},
      {"thread", 0, true, false, 1, 1, "RuvoPollThread failed to start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_.asyncResult = c.asyncResult;
    fake_.transportResult = c.transportResult;
    fake_.threadResult = c.threadResult;
    fake_.transportExits = 0;
    testing::CapturedLog log(kLogDebug);
    EXPECT_EQ(RuvoSocketInit(false), c.result);
    // A failed init took no reference, so the loop goes on to the next row without calling
    // RuvoSocketExit.
    EXPECT_EQ(RuvoSocketRefCount(), 0);
    EXPECT_FALSE(RuvoPollThreadRunning());
    EXPECT_EQ(fake_.transportExits.load(), c.transportExits);
    EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
  }
  // And afterwards everything starts as usual.
  fake_.asyncResult = 0;
  fake_.transportResult = true;
  fake_.threadResult = true;
  EXPECT_EQ(RuvoSocketInit(false), 0);
  EXPECT_TRUE(RuvoPollThreadRunning());
  RuvoSocketExit();
}

TEST_F(RuvoSocketTest, ThreadThatEndedByItselfIsStartedAgain) {
  fake_.shortThread = true;
  // This init succeeds although the thread ends at once: it reports that the thread was started,
  // not that it is still running.
  EXPECT_EQ(RuvoSocketInit(false), 0);
  // Without this wait the second init could still find the first thread running and would then
  // start no other.
  ASSERT_TRUE(WaitFor([] { return !RuvoPollThreadRunning(); }));
  fake_.shortThread = false;
  testing::CapturedLog log(kLogDebug);
  EXPECT_EQ(RuvoSocketInit(false), 0);
  EXPECT_TRUE(log.Contains("Previous RuvoPollThread exit unexpectedly."));
  EXPECT_EQ(fake_.threadStarts.load(), 2);
  EXPECT_EQ(fake_.asyncInits.load(), 1);  // the libraries were up all along
  EXPECT_TRUE(RuvoPollThreadRunning());
  // Two exits, because both inits took a reference, also the one that merely replaced the thread.
  RuvoSocketExit();
  RuvoSocketExit();
  EXPECT_FALSE(RuvoPollThreadRunning());
}

// A poll parameter stays alive until the poll thread has ended, not until
// its adder lets go.
TEST_F(RuvoSocketTest, AddedParameterLivesUntilTheThreadHasEnded) {
  class Param : public RCObject {};
  // Two references are taken so that the first exit below is not the last and has to leave the
  // list alone.
  ASSERT_EQ(RuvoSocketInit(false), 0);
  EXPECT_EQ(RuvoSocketInit(false), 0);
  WkPtr<Param> weak;
  {
    // The block ends the test's own strong reference, so from there on only the parameter list can
    // keep the object alive.
    RCPtr<Param> param(new Param());
    weak = WkPtr<Param>(param);
    RuvoPollAddParam(PollParamPtr(param.get()));
  }
  EXPECT_EQ(RuvoPollParamCount(), 1u);
  RuvoSocketExit();  // one user left
  // Lock gives a temporary strong reference that is gone at the end of the statement, so the check
  // does not prolong the object's life.
  EXPECT_NE(weak.Lock(), nullptr);
  RuvoSocketExit();  // the thread ends and lets go
  EXPECT_EQ(weak.Lock(), nullptr);
  EXPECT_EQ(RuvoPollParamCount(), 0u);
}

// Users coming and going on many threads at once, with additions.
TEST_F(RuvoSocketTest, ManyUsersAtOnce) {
  class Param : public RCObject {};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads with 40 rounds each give 320 init and exit pairs, so the count passes through 0
  // at unpredictable moments.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      // Seeded with the thread's index: the choices repeat from run to run, and only the
      // interleaving differs.
      std::mt19937 random(static_cast<uint32_t>(t));
      for (int i = 0; i < 40; ++i) {
        if (RuvoSocketInit(false) != 0) {
          ++failures;
          // A failed init holds no reference, and an exit here would drop one that belongs to
          // another thread.
          continue;
        }
        // Added while this thread holds a reference, so a later last exit still ends the poll
        // thread and empties the list.
        if (random() % 2 == 0) RuvoPollAddParam(PollParamPtr(new Param()));
        // About one round in four holds its reference a little longer, which lets users overlap.
        if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        RuvoSocketExit();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(RuvoSocketRefCount(), 0);
  EXPECT_FALSE(RuvoPollThreadRunning());
  EXPECT_EQ(RuvoPollParamCount(), 0u);
  // A count going from 0 to 1 starts the socket library once, and going from 1 to 0 stops the
  // transport once. The totals must match however many such cycles there were.
  EXPECT_EQ(fake_.asyncInits.load(), fake_.transportExits.load());
}

// --- Real sockets --------------------------------------------------------

// One receiving end: the bytes and the threads its callbacks ran on.
struct Receiver {
  // The pending receive writes into buf, so a Receiver has to outlive its socket's last callback.
  // The poll thread fills the other fields under the fixture's lock, and the test reads them under
  // the same lock.
  uint8_t buf[4096];
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> threads;
  std::vector<std::string> threadNames;
  AsyncSocket* sock = nullptr;
};

// Records where it ran and what came, then asks for more.
void OnRecv(void* buf, int len, AsyncSocket* sock, void* data) {
  auto* r = static_cast<Receiver*>(data);
  r->threads.push_back(platform::CurrentThreadId());
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  r->threadNames.push_back(name);
  r->bytes.insert(r->bytes.end(), static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  // Sets up the next receive. A message may come in several pieces, and the test waits for the
  // total number of bytes.
  AsyncSocket_RecvPartial(sock, r->buf, sizeof(r->buf), OnRecv, r);
}

// Uses the default library starts, with one recursive lock shared by the test and the socket
// callbacks.
class RuvoSocketRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Poll_InstallDefault();
    lock_ = MXUser_CreateRecLock("ruvoSocketTest", 0);
    // The sockets get the same lock that Locked takes, so the test's socket calls and the
    // callbacks on the poll thread exclude each other.
    params_ = AsyncSocketPollParams{0, lock_, POLL_CS_MAIN, nullptr};
  }
  void TearDown() override {
    while (RuvoSocketRefCount() > 0) RuvoSocketExit();
    // Destroyed only after the loop above has ended the poll thread, whose callbacks may still
    // take the lock until then.
    MXUser_DestroyRecLock(lock_);
    Poll_Exit();
  }
  // A failed ASSERT inside f returns from f alone, so the lock is released in that case too.
  void Locked(const std::function<void()>& f) {
    MXUser_AcquireRecLock(lock_);
    f();
    MXUser_ReleaseRecLock(lock_);
  }
  // Takes the lock anew for each check and lets it go in between. Holding it for the whole wait
  // would keep out the callbacks that the condition depends on.
  bool WaitLocked(const std::function<bool()>& done) {
    return WaitFor([&] {
      bool r = false;
      Locked([&] { r = done(); });
      return r;
    });
  }

  MXUserRecLock* lock_ = nullptr;
  AsyncSocketPollParams params_{};
};

// A connected TCP pair on loopback.
void TcpPair(int* a, int* b) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is 0, so the system picks a free one, and getsockname reads it back
  // for the connect below.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t size = sizeof(address);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  *a = socket(AF_INET, SOCK_STREAM, 0);
  // The system completes this connection into the listener's backlog, so one thread can connect
  // first and accept afterwards.
  ASSERT_EQ(connect(*a, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  *b = accept(listener, nullptr, nullptr);
  ASSERT_GE(*b, 0);
  close(listener);
}

TEST_F(RuvoSocketRealTest, CallbacksRunOnThePollThread) {
  ASSERT_EQ(RuvoSocketInit(false), 0);
  const uint32_t pollThread = RuvoPollThreadId();
  ASSERT_NE(pollThread, 0u);
  // TCP.
  int a = -1, b = -1;
  // A failed ASSERT in TcpPair leaves only that helper. This wrapper makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(TcpPair(&a, &b));
  Receiver tcp;
  AsyncSocket* sender = nullptr;
  Locked([&] {
    int error = 0;
    sender = AsyncSocket_AttachToFd(a, &params_, &error);
    tcp.sock = AsyncSocket_AttachToFd(b, &params_, &error);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(tcp.sock, nullptr);
    AsyncSocket_SetErrorFn(
        tcp.sock, [](int, AsyncSocket*, void*) {}, nullptr);
    AsyncSocket_SetErrorFn(
        sender, [](int, AsyncSocket*, void*) {}, nullptr);
    ASSERT_EQ(AsyncSocket_RecvPartial(tcp.sock, tcp.buf, sizeof(tcp.buf), OnRecv, &tcp), 0);
  });
  // Static, so the bytes outlast an asynchronous send. The terminating null is sent too: 8
  // characters make 9 bytes.
  static uint8_t message[] = "over TCP";
  Locked([&] { AsyncSocket_Send(sender, message, sizeof(message), nullptr, nullptr); });
  EXPECT_TRUE(WaitLocked([&] { return tcp.bytes.size() == sizeof(message); }));

  // FEC over UDP loopback.
  struct Accepted {
    // The accept callback gets one data pointer, so this carries both the receiver to attach and
    // the accepted socket to report back.
    Receiver* receiver;
    AsyncSocket* sock = nullptr;
  };
  Receiver fec;
  Accepted accepted{&fec};
  AsyncSocket* listener = nullptr;
  AsyncSocket* connector = nullptr;
  // Set by the connect callback on the poll thread.
  std::atomic<bool> connected{false};
  Locked([&] {
    int error = 0;
    listener = FECAsyncSocketListen(
        -1, "127.0.0.1", 0, 1,
        [](AsyncSocket* sock, void* data) {
          auto* acc = static_cast<Accepted*>(data);
          acc->sock = sock;
          acc->receiver->sock = sock;
          AsyncSocket_SetErrorFn(
              sock, [](int, AsyncSocket*, void*) {}, nullptr);
          AsyncSocket_RecvPartial(sock, acc->receiver->buf, sizeof(acc->receiver->buf), OnRecv,
                                  acc->receiver);
        },
        &accepted, &params_, nullptr, &error);
    ASSERT_NE(listener, nullptr) << error;
    // The listener asked for port 0, so the port to connect to is read from it.
    connector = FECAsyncSocketConnect(
        -1, "127.0.0.1", static_cast<unsigned>(AsyncSocket_GetPort(listener)),
        [](AsyncSocket* sock, void* data) {
          AsyncSocket_SetErrorFn(
              sock, [](int, AsyncSocket*, void*) {}, nullptr);
          static_cast<std::atomic<bool>*>(data)->store(true);
        },
        &connected, 0, &params_, 0, nullptr, 0, nullptr, &error);
    ASSERT_NE(connector, nullptr) << error;
  });
  // The two ends finish in no fixed order, so a connected connector does not yet mean that the
  // accept callback has run.
  ASSERT_TRUE(WaitLocked([&] { return connected.load() && accepted.sock != nullptr; }));
  static uint8_t datagram[] = "over FEC";
  Locked([&] { AsyncSocket_Send(connector, datagram, sizeof(datagram), nullptr, nullptr); });
  EXPECT_TRUE(WaitLocked([&] { return fec.bytes.size() == sizeof(datagram); }));

  // Under the lock no callback can add to the lists while they are compared or run while the
  // sockets are being closed.
  Locked([&] {
    for (uint32_t thread : tcp.threads) EXPECT_EQ(thread, pollThread);
    for (uint32_t thread : fec.threads) EXPECT_EQ(thread, pollThread);
    // The kernel keeps 15 characters of a thread's name.
    for (const std::string& name : tcp.threadNames) EXPECT_EQ(name, "Kyxservice Ruvo");
    for (const std::string& name : fec.threadNames) EXPECT_EQ(name, "Kyxservice Ruvo");
    EXPECT_FALSE(tcp.threads.empty());
    EXPECT_FALSE(fec.threads.empty());
    AsyncSocket_Close(sender);
    AsyncSocket_Close(tcp.sock);
    AsyncSocket_Close(connector);
    AsyncSocket_Close(accepted.sock);
    AsyncSocket_Close(listener);
  });
  RuvoSocketExit();
  EXPECT_FALSE(RuvoPollThreadRunning());
  EXPECT_EQ(RuvoSocketRefCount(), 0);
}

// --- The TLS start (once per process: each case in a child of its own) ---

void SetSslInstallPath(const std::string& text) {
  // Stores the text as UTF-16 with the low byte first and a two-byte terminator: "/opt/tls/" has 9
  // characters and becomes 20 bytes.
  std::u16string wide;
  platform::Utf8ToUtf16(text, &wide);
  std::vector<uint8_t> bytes;
  for (char16_t c : wide) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  platform::RegistryKey key;
  if (platform::RegistryKey::Create(platform::RegistryRoot::kMachine,
                                    "Software\\Tarvex, Inc.\\Tarvex WZN\\PalvoAgent",
                                    platform::kKeyAllAccess, &key) != 0 ||
      key.SetValue("SslInstallPath", platform::kRegSz, bytes) != 0) {
    // Runs in a death-test child, where a failed EXPECT would not reach the parent. Code 3 tells a
    // failed setup from a failed check, which exits with 1.
    std::_Exit(3);
  }
}

// Counts the lines that contain the text. A line with two occurrences counts once.
size_t Count(const testing::CapturedLog& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(KyxInitOpenSslTest, StartsOnceFromTheLibdirPreferenceOrTheInstallPath) {
  // The "threadsafe" style runs the program again for each child, so each case below meets a TLS
  // start that has not happened yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without "SslInstallPath": the "libdir" preference; a second call, and a
  // restart of the socket libraries, start nothing again.
  EXPECT_EXIT(
      {
        testing::CapturedLog log(kLogDebug);
        bool ok = KyxInitOpenSSL(false) && KyxInitOpenSSL(false);
        ok = ok && Count(log, "Init SSL from default location.") == 1 &&
             Count(log, "Init SSL from [") == 0;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // With it: that folder with "x64" after it, as written.
  EXPECT_EXIT(
      {
        SetSslInstallPath("/opt/tls/");
        testing::CapturedLog log(kLogDebug);
        bool ok = KyxInitOpenSSL(false) && KyxInitOpenSSL(true);
        ok = ok && Count(log, "Init SSL from [/opt/tls/x64].") == 1 &&
             Count(log, "Init SSL from default location.") == 0 &&
             Count(log, "FIPS mode is set") == 0;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// This machine's OpenSSL has no FIPS provider: asking for FIPS mode stops
// the process (the TLS library's own start already refuses it, before the
// check of its own).
TEST(KyxInitOpenSslDeathTest, FipsWithoutAProviderStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against what the dying child wrote to its standard error.
  EXPECT_DEATH(KyxInitOpenSSL(true), "FIPS");
}

}  // namespace
}  // namespace kyx
