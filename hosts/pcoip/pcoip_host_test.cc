// The host end to end: the broker in this process with agent processes that
// use libpcoip_vchan.so, and pcoip-client with a plain-C plugin while this
// process is the agent.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/pcoip/client_host.h"
#include "hosts/pcoip/link_wire.h"
#include "hosts/pcoip/pcoip_vchan.h"
#include "hosts/pcoip/testdata/child_process.h"
#include "hosts/pcoip/testdata/test_stream.h"

namespace kyx::pcoip {
namespace {

// A data message written from its parts is one ordinary message on the
// stream, also when the socket takes it in several pieces.
TEST(LinkWireTest, DataWrittenFromPartsIsOneMessage) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // 0 tests a body part without bytes. 3 MiB is more than kMaxPayload and is meant to exceed what
  // the socket takes at once, so WriteAllParts has to resume inside the body.
  for (uint32_t size : {0u, 1u, 5000u, 3u * 1024 * 1024}) {
    std::vector<uint8_t> body(size);
    for (uint32_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 13 + 7);
    // The write needs its own thread: once the socket's buffer is full, sendmsg blocks until the
    // reads below drain it.
    std::thread writer([&] {
      uint8_t head[wire::kDataHeaderSize];
      wire::PutDataHeader(head, 77, size);
      EXPECT_TRUE(wire::WriteAllParts(fds[0], head, sizeof(head), body.data(), body.size()));
    });
    // Read with the ordinary reader; the payload limit does not apply to the
    // test's large body, so the header is checked by hand.
    uint8_t header[wire::kDataHeaderSize];
    ASSERT_TRUE(wire::ReadAll(fds[1], header, sizeof(header)));
    // The message header uses the same little-endian words as a payload, so a Reader can walk all
    // 12 bytes: type, length, handle.
    wire::Reader in(header, sizeof(header));
    uint32_t type = 0, length = 0, handle = 0;
    ASSERT_TRUE(in.U32(&type) && in.U32(&length) && in.U32(&handle));
    EXPECT_EQ(type, wire::kData);
    EXPECT_EQ(length, 4 + size);
    EXPECT_EQ(handle, 77u);
    std::vector<uint8_t> got(size);
    ASSERT_TRUE(size == 0 || wire::ReadAll(fds[1], got.data(), got.size()));
    writer.join();
    EXPECT_EQ(got, body) << size;
  }
  // A small message goes through ReadMessage unchanged.
  std::vector<uint8_t> body = {1, 2, 3};
  uint8_t head[wire::kDataHeaderSize];
  // The length word becomes 4 + 3 = 7, and the handle 5 leads the payload as 5, 0, 0, 0; hence the
  // seven bytes expected below.
  wire::PutDataHeader(head, 5, 3);
  ASSERT_TRUE(wire::WriteAllParts(fds[0], head, sizeof(head), body.data(), body.size()));
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(wire::ReadMessage(fds[1], &type, &payload));
  EXPECT_EQ(type, wire::kData);
  EXPECT_EQ(payload, (std::vector<uint8_t>{5, 0, 0, 0, 1, 2, 3}));
  // A reused buffer is read over: none of its old bytes remain, whether it
  // was longer or shorter than the message.
  for (size_t old : {size_t{5000}, size_t{2}}) {
    std::vector<uint8_t> reused(old, 0xEE);
    ASSERT_TRUE(wire::WriteAllParts(fds[0], head, sizeof(head), body.data(), body.size()));
    ASSERT_TRUE(wire::ReadMessage(fds[1], &type, &reused));
    EXPECT_EQ(reused, (std::vector<uint8_t>{5, 0, 0, 0, 1, 2, 3})) << old;
  }
  // A closed peer is an error, not a signal.
  close(fds[1]);
  EXPECT_FALSE(wire::WriteAllParts(fds[0], head, sizeof(head), body.data(), body.size()));
  close(fds[0]);
}

using testing::ChildProcess;

// What one end heard: connect events and channel events, as text.
class Heard {
 public:
  // The context is the Heard given at registration. The event decides what data points to: the
  // session state word for a CONN event, otherwise an open event, whose name is copied before the
  // callback returns.
  static void OnConnect(void* context, uint32_t, int32_t event, void* data) {
    auto* self = static_cast<Heard*>(context);
    if (event == PCOIP_VCHAN_CONNECT_EVENT_CONN) {
      self->Add("session " + std::to_string(*static_cast<uint32_t*>(data)));
    } else {
      std::string name = static_cast<pcoip_vchan_open_event_t*>(data)->name;
      self->Add("peer-open " + name);
    }
  }
  // The first data word is the reject type or the close reason, depending on the event; for OPENED
  // the data is not read. The reject reason is not recorded, so tests on this side wait for the
  // type alone.
  static void OnChannel(void* context, uint32_t, int32_t event, void* data) {
    auto* self = static_cast<Heard*>(context);
    const uint32_t* w = static_cast<const uint32_t*>(data);
    switch (event) {
      case PCOIP_VCHAN_EVENT_OPENED:
        self->Add("opened");
        break;
      case PCOIP_VCHAN_EVENT_OPEN_REJECTED:
        self->Add("rejected type=" + std::to_string(w[0]));
        break;
      case PCOIP_VCHAN_EVENT_CLOSE_PENDING:
        self->Add("close-pending reason=" + std::to_string(w[0]));
        break;
      case PCOIP_VCHAN_EVENT_CLOSED:
        self->Add("closed reason=" + std::to_string(w[0]));
        break;
      default:
        break;
    }
  }
  // Entries are never removed, so the list is the full history in the order of arrival.
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    list_.push_back(text);
    cv_.notify_all();
  }
  // Waits until text was heard (once more than `skip` times before).
  bool Wait(const std::string& text, int seconds = 30) {
    // The search covers the whole history: an event that came before the call counts, and a second
    // wait for the same text returns at once. After one "session 1", waiting for it again
    // therefore proves no reconnection; a test needs a new Heard or another sign.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const std::string& item : list_) {
        if (item == text) return true;
      }
      return false;
    });
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const std::string& item : list_) all += item + "; ";
    return all;
  }

 private:
  // Guards list_, which callbacks extend while the test thread searches it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// Each test has its own session folder.
class HostTest : public ::testing::Test {
 protected:
  // A listener that outlives the host and the library of the test (their
  // callbacks may still run while they stop).
  Heard& NewHeard() { return hearers_.emplace_back(); }

  void SetUp() override {
    char tmpl[] = "/tmp/pcoip-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    // Set before the test starts a host, loads the library or launches a child process, since the
    // folder and session 1 are what the two ends must agree on to meet.
    setenv("KYX_PCOIP_SESSION_DIR", folder_.c_str(), 1);
    setenv("KYX_SESSION_ID", "1", 1);
  }
  // Derived fixtures call this last, after their host or library has stopped, so the socket folder
  // is no longer in use when it is deleted.
  void TearDown() override {
    std::string cmd = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string folder_;
  // A list does not move its elements when it grows, so the references from NewHeard and the
  // context pointers handed to the host stay valid. It goes with the fixture, after TearDown.
  std::list<Heard> hearers_;
};

// A send may take fewer bytes than offered, so the loop goes on from where the last one ended. It
// has no time limit of its own: while the peer does not read, the window stays closed and the loop
// keeps retrying. Results other than success and timeout end it.
bool SendAll(const pcoip_vchan_interface_t* t, uint32_t h, const std::vector<uint8_t>& data) {
  size_t at = 0;
  while (at < data.size()) {
    uint32_t sent = 0;
    int32_t rc = t->send(h, data.data() + at, static_cast<uint32_t>(data.size() - at), &sent,
                         PCOIP_VCHAN_WAIT_FOREVER);
    if (rc == PCOIP_VCHAN_ERR_TIMEOUT) continue;  // the host's wait ended; the window is closed
    if (rc != PCOIP_VCHAN_SUCCESS) return false;
    at += sent;
  }
  return true;
}

// The broker here, as the PCoIP client program runs it, with the test as
// its plugin.
class BrokerTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
    table_ = host_.Table();
    // Registered while the session is still disconnected, so the change made by ConnectSession
    // reaches heard_; waiting for it means that a test body starts with the session up.
    ASSERT_EQ(table_->register_connect_cback("", Heard::OnConnect, &heard_, &connect_handle_), 0);
    host_.ConnectSession();
    ASSERT_TRUE(heard_.Wait("session 1"));
  }
  // The order matters. heard_ is declared after host_ and so is destroyed before it, which means
  // that callbacks must have ended here and cannot be left to the host's destructor. DetachPlugin
  // drops the registrations, Stop joins the threads, and then the folder goes.
  void TearDown() override {
    host_.DetachPlugin();
    host_.Stop();
    HostTest::TearDown();
  }
  ChildProcess Agent(std::vector<std::string> args) {
    // The program's path goes first; what the caller passes is the mode, the channel name and, for
    // "stream", the message count and the seed.
    args.insert(args.begin(), PCOIP_TEST_AGENT);
    return ChildProcess(args);
  }
  // Opens name once an agent asked for it.
  uint32_t Accept(const std::string& name, Heard* channel_heard) {
    // The agent's open comes first and shows up here as a peer-open event; opening the same name
    // then completes the pair. The checks are EXPECTs because gtest's ASSERT macros need a
    // function that returns void, so after a failure the handle is still returned.
    EXPECT_TRUE(heard_.Wait("peer-open " + name)) << heard_.All();
    uint32_t handle = 0;
    EXPECT_EQ(table_->open(name.c_str(), 1, PCOIP_VCHAN_CFG_PRIO_MED, 0, Heard::OnChannel,
                           channel_heard, &handle),
              PCOIP_VCHAN_SUCCESS);
    EXPECT_TRUE(channel_heard->Wait("opened"));
    return handle;
  }
  // Reads until count bytes arrived.
  std::vector<uint8_t> ReadBytes(uint32_t handle, size_t count) {
    std::vector<uint8_t> out(count);
    size_t at = 0;
    // One deadline for the whole read, with recv waiting up to 100 ms a round. The result of recv
    // is ignored: got starts at 0 each round, so a round without data adds nothing, and a short
    // read shows as a shorter vector, which the callers compare with what they expect.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (at < count && std::chrono::steady_clock::now() < deadline) {
      uint32_t got = 0;
      table_->recv(handle, out.data() + at, static_cast<uint32_t>(count - at), &got, 100);
      at += got;
    }
    out.resize(at);
    return out;
  }

  // Built with the fixture, before SetUp has put the test's folder into the environment. The empty
  // folder name must therefore not be resolved before Start, or the host would listen elsewhere.
  ClientHost host_{1, ""};
  const pcoip_vchan_interface_t* table_ = nullptr;
  Heard heard_;
  uint32_t connect_handle_ = 0;
};

// Sends messages made from seed + 1 on a second thread while this thread checks the agent's
// messages, made from seed; with seed 7 the two directions use 8 and 7. Both must run at once: if
// each end only sent, both receive windows could fill and neither end would get on.
void StreamBothWays(const pcoip_vchan_interface_t* table, uint32_t handle, uint32_t count,
                    uint64_t seed) {
  // Written by the sender thread alone and read here after the join, so it needs no lock.
  bool sent_ok = true;
  std::thread sender([&] {
    for (uint32_t i = 0; i < count && sent_ok; ++i) {
      sent_ok = SendAll(table, handle, testing::MakeMessage(seed + 1, i));
    }
  });
  testing::StreamChecker checker(seed);
  std::vector<uint8_t> buf(50000);
  while (checker.complete() < count) {
    uint32_t got = 0;
    int32_t rc = table->recv(handle, buf.data(), static_cast<uint32_t>(buf.size()), &got, 1000);
    // A piece may end in the middle of a message, and the checker is fed before rc is looked at,
    // so bytes are checked whatever the result was. A timeout without bytes just leads to another
    // round.
    ASSERT_TRUE(checker.Feed(buf.data(), got)) << "after " << checker.complete() << " messages";
    ASSERT_TRUE(rc == PCOIP_VCHAN_SUCCESS || rc == PCOIP_VCHAN_ERR_TIMEOUT) << rc;
  }
  sender.join();
  EXPECT_TRUE(sent_ok);
}

TEST_F(BrokerTest, ThousandsOfMessagesBothWaysArriveInOrder) {
  ChildProcess agent = Agent({"stream", "chan-stream", "2000", "7"});
  ASSERT_TRUE(agent.started());
  Heard& channel = NewHeard();
  uint32_t handle = Accept("chan-stream", &channel);
  StreamBothWays(table_, handle, 2000, 7);
  EXPECT_TRUE(agent.WaitLine("agent: ok received=2000")) << agent.Transcript();
  // The agent ends in order once its stdin closes, so this end hears reason 1; a killed agent or a
  // dropped channel gives reason 2 in the tests below.
  agent.CloseStdin();
  EXPECT_EQ(agent.Wait(30000), 0);
  EXPECT_TRUE(channel.Wait("closed reason=1")) << channel.All();
  // The peer's close does not release the handle: it is still known here, and closing it succeeds.
  EXPECT_EQ(table_->close(handle, 1, 0), 0);
}

TEST_F(BrokerTest, SlowLinkKeepsOrder) {
  // Set before the agent starts. Pid 0 also covers agents that link later, so the delay applies
  // from the agent's first message on.
  host_.SlowLink(0, 2);
  ChildProcess agent = Agent({"stream", "chan-slow", "100", "11"});
  Heard& channel = NewHeard();
  uint32_t handle = Accept("chan-slow", &channel);
  StreamBothWays(table_, handle, 100, 11);
  EXPECT_TRUE(agent.WaitLine("agent: ok received=100")) << agent.Transcript();
}

TEST_F(BrokerTest, OpenOfAnUnknownNameIsRejected) {
  ChildProcess agent = Agent({"expect-reject", "bogus"});
  ASSERT_TRUE(heard_.Wait("peer-open bogus"));
  EXPECT_EQ(table_->open_reject("bogus", PCOIP_VCHAN_REJECT_AUTO), 0);
  EXPECT_TRUE(agent.WaitLine("agent: rejected type=2 reason=2")) << agent.Transcript();
  // The first reject used up the agent's waiting open, so nothing is pending under that name any
  // more.
  EXPECT_EQ(table_->open_reject("bogus", PCOIP_VCHAN_REJECT_AUTO), PCOIP_VCHAN_ERR_NOT_FOUND);
}

TEST_F(BrokerTest, ClientSideOpenWaitsForTheAgent) {
  Heard& channel = NewHeard();
  uint32_t handle = 0, state = 0;
  // The reverse of Accept: no agent has asked for the name yet, so the open succeeds at once and
  // the channel waits. "opened" comes when the agent opens the same name.
  ASSERT_EQ(table_->open("chan-first", 1, PCOIP_VCHAN_CFG_PRIO_MED, 0, Heard::OnChannel, &channel,
                         &handle),
            0);
  ASSERT_EQ(table_->get_state_by_name("chan-first", &state), 0);
  EXPECT_EQ(state, static_cast<uint32_t>(PCOIP_VCHAN_STATE_WAIT_PEER));
  ChildProcess agent = Agent({"hold", "chan-first"});
  EXPECT_TRUE(channel.Wait("opened"));
  EXPECT_TRUE(agent.WaitLine("agent: sent-partial")) << agent.Transcript();
  EXPECT_EQ(ReadBytes(handle, 100), std::vector<uint8_t>(100, 'p'));
}

TEST_F(BrokerTest, AgentKilledMidMessageClosesTheChannel) {
  ChildProcess agent = Agent({"hold", "chan-kill"});
  Heard& channel = NewHeard();
  uint32_t handle = Accept("chan-kill", &channel);
  // This line and the read after it make sure that the channel has carried data, and that the 100
  // bytes are out of the way, before the kill.
  ASSERT_TRUE(agent.WaitLine("agent: sent-partial"));
  EXPECT_EQ(ReadBytes(handle, 100).size(), 100u);
  // SIGKILL leaves the agent no chance to send a close, so the broker has to notice the end of the
  // socket by itself.
  agent.Kill(SIGKILL);
  agent.Wait(-1);
  EXPECT_TRUE(channel.Wait("closed reason=2")) << channel.All();
  uint32_t sent = 0;
  uint8_t byte = 0;
  // A closed channel refuses data at once, yet its handle stays valid until the close below.
  EXPECT_EQ(table_->send(handle, &byte, 1, &sent, 0), PCOIP_VCHAN_ERR_INVALID_STATE);
  EXPECT_EQ(table_->close(handle, 1, 0), 0);
}

TEST_F(BrokerTest, DroppedChannelClosesBothEnds) {
  ChildProcess agent = Agent({"hold", "chan-drop"});
  Heard& channel = NewHeard();
  uint32_t handle = Accept("chan-drop", &channel);
  ASSERT_TRUE(agent.WaitLine("agent: sent-partial"));
  EXPECT_EQ(ReadBytes(handle, 100).size(), 100u);
  EXPECT_TRUE(host_.DropChannel("chan-drop"));
  // The first call already took the channel away, so the second finds none of that name.
  EXPECT_FALSE(host_.DropChannel("chan-drop"));
  EXPECT_TRUE(channel.Wait("closed reason=2")) << channel.All();
  // The agent process is still running and gets the same reason as this end.
  EXPECT_TRUE(agent.WaitLine("agent: closed reason=2")) << agent.Transcript();
}

TEST_F(BrokerTest, DroppedSessionClosesChannelsAndComesBack) {
  ChildProcess agent = Agent({"hold", "chan-sess"});
  Heard& channel = NewHeard();
  uint32_t handle = Accept("chan-sess", &channel);
  ASSERT_TRUE(agent.WaitLine("agent: sent-partial"));
  EXPECT_EQ(ReadBytes(handle, 100).size(), 100u);
  host_.DisconnectSession();
  EXPECT_TRUE(channel.Wait("closed reason=2")) << channel.All();
  EXPECT_TRUE(heard_.Wait("session 0"));
  EXPECT_EQ(table_->get_connect_state(), 0);
  EXPECT_TRUE(agent.WaitLine("agent: closed reason=2")) << agent.Transcript();
  EXPECT_TRUE(agent.WaitLine("agent: session 0")) << agent.Transcript();
  uint32_t other = 0;
  // Without a session an open is refused; it does not wait for a peer as it does in a connected
  // session.
  EXPECT_EQ(table_->open("x", 1, 0, 0, Heard::OnChannel, &channel, &other),
            PCOIP_VCHAN_ERR_INVALID_STATE);
  host_.ConnectSession();
  // The agent's own line is awaited because heard_ still holds "session 1" from SetUp, so waiting
  // on it would prove nothing.
  EXPECT_TRUE(agent.WaitLine("agent: session 1")) << agent.Transcript();
  EXPECT_EQ(table_->get_connect_state(), 1);
}

TEST_F(BrokerTest, SecondAgentCannotTakeAnOpenName) {
  ChildProcess first = Agent({"hold", "chan-dup"});
  Heard& channel = NewHeard();
  Accept("chan-dup", &channel);
  // Shows that the first agent has the name open before the second one asks for it.
  ASSERT_TRUE(first.WaitLine("agent: sent-partial"));
  ChildProcess second = Agent({"expect-reject", "chan-dup"});
  // The test never calls open_reject here, so the refusal comes from the host itself, with reason
  // 0 where the explicit reject above gave 2.
  EXPECT_TRUE(second.WaitLine("agent: rejected type=2 reason=0")) << second.Transcript();
  // The failed attempt leaves the first agent's channel open and listed once.
  EXPECT_EQ(host_.OpenChannels(), std::vector<std::string>{"chan-dup"});
}

// A raw connection to the broker's socket, speaking the link by hand.
int ConnectRaw(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // There is no retry, so the broker must already be listening; the fixture's SetUp sees to that
  // through Start.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the other end closes the socket (after any answers it sends).
bool EndsWithin30s(int fd) {
  char buf[256];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // The 30 seconds start again with each piece of input, so answers such as a welcome are read
    // away without using up the wait.
    if (poll(&pfd, 1, 30000) != 1) return false;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return true;
    // Closing a Unix stream socket with unread input can reach the peer as a reset instead of an
    // end of stream; both mean that the link was cut.
    if (n < 0) return errno == ECONNRESET;
  }
}

// The session is a parameter so that a test can claim a foreign one; the pid is the test process's
// own. A failed ASSERT returns from this helper alone, and the calling test goes on.
void SendHello(int fd, uint32_t session) {
  std::vector<uint8_t> hello = wire::Writer(wire::kHello)
                                   .U32(wire::kMagic)
                                   .U32(wire::kVersion)
                                   .U32(session)
                                   .U32(static_cast<uint32_t>(getpid()))
                                   .Finish();
  ASSERT_TRUE(wire::WriteAll(fd, hello.data(), hello.size()));
}

TEST_F(BrokerTest, AgentOfAnotherSessionGetsNoWelcome) {
  int fd = ConnectRaw(host_.SocketPath());
  ASSERT_GE(fd, 0);
  // The broker serves session 1. Magic and version are right, so the session number is the one
  // thing that can get this hello refused.
  SendHello(fd, 2);
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  EXPECT_FALSE(wire::ReadMessage(fd, &type, &payload));  // closed without a word
  EXPECT_TRUE(host_.AgentPids().empty());
  close(fd);
}

TEST_F(BrokerTest, MalformedMessagesCutTheLink) {
  // Finish gives each message a correct length, so the framing holds and the fault is in the
  // content. The short open, for example, carries 4 bytes where handle, cfg, version and name take
  // 4 + 4 + 4 + 32 = 44.
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
  } cases[] = {
      {"unknown type", wire::Writer(99).U32(1).Finish()},
      {"short open", wire::Writer(wire::kOpen).U32(1).Finish()},
      {"open without a name", wire::Writer(wire::kOpen).U32(1).U32(0).U32(1).Name("").Finish()},
      {"data before the open", wire::Writer(wire::kOpen).U32(5).U32(0).U32(1).Name("raw").Finish()},
  };
  for (const Case& c : cases) {
    int fd = ConnectRaw(host_.SocketPath());
    ASSERT_GE(fd, 0);
    SendHello(fd, 1);
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    // The welcome shows that the hello was accepted, so the cut that follows is due to the case's
    // message.
    ASSERT_TRUE(wire::ReadMessage(fd, &type, &payload)) << c.what;
    EXPECT_EQ(type, static_cast<uint32_t>(wire::kWelcome)) << c.what;
    ASSERT_TRUE(wire::WriteAll(fd, c.msg.data(), c.msg.size()));
    // This case takes two messages. The open of handle 5 is well formed and is left waiting, as
    // the test never opens "raw"; the data for the channel that is not yet open is what ends the
    // link.
    if (std::string(c.what) == "data before the open") {
      std::vector<uint8_t> data = wire::Writer(wire::kData).U32(5).Bytes("x", 1).Finish();
      ASSERT_TRUE(wire::WriteAll(fd, data.data(), data.size()));
    }
    EXPECT_TRUE(EndsWithin30s(fd)) << c.what;
    close(fd);
  }
  // The broker still serves well-behaved agents.
  ChildProcess agent = Agent({"hold", "chan-after"});
  Heard& channel = NewHeard();
  Accept("chan-after", &channel);
  EXPECT_TRUE(agent.WaitLine("agent: sent-partial"));
}

TEST_F(BrokerTest, SecondBrokerForTheSameFolderIsRefused) {
  // The fixture's host is running, so two rules stand against this one: one active host per
  // process and one broker per socket. The test asks just that the message contains "active".
  ClientHost second(1, folder_);
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_NE(error.find("active"), std::string::npos) << error;
}

// pcoip-client with the C test plugin; this process is the agent and uses
// libpcoip_vchan.so as the service's loader would.
class ClientProgramTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    lib_ = dlopen(PCOIP_VCHAN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    auto get_ex = reinterpret_cast<void (*)(uint32_t, pcoip_vchan_interface_ex_t*)>(
        dlsym(lib_, "pcoip_vchan_get_interface_ex"));
    init2_ = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(lib_, "pcoip_vchan_plugin_app_init2"));
    exit2_ = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(lib_, "pcoip_vchan_plugin_app_exit2"));
    onexit2_ = reinterpret_cast<uint32_t (*)(pcoip_vchan_onexit_cback_t, uint32_t)>(
        dlsym(lib_, "pcoip_vchan_register_onexit2"));
    // Checks the looked-up entry points before the first of them is called.
    ASSERT_TRUE(get_ex && init2_ && exit2_ && onexit2_);
    get_ex(1, &api_);
    // The init and exit functions return 1 for success, whereas the table's entries return 0. The
    // session is registered before the table is used, because without a registration its entries
    // refuse.
    ASSERT_EQ(init2_(1), 1);
    ASSERT_EQ(api_.register_connect_cback(1, "RPC#@0001_0001", Heard::OnConnect, &heard_,
                                          &connect_handle_),
              0);
  }
  // Undoes SetUp in reverse. The connect callback goes first, as it points to heard_, then the
  // registration, and the library last, because the table and the function pointers lead into its
  // code.
  void TearDown() override {
    if (lib_ != nullptr) {
      api_.unregister_connect_cback(1, connect_handle_);
      exit2_(1);
      dlclose(lib_);
    }
    HostTest::TearDown();
  }
  ChildProcess Client(const std::string& args) {
    // The option is passed even when args is empty, so the plugin's init receives an empty string
    // and not a null pointer.
    return ChildProcess({PCOIP_CLIENT, "--plugin", PCOIP_TEST_PLUGIN, "--args", args});
  }
  // A result of 0 means that the request was taken, not that the channel is open; "opened" or
  // "rejected" arrives later through the channel's callback.
  uint32_t Open(const char* name, Heard* channel) {
    uint32_t handle = 0;
    EXPECT_EQ(
        api_.open(1, name, 1, PCOIP_VCHAN_CFG_PRIO_MED, 0, Heard::OnChannel, channel, &handle), 0);
    return handle;
  }
  // The counterpart of SendAll for the table whose entries take the session first. It too resumes
  // after partial sends and repeats a send that timed out.
  bool SendAllEx(uint32_t h, const std::vector<uint8_t>& data) {
    size_t at = 0;
    while (at < data.size()) {
      uint32_t sent = 0;
      int32_t rc = api_.send(1, h, data.data() + at, static_cast<uint32_t>(data.size() - at), &sent,
                             PCOIP_VCHAN_WAIT_FOREVER);
      if (rc == PCOIP_VCHAN_ERR_TIMEOUT) continue;  // the host's wait ended
      if (rc != 0) return false;
      at += sent;
    }
    return true;
  }

  void* lib_ = nullptr;
  pcoip_vchan_interface_ex_t api_{};
  int32_t (*init2_)(uint32_t) = nullptr;
  int32_t (*exit2_)(uint32_t) = nullptr;
  uint32_t (*onexit2_)(pcoip_vchan_onexit_cback_t, uint32_t) = nullptr;
  Heard heard_;
  uint32_t connect_handle_ = 0;
};

// An onexit callback receives the session number and no context pointer, so its calls are recorded
// in globals, under a lock as it may run on another thread.
std::mutex g_exit_mu;
std::vector<uint32_t> g_exits;
void OnFrameworkExit(uint32_t session) {
  std::lock_guard<std::mutex> lock(g_exit_mu);
  g_exits.push_back(session);
}

TEST_F(ClientProgramTest, PluginEchoesThousandsOfMessages) {
  ChildProcess client = Client("VChan.echo.enable=true,x=1");
  ASSERT_TRUE(client.WaitLine("test-plugin: init args=VChan.echo.enable=true,x=1"))
      << client.Transcript();
  ASSERT_TRUE(client.WaitLine("pcoip-client: ready"));
  // "ready" speaks for the client program alone. This process links to the broker separately, so
  // its own connect event has to be awaited as well.
  ASSERT_TRUE(heard_.Wait("session 1")) << heard_.All();
  EXPECT_EQ(api_.get_connect_state(1), 1);
  ASSERT_NE(onexit2_(OnFrameworkExit, 1), 0u);

  Heard& channel = NewHeard();
  uint32_t handle = Open("echo-1", &channel);
  ASSERT_TRUE(channel.Wait("opened")) << channel.All();
  constexpr uint32_t kCount = 2000;
  bool sent_ok = true;
  // Sending and receiving must overlap here as well: the plugin returns what it gets, and if
  // nobody read the echo, the windows would fill up and stop both directions.
  std::thread sender([&] {
    for (uint32_t i = 0; i < kCount && sent_ok; ++i) {
      sent_ok = SendAllEx(handle, testing::MakeMessage(21, i));
    }
  });
  // The same seed, 21, as the sender uses, because the plugin sends back the very messages it
  // received.
  testing::StreamChecker checker(21);
  std::vector<uint8_t> buf(70000);
  while (checker.complete() < kCount) {
    uint32_t got = 0;
    int32_t rc = api_.recv(1, handle, buf.data(), static_cast<uint32_t>(buf.size()), &got, 1000);
    ASSERT_TRUE(checker.Feed(buf.data(), got)) << "after " << checker.complete();
    ASSERT_TRUE(rc == 0 || rc == PCOIP_VCHAN_ERR_TIMEOUT) << rc;
  }
  sender.join();
  EXPECT_TRUE(sent_ok);

  EXPECT_EQ(api_.close(1, handle, 1, 0), 0);
  EXPECT_TRUE(client.WaitLine("test-plugin: closed echo-1 reason=1")) << client.Transcript();
  client.CloseStdin();  // the program ends the session
  // After the end of stdin the program calls the plugin's exit, then stops the broker and prints
  // "stopped", so the lines come in this order and the exit status is 0.
  EXPECT_TRUE(client.WaitLine("test-plugin: exit")) << client.Transcript();
  EXPECT_TRUE(client.WaitLine("pcoip-client: stopped")) << client.Transcript();
  EXPECT_EQ(client.Wait(30000), 0);
  EXPECT_TRUE(heard_.Wait("session 0"));
  // The exit callback may come later than "session 0", so this looks for it up to 300 times at 100
  // ms, about 30 seconds.
  for (int i = 0; i < 300; ++i) {
    {
      // The inner block gives the lock back before the sleep; held throughout, it would keep
      // OnFrameworkExit from recording the call.
      std::lock_guard<std::mutex> lock(g_exit_mu);
      if (!g_exits.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard<std::mutex> lock(g_exit_mu);
  // The exact comparison also fails on a second call or on another session's number.
  EXPECT_EQ(g_exits, std::vector<uint32_t>{1});
}

TEST_F(ClientProgramTest, SessionLessEntriesServeTheProcessSession) {
  auto init = reinterpret_cast<int32_t (*)()>(dlsym(lib_, "pcoip_vchan_plugin_app_init"));
  auto exit_fn = reinterpret_cast<int32_t (*)()>(dlsym(lib_, "pcoip_vchan_plugin_app_exit"));
  auto get = reinterpret_cast<void (*)(uint32_t, pcoip_vchan_interface_t*)>(
      dlsym(lib_, "pcoip_vchan_get_interface"));
  ASSERT_TRUE(init && exit_fn && get);
  pcoip_vchan_interface_t table;
  get(1, &table);
  ASSERT_EQ(init(), 1);  // a second registration of session 1 (KYX_SESSION_ID)
  ChildProcess client = Client("");
  ASSERT_TRUE(client.WaitLine("pcoip-client: ready"));
  // No connect callback is registered through this table, so the state is polled, for up to about
  // 30 seconds.
  for (int i = 0; i < 300 && table.get_connect_state() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(table.get_connect_state(), 1);
  Heard& channel = NewHeard();
  uint32_t handle = 0;
  ASSERT_EQ(
      table.open("echo-plain", 1, PCOIP_VCHAN_CFG_PRIO_MED, 0, Heard::OnChannel, &channel, &handle),
      0);
  ASSERT_TRUE(channel.Wait("opened")) << channel.All();
  const char text[] = "hello over the plain table";
  uint32_t sent = 0;
  // sizeof counts the terminating NUL, so 27 bytes travel for 26 characters. The buffer for the
  // answer starts zeroed, so the string comparison finds an end even after a short read.
  ASSERT_EQ(table.send(handle, text, sizeof(text), &sent, PCOIP_VCHAN_WAIT_FOREVER), 0);
  ASSERT_EQ(sent, sizeof(text));
  char back[sizeof(text)] = {};
  uint32_t got = 0, total = 0;
  for (int i = 0; i < 30 && total < sizeof(text); ++i) {
    // An answer may come in pieces; each one is stored behind the last until all 27 bytes are
    // there.
    table.recv(handle, back + total, sizeof(text) - total, &got, 1000);
    total += got;
  }
  EXPECT_STREQ(back, text);
  EXPECT_EQ(table.close(handle, 1, 0), 0);
  EXPECT_EQ(exit_fn(), 1);
  // The session stays registered by the fixture's own init.
  EXPECT_EQ(api_.get_connect_state(1), 1);
}

TEST_F(ClientProgramTest, PluginRejectsUnknownNames) {
  ChildProcess client = Client("");
  ASSERT_TRUE(client.WaitLine("pcoip-client: ready"));
  ASSERT_TRUE(heard_.Wait("session 1"));
  Heard& channel = NewHeard();
  Open("unknown-1", &channel);
  // Wait compares whole texts and OnChannel records no reason, so this one ends after the type,
  // unlike the agent program's lines.
  EXPECT_TRUE(channel.Wait("rejected type=2")) << channel.All();
  EXPECT_TRUE(client.WaitLine("test-plugin: rejected unknown-1 rc=0")) << client.Transcript();
}

TEST_F(ClientProgramTest, ClientKilledMidMessageThenRestarted) {
  Heard& channel = NewHeard();
  {
    // The inner scope destroys the first client's ChildProcess before a second client for the same
    // session is started.
    ChildProcess client = Client("");
    ASSERT_TRUE(client.WaitLine("pcoip-client: ready"));
    ASSERT_TRUE(heard_.Wait("session 1"));
    uint32_t handle = Open("hold-1", &channel);
    ASSERT_TRUE(channel.Wait("opened"));
    ASSERT_TRUE(SendAllEx(handle, std::vector<uint8_t>(50, 'h')));  // half a message
    // A killed program runs no plugin exit and sends no goodbye. The library has to conclude from
    // the lost socket that the channel is closed, with reason 2, and that the session is down.
    client.Kill(SIGKILL);
    client.Wait(-1);
    EXPECT_TRUE(channel.Wait("closed reason=2")) << channel.All();
    EXPECT_TRUE(heard_.Wait("session 0")) << heard_.All();
    uint32_t sent = 0;
    uint8_t byte = 0;
    EXPECT_EQ(api_.send(1, handle, &byte, 1, &sent, 0), PCOIP_VCHAN_ERR_INVALID_STATE);
    EXPECT_EQ(api_.close(1, handle, 1, 0), 0);
  }
  // A new client program for the session: the agent links again by itself.
  ChildProcess client = Client("");
  ASSERT_TRUE(client.WaitLine("pcoip-client: ready")) << client.Transcript();
  // A new listener, because the first one already holds "opened" and would end the wait below at
  // once.
  Heard& again = NewHeard();
  // The state is polled because heard_ still contains "session 1" from the first client.
  for (int i = 0; i < 300 && api_.get_connect_state(1) != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(api_.get_connect_state(1), 1);
  Open("hold-2", &again);
  EXPECT_TRUE(again.Wait("opened")) << again.All();
}

TEST_F(ClientProgramTest, ControlLinesDropChannelAndSession) {
  ChildProcess client = Client("");
  ASSERT_TRUE(client.WaitLine("pcoip-client: ready"));
  ASSERT_TRUE(heard_.Wait("session 1"));
  Heard& channel = NewHeard();
  uint32_t handle = Open("hold-c", &channel);
  ASSERT_TRUE(channel.Wait("opened"));
  client.WriteLine("channels");
  // The counts are bytes sent by the client, then bytes received from the agent; nothing has
  // crossed yet.
  EXPECT_TRUE(client.WaitLine("pcoip-client: channels hold-c:0:0")) << client.Transcript();
  // Bytes the agent sends count as received on the client's side.
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  uint32_t sent = 0;
  ASSERT_EQ(api_.send(1, handle, bytes, sizeof bytes, &sent, 1000), 0);
  ASSERT_EQ(sent, 5u);
  bool counted = false;
  // A finished send does not mean that the client has counted the bytes, so the question is
  // repeated until hold-c shows 0 sent and 5 received, at most 50 times.
  for (int i = 0; i < 50 && !counted; ++i) {
    client.WriteLine("channels");
    std::string line;
    ASSERT_TRUE(client.WaitLine("pcoip-client: channels", 10000, &line));
    counted = line.find("hold-c:0:5") != std::string::npos;
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(counted) << client.Transcript();
  client.WriteLine("drop-channel hold-c");
  EXPECT_TRUE(channel.Wait("closed reason=2")) << channel.All();
  EXPECT_TRUE(client.WaitLine("test-plugin: closed hold-c reason=2")) << client.Transcript();
  client.WriteLine("disconnect");
  EXPECT_TRUE(heard_.Wait("session 0")) << heard_.All();
  client.WriteLine("connect");
  // The program's reply is awaited, since heard_ already holds a "session 1" from before the
  // disconnect.
  EXPECT_TRUE(client.WaitLine("pcoip-client: connected"));
  // "quit" ends the control loop, which leads to the same orderly shutdown as the end of stdin,
  // hence "stopped" and status 0.
  client.WriteLine("quit");
  EXPECT_TRUE(client.WaitLine("pcoip-client: stopped")) << client.Transcript();
  EXPECT_EQ(client.Wait(30000), 0);
}

TEST(PcoipVchanLibrary, ExportsExactlyTheEntryPoints) {
  // nm is the independent view of what a loader can resolve.
  std::string cmd = std::string("nm -D --defined-only ") + PCOIP_VCHAN_LIBRARY;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    // An nm line ends in the symbol's name, as in "0000000000001120 T name", so the text after the
    // last space is taken and its newline cut off.
    std::string name = text.substr(text.find_last_of(' ') + 1);
    name.erase(name.find_last_not_of("\n") + 1);
    names.insert(name);
  }
  // A failing nm must not pass for a library without exports.
  ASSERT_EQ(pclose(pipe), 0);
  const std::set<std::string> expected = {"pcoip_vchan_register_connect_cback",
                                          "pcoip_vchan_unregister_connect_cback",
                                          "pcoip_vchan_open",
                                          "pcoip_vchan_open_reject",
                                          "pcoip_vchan_close",
                                          "pcoip_vchan_send_dgram",
                                          "pcoip_vchan_send",
                                          "pcoip_vchan_recv_dgram",
                                          "pcoip_vchan_recv",
                                          "pcoip_vchan_get_num_rx_dgrams",
                                          "pcoip_vchan_get_num_rx_bytes",
                                          "pcoip_vchan_get_info",
                                          "pcoip_vchan_get_connect_state",
                                          "pcoip_vchan_get_state_by_name",
                                          "pcoip_vchan_get_max_dgram_size",
                                          "pcoip_vchan_log_msg",
                                          "pcoip_vchan_get_interface",
                                          "pcoip_vchan_get_interface_ex",
                                          "pcoip_vchan_plugin_app_init",
                                          "pcoip_vchan_plugin_app_init2",
                                          "pcoip_vchan_plugin_app_exit",
                                          "pcoip_vchan_plugin_app_exit2",
                                          "pcoip_vchan_register_onexit",
                                          "pcoip_vchan_register_onexit2",
                                          "pcoip_vchan_unregister_onexit",
                                          "pcoip_vchan_unregister_onexit2"};
  // Comparing sets catches a missing entry point as well as a symbol that is exported by accident.
  EXPECT_EQ(names, expected);
}

TEST(PcoipVchanLibrary, SessionLessTableHoldsTheNamedEntries) {
  void* lib = dlopen(PCOIP_VCHAN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto get = reinterpret_cast<void (*)(uint32_t, pcoip_vchan_interface_t*)>(
      dlsym(lib, "pcoip_vchan_get_interface"));
  ASSERT_NE(get, nullptr);
  pcoip_vchan_interface_t table;
  // Filled with a pattern so that a slot the library does not write is not mistaken for a null
  // one: slots 17 to 25 must be set to null by the call itself.
  std::memset(&table, 0xEE, sizeof(table));
  get(1, &table);
  EXPECT_EQ(table.version, 1u);
  const char* slots[] = {"pcoip_vchan_register_connect_cback",
                         "pcoip_vchan_unregister_connect_cback",
                         "pcoip_vchan_open",
                         "pcoip_vchan_open_reject",
                         "pcoip_vchan_close",
                         "pcoip_vchan_send_dgram",
                         "pcoip_vchan_send",
                         "pcoip_vchan_recv_dgram",
                         "pcoip_vchan_recv",
                         "pcoip_vchan_get_num_rx_dgrams",
                         "pcoip_vchan_get_num_rx_bytes",
                         "pcoip_vchan_get_info",
                         "pcoip_vchan_get_connect_state",
                         "pcoip_vchan_get_state_by_name",
                         "pcoip_vchan_get_max_dgram_size",
                         "pcoip_vchan_log_msg"};
  void* entries[26];
  // Views the table as plain pointers, which start 8 bytes in, behind the version field. The names
  // in slots are in table order, so an entry in the wrong place fails although its function
  // exists.
  std::memcpy(entries, reinterpret_cast<char*>(&table) + 8, sizeof(entries));
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(entries[i], dlsym(lib, slots[i])) << slots[i];
  // This entry is not among the library's exported names, so there is no symbol to compare it
  // with.
  EXPECT_NE(entries[16], nullptr);  // get_rx_event_name
  for (size_t i = 17; i < 26; ++i) EXPECT_EQ(entries[i], nullptr) << i;
  // Without a registered session every entry refuses.
  uint32_t handle = 0;
  // This needs a process without a registered session. If earlier tests ran in it and the library
  // stayed loaded, it relies on their having given up their registrations, as the fixture's
  // TearDown does through exit2_.
  EXPECT_EQ(table.open("x", 1, 0, 0, nullptr, nullptr, &handle), PCOIP_VCHAN_ERR_NOT_INITIALIZED);
  EXPECT_EQ(table.get_connect_state(), 0);
  dlclose(lib);
}

TEST(PcoipClientProgram, RefusesARelativePluginPath) {
  // The path is refused right after the arguments are parsed, before a broker starts, so this test
  // needs no session folder.
  ChildProcess client({PCOIP_CLIENT, "--plugin", "libplugin.so"});
  int status = client.Wait(30000);
  // Wait returns the raw wait status, which has to be taken apart to get the exit code 2; a normal
  // exit with code 0 is the raw value 0, which other tests compare directly.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace kyx::pcoip
