// The JEX host end to end: the display client's host in this process with
// agent processes on libkyxjex.so, and jex-client with a plain-C service
// library while this process is the agent.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/jex/client_host.h"
#include "hosts/jex/jex_api.h"
#include "hosts/jex/jex_endpoint.h"
#include "hosts/jex/jex_folder.h"
#include "hosts/jex/jex_wire.h"
#include "hosts/pcoip/testdata/child_process.h"
#include "hosts/pcoip/testdata/test_stream.h"

namespace kyx::jex {
namespace {

using pcoip::testing::ChildProcess;

// The accepted names include both ends of the uint32_t range, 0 and 4294967295. The refused ones
// each break one rule: a leading zero, no digits, a value one past the maximum, text after the
// suffix, a sign, another prefix, or a letter among the digits.
TEST(JexFolderTest, SocketNamesAndLayout) {
  struct Case {
    const char* name;
    bool ok;
    uint32_t n;
  } cases[] = {{"flurn-1.sock", true, 1},    {"flurn-4294967295.sock", true, 0xFFFFFFFFu},
               {"flurn-0.sock", true, 0},    {"flurn-01.sock", false, 0},
               {"flurn-.sock", false, 0},    {"flurn-4294967296.sock", false, 0},
               {"flurn-1.sock.x", false, 0}, {"flurn--1.sock", false, 0},
               {"broker.sock", false, 0},    {"flurn-1a.sock", false, 0}};
  for (const Case& c : cases) {
    // The start value 77 is none of the expected numbers, so a parser that returned true without
    // storing its result would fail the comparison below.
    uint32_t n = 77;
    EXPECT_EQ(ParseFlurnSocketName(c.name, &n), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(n, c.n) << c.name;
    }
  }
  // The variable overrides the whole default layout, so it has to be gone before the default chain
  // can be compared.
  unsetenv("KYX_JEX_SESSION_DIR");
  // Builds the expected root independently of the code under test: TMPDIR counts only when it is
  // an absolute path, /tmp stands in otherwise, and exactly one slash is added when none ends it.
  std::string tmp = std::getenv("TMPDIR") != nullptr && std::getenv("TMPDIR")[0] == '/'
                        ? std::string(std::getenv("TMPDIR"))
                        : std::string("/tmp");
  if (tmp.back() != '/') tmp += '/';
  std::string root = tmp + "kyx-jex-" + std::to_string(getuid());
  EXPECT_EQ(SessionFolderChain(3), (std::vector<std::string>{root, root + "/wsession-3"}));
  setenv("KYX_JEX_SESSION_DIR", "/some/dir", 1);
  EXPECT_EQ(SessionFolderChain(3), std::vector<std::string>{"/some/dir"});
  unsetenv("KYX_JEX_SESSION_DIR");
  EXPECT_EQ(FlurnSocketPath("/f", 12), "/f/flurn-12.sock");
  // The path would be 1 + 120 + 13 = 134 characters, more than a Unix socket address holds, so the
  // result is empty and not a truncated path.
  EXPECT_EQ(FlurnSocketPath("/" + std::string(120, 'd'), 1), "");
}

TEST(JexFolderTest, WildcardRule) {
  // A star at the end matches the rest of a name, including nothing: "RPC#*" takes "RPC#" but not
  // "RPC", because the # belongs to the prefix. Without a star the whole name must be equal, so
  // "RPC#Sample" does not take "RPC#Sample#1".
  struct Case {
    const char* listener;
    const char* channel;
    bool matches;
  } cases[] = {{"RPC#Sample#1", "RPC#Sample#1", true},
               {"RPC#*", "RPC#Sample#1", true},
               {"RPC#*", "RPC#", true},
               {"RPC#*", "RPC", false},
               {"*", "anything", true},
               {"RPC#Sample", "RPC#Sample#1", false},
               {"RPC#S*", "RPC#Other", false},
               {"a*b", "a*b", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(ListenerMatches(c.listener, c.channel), c.matches) << c.listener << " " << c.channel;
  }
}

// What one end heard, as lines, in order.
class Heard {
 public:
  // Called from callbacks on other threads while the test thread waits, so the list is changed
  // under the lock and each waiter is woken to look again.
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    list_.push_back(text);
    cv_.notify_all();
  }
  // Searches the whole history, so a line that came before the call satisfies it at once and a
  // callback cannot be missed by waiting too late. For the same reason it cannot tell a second
  // identical line from the first; WaitCount does that. False means that the time ran out.
  bool Wait(const std::string& text, int seconds = 30) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const std::string& item : list_) {
        if (item == text) return true;
      }
      return false;
    });
  }
  // Waits until text was heard count times.
  bool WaitCount(const std::string& text, size_t count, int seconds = 30) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      size_t n = 0;
      for (const std::string& item : list_) n += item == text ? 1 : 0;
      // At least count, not exactly count: further copies may arrive between the wake-up and this
      // check.
      return n >= count;
    });
  }
  // Returns a copy, so that a caller can walk the lines without the lock while callbacks go on
  // adding.
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    return list_;
  }
  std::string Text() const {
    std::string all;
    // Goes through All and takes no lock itself; mu_ is not recursive, so holding it here while
    // calling All would deadlock.
    for (const std::string& item : All()) all += item + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// A channel of this process's side and what it heard.
struct Chan {
  // OnReceive returns buffers through this table, so it must be set before the channel is opened
  // or accepted.
  JexApiTable* table = nullptr;
  Heard heard;
  // Null means that there is nothing left to close. Tests reset it once the channel has ended, and
  // HostTest::CloseAll skips such entries.
  JexChannel* ch = nullptr;
  bool hold = false;  // keep received buffers
  // Guards the fields below it as well as the reading of hold in OnReceive. The heard list has its
  // own lock.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> received;
  std::vector<void*> held;
  uint32_t completions = 0;
  std::map<uint32_t, uint32_t> statuses;  // status -> count
  // Threads that ran a completion, so that a test can show that its own sending thread was not
  // among them.
  std::set<std::thread::id> completion_threads;

  // The client pointer given to OpenChannel or AcceptChannel is the Chan itself, so a Chan must
  // stay at its address until its last callback. The line's text is compared literally by the
  // tests.
  static void OnOpen(JexChannel*, int32_t status, uint64_t, uint64_t, void* client) {
    static_cast<Chan*>(client)->heard.Add("open status=" + std::to_string(status));
  }
  static void OnClose(JexChannel*, int32_t value, void* client) {
    auto* self = static_cast<Chan*>(client);
    uint32_t completions;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      // Samples the completion count at the moment of the close. "after=8" therefore proves that
      // eight completions had already run, while one that came later would leave the recorded
      // number too small and fail the test's comparison.
      completions = self->completions;
    }
    // The last touch: a test may let the channel go once it has heard this.
    self->heard.Add("close value=" + std::to_string(value) +
                    " after=" + std::to_string(completions));
  }
  static void OnSendComplete(JexChannel*, uint32_t status, uint64_t, uint64_t, uint64_t,
                             void* send_data) {
    // The Chan is found through the per-send pointer and not through the channel's client pointer,
    // so each Send in these tests passes its Chan as that argument.
    auto* self = static_cast<Chan*>(send_data);
    std::lock_guard<std::mutex> lock(self->mu);
    ++self->completions;
    // The map creates a missing status with count 0, so the first completion with a status makes
    // it 1.
    ++self->statuses[status];
    self->completion_threads.insert(std::this_thread::get_id());
    self->cv.notify_all();
  }
  static void OnReceive(JexChannel* ch, void* buffer, uint64_t length, uint64_t, void* client) {
    auto* self = static_cast<Chan*>(client);
    std::unique_lock<std::mutex> lock(self->mu);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    // The bytes are copied before the buffer is handed back, since after RecvComplete it is no
    // longer this side's to read.
    self->received.insert(self->received.end(), p, p + length);
    if (self->hold) {
      // A held buffer is not returned, which keeps its bytes counted against the sender's window.
      self->held.push_back(buffer);
      self->cv.notify_all();
      return;
    }
    self->cv.notify_all();
    // The lock is released before calling into the table. OnSendComplete takes the same
    // non-recursive mutex, so holding it across library code could block a completion.
    lock.unlock();
    self->table->RecvComplete(ch, buffer);
  }
  // n is the total since the Chan was made, not the number of new completions.
  bool WaitCompletions(uint32_t n, int seconds = 30) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return completions >= n; });
  }
  // Counts bytes and not callbacks, because one send may arrive in several pieces or in pieces
  // that do not match the sends.
  bool WaitReceived(size_t n, int seconds = 30) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return received.size() >= n; });
  }
};

const JexChannelCallbacks kChanCallbacks = {Chan::OnOpen, Chan::OnClose, Chan::OnSendComplete,
                                            nullptr, Chan::OnReceive};

// This process's listener and what it heard.
struct Listen {
  Heard heard;
  JexListener* l = nullptr;
  std::mutex mu;
  // The handle from the latest connect callback. It is null until one has come, so tests wait for
  // the connect line before they open channels on it.
  JexConnection* connection = nullptr;
  // Opens that a peer has announced, by channel name. A later open of the same name replaces the
  // earlier handle.
  std::map<std::string, JexChannel*> pending;

  static void OnConnect(const char* name, JexConnection* connection, uint64_t hub, int32_t,
                        uint32_t session, void* client) {
    auto* self = static_cast<Listen*>(client);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      // Stored before the line is added: a test that is woken by the line calls Connection()
      // straight away and must find the handle there.
      self->connection = connection;
    }
    self->heard.Add(std::string("connect ") + name + " session=" + std::to_string(session) +
                    " hub=" + std::to_string(hub));
  }
  // Records the open and returns without answering it. The test then accepts, rejects or closes
  // the pending handle from its own thread.
  static void OnPeerOpen(const char* name, int32_t, JexChannel* pending, uint32_t oc,
                         uint32_t flags, uint64_t, uint64_t, void* client) {
    auto* self = static_cast<Listen*>(client);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      // Set before the line is heard, for the same reason as the connection in OnConnect.
      self->pending[name] = pending;
    }
    char text[64];
    std::snprintf(text, sizeof(text), " constant=0x%x flags=0x%x", oc, flags);
    self->heard.Add(std::string("peer-open ") + name + text);
  }
  static void OnClose(JexListener*, void* client) {
    static_cast<Listen*>(client)->heard.Add("listener-closed");
  }
  static void OnDisconnect(int32_t, uint32_t session, void* client) {
    static_cast<Listen*>(client)->heard.Add("disconnect session=" + std::to_string(session));
  }
  JexConnection* Connection() {
    std::lock_guard<std::mutex> lock(mu);
    return connection;
  }
  JexChannel* Pending(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    // An unknown name gives null, because operator[] inserts an empty entry for it.
    return pending[name];
  }
};

const JexListenerCallbacks kListenCallbacks = {Listen::OnConnect, Listen::OnPeerOpen,
                                               Listen::OnClose, Listen::OnDisconnect};

class TempFolder {
 public:
  // mkdtemp replaces the X characters in place, so the template must be a writable array, and it
  // creates the folder with mode 0700. The host refuses folders open to others, so that mode is
  // needed.
  TempFolder() {
    char tmpl[] = "/tmp/jex-host-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the contents recursively, since sockets and subfolders may be left inside. rm deletes
  // a symbolic link and not its target, so a link to another test folder does not empty that one.
  ~TempFolder() {
    std::string cmd = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The display client's host in this process, agents as children.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before StartHost: the options there name no folder, so the environment is what
    // leads the host, and the agents started later, to this private folder.
    setenv("KYX_JEX_SESSION_DIR", folder_.path().c_str(), 1);
    unsetenv("KYX_JEX_FLURN_SESSION");
    StartHost();
  }
  void TearDown() override {
    // Channels are closed while the table still works. CloseAll also stops the host, so the Stop
    // that follows relies on a second call being harmless.
    CloseAll();
    host_->Stop();
    unsetenv("KYX_JEX_SESSION_DIR");
  }
  void StartHost() {
    // These values come back in other tests: session 4 in the agents' lines, the 32-digit id in
    // the compare commands, and the 13-character argument string in QueryInfo.
    JexClientHost::Options options;
    options.flurn_session = 4;
    options.serialized_id = "0123456789abcdef0123456789abcdef";
    options.have_args = true;
    options.plugin_args = "key=value,x=1";
    host_ = std::make_unique<JexClientHost>(options);
    std::string error;
    ASSERT_TRUE(host_->Start(&error)) << error;
    std::memset(&table_, 0, sizeof(table_));
    // The caller states the table's size before GetApi fills it; a size that does not fit is
    // refused, as JexHostOptions shows with 100.
    table_.size = JEX_API_TABLE_SIZE;
    ASSERT_EQ(JexClientHost::GetApi(nullptr, &table_), 0u);
    ASSERT_EQ(
        table_.CreateListener(0xFFFFFFFFu, "client*", &kListenCallbacks, &listen_, &listen_.l), 0);
    ASSERT_EQ(table_.ActivateListener(listen_.l), 0);
    // Comes after the listener is active, so that the listener hears the connect. The wait after
    // it also guarantees that Connection() is set for the tests.
    host_->ConnectSession();
    ASSERT_TRUE(listen_.heard.Wait("connect client* session=4 hub=0"));
  }
  // Closes what this side still has open (so that no callback outlives a
  // Chan of the test).
  void CloseAll() {
    for (Chan& chan : chans_) {
      if (chan.ch != nullptr) table_.CloseChannel(chan.ch, 0);
    }
    // Stopping the host after the closes ends the callbacks, which still point at the Chans and at
    // listen_.
    host_->Stop();
  }
  ChildProcess Agent() {
    // A child process that loads the library itself. Its printed lines are its callbacks and
    // command results, and waiting for the init line keeps commands from being sent to an agent
    // that failed to start.
    ChildProcess agent({JEX_TEST_AGENT});
    EXPECT_TRUE(agent.WaitLine("agent: init rc=0")) << agent.Transcript();
    return agent;
  }
  // The agent listens for name in mode and has heard connect.
  void AgentListens(ChildProcess& agent, const std::string& name, const std::string& mode) {
    // The connect callback may come before the command's answer.
    agent.WriteLine("listen " + name + " " + mode);
    // Waits for the connect and not for the command's answer, because opens sent to the agent make
    // sense once its listener is linked to session 4.
    ASSERT_TRUE(agent.WaitLine("agent: connect " + name + " session=4")) << agent.Transcript();
  }
  Chan& NewChan() {
    // A deque or list element keeps its address when others are added, and the library holds that
    // address as its client pointer.
    Chan& chan = chans_.emplace_back();
    chan.table = &table_;
    return chan;
  }
  // Opens name from this side; the agent accepts it in echo or hold mode
  // (through the listener of that name, when given).
  Chan& OpenToAgent(ChildProcess& agent, const std::string& name,
                    const std::string& listener = "") {
    Chan& chan = NewChan();
    // A result of 0 means that the open was taken, not that it succeeded; success arrives as "open
    // status=0". The values 0x15050028 and 0x80 travel with the open and reappear on the other end
    // as constant and flags.
    EXPECT_EQ(table_.OpenChannel(listen_.Connection(), name.c_str(), 0, &kChanCallbacks, 0x15050028,
                                 0, 0x80, 0, 0, &chan, &chan.ch),
              0);
    if (!listener.empty()) {
      EXPECT_TRUE(agent.WaitLine("agent: peer-open " + name + " listener=" + listener))
          << agent.Transcript();
    }
    // Both ends are awaited: after this the channel is usable from either side, and a test can
    // begin with data or a fault without racing the handshake.
    EXPECT_TRUE(agent.WaitLine("agent: open " + name + " status=0")) << agent.Transcript();
    EXPECT_TRUE(chan.heard.Wait("open status=0")) << chan.heard.Text();
    return chan;
  }

  // Members are destroyed in reverse order, so the folder outlives the host. The Chans and listen_
  // go before host_, which is why TearDown has to stop the host first.
  TempFolder folder_;
  std::unique_ptr<JexClientHost> host_;
  JexApiTable table_;
  Listen listen_;
  // A list keeps each Chan in place and in order of creation, so front() is the first channel a
  // test made.
  std::list<Chan> chans_;
};

// Every order in which an acceptor can answer an open, with what each side
// hears. The display client opens; the agent's listener leaves the open to
// the commands.
TEST_F(HostTest, AcceptorAnswersAnOpen) {
  // One row per way to answer. The opener hears 0 when the agent accepts and resumes, 9 when it
  // refuses without accepting, and 7 when it accepts and then closes before resuming. Each %s in
  // agent_hears is filled with the row's channel name.
  struct Case {
    std::vector<std::string> agent_commands;  // after the peer open
    std::vector<std::string> agent_hears;
    std::string opener_hears;  // the opener's open result
    bool then_open;
  } cases[] = {
      {{"accept", "resume"}, {"open %s status=0"}, "open status=0", true},
      {{"reject"}, {"reject %s rc=0"}, "open status=9", false},
      {{"accept", "close"}, {"open %s status=0", "close %s value=7"}, "open status=7", false},
      {{"close"}, {"closing %s rc=0"}, "open status=9", false},
  };
  ChildProcess agent = Agent();
  // The "pend" mode leaves an open unanswered until a command names it. The wildcard covers pend0
  // to pend3 as well as the later pendlate and pendsync.
  AgentListens(agent, "pend*", "pend");
  int n = 0;
  for (const Case& c : cases) {
    // Each row has its own name, so a line awaited here cannot be one that an earlier row
    // produced.
    std::string name = "pend" + std::to_string(n++);
    Chan& chan = NewChan();
    ASSERT_EQ(table_.OpenChannel(listen_.Connection(), name.c_str(), 0, &kChanCallbacks, 0x15050028,
                                 0, 0x80, 0, 0, &chan, &chan.ch),
              0);
    ASSERT_TRUE(agent.WaitLine("agent: peer-open " + name +
                               " listener=pend* constant=0x15050028 flags=0x80"))
        << agent.Transcript();
    // The commands are sent in order without waiting between them, so accept is still ahead of
    // resume or close when the agent reads them.
    for (const std::string& cmd : c.agent_commands) agent.WriteLine(cmd + " " + name);
    for (const std::string& line : c.agent_hears) {
      char text[128];
      std::snprintf(text, sizeof(text), line.c_str(), name.c_str());
      ASSERT_TRUE(agent.WaitLine(std::string("agent: ") + text)) << agent.Transcript();
    }
    ASSERT_TRUE(chan.heard.Wait(c.opener_hears)) << name << "\n" << chan.heard.Text();
    if (c.then_open) {
      // Data flows once resumed; closing ends both ends with their close
      // callbacks.
      static const char kHello[] = "hello";
      ASSERT_EQ(table_.Send(chan.ch, 0, 0, kHello, 5, &chan, nullptr), 0);
      // Five bytes held on the agent's side show that the whole of "hello" arrived.
      ASSERT_TRUE(agent.WaitLine("agent: held " + name + " total=5")) << agent.Transcript();
      ASSERT_EQ(table_.CloseChannel(chan.ch, 0), 0);
      // Value 7 is the orderly close, and after=1 shows that the single send completed before the
      // close was reported.
      ASSERT_TRUE(chan.heard.Wait("close value=7 after=1")) << chan.heard.Text();
      ASSERT_TRUE(agent.WaitLine("agent: close " + name + " value=7")) << agent.Transcript();
      // The handle is dead once its close callback has run. Using it again gives a status, as it
      // is looked up and not followed.
      EXPECT_EQ(table_.CloseChannel(chan.ch, 0), JEX_STATUS_NOT_FOUND);
    } else {
      // A failed open is the opener's last callback for the channel.
      EXPECT_EQ(table_.Send(chan.ch, 0, 0, "x", 1, &chan, nullptr), JEX_STATUS_NOT_FOUND);
    }
    // The channel has ended in each row by now, so CloseAll must not close it again.
    chan.ch = nullptr;
  }
  // The opener closing before any answer: its open fails, then its close
  // callback ends it; the agent's pending open is gone.
  Chan& early = NewChan();
  ASSERT_EQ(table_.OpenChannel(listen_.Connection(), "pendlate", 0, &kChanCallbacks, 1, 0, 0, 0, 0,
                               &early, &early.ch),
            0);
  ASSERT_TRUE(agent.WaitLine("agent: peer-open pendlate")) << agent.Transcript();
  ASSERT_EQ(table_.CloseChannel(early.ch, 0), 0);
  ASSERT_TRUE(early.heard.Wait("close value=7 after=0")) << early.heard.Text();
  // Compares the full list, not just the presence of a line: the failed open comes first, the
  // close second, and nothing else was reported.
  EXPECT_EQ(early.heard.All(),
            (std::vector<std::string>{"open status=7", "close value=7 after=0"}));
  early.ch = nullptr;
  // The withdrawal reaches the agent before a later open on the same link.
  Chan& sync = NewChan();
  ASSERT_EQ(table_.OpenChannel(listen_.Connection(), "pendsync", 0, &kChanCallbacks, 1, 0, 0, 0, 0,
                               &sync, &sync.ch),
            0);
  // Messages on one link keep their order. Once the agent has announced pendsync it has therefore
  // already handled the withdrawal of pendlate, and the accept that follows must find nothing.
  ASSERT_TRUE(agent.WaitLine("agent: peer-open pendsync")) << agent.Transcript();
  agent.WriteLine("accept pendlate");
  ASSERT_TRUE(agent.WaitLine("agent: accept pendlate rc=5")) << agent.Transcript();
}

// The agent opens and this side answers, through the table in process.
TEST_F(HostTest, AgentOpensAndThisSideAnswers) {
  ChildProcess agent = Agent();
  // No channel named "unused" is opened. The listener serves to show, through its connect line,
  // that the agent is linked before it is told to open channels.
  AgentListens(agent, "unused", "pend");
  // The mirror image of AcceptorAnswersAnOpen: the agent now hears 0, 9 or 7 for the same three
  // kinds of answer.
  struct Case {
    const char* name;
    const char* answer;  // accept+resume, reject, accept+close
    const char* agent_hears;
  } cases[] = {{"client-a", "resume", "agent: open client-a status=0"},
               {"client-b", "reject", "agent: open client-b status=9"},
               {"client-c", "close", "agent: open client-c status=7"}};
  for (const Case& c : cases) {
    agent.WriteLine(std::string("open ") + c.name + " hold");
    // The peer-open line is the sign that Pending has the handle, so it has to be awaited before
    // the handle is fetched.
    ASSERT_TRUE(
        listen_.heard.Wait(std::string("peer-open ") + c.name + " constant=0x15050028 flags=0x80"))
        << listen_.heard.Text();
    JexChannel* pending = listen_.Pending(c.name);
    Chan& chan = NewChan();
    if (std::strcmp(c.answer, "reject") == 0) {
      // The opener hears status 9 for a rejection. This Chan gets no handle and no callbacks,
      // because the open was never accepted with it.
      ASSERT_EQ(table_.RejectChannel(pending, 2, 0, 0), 0);
    } else {
      JexChannel* out = nullptr;
      ASSERT_EQ(table_.AcceptChannel(pending, 0x100, &kChanCallbacks, 0, 0, &chan, &out), 0);
      // Accepting does not make a new object: the pending handle goes on as the channel's handle,
      // so the two may be used interchangeably.
      EXPECT_EQ(out, pending);
      ASSERT_TRUE(chan.heard.Wait("open status=0")) << chan.heard.Text();
      if (std::strcmp(c.answer, "resume") == 0) {
        // The acceptor's own open callback has already come, but the agent hears of success only
        // with the resume. A second resume is a state error and changes nothing.
        ASSERT_EQ(table_.ResumeChannel(pending, 0, 0), 0);
        EXPECT_EQ(table_.ResumeChannel(pending, 0, 0), JEX_STATUS_BAD_STATE);
        chan.ch = pending;
      } else {
        // The same handle is closed after the accept and before a resume, so the agent's open
        // fails with 7 in place of completing.
        ASSERT_EQ(table_.CloseChannel(pending, 0), 0);
        ASSERT_TRUE(chan.heard.Wait("close value=7 after=0")) << chan.heard.Text();
      }
    }
    ASSERT_TRUE(agent.WaitLine(c.agent_hears)) << agent.Transcript();
  }
  // The agent closes the open one: this side hears it and needs no close.
  agent.WriteLine("close client-a");
  // client-a is the first row, so its Chan is at the front of the list, and it is the one channel
  // still open.
  Chan& open = chans_.front();
  ASSERT_TRUE(open.heard.Wait("close value=7 after=0")) << open.heard.Text();
  ASSERT_TRUE(agent.WaitLine("agent: close client-a value=7")) << agent.Transcript();
  // The peer's close has already ended the handle here, so an extra close is answered with not
  // found.
  EXPECT_EQ(table_.CloseChannel(open.ch, 0), JEX_STATUS_NOT_FOUND);
  open.ch = nullptr;
}

// Opens go to an exact listener first, else to a wildcard; an open that no
// listener matches waits for one.
TEST_F(HostTest, OpensFindTheirListener) {
  ChildProcess agent = Agent();
  // The wildcard is registered before the exact name. If the order of registration decided, the
  // first open below would go to the wrong listener.
  AgentListens(agent, "RPC#*", "hold");
  AgentListens(agent, "RPC#Sample#1", "echo");
  OpenToAgent(agent, "RPC#Sample#1", "RPC#Sample#1");
  OpenToAgent(agent, "RPC#Other", "RPC#*");
  Chan& waiting = NewChan();
  // The open returns 0 although the agent has no listener for "late". It stays waiting and is
  // delivered when the next command creates that listener.
  ASSERT_EQ(table_.OpenChannel(listen_.Connection(), "late", 0, &kChanCallbacks, 1, 0, 0, 0, 0,
                               &waiting, &waiting.ch),
            0);
  // Echo mode accepts without a further command, so the waiting open completes as soon as the
  // listener exists.
  agent.WriteLine("listen late echo");
  ASSERT_TRUE(agent.WaitLine("agent: peer-open late listener=late")) << agent.Transcript();
  ASSERT_TRUE(waiting.heard.Wait("open status=0")) << waiting.heard.Text();
  // The same the other way: the agent's open waits for a listener here.
  agent.WriteLine("open unheard hold");
  ASSERT_TRUE(agent.WaitLine("agent: opening unheard rc=0")) << agent.Transcript();
  // A local listener, so its closing has to be confirmed before the function ends and its memory
  // goes.
  Listen late;
  ASSERT_EQ(table_.CreateListener(0xFFFFFFFFu, "unheard", &kListenCallbacks, &late, &late.l), 0);
  ASSERT_EQ(table_.ActivateListener(late.l), 0);
  ASSERT_TRUE(late.heard.Wait("peer-open unheard constant=0x15050028 flags=0x80"))
      << late.heard.Text();
  ASSERT_EQ(table_.CloseListener(late.l), 0);
  // listener-closed is the confirmation that the library has done with this Listen. The agent's
  // open was announced to it but not answered, and it ends with status 9.
  ASSERT_TRUE(late.heard.Wait("listener-closed"));
  // An announced open that nobody took is refused with its listener.
  ASSERT_TRUE(agent.WaitLine("agent: open unheard status=9")) << agent.Transcript();
}

// Random-sized data both ways (this side sends, the agent echoes), cut into
// pieces of every size.
TEST_F(HostTest, RandomDataBothWaysArrivesWhole) {
  // Each row sends at least total bytes in sends of 1 to max_size bytes. The first row carries 12
  // MiB with sends of up to 4 MiB; the one-byte split carries just 40000 bytes, as cutting that
  // finely costs far more steps per byte.
  struct Case {
    uint32_t split;
    uint32_t max_size;
    uint32_t total;
  } cases[] = {{0, 4u << 20, 12u << 20}, {23, 256u << 10, 1u << 20}, {1, 3000, 40000}};
  ChildProcess agent = Agent();
  AgentListens(agent, "echo*", "echo");
  int n = 0;
  for (const Case& c : cases) {
    host_->SetSplit(c.split);
    std::string name = "echo" + std::to_string(n++);
    Chan& chan = OpenToAgent(agent, name);
    // The seed depends only on the split (17, 40 and 18), so a failing run can be repeated with
    // the same sizes and bytes.
    pcoip::testing::SplitMix rng(c.split + 17);
    std::deque<std::vector<uint8_t>> sent;  // alive until their completion
    std::vector<uint8_t> expected;
    uint32_t sends = 0;
    // The last send may overshoot: in the 40000-byte row the sum can end as high as 42999. The
    // later checks therefore use expected.size() and not c.total.
    while (expected.size() < c.total) {
      // About one send in eight has exactly the largest size, which a plain random draw would
      // rarely hit. The others are 1 + r % max_size, so none is empty.
      uint32_t size =
          rng.Next() % 8 == 0 ? c.max_size : 1 + static_cast<uint32_t>(rng.Next() % c.max_size);
      std::vector<uint8_t>& buf = sent.emplace_back(size);
      for (uint32_t i = 0; i < size; ++i) buf[i] = static_cast<uint8_t>(rng.Next());
      expected.insert(expected.end(), buf.begin(), buf.end());
      ASSERT_EQ(table_.Send(chan.ch, 0, 0, buf.data(), size, &chan, nullptr), 0);
      ++sends;
    }
    // Completions and the echo are separate events. The sent buffers must live until the former,
    // and the comparison needs the latter, so both are awaited.
    ASSERT_TRUE(chan.WaitCompletions(sends, 120)) << c.split;
    ASSERT_TRUE(chan.WaitReceived(expected.size(), 120)) << c.split;
    // Held to the end of the round, because the library's threads write these same fields.
    std::lock_guard<std::mutex> lock(chan.mu);
    EXPECT_EQ(chan.statuses[JEX_STATUS_OK], sends);
    ASSERT_EQ(chan.received.size(), expected.size());
    EXPECT_TRUE(chan.received == expected) << "split " << c.split;
    // Completions never run on the sending thread.
    EXPECT_EQ(chan.completion_threads.count(std::this_thread::get_id()), 0u);
  }
}

// Buffers the receiver keeps stop the sender at the window; returning them
// lets the rest through.
TEST_F(HostTest, UnreturnedBuffersStallTheSender) {
  ChildProcess agent = Agent();
  AgentListens(agent, "hold*", "hold");
  Chan& chan = OpenToAgent(agent, "hold1");
  // Four sends of 524288 bytes make 2097152 bytes, twice the window of 1048576. The same buffer
  // serves all four, since the library only reads it.
  std::vector<uint8_t> data(512 * 1024, 0x5A);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(table_.Send(chan.ch, 0, 0, data.data(), data.size(), &chan, nullptr), 0);
  // The agent holds exactly two sends' worth and returns none of it, so the window has no room
  // left for a third.
  ASSERT_TRUE(agent.WaitLine("agent: held hold1 total=1048576")) << agent.Transcript();
  ASSERT_TRUE(chan.WaitCompletions(2));
  {
    // The window is full: the third send cannot have been written.
    std::lock_guard<std::mutex> lock(chan.mu);
    EXPECT_EQ(chan.completions, 2u);
  }
  // Returning the held buffers opens the window again. The total then reaches 4 x 524288 = 2097152
  // and the last two completions follow.
  agent.WriteLine("release hold1");
  ASSERT_TRUE(agent.WaitLine("agent: held hold1 total=2097152")) << agent.Transcript();
  ASSERT_TRUE(chan.WaitCompletions(4));
}

// Every accepted send completes exactly once, also when the agent dies
// mid-send or the channel is dropped; the close callback comes after them.
TEST_F(HostTest, EverySendCompletesOnce) {
  // Eight sends of 512 KiB are queued against a 1 MiB window: two complete as OK and the other six
  // must fail with the row's status. That is link lost when the process dies, and closed when just
  // the channel is dropped.
  struct Case {
    const char* how;
    uint32_t failed_status;
  } cases[] = {{"kill", JEX_STATUS_LINK_LOST}, {"drop", JEX_STATUS_CLOSED}};
  for (const Case& c : cases) {
    // A new agent for each row, as the first one has been killed. The name hold1 can be used again
    // because its channel has ended.
    ChildProcess agent = Agent();
    AgentListens(agent, "hold*", "hold");
    Chan& chan = OpenToAgent(agent, "hold1");
    std::vector<uint8_t> data(512 * 1024, 0x33);
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(table_.Send(chan.ch, 0, 0, data.data(), data.size(), &chan, nullptr), 0);
    ASSERT_TRUE(agent.WaitLine("agent: held hold1 total=1048576")) << agent.Transcript();
    // The agent holding the window's bytes does not mean the writer has
    // already completed the second send: wait for it, or the fault can come
    // in between and fail that send too.
    ASSERT_TRUE(chan.WaitCompletions(2)) << c.how;
    if (std::strcmp(c.how, "kill") == 0) {
      agent.Kill(SIGKILL);
      agent.Wait(10000);
    } else {
      ASSERT_TRUE(host_->DropChannel("hold1"));
      // The drop reaches the other end too, and with value 8, which sets it apart from the 7 of an
      // orderly close.
      ASSERT_TRUE(agent.WaitLine("agent: close hold1 value=8")) << agent.Transcript();
    }
    // after=8 is the ordering proof: the six failed completions ran before the close callback and
    // not behind it.
    ASSERT_TRUE(chan.heard.Wait("close value=8 after=8")) << c.how << "\n" << chan.heard.Text();
    std::lock_guard<std::mutex> lock(chan.mu);
    EXPECT_EQ(chan.completions, 8u) << c.how;
    EXPECT_EQ(chan.statuses[JEX_STATUS_OK], 2u) << c.how;
    // 2 + 6 = 8, so no send was lost and none completed twice.
    EXPECT_EQ(chan.statuses[c.failed_status], 6u) << c.how;
    chan.ch = nullptr;
  }
}

// A display client that goes away and comes back: the agent hears
// disconnect, then connect, and opens again.
TEST_F(HostTest, RestartedDisplayClientGivesDisconnectThenConnect) {
  ChildProcess agent = Agent();
  AgentListens(agent, "echo*", "echo");
  OpenToAgent(agent, "echo1");
  host_->Stop();
  ASSERT_TRUE(agent.WaitLine("agent: close echo1 value=8")) << agent.Transcript();
  ASSERT_TRUE(agent.WaitLine("agent: disconnect echo* session=4")) << agent.Transcript();
  // The old Chans can go, since the stopped host no longer calls them. They must go as well: their
  // handles belong to the ended host, and CloseAll would pass them to the new table.
  chans_.clear();
  // Marks the restart in the history, so that a failure's output shows which lines belong to which
  // host.
  listen_.heard.Add("-- restart");
  // Uses the same folder and Flurn session, which is how the running agent finds the new host
  // without a command.
  StartHost();
  // The agent's listener survived the loss of the link. It was not registered again, and still it
  // hears the new connect.
  ASSERT_TRUE(agent.WaitLine("agent: connect echo* session=4")) << agent.Transcript();
  OpenToAgent(agent, "echo2");
  // The session's own disconnect and connect reach the agent as well.
  host_->DisconnectSession();
  ASSERT_TRUE(agent.WaitLine("agent: close echo2 value=8")) << agent.Transcript();
  ASSERT_TRUE(agent.WaitLine("agent: disconnect echo* session=4")) << agent.Transcript();
  host_->ConnectSession();
  ASSERT_TRUE(agent.WaitLine("agent: connect echo* session=4")) << agent.Transcript();
  // After the clear above, the front is echo2, which the disconnect has already closed.
  chans_.front().ch = nullptr;
}

// JEX_Uninit with channels open ends every thread of the library; the
// library can be initialised again.
TEST_F(HostTest, UninitWithChannelsOpenLeavesNoThread) {
  // Starts the agent directly and not through Agent(), because the thread count it prints before
  // its init line is needed as the baseline.
  ChildProcess agent({JEX_TEST_AGENT});
  std::string baseline;
  ASSERT_TRUE(agent.WaitLine("agent: threads ", 30000, &baseline)) << agent.Transcript();
  // Cuts the fixed text and leaves the number as a string, which is enough for the comparison
  // after the uninit.
  baseline = baseline.substr(std::strlen("agent: threads "));
  ASSERT_TRUE(agent.WaitLine("agent: init rc=0")) << agent.Transcript();
  AgentListens(agent, "echo*", "echo");
  Chan& chan = OpenToAgent(agent, "echo1");
  agent.WriteLine("session");
  ASSERT_TRUE(agent.WaitLine("agent: session rc=0 id=4")) << agent.Transcript();
  agent.WriteLine("compare 0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(agent.WaitLine("agent: compare 0123456789abcdef0123456789abcdef 1"))
      << agent.Transcript();
  // The id differs from the host's in its last digit only (e for f), so a comparison of a prefix
  // would wrongly answer 1.
  agent.WriteLine("compare 0123456789abcdef0123456789abcdee");
  ASSERT_TRUE(agent.WaitLine("agent: compare 0123456789abcdef0123456789abcdee 0"))
      << agent.Transcript();
  agent.WriteLine("uninit");
  // An equal count before init and after uninit shows that the library ended each thread it had
  // started, although a channel was still open.
  ASSERT_TRUE(agent.WaitLine("agent: uninit threads=" + baseline)) << agent.Transcript();
  // This side sees the uninit as a lost link: value 8, with no completions because nothing was
  // sent.
  ASSERT_TRUE(chan.heard.Wait("close value=8 after=0")) << chan.heard.Text();
  chan.ch = nullptr;
  agent.WriteLine("init");
  ASSERT_TRUE(agent.WaitLine("agent: init rc=0")) << agent.Transcript();
  AgentListens(agent, "echo*", "echo");
  OpenToAgent(agent, "echo2");
}

// Only processes of the same user are served; an unsafe folder is refused.
TEST_F(HostTest, AnotherUserOrAnUnsafeFolderIsRefused) {
  // Only root can switch to another user id, and the test means nothing when both ends have the
  // same user.
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string path = host_->SocketPath();
  // Another user cannot even reach the folder; grant it the socket's
  // folder for the test so that only the peer check stands.
  ASSERT_EQ(chmod(folder_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  // Python's socket module as that other user: it sends a well-formed
  // hello and must get the end of the stream instead of a welcome.
  std::string script =
      "import os, socket, struct, sys\n"
      "os.setgid(65534); os.setuid(65534)\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n"
      "    s.sendall(struct.pack('<IIIIIII', 1, 20, 0x4B4A4558, 1, 1, os.getpid(), 4))\n"
      "    data = s.recv(64)\n"
      "except (ConnectionResetError, BrokenPipeError):\n"
      "    data = b''\n"
      "print('refused' if data == b'' else 'welcomed', flush=True)\n";
  // The script drops its group before its user, since after setuid it may no longer change groups.
  // The hello's 20 is the byte length of the five words after it. A reset, a broken pipe and an
  // empty read all count as refused, because the host may close before, during or after the send.
  ChildProcess other({KYX_PYTHON, "-c", script, path});
  EXPECT_TRUE(other.WaitLine("refused")) << other.Transcript();
  EXPECT_EQ(other.Wait(10000), 0);
  // The owner-only mode is put back, so that what follows fails for its own reason and not because
  // of this folder's mode.
  ASSERT_EQ(chmod(folder_.path().c_str(), 0700), 0);
  // A second host cannot take a live host's socket; folders open to others
  // or symlinked are refused.
  std::string error;
  JexClientHost::Options options;
  options.flurn_session = 4;
  options.folder = folder_.path();
  {
    // The same folder and Flurn session give the same socket path, on which the fixture's host is
    // still listening.
    JexClientHost second(options);
    EXPECT_FALSE(second.Start(&error));
  }
  // The live host is stopped before the folder checks, so a socket in use cannot be the cause of
  // the next refusals.
  CloseAll();
  TempFolder open_folder;
  ASSERT_EQ(chmod(open_folder.path().c_str(), 0755), 0);
  options.folder = open_folder.path();
  {
    JexClientHost host(options);
    EXPECT_FALSE(host.Start(&error));
    EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
  }
  std::string link = open_folder.path() + "/link";
  // The target is the fixture's folder, which is owner-only again. What is wrong with this path is
  // the link itself, and the error text has to say so.
  ASSERT_EQ(symlink(folder_.path().c_str(), link.c_str()), 0);
  options.folder = link;
  {
    JexClientHost host(options);
    EXPECT_FALSE(host.Start(&error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  }
}

TEST_F(HostTest, QueryInfoAnswersArgsAndTheAuxiliaryFlow) {
  static const char kKey[] = JEX_PLUGIN_ARGS_KEY;
  uint32_t size = 0;
  // A null buffer asks for the size alone. "key=value,x=1" has 13 characters, and no terminator is
  // counted.
  ASSERT_EQ(table_.QueryInfo(JEX_QUERY_STRING, 0, kKey, 19, nullptr, &size), 0);
  EXPECT_EQ(size, 13u);
  char buf[32];
  std::memset(buf, '#', sizeof(buf));
  // With room for 5 bytes the call reports more data and raises small to the 13 that are needed,
  // so a caller can allocate and try again.
  uint32_t small = 5;
  EXPECT_EQ(table_.QueryInfo(JEX_QUERY_STRING, 0, kKey, 19, buf, &small), JEX_STATUS_MORE_DATA);
  EXPECT_EQ(small, 13u);
  ASSERT_EQ(table_.QueryInfo(JEX_QUERY_STRING, 0, kKey, 19, buf, &size), 0);
  // The buffer was filled with # beforehand. Character 14 is still #, which proves that nothing is
  // written after the 13th.
  EXPECT_EQ(std::string(buf, 14), "key=value,x=1#");  // unterminated
  // The key is matched by its given length too: 18 in place of 19 names a different key and is not
  // found.
  EXPECT_EQ(table_.QueryInfo(JEX_QUERY_STRING, 0, kKey, 18, nullptr, &size), JEX_STATUS_NOT_FOUND);
  AuxFlowInfo aux;
  std::memset(&aux, 0, sizeof(aux));
  // -2 selects this process's own flow and gets an answer, while -1 is refused below. The selector
  // is passed by address with its size, 4.
  int32_t which = -2;
  uint32_t aux_size = sizeof(aux);
  ASSERT_EQ(table_.QueryInfo(JEX_QUERY_AUX_FLOW, 0, &which, 4, &aux, &aux_size), 0);
  EXPECT_STREQ(aux.destination, "127.0.0.1");
  EXPECT_EQ(aux.key_size, 32u);
  EXPECT_STREQ(aux.algorithm, "sha256");
  EXPECT_NE(std::vector<uint8_t>(aux.key, aux.key + 32), std::vector<uint8_t>(32, 0));
  which = -1;
  EXPECT_EQ(table_.QueryInfo(JEX_QUERY_AUX_FLOW, 0, &which, 4, &aux, &aux_size),
            JEX_STATUS_NOT_FOUND);
  uint32_t session = 0;
  ASSERT_EQ(table_.JEX_GetCurrentProcessSessionId(&session), 0);
  EXPECT_EQ(session, 4u);
  EXPECT_EQ(table_.CompareSerializedId(4, "0123456789abcdef0123456789abcdef"), 1);
  // A string of another length is simply unequal and gives 0, not an error.
  EXPECT_EQ(table_.CompareSerializedId(4, "nope"), 0);
}

TEST(JexHostOptions, NoRuvoAndRandomSerializedIds) {
  TempFolder folder;
  JexClientHost::Options options;
  options.folder = folder.path();
  // Without ruvo the flow query must say not supported, which differs from the not found given for
  // arguments that were not supplied.
  options.ruvo = false;
  JexClientHost host(options);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  // No serialized id was given, so the host makes one: 32 characters, each a lower-case
  // hexadecimal digit.
  EXPECT_EQ(host.serialized_id().size(), 32u);
  EXPECT_EQ(host.serialized_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  JexApiTable table;
  std::memset(&table, 0, sizeof(table));
  // A table size that is too small is refused before the right size is tried, so one table serves
  // both checks.
  table.size = 100;
  EXPECT_NE(JexClientHost::GetApi(nullptr, &table), 0u);
  table.size = JEX_API_TABLE_SIZE;
  ASSERT_EQ(JexClientHost::GetApi(nullptr, &table), 0u);
  AuxFlowInfo aux;
  int32_t which = -2;
  uint32_t size = sizeof(aux);
  EXPECT_EQ(table.QueryInfo(JEX_QUERY_AUX_FLOW, 0, &which, 4, &aux, &size),
            JEX_STATUS_NOT_SUPPORTED);
  uint32_t args_size = 0;
  EXPECT_EQ(table.QueryInfo(JEX_QUERY_STRING, 0, JEX_PLUGIN_ARGS_KEY, 19, nullptr, &args_size),
            JEX_STATUS_NOT_FOUND);
  // Hub and message-channel slots stay empty.
  EXPECT_EQ(table.CreateHubListener, nullptr);
  EXPECT_EQ(table.OpenMsgChannel, nullptr);
  EXPECT_EQ(table.GetPlatformSessionId, nullptr);
  // The second host uses the same options and thus the same socket path, so the first has to stop
  // listening. Its id can still be read for the comparison.
  host.Stop();
  JexClientHost other(options);
  ASSERT_TRUE(other.Start(&error)) << error;
  EXPECT_NE(other.serialized_id(), host.serialized_id());
}

// libkyxjex.so loaded into this process, as the service's loader does.
class JexLibrary {
 public:
  JexLibrary() {
    // RTLD_NOW makes unresolved symbols fail here and not in a later call. RTLD_LOCAL keeps the
    // library's symbols out of other lookups, which matters because this program also uses host
    // code of its own.
    module_ = dlopen(JEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) return;
    get_version = reinterpret_cast<JEX_GetIntfVer_fn>(dlsym(module_, "JEX_GetIntfVer"));
    init = reinterpret_cast<JEX_Init_fn>(dlsym(module_, "JEX_Init"));
    init_ex = reinterpret_cast<JEX_InitEx_fn>(dlsym(module_, "JEX_InitEx"));
    uninit = reinterpret_cast<JEX_Uninit_fn>(dlsym(module_, "JEX_Uninit"));
  }
  ~JexLibrary() {
    // Uninit comes before dlclose: a library thread still running when the code is unmapped would
    // crash the process. Tests may have called it already, so it has to tolerate being repeated.
    if (uninit != nullptr) uninit();
    if (module_ != nullptr) dlclose(module_);
  }
  // False if the library or one of its four entry points was missing; the constructor leaves those
  // pointers null and does not fail by itself.
  bool loaded() const { return module_ && get_version && init && init_ex && uninit; }

  JEX_GetIntfVer_fn get_version = nullptr;
  JEX_Init_fn init = nullptr;
  JEX_InitEx_fn init_ex = nullptr;
  JEX_Uninit_fn uninit = nullptr;

 private:
  void* module_ = nullptr;
};

TEST(JexLibraryTest, InitRefusesWhatItDoesNotSpeak) {
  JexLibrary lib;
  ASSERT_TRUE(lib.loaded());
  JexIntfVersion version{};
  ASSERT_EQ(lib.get_version(&version), 0);
  EXPECT_EQ(version.major, 2);
  EXPECT_EQ(version.minor, 1);
  JexApiTable table;
  std::memset(&table, 0, sizeof(table));
  table.size = JEX_API_TABLE_SIZE;
  table.version = 2;
  // Each row spoils one thing: a major version below or above 2, an unknown flag, or a table size
  // that is too small. The last two are argument errors, not version errors.
  struct Case {
    uint16_t major;
    uint32_t flag;
    uint64_t size;
    int32_t expected;
  } cases[] = {{1, 0, 272, JEX_STATUS_VERSION},
               {3, 0, 272, JEX_STATUS_VERSION},
               {2, 2, 272, JEX_STATUS_INVALID_ARG},
               {2, 0, 100, JEX_STATUS_INVALID_ARG}};
  for (const Case& c : cases) {
    JexIntfVersion v{c.major, 0};
    table.size = c.size;
    EXPECT_EQ(lib.init(&v, c.flag, &table), c.expected) << c.major << " " << c.flag;
  }
  EXPECT_EQ(lib.init(nullptr, 0, &table), JEX_STATUS_INVALID_ARG);
  table.size = JEX_API_TABLE_SIZE;
  // Minor 0 is accepted by a library that reports 2.1, so only the major number has to match.
  JexIntfVersion v{2, 0};
  // Hub mode: mode 2 for this Windows session (-2) or all of them (-1).
  EXPECT_EQ(lib.init_ex(&v, 1, 0xFFFFFFFEu, 0, nullptr, &table), JEX_STATUS_INVALID_ARG);
  EXPECT_EQ(lib.init_ex(&v, 2, 5, 0, nullptr, &table), JEX_STATUS_INVALID_ARG);
  // The first success. From here on another init in either mode is a state error until uninit.
  ASSERT_EQ(lib.init(&v, 1, &table), 0);
  EXPECT_EQ(lib.init_ex(&v, 2, 0xFFFFFFFEu, 0, nullptr, &table), JEX_STATUS_BAD_STATE)
      << "one mode at a time";
  EXPECT_EQ(table.size, JEX_API_TABLE_SIZE);
  EXPECT_EQ(table.version, 2u);
  EXPECT_NE(table.CreateListener, nullptr);
  EXPECT_NE(table.Send, nullptr);
  EXPECT_NE(table.CompareSerializedId, nullptr);
  // The table is filled, but the hub and message slots stay null in this mode, so a caller can
  // test a slot to see what it may use.
  EXPECT_EQ(table.CreateHubListener, nullptr);
  EXPECT_EQ(table.SendMsg, nullptr);
  EXPECT_EQ(lib.init(&v, 0, &table), JEX_STATUS_BAD_STATE);
  // Nothing to link to: opens are refused, handles of nothing are too.
  JexListener* listener = nullptr;
  EXPECT_EQ(table.CreateListener(0xFFFFFFFFu, "", &kListenCallbacks, nullptr, &listener),
            JEX_STATUS_INVALID_ARG);
  // 0x1234 points at nothing. Getting a status back shows that handles are looked up and not
  // dereferenced.
  EXPECT_EQ(table.ActivateListener(reinterpret_cast<JexListener*>(0x1234)), JEX_STATUS_NOT_FOUND);
  JexChannel* channel = nullptr;
  EXPECT_EQ(table.OpenChannel(nullptr, "x", 0, &kChanCallbacks, 0, 0, 0, 0, 0, nullptr, &channel),
            JEX_STATUS_NOT_LINKED);
  // The second call checks that uninit without an init does nothing. The caller's table still
  // holds the old function pointers, which remain callable as long as the library is loaded.
  lib.uninit();
  lib.uninit();
  // The table of an ended initialisation answers, but does nothing.
  EXPECT_EQ(table.CloseChannel(reinterpret_cast<JexChannel*>(0x1234), 0), JEX_STATUS_BAD_STATE);
  // Initialising again after the uninit must work; the JexLibrary destructor ends this one.
  ASSERT_EQ(lib.init(&v, 0, &table), 0);
}

// Hub mode: this process linked to every display client of its Windows
// session (or of all of the user's), jex-client children in the default
// folders under a private temporary folder.
Heard* gHubHeard = nullptr;
// The test hands init_ex no pointer of its own for reports, so the callback finds its list through
// the global that SetUp sets. The pid is the display client's process.
void HubReport(void*, void*, uint8_t connect, uint64_t hub, const char* serialized_id,
               uint32_t pid) {
  gHubHeard->Add(std::string(connect == 1 ? "connect" : "disconnect") + " " + serialized_id +
                 " hub=" + std::to_string(hub) + " pid=" + std::to_string(pid));
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gHubHeard = &heard_;
    // With the override set, the sessions would share one folder. Clearing it brings back the
    // default layout, in which each Windows session has its own wsession folder.
    unsetenv("KYX_JEX_SESSION_DIR");
    unsetenv("KYX_JEX_FLURN_SESSION");
    // Moves the default root into the private folder. The clients started later inherit the
    // variable, so both sides compute the same paths and do not meet a real session of this user.
    setenv("TMPDIR", folder_.path().c_str(), 1);
    setenv("KYX_SESSION_ID", "1", 1);
    ASSERT_TRUE(lib_.loaded());
    std::memset(&table_, 0, sizeof(table_));
    table_.size = JEX_API_TABLE_SIZE;
    table_.version = 2;
  }
  void TearDown() override {
    // Has to come before the pointer is cleared: until uninit returns, a report may still run and
    // would follow a null pointer.
    lib_.uninit();
    gHubHeard = nullptr;
    unsetenv("TMPDIR");
    unsetenv("KYX_SESSION_ID");
  }
  // A display client of Flurn session flurn in Windows session windows.
  std::unique_ptr<ChildProcess> Client(int windows, int flurn, const std::string& serial) {
    // The child takes its Windows session from the environment it starts with. The variable is
    // changed just around the start and then put back to 1, since this process belongs to session
    // 1.
    setenv("KYX_SESSION_ID", std::to_string(windows).c_str(), 1);
    auto client = std::make_unique<ChildProcess>(
        std::vector<std::string>{JEX_CLIENT, "--service", JEX_TEST_PLUGIN, "--flurn",
                                 std::to_string(flurn), "--serialized-id", serial});
    setenv("KYX_SESSION_ID", "1", 1);
    // The ready line means that the client's socket exists, so the hub has something to find.
    EXPECT_TRUE(client->WaitLine("jex-client: ready flurn=" + std::to_string(flurn)))
        << client->Transcript();
    return client;
  }
  // The hub session of the last connect report of serial.
  uint64_t HubOf(const std::string& serial) {
    uint64_t hub = 0;
    const std::string head = "connect " + serial + " hub=";
    for (const std::string& line : heard_.All()) {
      // Later lines overwrite earlier ones, so a restarted client gives its newest hub session.
      // From "connect serial-mine hub=5 pid=77" stoull reads 5 and stops at the space. The result
      // is 0 when no connect was reported.
      if (line.compare(0, head.size(), head) == 0) hub = std::stoull(line.substr(head.size()));
    }
    return hub;
  }
  // The pid has to match too. A restarted client keeps its serialized id, and its predecessor's
  // line is still in the history.
  bool WaitConnect(const std::string& serial, ChildProcess& client) {
    const std::string head = "connect " + serial + " hub=";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      for (const std::string& line : heard_.All()) {
        if (line.compare(0, head.size(), head) == 0 &&
            line.find(" pid=" + std::to_string(client.pid())) != std::string::npos) {
          return true;
        }
      }
      // Polls, because Heard::Wait compares whole lines and the hub number in the middle of this
      // one is not known in advance.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempFolder folder_;
  JexLibrary lib_;
  JexApiTable table_;
  Heard heard_;
};

TEST_F(HubTest, OwnWindowsSessionLinksEachDisplayClientAsAHubSession) {
  auto mine = Client(1, 3, "serial-mine");
  // Runs in Windows session 2 of the same user and must stay unseen, since the hub below asks for
  // its own session only.
  auto other = Client(2, 4, "serial-other");
  JexIntfVersion v{2, 0};
  ASSERT_EQ(lib_.init_ex(&v, 2, 0xFFFFFFFEu, 0, HubReport, &table_), 0);
  EXPECT_EQ(lib_.init(&v, 0, &table_), JEX_STATUS_BAD_STATE) << "one mode at a time";
  ASSERT_NE(table_.CreateHubListener, nullptr);
  ASSERT_NE(table_.GetPlatformSessionId, nullptr);
  ASSERT_TRUE(WaitConnect("serial-mine", *mine)) << heard_.Text();
  const uint64_t hub = HubOf("serial-mine");
  EXPECT_NE(hub, 0u);
  // The hub session maps back to the Windows session, 1, and not to the Flurn session, 3. An
  // unknown hub session gives 0xFFFFFFFF and not an error code.
  EXPECT_EQ(table_.GetPlatformSessionId(hub), 1u);
  EXPECT_EQ(table_.GetPlatformSessionId(hub + 1000), 0xFFFFFFFFu);
  EXPECT_EQ(table_.CompareSerializedId(hub, "serial-mine"), 1);
  EXPECT_EQ(table_.CompareSerializedId(hub, "serial-other"), 0);
  // An unknown hub session compares as unequal even with an id that exists.
  EXPECT_EQ(table_.CompareSerializedId(hub + 1000, "serial-mine"), 0);
  // A listener of the hub session hears its connection with the hub session.
  Listen listen;
  ASSERT_EQ(table_.CreateHubListener(hub, "hub*", &kListenCallbacks, &listen, &listen.l), 0);
  ASSERT_EQ(table_.ActivateListener(listen.l), 0);
  // Outside hub mode the same line ends in hub=0. Here the connection carries the hub session,
  // next to the Flurn session 3.
  EXPECT_TRUE(listen.heard.Wait("connect hub* session=3 hub=" + std::to_string(hub)))
      << listen.heard.Text();
  JexListener* none = nullptr;
  EXPECT_EQ(table_.CreateHubListener(hub + 1000, "x", &kListenCallbacks, &listen, &none),
            JEX_STATUS_NOT_FOUND);
  // In hub mode a listener has to name its hub session, so the plain call is refused although its
  // slot is filled.
  EXPECT_EQ(table_.CreateListener(0xFFFFFFFFu, "x", &kListenCallbacks, &listen, &none),
            JEX_STATUS_NOT_SUPPORTED);
  // The display client goes: disconnect, and its listener hears it; once it
  // is back it is a new hub session.
  const pid_t pid = mine->pid();
  kill(pid, SIGKILL);
  mine->Wait(10000);
  EXPECT_TRUE(heard_.Wait("disconnect serial-mine hub=" + std::to_string(hub) +
                          " pid=" + std::to_string(pid)))
      << heard_.Text();
  EXPECT_TRUE(listen.heard.Wait("disconnect session=3")) << listen.heard.Text();
  mine = Client(1, 3, "serial-mine");
  ASSERT_TRUE(WaitConnect("serial-mine", *mine)) << heard_.Text();
  // Same client settings, same serialized id, but a higher number. A handle or number kept from
  // before the restart thus cannot mean the new session.
  EXPECT_GT(HubOf("serial-mine"), hub) << "hub sessions are never reused";
  EXPECT_EQ(heard_.Text().find("serial-other"), std::string::npos) << "another Windows session";
  table_.CloseListener(listen.l);
  lib_.uninit();
  // Nothing is reported after the library is down.
  const size_t heard = heard_.All().size();
  mine.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(heard_.All().size(), heard);
}

TEST_F(HubTest, AllWindowsSessionsOfTheUser) {
  // Both clients use Flurn session 3. They do not collide, because each Windows session has its
  // own folder, and they must become two hub sessions.
  auto one = Client(1, 3, "serial-one");
  auto two = Client(2, 3, "serial-two");
  JexIntfVersion v{2, 0};
  ASSERT_EQ(lib_.init_ex(&v, 2, 0xFFFFFFFFu, 0, HubReport, &table_), 0);
  ASSERT_TRUE(WaitConnect("serial-one", *one)) << heard_.Text();
  ASSERT_TRUE(WaitConnect("serial-two", *two)) << heard_.Text();
  EXPECT_EQ(table_.GetPlatformSessionId(HubOf("serial-one")), 1u);
  EXPECT_EQ(table_.GetPlatformSessionId(HubOf("serial-two")), 2u);
  EXPECT_NE(HubOf("serial-one"), HubOf("serial-two"));
  // A Windows session that starts later is found too.
  auto three = Client(3, 9, "serial-three");
  ASSERT_TRUE(WaitConnect("serial-three", *three)) << heard_.Text();
  EXPECT_EQ(table_.GetPlatformSessionId(HubOf("serial-three")), 3u);
}

// Message-channel frames through the link's reader: what the writer builds
// reads back field by field; a kMsg shorter than its ids or longer than a
// message may be breaks the link.
class BytesSource : public wire::Source {
 public:
  explicit BytesSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool Read(void* out, size_t size) override {
    // All or nothing, like a link that ends. Comparing with the remainder avoids the overflow that
    // at_ + size could have, and at_ never passes the end, so the subtraction does not wrap.
    if (size > bytes_.size() - at_) return false;
    std::memcpy(out, bytes_.data() + at_, size);
    at_ += size;
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

TEST(JexWireTest, MessageChannelFrames) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
    // key, v0 and v1 are the 64-bit fields and u0 and u1 the 32-bit ones. Fields that a message
    // type does not use are expected to be zero or empty.
    uint64_t key, v0, v1;
    uint32_t u0, u1;
    std::string text, text2, data;
  };
  // A message starts with three 64-bit ids, 24 bytes. This one has two, 16 bytes, and must be
  // refused before a third is read.
  std::vector<uint8_t> short_msg = wire::Writer(wire::kMsg).U64(1).U64(2).Finish();
  std::vector<uint8_t> long_msg = wire::Writer(wire::kMsg).U64(1).U64(2).U64(3).Finish();
  // Finish has already written the length for the 24 bytes of ids, so growing the vector leaves
  // that header out of date and the length has to be patched.
  long_msg.resize(long_msg.size() + wire::kMaxChunk + 1, 'x');
  // The length begins at byte 4, low byte first. It is set to 24 ids' bytes plus one more than the
  // largest chunk, so the size limit is what refuses the frame and not a lack of bytes.
  long_msg[4] = static_cast<uint8_t>((24 + wire::kMaxChunk + 1) & 0xff);
  long_msg[5] = static_cast<uint8_t>(((24 + wire::kMaxChunk + 1) >> 8) & 0xff);
  long_msg[6] = static_cast<uint8_t>(((24 + wire::kMaxChunk + 1) >> 16) & 0xff);
  std::vector<uint8_t> member_one_text =
      wire::Writer(wire::kMsgMember).U32(1).U64(9).U32(4).Text("chat").Finish();
  // In the message row the payload "hi", a zero and "!" has 4 bytes; it shows that data is carried
  // by length and not cut at the zero. The empty message is valid, as its three ids are present.
  const Case cases[] = {
      {"join", wire::Writer(wire::kMsgJoin).U64(7).Text("chat").Text("feature").Finish(), true, 7,
       0, 0, 0, 0, "chat", "feature", ""},
      {"joined", wire::Writer(wire::kMsgJoined).U64(7).U32(0).U64(0x10009).Finish(), true, 7,
       0x10009, 0, 0, 0, "", "", ""},
      {"leave", wire::Writer(wire::kMsgLeave).U64(7).Finish(), true, 7, 0, 0, 0, 0, "", "", ""},
      {"member",
       wire::Writer(wire::kMsgMember).U32(1).U64(9).U32(4242).Text("chat").Text("f").Finish(), true,
       0, 9, 0, 1, 4242, "chat", "f", ""},
      {"message", wire::Writer(wire::kMsg).U64(0).U64(9).U64(~0ull).Bytes("hi\0!", 4).Finish(),
       true, 0, 9, ~0ull, 0, 0, "", "", std::string("hi\0!", 4)},
      {"empty message", wire::Writer(wire::kMsg).U64(5).U64(9).U64(5).Finish(), true, 5, 9, 5, 0, 0,
       "", "", ""},
      {"member without its feature", member_one_text, false, 0, 0, 0, 0, 0, "", "", ""},
      {"message shorter than its ids", short_msg, false, 0, 0, 0, 0, 0, "", "", ""},
      {"message longer than a message may be", long_msg, false, 0, 0, 0, 0, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    BytesSource source(c.bytes);
    wire::Frame frame;
    ASSERT_EQ(wire::ReadFrame(source, &frame), c.ok) << c.what;
    // A refused frame has no defined contents, so its fields are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(frame.msg.key, c.key) << c.what;
    EXPECT_EQ(frame.msg.v[0], c.v0) << c.what;
    EXPECT_EQ(frame.msg.v[1], c.v1) << c.what;
    EXPECT_EQ(frame.msg.u[0], c.u0) << c.what;
    EXPECT_EQ(frame.msg.u[1], c.u1) << c.what;
    EXPECT_EQ(frame.msg.text, c.text) << c.what;
    EXPECT_EQ(frame.msg.text2, c.text2) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.data.get()), frame.data_size), c.data)
        << c.what;
  }
}

// An agent on the display client's socket that speaks the wire itself.
class WireAgent {
 public:
  explicit WireAgent(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array is copied into a zeroed address, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    source_ = std::make_unique<wire::FdSource>(fd_);
    // Each step runs only if the one before succeeded. ok_ ends up true just when the connect
    // worked, the hello was written and a welcome came back; the host says nothing else to an
    // unknown peer.
    ok_ = ok_ && Send(wire::Writer(wire::kHello)
                          .U32(wire::kMagic)
                          .U32(wire::kVersion)
                          .U32(WindowsSessionId())
                          .U32(static_cast<uint32_t>(getpid()))
                          .U32(wire::kAnyFlurnSession)
                          .Finish());
    wire::Frame frame;
    ok_ = ok_ && Next(wire::kWelcome, &frame);
  }
  ~WireAgent() { close(fd_); }
  bool ok() const { return ok_; }
  bool Send(const std::vector<uint8_t>& msg) { return wire::WriteAll(fd_, msg.data(), msg.size()); }
  // Reads frames until one of type (false at the end of the link).
  bool Next(uint32_t type, wire::Frame* frame) {
    // Frames of other types read on the way are dropped, so call this in the order in which the
    // frames are expected. The call blocks until the type comes or the link ends.
    while (wire::ReadFrame(*source_, frame)) {
      if (frame->msg.type == type) return true;
    }
    return false;
  }
  // Joins name; the member id, 0 on failure.
  uint64_t Join(uint64_t key, const std::string& name) {
    wire::Frame frame;
    // The reply has to echo the key and carry status 0 in u[0]; the id is in v[0]. An id of 0 can
    // thus stand for failure.
    if (!Send(wire::Writer(wire::kMsgJoin).U64(key).Text(name).Text("feature").Finish()) ||
        !Next(wire::kMsgJoined, &frame) || frame.msg.key != key || frame.msg.u[0] != 0) {
      return 0;
    }
    return frame.msg.v[0];
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::unique_ptr<wire::FdSource> source_;
};

// The display client relays a message only in the name of a member that
// joined over the link it came on: an agent cannot speak for another.
TEST(JexClientMsgTest, AnAgentSpeaksOnlyForItsOwnMembers) {
  TempFolder folder;
  // The host reads its folder from here, since the options leave it empty.
  setenv("KYX_JEX_SESSION_DIR", folder.path().c_str(), 1);
  JexClientHost::Options options;
  options.flurn_session = 4;
  JexClientHost host(options);
  Heard heard;
  // Installed before Start, so no event can come ahead of the sink. It refers to a local list,
  // which is why the host is stopped at the end of the test.
  host.SetMsgSink([&](const JexClientHost::MsgEvent& e) {
    heard.Add(e.opened ? "opened " + std::to_string(e.id)
                       : "msg " + std::to_string(e.source) + " " + e.data);
  });
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  host.ConnectSession();
  ASSERT_EQ(host.MsgOpen("chat", "f"), 0);
  WireAgent a(host.SocketPath());
  WireAgent b(host.SocketPath());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Both agents use key 1. The key only ties a reply to a request on its own link, so the two do
  // not clash, and the ids come from the host.
  const uint64_t id_a = a.Join(1, "chat");
  const uint64_t id_b = b.Join(1, "chat");
  ASSERT_NE(id_a, 0u);
  ASSERT_NE(id_b, 0u);
  // In b's name, then in its own: only the second is relayed.
  ASSERT_TRUE(
      a.Send(wire::Writer(wire::kMsg).U64(0).U64(id_b).U64(~0ull).Bytes("forged", 6).Finish()));
  ASSERT_TRUE(
      a.Send(wire::Writer(wire::kMsg).U64(0).U64(id_a).U64(~0ull).Bytes("genuine", 7).Finish()));
  // Both messages came over the same link in order. Once the second is heard the first has been
  // dealt with, so its absence is final and not a matter of timing.
  ASSERT_TRUE(heard.Wait("msg " + std::to_string(id_a) + " genuine")) << heard.Text();
  EXPECT_EQ(heard.Text().find("forged"), std::string::npos) << heard.Text();
  wire::Frame frame;
  // Next returns the first message frame on b's link. Finding "genuine" there shows that the
  // forged one was not relayed to the other agent either.
  ASSERT_TRUE(b.Next(wire::kMsg, &frame));
  EXPECT_EQ(frame.msg.key, id_b);
  EXPECT_EQ(frame.msg.v[0], id_a);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.data.get()), frame.data_size),
            "genuine");
  host.Stop();
  unsetenv("KYX_JEX_SESSION_DIR");
}

// A membership of this process (the agent) in a message channel, and what
// it heard, with the thread each callback ran on.
struct MsgMember {
  static void OnRecv(uint64_t channel, uint64_t source, uint64_t destination, const void* data,
                     uint64_t size, void* client) {
    auto* m = static_cast<MsgMember*>(client);
    // Set for the whole callback, sleep included, so a test can check that closing waited until a
    // running callback was done.
    m->in_callback = true;
    // If the thread of the latest Open or Send runs the callback, the library has called back from
    // inside that call.
    if (std::this_thread::get_id() == m->caller) m->inline_seen = true;
    if (channel != m->handle) m->wrong_handle = true;
    if (m->slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The line reads "msg source destination text", with "all" for a message to everybody.
    m->heard.Add("msg " + Id(source) + " " + Id(destination) + " " +
                 std::string(static_cast<const char*>(data), size));
    // Closes its own membership from inside the callback; a close that waited for running
    // callbacks without an exception for this one would never return. The line above is added
    // before this, so hearing it does not mean that close_status is set yet.
    if (m->close_in_callback) m->close_status = m->table->CloseMsgChannel(channel);
    m->in_callback = false;
  }
  static void OnOpen(uint64_t channel, uint32_t status, uint64_t member, void* client) {
    auto* m = static_cast<MsgMember*>(client);
    if (std::this_thread::get_id() == m->caller) m->inline_seen = true;
    if (channel != m->handle) m->wrong_handle = true;
    // Stored before the line is added, so that a test which has heard "open 0" can read the id.
    m->id = member;
    m->heard.Add("open " + std::to_string(status));
  }
  static std::string Id(uint64_t id) { return id == ~0ull ? "all" : std::to_string(id); }

  // Opens name in hub session hub; the open is reported later.
  int32_t Open(JexApiTable* t, uint64_t hub, const char* name, const char* feature) {
    // Static, so the callbacks stay valid after Open returns; the leading 2 is the version that
    // the library checks.
    static const JexMsgChannelCallbacks kCallbacks = {2, OnRecv, OnOpen};
    table = t;
    JexMsgChannelOpenParams params{};
    params.version = 2;
    // The structure is zeroed and the last byte is left alone, so the copied names are always
    // terminated.
    std::strncpy(params.name, name, sizeof(params.name) - 1);
    std::strncpy(params.feature_name, feature, sizeof(params.feature_name) - 1);
    caller = std::this_thread::get_id();
    // A result of 0 only means that the join was sent. The library keeps this object's address, so
    // the object must outlive the membership or the library's uninit.
    return t->OpenMsgChannel(hub, &params, &kCallbacks, this, &handle);
  }
  int32_t Send(uint64_t target, const std::string& text) {
    // Renewed for each call, since the check in the callbacks is about the thread that called
    // last.
    caller = std::this_thread::get_id();
    return table->SendMsg(handle, target, text.data(), static_cast<int32_t>(text.size()));
  }

  JexApiTable* table = nullptr;
  uint64_t handle = 0;
  std::atomic<uint64_t> id{0};
  // The flags and ids below and above are atomic because the test thread and the library's
  // callback threads both use them without a common lock.
  std::atomic<std::thread::id> caller{};
  std::atomic<bool> inline_seen{false};
  std::atomic<bool> wrong_handle{false};
  std::atomic<bool> in_callback{false};
  std::atomic<bool> slow{false};
  std::atomic<bool> close_in_callback{false};
  std::atomic<int32_t> close_status{-1};
  Heard heard;
};

// The member id that a display client printed in "msg-opened NAME ID".
uint64_t OpenedId(ChildProcess& client, const std::string& name) {
  std::string line;
  if (!client.WaitLine("jex-client: msg-opened " + name + " ", 30000, &line)) return 0;
  // The id is the last word: from "jex-client: msg-opened chat 12" it reads 12. A timeout gives 0
  // instead, which no member has.
  return std::stoull(line.substr(line.rfind(' ') + 1));
}

// Waits until the hub knows member id of hub session hub: a display
// client's own member is announced over the link, its id printed on stdout.
bool WaitKnown(const JexApiTable& table, uint64_t hub, uint64_t id) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    JexMsgChannelInfo info{};
    info.version = 2;
    // Any other status means "not yet" and is tried again, so a wrong id shows up as a timeout
    // after 30 seconds.
    if (table.GetMsgChannelInfo(hub, id, &info) == JEX_STATUS_OK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Asks a display client for its members until it counts count (a leave
// travels over the agent's link, the question over stdin).
bool WaitMembers(ChildProcess& client, size_t count) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // Each question gets one answer, so it is asked anew in each round until the count has caught
    // up.
    client.WriteLine("msg-list");
    std::string line;
    if (!client.WaitLine("jex-client: msg-list ", 10000, &line)) return false;
    // The whole line is compared, so that a count of 2 is not mistaken for 20.
    if (line == "jex-client: msg-list " + std::to_string(count)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The groups of two Flurn sessions (two display clients), this process a
// hub with memberships in both.
TEST_F(HubTest, MessageChannelsJoinTheGroupOfTheirFlurnSession) {
  // Same Windows session, different Flurn sessions: one hub links to both, and only the Flurn
  // session keeps their groups apart.
  auto a = Client(1, 3, "serial-a");
  auto b = Client(1, 4, "serial-b");
  JexIntfVersion v{2, 0};
  ASSERT_EQ(lib_.init_ex(&v, 2, 0xFFFFFFFEu, 0, HubReport, &table_), 0);
  ASSERT_NE(table_.OpenMsgChannel, nullptr);
  ASSERT_TRUE(WaitConnect("serial-a", *a)) << heard_.Text();
  ASSERT_TRUE(WaitConnect("serial-b", *b)) << heard_.Text();
  const uint64_t hub_a = HubOf("serial-a");
  const uint64_t hub_b = HubOf("serial-b");

  // One and two join the group of client a and other joins that of client b. The channel is called
  // "chat" in both, so the name alone must not connect them.
  MsgMember one, two, other;
  ASSERT_EQ(one.Open(&table_, hub_a, "chat", "feature-one"), 0);
  ASSERT_EQ(two.Open(&table_, hub_a, "chat", "feature-two"), 0);
  ASSERT_EQ(other.Open(&table_, hub_b, "chat", "feature-other"), 0);
  for (MsgMember* m : {&one, &two, &other}) {
    ASSERT_TRUE(m->heard.Wait("open 0")) << m->heard.Text();
    EXPECT_NE(m->id.load(), 0u);
  }
  a->WriteLine("msg-open chat feature-a");
  b->WriteLine("msg-open chat feature-b");
  const uint64_t id_a = OpenedId(*a, "chat");
  const uint64_t id_b = OpenedId(*b, "chat");
  ASSERT_NE(id_a, 0u) << a->Transcript();
  ASSERT_NE(id_b, 0u) << b->Transcript();
  // The id printed by a client and its announcement to the hub take different paths. Addressing
  // the member before the hub knows it would fail.
  ASSERT_TRUE(WaitKnown(table_, hub_a, id_a));
  ASSERT_TRUE(WaitKnown(table_, hub_b, id_b));
  a->WriteLine("msg-list");
  // Three members: the client's own, one and two. The member in the other session is not counted.
  ASSERT_TRUE(a->WaitLine("jex-client: msg-list 3")) << a->Transcript();
  EXPECT_NE(a->Transcript().find("msg-member chat id=" + std::to_string(id_a) +
                                 " pid=" + std::to_string(a->pid()) + " feature=feature-a self"),
            std::string::npos)
      << a->Transcript();
  EXPECT_NE(a->Transcript().find("msg-member chat id=" + std::to_string(one.id) +
                                 " pid=" + std::to_string(getpid()) + " feature=feature-one"),
            std::string::npos)
      << a->Transcript();

  // The display client's message to everybody reaches both of its session's
  // agent members, not the other session's.
  a->WriteLine("msg-send chat all hello all");
  const std::string from_a = "msg " + std::to_string(id_a) + " all hello all";
  EXPECT_TRUE(one.heard.Wait(from_a)) << one.heard.Text();
  EXPECT_TRUE(two.heard.Wait(from_a)) << two.heard.Text();
  // Addressed messages reach only their member; everybody's every other.
  ASSERT_EQ(one.Send(id_a, "to a"), 0);
  ASSERT_EQ(one.Send(two.id, "to two"), 0);
  // The control byte arrives unchanged at an agent member, while the client prints it as the four
  // characters \x01 to keep its output on one line.
  ASSERT_EQ(one.Send(~0ull, "to all\x01"), 0);
  const std::string one_id = std::to_string(one.id);
  ASSERT_TRUE(
      a->WaitLine("jex-client: msg-recv chat " + one_id + " " + std::to_string(id_a) + " to a"))
      << a->Transcript();
  ASSERT_TRUE(a->WaitLine("jex-client: msg-recv chat " + one_id + " all to all\\x01"))
      << a->Transcript();
  EXPECT_TRUE(two.heard.Wait("msg " + one_id + " " + std::to_string(two.id) + " to two"));
  EXPECT_TRUE(two.heard.Wait("msg " + one_id + " all to all\x01"));
  // The addressed message was sent before the one to everybody, which the client has already
  // printed. Since order is kept, a misdirected copy would be visible by now.
  EXPECT_EQ(a->Transcript().find("to two"), std::string::npos);
  // In order, per sender.
  for (int i = 0; i < 200; ++i) a->WriteLine("msg-send chat " + one_id + " n" + std::to_string(i));
  ASSERT_TRUE(one.heard.Wait("msg " + std::to_string(id_a) + " " + one_id + " n199"));
  std::vector<std::string> order;
  for (const std::string& item : one.heard.All()) {
    // Picks the numbered messages out of the rest. The other lines heard so far, the open and
    // "hello all", contain no space followed by n.
    if (item.find(" n") != std::string::npos) order.push_back(item);
  }
  // The exact count and the comparison by position together rule out lost, doubled and reordered
  // messages.
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(order[i], "msg " + std::to_string(id_a) + " " + one_id + " n" + std::to_string(i));
  }
  // The other session's group heard none of it; its own message stays there.
  a->WriteLine("msg-send chat all only in a");
  b->WriteLine("msg-send chat all only in b");
  // Each group is first heard receiving its own message; then the texts of the other group are
  // looked for and must be absent.
  EXPECT_TRUE(other.heard.Wait("msg " + std::to_string(id_b) + " all only in b"));
  EXPECT_TRUE(one.heard.Wait("msg " + std::to_string(id_a) + " all only in a"));
  EXPECT_EQ(other.heard.Text().find("only in a"), std::string::npos);
  EXPECT_EQ(other.heard.Text().find("hello all"), std::string::npos);
  EXPECT_EQ(one.heard.Text().find("only in b"), std::string::npos);
  EXPECT_EQ(b->Transcript().find("only in a"), std::string::npos);
  // Everything was reported on the library's threads, for the right handle.
  for (MsgMember* m : {&one, &two, &other}) {
    // No callback may run inside Open or Send: a caller that held a lock there could otherwise
    // block itself.
    EXPECT_FALSE(m->inline_seen.load());
    EXPECT_FALSE(m->wrong_handle.load());
  }

  // A member's information: name, feature name and process.
  JexMsgChannelInfo info{};
  info.version = 2;
  ASSERT_EQ(table_.GetMsgChannelInfo(hub_a, id_a, &info), 0);
  EXPECT_STREQ(info.name, "chat");
  EXPECT_STREQ(info.feature_name, "feature-a");
  // For a member, value is the process that joined, here the client's pid and below this process's
  // own.
  EXPECT_EQ(info.value, static_cast<uint32_t>(a->pid()));
  ASSERT_EQ(table_.GetMsgChannelInfo(hub_a, two.id, &info), 0);
  EXPECT_STREQ(info.feature_name, "feature-two");
  EXPECT_EQ(info.value, static_cast<uint32_t>(getpid()));
  // Each client numbers its members separately, so the two ids may happen to be equal. The lookup
  // then rightly finds b's own member, and the expected status allows for that.
  EXPECT_EQ(table_.GetMsgChannelInfo(hub_b, id_a, &info), id_a == id_b ? 0 : JEX_STATUS_NOT_FOUND)
      << "another session's members";
  ASSERT_EQ(table_.GetMsgChannelInfo(hub_b, id_b, &info), 0);
  EXPECT_STREQ(info.feature_name, "feature-b");
  EXPECT_EQ(info.value, static_cast<uint32_t>(b->pid()));

  // A closed member is gone for the others; a close again names nothing.
  ASSERT_EQ(table_.CloseMsgChannel(two.handle), 0);
  EXPECT_EQ(table_.CloseMsgChannel(two.handle), JEX_STATUS_NOT_FOUND);
  EXPECT_EQ(two.Send(~0ull, "late"), JEX_STATUS_NOT_FOUND);
  // Two remain: the client and one. The leave has to reach the client first, or the send to the
  // closed member could still be accepted.
  ASSERT_TRUE(WaitMembers(*a, 2)) << a->Transcript();
  a->WriteLine("msg-send chat " + std::to_string(two.id) + " gone");
  EXPECT_TRUE(a->WaitLine("jex-client: msg-send chat failed 5")) << a->Transcript();
  a->WriteLine("msg-open chat again");
  // The client is already a member of "chat", and a second membership under the same name is
  // refused.
  EXPECT_TRUE(a->WaitLine("jex-client: msg-open chat failed 4")) << a->Transcript();

  // A display client killed: its members go, the session's memberships are
  // lost with the link.
  const pid_t pid_a = a->pid();
  kill(pid_a, SIGKILL);
  a->Wait(10000);
  // The lookups below depend on the hub having noticed the lost link, which happens some time
  // after the process has died.
  ASSERT_TRUE(heard_.Wait("disconnect serial-a hub=" + std::to_string(hub_a) +
                          " pid=" + std::to_string(pid_a)))
      << heard_.Text();
  EXPECT_EQ(table_.GetMsgChannelInfo(hub_a, id_a, &info), JEX_STATUS_NOT_FOUND);
  // An existing membership reports the lost link, while a new open on that hub session is told
  // that it is not linked. The two codes tell a caller whether it still has a handle to close.
  EXPECT_EQ(one.Send(~0ull, "nobody"), JEX_STATUS_LINK_LOST);
  MsgMember late;
  EXPECT_EQ(late.Open(&table_, hub_a, "chat", "f"), JEX_STATUS_NOT_LINKED);
  // A membership whose link is gone keeps its handle until it is closed, so this close still
  // succeeds.
  EXPECT_EQ(table_.CloseMsgChannel(one.handle), 0);
  EXPECT_EQ(table_.CloseMsgChannel(other.handle), 0);
}

// A display client's member that joined before the agent linked is
// announced to the agent with the link.
TEST_F(HubTest, AMemberThatJoinedBeforeTheLinkIsAnnouncedWithIt) {
  auto a = Client(1, 3, "serial-a");
  a->WriteLine("msg-open chat early");
  // Waiting for the printed id puts the join before init_ex, so the agent cannot have seen the
  // join happen and has to be told of it when it links.
  const uint64_t id_a = OpenedId(*a, "chat");
  ASSERT_NE(id_a, 0u) << a->Transcript();
  JexIntfVersion v{2, 0};
  ASSERT_EQ(lib_.init_ex(&v, 2, 0xFFFFFFFEu, 0, HubReport, &table_), 0);
  ASSERT_TRUE(WaitConnect("serial-a", *a)) << heard_.Text();
  const uint64_t hub = HubOf("serial-a");
  ASSERT_TRUE(WaitKnown(table_, hub, id_a));
  JexMsgChannelInfo info{};
  info.version = 2;
  ASSERT_EQ(table_.GetMsgChannelInfo(hub, id_a, &info), 0);
  EXPECT_STREQ(info.feature_name, "early");
  EXPECT_EQ(info.value, static_cast<uint32_t>(a->pid()));
  MsgMember m;
  ASSERT_EQ(m.Open(&table_, hub, "chat", "late"), 0);
  ASSERT_TRUE(m.heard.Wait("open 0"));
  // The id was learned from the client and not from a message, so this shows that an announced
  // member can be addressed at once.
  ASSERT_EQ(m.Send(id_a, "hi"), 0);
  EXPECT_TRUE(a->WaitLine("jex-client: msg-recv chat " + std::to_string(m.id.load()) + " " +
                          std::to_string(id_a) + " hi"))
      << a->Transcript();
  EXPECT_EQ(table_.CloseMsgChannel(m.handle), 0);
}

TEST_F(HubTest, MessageChannelRefusals) {
  auto a = Client(1, 3, "serial-a");
  JexIntfVersion v{2, 0};
  ASSERT_EQ(lib_.init_ex(&v, 2, 0xFFFFFFFEu, 0, HubReport, &table_), 0);
  ASSERT_TRUE(WaitConnect("serial-a", *a)) << heard_.Text();
  const uint64_t hub = HubOf("serial-a");
  MsgMember m;
  ASSERT_EQ(m.Open(&table_, hub, "chat", "feature"), 0);
  ASSERT_TRUE(m.heard.Wait("open 0"));
  a->WriteLine("msg-open chat f");
  const uint64_t id_a = OpenedId(*a, "chat");
  ASSERT_NE(id_a, 0u);
  ASSERT_TRUE(WaitKnown(table_, hub, id_a));

  static const JexMsgChannelCallbacks kCallbacks = {2, MsgMember::OnRecv, MsgMember::OnOpen};
  static const JexMsgChannelCallbacks kOldCallbacks = {1, MsgMember::OnRecv, MsgMember::OnOpen};
  // A valid set of parameters. Each copy below changes one thing, so the status it gets can have
  // only that cause.
  JexMsgChannelOpenParams good{};
  good.version = 2;
  std::strcpy(good.name, "x");
  JexMsgChannelOpenParams old = good;
  old.version = 1;
  JexMsgChannelOpenParams empty = good;
  empty.name[0] = '\0';
  JexMsgChannelOpenParams full = good;
  std::memset(full.name, 'n', sizeof(full.name));  // no room for the zero
  JexMsgChannelOpenParams long_feature = good;
  // Filled to the last byte, like the name above, which leaves the feature name without a
  // terminator.
  std::memset(long_feature.feature_name, 'f', sizeof(long_feature.feature_name));
  struct OpenCase {
    const char* what;
    uint64_t hub;
    const JexMsgChannelOpenParams* params;
    const JexMsgChannelCallbacks* callbacks;
    int32_t expected;
  } opens[] = {
      {"unknown hub session", hub + 1000, &good, &kCallbacks, JEX_STATUS_NOT_FOUND},
      {"no parameters", hub, nullptr, &kCallbacks, JEX_STATUS_INVALID_ARG},
      {"no callbacks", hub, &good, nullptr, JEX_STATUS_INVALID_ARG},
      {"parameters of version 1", hub, &old, &kCallbacks, JEX_STATUS_VERSION},
      {"callbacks of version 1", hub, &good, &kOldCallbacks, JEX_STATUS_VERSION},
      {"empty name", hub, &empty, &kCallbacks, JEX_STATUS_INVALID_ARG},
      {"name without its zero", hub, &full, &kCallbacks, JEX_STATUS_INVALID_ARG},
      {"feature without its zero", hub, &long_feature, &kCallbacks, JEX_STATUS_INVALID_ARG},
  };
  for (const OpenCase& c : opens) {
    // 123 stands for a stale value. A refused open must write 0 over it, so the caller is not left
    // with something that looks like a handle.
    uint64_t out = 123;
    EXPECT_EQ(table_.OpenMsgChannel(c.hub, c.params, c.callbacks, nullptr, &out), c.expected)
        << c.what;
    EXPECT_EQ(out, 0u) << c.what;
  }
  EXPECT_EQ(table_.OpenMsgChannel(hub, &good, &kCallbacks, nullptr, nullptr),
            JEX_STATUS_INVALID_ARG);

  // One byte more than the largest message of 262144. The accepted case further down uses the same
  // buffer with size() - 1, exactly at the limit.
  std::vector<char> big(256 * 1024 + 1, 'b');
  struct SendCase {
    const char* what;
    uint64_t handle;
    uint64_t target;
    const void* data;
    int32_t length;
    int32_t expected;
  } sends[] = {
      {"unknown handle", m.handle + 1000, ~0ull, "x", 1, JEX_STATUS_NOT_FOUND},
      {"negative length", m.handle, ~0ull, "x", -1, JEX_STATUS_INVALID_ARG},
      {"null data with a length", m.handle, ~0ull, nullptr, 4, JEX_STATUS_INVALID_ARG},
      {"more than a message holds", m.handle, ~0ull, big.data(), static_cast<int32_t>(big.size()),
       JEX_STATUS_INVALID_ARG},
      {"no such member", m.handle, id_a + 1000, "x", 1, JEX_STATUS_NOT_FOUND},
      {"itself", m.handle, m.id, "x", 1, JEX_STATUS_NOT_FOUND},
      {"the largest message", m.handle, id_a, big.data(), static_cast<int32_t>(big.size() - 1),
       JEX_STATUS_OK},
      {"an empty message", m.handle, id_a, nullptr, 0, JEX_STATUS_OK},
  };
  for (const SendCase& c : sends) {
    EXPECT_EQ(table_.SendMsg(c.handle, c.target, c.data, c.length), c.expected) << c.what;
  }
  std::string line;
  ASSERT_TRUE(a->WaitLine("jex-client: msg-recv chat " + std::to_string(m.id.load()) + " " +
                              std::to_string(id_a) + " bbbb",
                          30000, &line))
      << a->Transcript();
  // The payload has no spaces, so it begins after the last one. The whole line is therefore that
  // position + 1 + 262144 characters long.
  EXPECT_EQ(line.size(), line.rfind(' ') + 1 + 256 * 1024);
  EXPECT_TRUE(a->WaitLine("jex-client: msg-recv chat " + std::to_string(m.id.load()) + " " +
                          std::to_string(id_a) + " "));

  JexMsgChannelInfo info{};
  info.version = 1;
  EXPECT_EQ(table_.GetMsgChannelInfo(hub, id_a, &info), JEX_STATUS_VERSION);
  info.version = 2;
  EXPECT_EQ(table_.GetMsgChannelInfo(hub, id_a, nullptr), JEX_STATUS_INVALID_ARG);
  // The value that means everybody as a target is not a member, so it has no information to give.
  EXPECT_EQ(table_.GetMsgChannelInfo(hub, ~0ull, &info), JEX_STATUS_NOT_FOUND);
  EXPECT_EQ(table_.GetMsgChannelInfo(hub + 1000, id_a, &info), JEX_STATUS_NOT_FOUND);
  EXPECT_EQ(table_.CloseMsgChannel(12345), JEX_STATUS_NOT_FOUND);
  // A target that is neither a number nor "all" makes the whole line an unknown command. The next
  // one is well formed and fails because the client has not opened "none".
  a->WriteLine("msg-send chat nobody x");
  EXPECT_TRUE(a->WaitLine("jex-client: unknown command msg-send chat nobody x"));
  a->WriteLine("msg-send none all x");
  EXPECT_TRUE(a->WaitLine("jex-client: msg-send none failed 5"));
}

// No callback of a membership runs once its close returned: neither a
// message that was on its way nor one queued behind a running callback.
TEST_F(HubTest, NoMessageCallbackAfterTheCloseReturns) {
  auto a = Client(1, 3, "serial-a");
  JexIntfVersion v{2, 0};
  ASSERT_EQ(lib_.init_ex(&v, 2, 0xFFFFFFFEu, 0, HubReport, &table_), 0);
  ASSERT_TRUE(WaitConnect("serial-a", *a)) << heard_.Text();
  const uint64_t hub = HubOf("serial-a");
  // Slow takes 2 ms per message, so 300 messages need 600 ms or more and a backlog exists when it
  // is closed. Closer ends its own membership in its first message callback.
  MsgMember slow, closer;
  slow.slow = true;
  closer.close_in_callback = true;
  ASSERT_EQ(slow.Open(&table_, hub, "flood", "f"), 0);
  ASSERT_EQ(closer.Open(&table_, hub, "flood", "f"), 0);
  ASSERT_TRUE(slow.heard.Wait("open 0"));
  ASSERT_TRUE(closer.heard.Wait("open 0"));
  a->WriteLine("msg-open flood f");
  const uint64_t id_a = OpenedId(*a, "flood");
  ASSERT_NE(id_a, 0u);
  std::string lines;
  // The commands go out in a single write, so that the messages follow one another faster than the
  // slow member takes them.
  for (int i = 0; i < 300; ++i) lines += "msg-send flood all m" + std::to_string(i) + "\n";
  a->WriteLine(lines);
  // Message m10 has been handled and later ones are queued or under way, which is the situation in
  // which the close is to be tested.
  ASSERT_TRUE(slow.heard.Wait("msg " + std::to_string(id_a) + " all m10"));
  ASSERT_EQ(table_.CloseMsgChannel(slow.handle), 0);
  EXPECT_FALSE(slow.in_callback.load()) << "the close waited for the running callback";
  // Counted right after the close has returned. If the number grows during the pause below, a
  // callback ran too late.
  const size_t heard = slow.heard.All().size();
  // The member that closed itself inside its callback heard one message.
  EXPECT_TRUE(closer.heard.Wait("msg " + std::to_string(id_a) + " all m0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(slow.heard.All().size(), heard);
  EXPECT_LT(heard, 302u);
  EXPECT_EQ(closer.close_status.load(), 0);
  // Two lines: "open 0" and message m0. The later messages were already on their way and had to be
  // thrown away.
  EXPECT_EQ(closer.heard.All().size(), 2u) << closer.heard.Text();
  // Only the client's own member remains, so both closes reached it as leaves.
  EXPECT_TRUE(WaitMembers(*a, 1)) << a->Transcript();
  // An uninit with memberships open ends them without a word.
  MsgMember left;
  ASSERT_EQ(left.Open(&table_, hub, "flood", "f"), 0);
  ASSERT_TRUE(left.heard.Wait("open 0"));
  a->WriteLine(lines);
  ASSERT_TRUE(left.heard.Wait("msg " + std::to_string(id_a) + " all m1"));
  // No close comes first here. Uninit alone has to end the callbacks, which would otherwise use
  // the local member after the test returns.
  lib_.uninit();
  const size_t left_heard = left.heard.All().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(left.heard.All().size(), left_heard);
}

// jex-client with the plain-C service library, this process the agent.
class ClientProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KYX_JEX_SESSION_DIR", folder_.path().c_str(), 1);
    // Matches the --flurn 2 that Client passes. Both variables must be set before init, which is
    // when the library learns where to look.
    setenv("KYX_JEX_FLURN_SESSION", "2", 1);
    ASSERT_TRUE(lib_.loaded());
    std::memset(&table_, 0, sizeof(table_));
    table_.size = JEX_API_TABLE_SIZE;
    table_.version = 2;
    JexIntfVersion v{2, 0};
    ASSERT_EQ(lib_.init(&v, 0, &table_), 0);
    // No channel is opened to "none"; the listener is there to hear connect and disconnect. It is
    // created before a client exists, so the library has to link by itself once one starts.
    ASSERT_EQ(table_.CreateListener(0xFFFFFFFFu, "none", &kListenCallbacks, &listen_, &listen_.l),
              0);
    ASSERT_EQ(table_.ActivateListener(listen_.l), 0);
  }
  void TearDown() override {
    lib_.uninit();
    unsetenv("KYX_JEX_SESSION_DIR");
    unsetenv("KYX_JEX_FLURN_SESSION");
  }
  ChildProcess Client(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {JEX_CLIENT, "--service", JEX_TEST_PLUGIN, "--flurn",
                                     "2",        "--args",    "mode=test"};
    // Extra options follow the defaults, so a test adds to the common command line without
    // repeating it.
    args.insert(args.end(), extra.begin(), extra.end());
    // The service library reports its start before the client is ready.
    return ChildProcess(args);
  }

  TempFolder folder_;
  JexLibrary lib_;
  JexApiTable table_;
  Listen listen_;
};

TEST_F(ClientProgramTest, PluginEchoesThroughEverySplit) {
  ChildProcess client = Client();
  // version=1.2 is what the plugin sees when no --version is given; another test passes 1.5.
  ASSERT_TRUE(client.WaitLine("test-plugin: start version=1.2 args=mode=test"))
      << client.Transcript();
  ASSERT_TRUE(
      client.WaitLine("test-plugin: ruvo dest=127.0.0.1 port=9429 key_size=32 algorithm=sha256"))
      << client.Transcript();
  ASSERT_TRUE(client.WaitLine("jex-client: ready flurn=2")) << client.Transcript();
  ASSERT_TRUE(listen_.heard.Wait("connect none session=2 hub=0")) << listen_.heard.Text();
  int n = 0;
  // Each split takes effect for the channel opened after it, and the printed answer confirms that
  // the setting is in place before data flows.
  for (const char* split : {"1", "23", "0"}) {
    client.WriteLine(std::string("split ") + split);
    ASSERT_TRUE(client.WaitLine(std::string("jex-client: split ") + split)) << client.Transcript();
    // Local to the round, so the close callback must have been heard before the round ends; after
    // that the library no longer uses it.
    Chan chan;
    chan.table = &table_;
    std::string name = "echo" + std::to_string(n++);
    ASSERT_EQ(table_.OpenChannel(listen_.Connection(), name.c_str(), 0, &kChanCallbacks, 0x15050028,
                                 0, 0x80, 0, 0, &chan, &chan.ch),
              0);
    ASSERT_TRUE(chan.heard.Wait("open status=0")) << chan.heard.Text();
    // The name given here appears in brackets in the client's channel list, next to the pid of
    // this process as the channel's agent.
    table_.SetChannelFeatureName(listen_.Connection(), chan.ch, "Sample");
    std::vector<uint8_t> data(std::strcmp(split, "1") == 0 ? 5000 : 300000);
    // The bytes run 7, 38, 69 and so on. As 31 is odd the pattern repeats only after 256 bytes, so
    // lost or shifted pieces show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    ASSERT_EQ(table_.Send(chan.ch, 0, 0, data.data(), data.size(), &chan, nullptr), 0);
    ASSERT_TRUE(chan.WaitReceived(data.size())) << split;
    ASSERT_TRUE(chan.WaitCompletions(1));
    {
      std::lock_guard<std::mutex> lock(chan.mu);
      EXPECT_TRUE(chan.received == data) << split;
    }
    client.WriteLine("channels");
    ASSERT_TRUE(client.WaitLine("jex-client: channels " + name +
                                "[Sample] pid=" + std::to_string(getpid())))
        << client.Transcript();
    ASSERT_EQ(table_.CloseChannel(chan.ch, 0), 0);
    // The one send completed before the close, and the plugin on the other end hears the same
    // orderly value 7.
    ASSERT_TRUE(chan.heard.Wait("close value=7 after=1")) << chan.heard.Text();
    ASSERT_TRUE(client.WaitLine("test-plugin: close value=7")) << client.Transcript();
  }
  // A name the plugin does not take is rejected.
  Chan rejected;
  ASSERT_EQ(table_.OpenChannel(listen_.Connection(), "other", 0, &kChanCallbacks, 1, 0, 0, 0, 0,
                               &rejected, &rejected.ch),
            0);
  // A refused open ends with this callback, so the local Chan may go without a close.
  ASSERT_TRUE(rejected.heard.Wait("open status=9")) << rejected.heard.Text();
  // The end of its input tells the client to finish: the plugin is stopped first, then the program
  // reports and exits with 0.
  client.CloseStdin();
  ASSERT_TRUE(client.WaitLine("test-plugin: stop")) << client.Transcript();
  ASSERT_TRUE(client.WaitLine("jex-client: stopped")) << client.Transcript();
  EXPECT_EQ(client.Wait(10000), 0);
  ASSERT_TRUE(listen_.heard.Wait("disconnect session=2")) << listen_.heard.Text();
}

// With its gateway the display client names the gateway's own port in the
// flow information, and obeys the gateway's control lines.
TEST_F(ClientProgramTest, RuvoGatewayIsTheFlowsDestination) {
  // Port 0 lets the system choose a free port, so the real number has to be read from the output.
  ChildProcess client = Client({"--ruvo-gateway", "--ruvo-port", "0"});
  std::string plugin, gateway;
  ASSERT_TRUE(client.WaitLine("test-plugin: ruvo dest=127.0.0.1 port=", 30000, &plugin))
      << client.Transcript();
  ASSERT_TRUE(client.WaitLine("jex-client: ruvo gateway 127.0.0.1:", 30000, &gateway))
      << client.Transcript();
  // The text after the last colon is the port that was bound. The plugin must have been given that
  // same number, not the 0 that was asked for.
  std::string port = gateway.substr(gateway.rfind(':') + 1);
  EXPECT_NE(port, "0");
  EXPECT_NE(plugin.find("port=" + port + " key_size=32 algorithm=sha256"), std::string::npos)
      << plugin;
  ASSERT_TRUE(client.WaitLine("jex-client: ready flurn=2")) << client.Transcript();
  client.WriteLine("ruvo-advertise 4242");
  ASSERT_TRUE(client.WaitLine("jex-client: ruvo-advertise 4242")) << client.Transcript();
  client.WriteLine("ruvo-drop on");
  ASSERT_TRUE(client.WaitLine("jex-client: ruvo-drop on")) << client.Transcript();
  client.WriteLine("ruvo-counts");
  // Nothing has been sent through the gateway, so each counter is still 0.
  ASSERT_TRUE(client.WaitLine("jex-client: ruvo-counts up=0 down=0 refused=0 dropped=0 flows=0"))
      << client.Transcript();
  client.WriteLine("quit");
  ASSERT_TRUE(client.WaitLine("jex-client: stopped")) << client.Transcript();
  EXPECT_EQ(client.Wait(10000), 0);
}

TEST_F(ClientProgramTest, RestartedClientAndControlLines) {
  {
    ChildProcess client = Client({"--no-ruvo", "--version", "1.5"});
    ASSERT_TRUE(client.WaitLine("test-plugin: start version=1.5 args=mode=test"))
        << client.Transcript();
    // Without ruvo the plugin's query for the flow gets a status in place of an address, and the
    // client still becomes ready.
    ASSERT_TRUE(client.WaitLine("test-plugin: ruvo status=3")) << client.Transcript();
    ASSERT_TRUE(client.WaitLine("jex-client: ready flurn=2")) << client.Transcript();
    ASSERT_TRUE(listen_.heard.Wait("connect none session=2 hub=0"));
    client.WriteLine("disconnect");
    ASSERT_TRUE(listen_.heard.Wait("disconnect session=2"));
    // The session was disconnected, yet one link of this process is found and dropped: a
    // disconnect leaves the link itself in place.
    client.WriteLine("drop-agent " + std::to_string(getpid()));
    ASSERT_TRUE(client.WaitLine("jex-client: dropped 1 links")) << client.Transcript();
    client.WriteLine("bogus");
    ASSERT_TRUE(client.WaitLine("jex-client: unknown command bogus")) << client.Transcript();
    // SIGTERM leads to the same orderly end as quit or a closed input, as the stopped line shows.
    client.Kill(SIGTERM);
    ASSERT_TRUE(client.WaitLine("jex-client: stopped")) << client.Transcript();
  }
  // The library re-links to the new display client and hears connect again.
  ChildProcess again = Client();
  // The first connect is still in the history, so a plain wait would return at once. Only a second
  // one proves that the library linked to the new client.
  EXPECT_TRUE(listen_.heard.WaitCount("connect none session=2 hub=0", 2)) << listen_.heard.Text();
}

TEST(JexClientProgram, RefusesARelativeServicePath) {
  ChildProcess client({JEX_CLIENT, "--service", "relative/lib.so"});
  // Wait gives the raw status of the process, in which the exit code is in the second byte: 2 << 8
  // = 512 means exit code 2.
  EXPECT_EQ(client.Wait(10000), 2 << 8);
}

}  // namespace
}  // namespace kyx::jex
