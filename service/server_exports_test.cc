// The agent's single-session road: token rules, policy refusal, preference
// items, exit without start-up, repeated start-up and exit against a real
// PCoIP session (the client host in this process, the vendor's library
// loaded through the machine registry), channel names, and the garbage
// collector with a server thread.
#include "service/server_exports.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>

#include "backends/pcoip_vchan_loader.h"
#include "channel/async_queue.h"
#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "hosts/pcoip/client_host.h"
#include "kyxServiceAgent.h"
#include "lib/misc/preference.h"
#include "lib/ssl/ssl_state.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "service/query_interface.h"
#include "service/registry_test_util.h"
#include "service/server_channel.h"
#include "service/session_record.h"
#include "sidechannel/asock_chan_table.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

// SetUp exports this number as KYX_SESSION_ID and StartSession builds the client host with it, so
// a start-up for the caller's own session resolves to 1. The framework exit test looks for this
// resolved number in the library's call log.
constexpr uint32_t kSession = 1;

// The kernel keeps one directory per thread under /proc/self/task, so counting its entries without
// "." and ".." counts the threads. A failed open gives 0, which no running process can have as a
// true count.
size_t ThreadCount() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// Polls every 5 ms on the calling thread. The predicate is tested before the clock, so a condition
// that already holds returns at once, and the steady clock keeps the limit independent of changes
// to the system time.
template <class Predicate>
bool WaitFor(Predicate predicate, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Gives each test its own session directory under the registry fixture's folder, and publishes it
// and the session id through the environment. A test that does not call StartSession has neither a
// vendor library nor a host.
class AgentRoadTest : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    session_ = folder_ + "/session";
    fs::create_directory(session_);
    // The mode that create_directory leaves depends on the umask; replace sets it to exactly owner
    // read, write and search, with no bits for group or others.
    fs::permissions(session_, fs::perms::owner_all, fs::perm_options::replace);
    setenv("KYX_PCOIP_SESSION_DIR", session_.c_str(), 1);
    setenv("KYX_SESSION_ID", std::to_string(kSession).c_str(), 1);
  }
  void TearDown() override {
    // The host works in session_, which lies under folder_, so it is stopped and destroyed before
    // the variables go and the base fixture is torn down. It is null in tests that never called
    // StartSession.
    if (host_ != nullptr) host_->Stop();
    host_.reset();
    unsetenv("KYX_PCOIP_SESSION_DIR");
    unsetenv("KYX_SESSION_ID");
    RegistryFixture::TearDown();
  }

  // The vendor's library where the loader looks, and a connected session.
  void StartSession() {
    // The registry value names agent.dll, a file that is not created here; what matters is its
    // folder, since the library link sits in the architecture folder beneath it. Link and value
    // must both exist before a start-up looks for the library.
    fs::create_directories(folder_ + "/agent/" + kPCoIPArchFolder);
    fs::create_symlink(PCOIP_VCHAN_LIBRARY,
                       folder_ + "/agent/" + kPCoIPArchFolder + "/" + kPCoIPVChanLibrary);
    SetString(RegistryRoot::kMachine, kPCoIPAgentKey, kPCoIPAgentValue,
              folder_ + "/agent/agent.dll");
    host_ = std::make_unique<pcoip::ClientHost>(kSession, session_);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    host_->ConnectSession();
  }

  std::string session_;
  // Null until StartSession; TearDown relies on that to know whether there is a host to stop.
  std::unique_ptr<pcoip::ClientHost> host_;
};

// The cases sit on both sides of the limit: 16 characters pass and 17 fail. The 19-character
// legacy token passes as an exception to it, but only as an exact, case-sensitive match: the
// lower-case form and the form with one more letter are refused.
TEST_F(AgentRoadTest, TokenRules) {
  const struct {
    const char* token;
    bool accepted;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"Sample", true},
      {"ABCDEFGHIJKLMNOP", true},    // 16 characters
      {"ABCDEFGHIJKLMNOPQ", false},  // 17
      {"CiscoVirtualChannel", true},
      {"ciscovirtualchannel", false},
      {"CiscoVirtualChannelX", false},
  };
  for (const auto& c : cases) {
    // A fresh zeroed record for each case; otherwise a pointer left by an accepted token would
    // hide whether a refused one filled anything.
    KYXService_QueryInterfaceInfo qi{};
    EXPECT_EQ(KYXService_ServerInitCommon(c.token, nullptr, &qi), c.accepted)
        << (c.token ? c.token : "(null)");
    if (c.accepted) {
      EXPECT_EQ(qi.version, KYX_QUERY_INTERFACE_VERSION);
      EXPECT_EQ(qi.QueryInterface, &KYXService_QueryInterface);
      // An accepted check leaves one logging user taken, and no exit export runs here to give it
      // back. The refused branch must not do this, because a refusal has already returned its own
      // user.
      ShutdownLogger();
    } else {
      EXPECT_EQ(qi.QueryInterface, nullptr) << "a refused start-up fills nothing";
    }
  }
}

TEST_F(AgentRoadTest, PolicyDisablesToken) {
  // The value name is "Enable" followed by the token, so it touches this one token only. The text
  // is upper case here and lower case in the log test, and both must disable.
  SetString(RegistryRoot::kMachine,
            "SOFTWARE\\Policies\\Tarvex, Inc.\\Tarvex WZN\\Agent\\Configuration", "EnableSample",
            "FALSE");
  KYXService_QueryInterfaceInfo qi{};
  KYXService_Channel* channel = nullptr;
  EXPECT_FALSE(KYXService_ServerInit("Sample", &qi, &channel));
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(qi.QueryInterface, nullptr);
  // A count of zero shows that the refusal comes before the session record is made, so there is
  // nothing for an exit to clean up.
  EXPECT_EQ(MultiSessionChannel::RecordCount(), 0u);
  // Another token is not affected.
  EXPECT_TRUE(KYXService_ServerInitCommon("Other", nullptr, nullptr));
  ShutdownLogger();
}

TEST_F(AgentRoadTest, RefusalsAreLoggedWithTheirTexts) {
  const std::string service = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService";
  fs::create_directory(folder_ + "/logs");
  SetString(RegistryRoot::kMachine, service, "logDirectory", folder_ + "/logs");
  SetString(RegistryRoot::kMachine, service, "logLevel", "DEBUG");
  // This 17-character token would also fail the length rule. Disabling it by policy makes the
  // order visible: the log must say "is disabled" for it, not only "invalid kyxservice token".
  SetString(RegistryRoot::kMachine,
            "SOFTWARE\\Policies\\Tarvex, Inc.\\Tarvex WZN\\Agent\\Configuration",
            "EnableABCDEFGHIJKLMNOPQ", "false");
  // At 22 characters this token is over the limit of 16, and no policy value names it, so it gets
  // as far as the format check and yields the "invalid" line.
  EXPECT_FALSE(KYXService_ServerInit("Bad/Token-That-Is-Long", nullptr, nullptr));
  // The policy is asked before the format is checked.
  EXPECT_FALSE(KYXService_ServerInit("ABCDEFGHIJKLMNOPQ", nullptr, nullptr));
  KYXService_Channel* channel = nullptr;
  ASSERT_TRUE(KYXService_ServerInit("Sample", nullptr, &channel));
  EXPECT_TRUE(KYXService_ServerExit());
  // Logging is down now and every line is in the files.
  std::string text;
  // The log file's name is not assumed: whatever lies in the folder is joined into one text, and
  // the order of the files does not matter to the searches below.
  for (const auto& entry : fs::directory_iterator(folder_ + "/logs")) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Each text is searched as a substring, so anything the logger writes before the level letter is
  // ignored, while trailing blanks count. The [-1] is the all-ones session id printed as a signed
  // number.
  for (const char* line : {"E KYXService_ServerInitCommon(): Error: invalid kyxservice token.",
                           "I KYXService_ServerInitCommon(): App with token ABCDEFGHIJKLMNOPQ is "
                           "disabled.",
                           "I MultiSessionChannel::CreateNewChannel(): Create new channel in [-1]",
                           "W KYXService_ServerInitInternal(): Loading PCoIP API for session [-1] "
                           "Failed.",
                           "I KYXService_ServerInitInternal(): Kyxservice in neither Flurn or "
                           "PCoIP session",
                           "I MultiSessionChannel::DeleteSessionChannel(): No kyxservice channel, "
                           "shutdown zqh "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Run by the test program itself in a child process: starts the agent
// road KYX_LOG_CHILD_STARTS times, logs a line after each, and ends with
// exit(0), never calling the exit export.
TEST(LogChildProcess, StartsAndExitsWithoutServerExit) {
  // An ordinary run of the test program lacks this variable and skips the test; the parent test
  // sets it for the child it spawns.
  const char* starts = getenv("KYX_LOG_CHILD_STARTS");
  if (starts == nullptr) GTEST_SKIP() << "only run as a child of the log tests";
  for (int i = 1; i <= atoi(starts); ++i) {
    KYXService_ServerInitCommon("Sample", nullptr, nullptr);
    KYX_LOG(kLogInfo, "LogChildProcess()", "line after start %d\n", i);
  }
  // Unlike _exit, exit runs the handlers and static destructors, but it does not return to the
  // test framework. The status 0 is what the parent checks for.
  exit(0);
}

// Whatever the caller did, a process's lines reach its log file: one that
// ends without its exit call, and one that starts twice (the second start
// neither truncates nor reopens the file).
TEST_F(AgentRoadTest, LinesReachTheFileWhenTheProcessEndsWithoutExit) {
  const std::string service = "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService";
  SetString(RegistryRoot::kMachine, service, "logLevel", "DEBUG");
  char self[4096];
  // readlink does not terminate its result, so one byte of the buffer is held back for the null
  // written below.
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  for (int starts : {1, 2}) {
    SCOPED_TRACE(starts);
    const std::string logs = folder_ + "/logs" + std::to_string(starts);
    fs::create_directory(logs);
    SetString(RegistryRoot::kMachine, service, "logDirectory", logs);
    const std::string count = "KYX_LOG_CHILD_STARTS=" + std::to_string(starts);
    // These strings own the bytes that envp points into, so the vector must be complete before
    // envp is filled: a later push_back could move them. Copying environ also hands the child the
    // variables set by the fixture.
    std::vector<std::string> env{count};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Without the filter the child would run the whole program, this test included, and spawn
    // further children.
    std::string filter = "--gtest_filter=LogChildProcess.StartsAndExitsWithoutServerExit";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(logs)) {
      ++files;
      std::ifstream in(entry.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Two starts in one process must still share one file. The loop below then wants every start's
    // line, so with two starts the first line must have survived the second start.
    EXPECT_EQ(files, 1u);
    for (int i = 1; i <= starts; ++i) {
      std::string line = "LogChildProcess(): line after start " + std::to_string(i);
      EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
    }
  }
}

// A start-up for "this session" (all ones) registers the library for the
// resolved session, and the library reports its end by that number: the
// mark must reach the record, and the exit then calls nothing in the
// library whose framework is gone.
TEST_F(AgentRoadTest, FrameworkExitReachesAnAllOnesStartUp) {
  fs::create_directories(folder_ + "/agent/" + kPCoIPArchFolder);
  fs::create_symlink(FAKE_VCHAN_EX,
                     folder_ + "/agent/" + kPCoIPArchFolder + "/" + kPCoIPVChanLibrary);
  SetString(RegistryRoot::kMachine, kPCoIPAgentKey, kPCoIPAgentValue, folder_ + "/agent/agent.dll");
  const std::string calls = folder_ + "/calls.txt";
  setenv("FAKE_VCHAN_CALL_LOG", calls.c_str(), 1);
  // Reopens the file on each call, so it returns everything logged up to that moment; a file that
  // does not exist yet reads as empty.
  auto read = [&] {
    std::ifstream in(calls);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  KYXService_Channel* channel = nullptr;
  ASSERT_TRUE(KYXService_ServerInit("Sample", nullptr, &channel));
  const std::string registered = "register_onexit2(" + std::to_string(kSession) + ")";
  EXPECT_NE(read().find(registered), std::string::npos) << read();
  // The test plays the library's part and reports the end under the resolved number 1, while the
  // record is filed under all ones. Without a link between the two numbers the mark would not
  // reach the record.
  MultiSessionChannel::OnFrameworkExit(kSession);
  SessionChannelRecord* record = MultiSessionChannel::FindSessionChannel(0xFFFFFFFF);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->frameworkExited.load());
  // Remembers how long the log is before the exit, so that only calls added by the exit are
  // searched and those of the start-up do not count.
  const size_t before = read().size();
  EXPECT_TRUE(KYXService_ServerExit());
  const std::string after = read().substr(before);
  for (const char* call : {"unregister_onexit2", "plugin_app_exit2"}) {
    EXPECT_EQ(after.find(call), std::string::npos) << call << " after the framework's exit";
  }
  EXPECT_EQ(MultiSessionChannel::RecordCount(), 0u);
  unsetenv("FAKE_VCHAN_CALL_LOG");
}

TEST_F(AgentRoadTest, PreferenceItemsSkipEmptyOnes) {
  // The double and the trailing semicolon each make an empty item. Reading agentRoadB as 2 shows
  // that the parser steps over an empty item instead of stopping there.
  ASSERT_TRUE(KYXService_ServerInitCommon("Sample", "agentRoadA=1;;agentRoadB=2;", nullptr));
  ShutdownLogger();
  EXPECT_EQ(Preference_GetInt(0, "agentRoadA"), 1);
  EXPECT_EQ(Preference_GetInt(0, "agentRoadB"), 2);
}

TEST_F(AgentRoadTest, ExitWithoutStartUpChangesNothing) {
  EXPECT_FALSE(KYXService_ServerExit());
  EXPECT_FALSE(KYXService_ServerExit2(7));
  EXPECT_EQ(MultiSessionChannel::RecordCount(), 0u);
}

TEST_F(AgentRoadTest, StartsWithoutTheVendorLibrary) {
  // No vendor library installed: the channel has no session, the start-up
  // still succeeds and the exit frees the record.
  KYXService_QueryInterfaceInfo qi{};
  KYXService_Channel* channel = nullptr;
  ASSERT_TRUE(KYXService_ServerInit("Sample", &qi, &channel));
  ASSERT_NE(channel, nullptr);
  // The opaque handle is the address of the Channel base, hence the cast to Channel first; a test
  // that needs the server class casts down from there.
  auto* server = reinterpret_cast<Channel*>(channel);
  EXPECT_TRUE(Channel::IsValidChannelHandle(server));
  // -1 is the answer when no session protocol was found; the tests with a connected session expect
  // 0 instead.
  EXPECT_EQ(server->GetSessionType(), -1);
  EXPECT_EQ(server->GetChannelKind(), 2u);
  EXPECT_EQ(Channel::GetCurrentThreadChannel(), server);
  EXPECT_TRUE(KYXService_ServerExit());
  // The exit has freed the channel, so from here the pointer serves only as a value to ask about
  // and is not read through.
  EXPECT_FALSE(Channel::IsValidChannelHandle(server));
  EXPECT_EQ(Channel::GetCurrentThreadChannel(), nullptr);
  EXPECT_FALSE(KYXService_ServerExit()) << "a second exit finds nothing";
}

TEST_F(AgentRoadTest, SecondStartUpReplacesTheFirst) {
  KYXService_Channel *first = nullptr, *second = nullptr;
  ASSERT_TRUE(KYXService_ServerInit2(5, "Sample", nullptr, &first));
  // The number is fetched now because the second start-up frees this channel; afterwards the
  // lookup by number can still be made, while a call through first could not.
  uint64_t firstServer =
      static_cast<ServerChannel*>(reinterpret_cast<Channel*>(first))->GetServerHandle();
  ASSERT_TRUE(KYXService_ServerInit2(5, "Sample", nullptr, &second));
  EXPECT_EQ(ServerChannel::HandleMap().Find(firstServer), nullptr)
      << "the displaced channel is freed";
  EXPECT_EQ(ServerChannel::HandleMap().Size(), 1u);
  EXPECT_EQ(MultiSessionChannel::RecordCount(), 1u);
  EXPECT_TRUE(KYXService_ServerExit2(5));
  EXPECT_EQ(MultiSessionChannel::RecordCount(), 0u);
  // The displaced start-up took a logging user of its own.
  ShutdownLogger();
}

TEST_F(AgentRoadTest, OneSessionsExitLeavesTheOther) {
  KYXService_Channel *a = nullptr, *b = nullptr;
  ASSERT_TRUE(KYXService_ServerInit2(3, "Sample", nullptr, &a));
  // A start-up makes its calling thread the channel's dispatcher, so session 4 gets a thread of
  // its own. The join ensures that its exit is complete before session 3 is checked.
  std::thread other([&] {
    ASSERT_TRUE(KYXService_ServerInit2(4, "Other", nullptr, &b));
    EXPECT_TRUE(KYXService_ServerExit2(4));
  });
  other.join();
  EXPECT_TRUE(Channel::IsValidChannelHandle(reinterpret_cast<Channel*>(a)));
  EXPECT_EQ(MultiSessionChannel::RecordCount(), 1u);
  EXPECT_TRUE(KYXService_ServerExit2(3));
}

// The socket-channel record is filled by the process's first start-up and
// only read afterwards: the channels of running sessions read it without a
// lock while later start-ups run.
TEST_F(AgentRoadTest, LaterStartUpsLeaveTheSocketChannelRecordAsItIs) {
  KYXService_Channel *a = nullptr, *b = nullptr;
  ASSERT_TRUE(KYXService_ServerInit2(3, "Sample", nullptr, &a));
  const PCoIPVChanAPI* record = SocketChanApi();
  const VChanInterface server = AsockChanServerTable();
  // Checks both flags and three function pointers together, so a copy taken while the record was
  // being cleared or refilled would fail on at least one of them.
  auto whole = [&](const PCoIPVChanAPI& r) {
    return r.wholeNames && !r.sessionAware && r.vchan.open == server.open &&
           r.vchan.close == server.close && r.vchan.send == server.send;
  };
  ASSERT_TRUE(whole(*record));
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0}, changed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      PCoIPVChanAPI copy;
      // Copies the record without a lock, as running channels read it, and judges the private
      // copy.
      std::memcpy(&copy, record, sizeof copy);
      if (!whole(copy)) ++changed;
      ++seen;
    }
  });
  while (seen.load() == 0) std::this_thread::yield();
  // Session 3 stays up throughout, so each round is a later start-up in a process whose record is
  // already filled.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(KYXService_ServerInit2(4, "Other", nullptr, &b));
    EXPECT_TRUE(KYXService_ServerExit2(4));
  }
  stop = true;
  reader.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(changed.load(), 0);
  EXPECT_EQ(SocketChanApi(), record);
  EXPECT_TRUE(whole(*record));
  EXPECT_TRUE(KYXService_ServerExit2(3));
}

TEST_F(AgentRoadTest, HundredStartUpsAndExitsInAPcoipSession) {
  StartSession();
  size_t baseline = 0;
  for (int i = 0; i < 100; ++i) {
    KYXService_QueryInterfaceInfo qi{};
    KYXService_Channel* channel = nullptr;
    ASSERT_TRUE(KYXService_ServerInit("Sample", &qi, &channel)) << i;
    auto* server = reinterpret_cast<Channel*>(channel);
    ASSERT_EQ(server->GetSessionType(), 0) << "the connected session decides at once";
    ASSERT_TRUE(KYXService_ServerExit()) << i;
    // Threads that live once per process (the runtime's and the host's)
    // exist after the first round.
    if (i == 0) baseline = ThreadCount();
  }
  EXPECT_EQ(MultiSessionChannel::RecordCount(), 0u);
  // A thread can stay listed for a moment after the exit returns, so the count is polled rather
  // than read once.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= baseline; }))
      << ThreadCount() << " threads, " << baseline << " after the first round";
}

TEST_F(AgentRoadTest, LastSessionsExitEndsTheTlsLibrary) {
  setenv("KYX_COMMON_APPDATA_DIR", (folder_ + "/appdata").c_str(), 1);
  StartSession();
  for (int round = 0; round < 2; ++round) {
    // The test brings the TLS library up itself, so the checks show that a start-up leaves it
    // running and that the exit of the only session ends it. The second round shows that it can be
    // initialised again afterwards.
    SSL_Init(nullptr, nullptr, nullptr);
    ASSERT_TRUE(SSL_IsInitialized());
    KYXService_QueryInterfaceInfo qi{};
    KYXService_Channel* channel = nullptr;
    ASSERT_TRUE(KYXService_ServerInit("Sample", &qi, &channel)) << round;
    EXPECT_TRUE(SSL_IsInitialized());
    ASSERT_TRUE(KYXService_ServerExit()) << round;
    EXPECT_FALSE(SSL_IsInitialized()) << round;
  }
  unsetenv("KYX_COMMON_APPDATA_DIR");
}

TEST_F(AgentRoadTest, StartUpWaitsForTheSessionToConnect) {
  StartSession();
  host_->DisconnectSession();
  std::thread connect([this] {
    // The 300 ms delay lets the start-up meet a disconnected session, yet stays far below the
    // 60000 ms it is prepared to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host_->ConnectSession();
  });
  KYXService_Channel* channel = nullptr;
  bool started = KYXService_ServerInit("Sample", nullptr, &channel);
  // Joined before the assertion, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  connect.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(reinterpret_cast<Channel*>(channel)->GetSessionType(), 0)
      << "the connect event decided the session during the wait";
  EXPECT_TRUE(KYXService_ServerExit());
}

TEST(ServerChannelTest, Names) {
  char pidText[16];
  std::snprintf(pidText, sizeof(pidText), "%04u", platform::CurrentProcessId());
  const std::string pid = pidText;
  EXPECT_EQ(ServerChannel::CreateChannelName("Sample", 2), "RPC#Sample#" + pid + "_0002");
  // All ones is -1 as a signed number, and zero-padding it to four places gives "-001".
  EXPECT_EQ(ServerChannel::CreateChannelName("Sample", 0xFFFFFFFFu), "RPC#Sample#" + pid + "_-001");
  // The fixed parts and the 19-letter token take 24 characters ("RPC#", token, "#"), which leaves
  // seven of the 31 for process and session.
  EXPECT_EQ(ServerChannel::CreateChannelName("CiscoVirtualChannel", 2).size(), 31u);
  EXPECT_LE(ServerChannel::CreateChannelName("ABCDEFGHIJKLMNOP", 123456).size(), 31u);
  // Seven-digit process ids: the cut takes session digits, never the id.
  struct Case {
    const char* token;
    uint32_t pid;
    const char* name;
  };
  // All cases use session 2. With a 16-letter token the prefix takes 21 of 31 characters, so
  // "4194303_0002" is cut to ten, "4194303_00". The legacy token writes hexadecimal instead: 4660
  // is 1234 and is followed by 002, while 0x10000 needs five digits and so takes all seven places
  // as 0010000.
  for (const Case& c : std::initializer_list<Case>{
           {"Sample", 4194303, "RPC#Sample#4194303_0002"},
           {"ABCDEFGHIJKLMNOP", 4194303, "RPC#ABCDEFGHIJKLMNOP#4194303_00"},
           {"ABCDEFGHIJKLMNOPQRS", 4194303, "RPC#ABCDEFGHIJKLMNOPQRS#4194303"},
           {"ABCDEFGHIJKLMNOP", 4194302, "RPC#ABCDEFGHIJKLMNOP#4194302_00"},
           // The legacy token: four digits of the id and three of the
           // session, or all seven for the id once it needs more than four.
           {"CiscoVirtualChannel", 4660, "RPC#CiscoVirtualChannel#1234002"},
           {"CiscoVirtualChannel", 0xFFFF, "RPC#CiscoVirtualChannel#FFFF002"},
           {"CiscoVirtualChannel", 0x10000, "RPC#CiscoVirtualChannel#0010000"},
           {"CiscoVirtualChannel", 0x11234, "RPC#CiscoVirtualChannel#0011234"},
           {"CiscoVirtualChannel", 4194303, "RPC#CiscoVirtualChannel#03FFFFF"},
       }) {
    EXPECT_EQ(ServerChannel::CreateChannelName(c.token, 2, c.pid), c.name) << c.token;
  }
  // The executable (service_agent_test) names a channel without token, cut
  // at 16 characters.
  EXPECT_EQ(ServerChannel::CreateChannelName("", 1).rfind("RPC#service_agent_te#", 0), 0u);
}

TEST(ServerChannelTest, FixedAnswers) {
  ServerChannel channel("Sample", 9);
  std::string listener;
  EXPECT_TRUE(channel.GetListenerInformation("anything", listener));
  EXPECT_EQ(listener, "127.0.0.1:9427");
  EXPECT_EQ(channel.GetVchanCfg(), 0x12u);
  EXPECT_EQ(channel.GetChannelKind(), 2u);
  // Construction alone enters the channel in the handle map; no thread has been started here.
  EXPECT_EQ(ServerChannel::HandleMap().Find(channel.GetServerHandle()), &channel);
}

// The sink's callbacks are lambdas without captures, so they cannot hold counters of their own.
// The counters are atomic because the server thread and the test thread both use them.
struct ThreadEvents {
  std::atomic<int> started{0}, stopped{0}, exited{0};
};
ThreadEvents gEvents;

TEST(ServerChannelTest, QuitEndsTheMainThreadAndTheCollectorDeletesTheChannel) {
  // Allocated with new because the collector takes ownership and deletes it; the test must not.
  auto* channel = new ServerChannel("Sample", 0x10001);
  uint64_t handle = channel->GetServerHandle();
  _KYXService_ServerNotifySink sink = {};
  // The pointer stored in instance comes back to onServerThreadExited, so the exited count rises
  // only through the value handed over here.
  sink.onServerThreadStarted = [](uint64_t, uint64_t, void** instance) {
    *instance = &gEvents;
    ++gEvents.started;
  };
  sink.onServerStopped = [](uint64_t, uint64_t) { ++gEvents.stopped; };
  sink.onServerThreadExited = [](uint64_t, void* instance, uint64_t) {
    ++static_cast<ThreadEvents*>(instance)->exited;
  };
  // Set before the thread starts, so that its started callback cannot be missed.
  channel->SetServerSink(sink, 77);
  ASSERT_TRUE(channel->StartMainThread());
  ASSERT_TRUE(WaitFor([] { return gEvents.started.load() == 1; }));
  auto& collector = ServerChannelGarbageCollector::Instance();
  collector.AddServerChannel(0x10001, channel);
  EXPECT_EQ(collector.PendingCount(), 1u) << "kept while its thread runs";
  // Read before the quit is posted: after that the collector may delete the channel at any moment,
  // so the test no longer touches it and uses the saved handle and id.
  uint32_t threadId = channel->mainThread().GetThreadId();
  ASSERT_NE(threadId, 0u);
  ASSERT_EQ(platform::PostToThread(threadId, GetAsyncQueueQuitMessageId(), 0, 0), 0u);
  // The thread's last step wakes the collector, which deletes the channel.
  EXPECT_TRUE(WaitFor([&] { return collector.PendingCount() == 0; }));
  // No further wait is needed: the channel is deleted only once its thread is done, so both
  // callbacks have run by the time nothing is pending.
  EXPECT_EQ(gEvents.stopped.load(), 1);
  EXPECT_EQ(gEvents.exited.load(), 1);
  EXPECT_EQ(ServerChannel::HandleMap().Find(handle), nullptr);
}

TEST(ServerChannelTest, FinalPassStopsRunningThreads) {
  auto* channel = new ServerChannel("Sample", 0x10002);
  ASSERT_TRUE(channel->StartMainThread());
  auto& collector = ServerChannelGarbageCollector::Instance();
  collector.AddServerChannel(0x10002, channel);
  // No quit message is posted in this test, so Stop itself has to end the running thread before it
  // can delete the channel and leave nothing pending.
  EXPECT_TRUE(collector.Stop());
  EXPECT_EQ(collector.PendingCount(), 0u);
}

}  // namespace
}  // namespace kyx
