// Message channels across processes: this test process is the
// multi-session agent (KYXService_MultiServerInit, libkyxjex.so in hub mode)
// for a pcoip-client and two jex-clients in one Windows session, and drives
// its servers only through the server table. The display clients are the
// other members of each Flurn session's group (jex-client's msg-open).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/jex_msg_channel.h"
#include "kyxService.h"
#include "platform/thread.h"
#include "service/multi_server.h"
#include "service/server_channel.h"
#include "tests/support/multi_session_agent.h"

namespace kyx {
namespace {

using pcoip::testing::ChildProcess;
using testing::WaitFor;

constexpr uint64_t kAll = KYX_MSG_CHANNEL_ALL_MEMBERS;

// A message as a server's application heard it.
struct Heard {
  uint64_t channel = 0;
  uint64_t source = 0;
  uint64_t destination = 0;
  std::string data;
  uint32_t thread = 0;
};

// What the application saw: its servers and their threads, and every
// message-channel callback with the thread it ran on.
struct Application {
  std::mutex mutex;
  std::map<uint64_t, uint32_t> protocol;  // server -> protocol
  std::map<uint64_t, uint32_t> thread;    // server -> its main thread
  std::set<uint64_t> exited;
  std::map<uint64_t, uint64_t> opened;  // user data (server) -> channel handle
  std::map<uint64_t, uint32_t> openedThread;
  std::vector<Heard> heard;
  std::set<uint64_t> closed;  // channels closed by the application
  std::atomic<int> afterClose{0};

  std::vector<Heard> Of(uint64_t channel) {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<Heard> found;
    for (const Heard& h : heard) {
      if (h.channel == channel) found.push_back(h);
    }
    return found;
  }
  bool HeardText(uint64_t channel, const std::string& data, Heard* out = nullptr) {
    for (const Heard& h : Of(channel)) {
      if (h.data == data) {
        if (out != nullptr) *out = h;
        return true;
      }
    }
    return false;
  }
  uint64_t Opened(uint64_t server) {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = opened.find(server);
    return it == opened.end() ? 0 : it->second;
  }
  uint32_t ThreadOf(uint64_t server) {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = thread.find(server);
    return it == thread.end() ? 0 : it->second;
  }
};
Application* gApp = nullptr;

KYX_BOOL OnConnected(uint64_t, uint32_t protocol, uint64_t server) {
  std::lock_guard<std::mutex> hold(gApp->mutex);
  gApp->protocol[server] = protocol;
  return KYX_TRUE;
}
void OnThreadStarted(uint64_t, uint64_t server, void**) {
  std::lock_guard<std::mutex> hold(gApp->mutex);
  gApp->thread[server] = platform::CurrentThreadId();
}
void OnStopped(uint64_t, uint64_t) {}
void OnThreadExited(uint64_t, void*, uint64_t server) {
  std::lock_guard<std::mutex> hold(gApp->mutex);
  gApp->exited.insert(server);
}
const _KYXService_ServerNotifySink kServerSink = {nullptr, OnConnected, OnStopped, OnThreadStarted,
                                                  OnThreadExited};

// The user data of a message channel is the server that opened it.
void OnMsgOpened(uint64_t server, uint64_t channel) {
  std::lock_guard<std::mutex> hold(gApp->mutex);
  gApp->opened[server] = channel;
  gApp->openedThread[server] = platform::CurrentThreadId();
}
void OnMsgData(uint64_t server, uint64_t source, uint64_t destination, const void* data,
               uint64_t size) {
  std::lock_guard<std::mutex> hold(gApp->mutex);
  Heard h;
  auto it = gApp->opened.find(server);
  h.channel = it == gApp->opened.end() ? 0 : it->second;
  if (gApp->closed.count(h.channel) != 0) ++gApp->afterClose;
  h.source = source;
  h.destination = destination;
  h.data.assign(static_cast<const char*>(data), size);
  h.thread = platform::CurrentThreadId();
  gApp->heard.push_back(h);
}
const _KYXService_MsgChannelSink kMsgSink = {nullptr, OnMsgOpened, nullptr, OnMsgData};

// The member id a display client printed in "msg-opened NAME ID".
uint64_t OpenedId(ChildProcess& client, const std::string& name) {
  std::string line;
  if (!client.WaitLine("jex-client: msg-opened " + name + " ", 30000, &line)) return 0;
  return std::stoull(line.substr(line.rfind(' ') + 1));
}

// Asks a display client for the members of its session until it counts
// count (a leave travels over the agent's link, the question over stdin).
bool WaitMembers(ChildProcess& client, size_t count) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    client.WriteLine("msg-list");
    std::string line;
    if (!client.WaitLine("jex-client: msg-list ", 10000, &line)) return false;
    if (line == "jex-client: msg-list " + std::to_string(count)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class MsgChannelAcrossProcesses : public testing::MultiSessionAgentTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartEnvironment("/tmp/kyx-msgchannel-XXXXXX"));
    gApp = &app_;
  }
  void TearDown() override {
    gApp = nullptr;
    MultiSessionAgentTest::TearDown();
  }

  // Starts the agent and waits for a server of every session.
  void StartAgent(size_t servers) {
    KYXService_QueryInterfaceInfo qi{};
    ASSERT_TRUE(KYXService_MultiServerInit(0xFFFFFFFFu, "Sample", nullptr, &qi, &multi_));
    static const GUID kServer = IID_KYXService_ServerInterface_V1;
    ASSERT_TRUE(qi.QueryInterface != nullptr && qi.QueryInterface(&kServer, &t_));
    ASSERT_TRUE(t_.Server_RegisterServerNotifySink(7, &kServerSink, multi_, &sink_));
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> hold(app_.mutex);
          return app_.thread.size() == servers;
        },
        60));
  }
  // The Flurn server whose session has serialized id serial.
  uint64_t FlurnServer(const std::string& serial) {
    std::lock_guard<std::mutex> hold(app_.mutex);
    for (const auto& [server, protocol] : app_.protocol) {
      char id[64] = {};
      if (protocol == KYX_SERVER_PROTOCOL_FLURN &&
          t_.Server_GetUniqueSerializedId(server, sizeof(id), id) && serial == id) {
        return server;
      }
    }
    return 0;
  }
  uint64_t PCoIPServer() {
    std::lock_guard<std::mutex> hold(app_.mutex);
    for (const auto& [server, protocol] : app_.protocol) {
      if (protocol == KYX_SERVER_PROTOCOL_PCOIP) return server;
    }
    return 0;
  }
  // Opens name on server and waits for its handle.
  uint64_t Open(uint64_t server, const char* name) {
    if (!t_.Server_OpenMsgChannel(server, server, name, &kMsgSink)) return 0;
    if (!WaitFor([&] { return app_.Opened(server) != 0; })) return 0;
    return app_.Opened(server);
  }
  void Exit() {
    EXPECT_TRUE(KYXService_MultiServerExit(multi_, nullptr));
    EXPECT_EQ(JexMsgChannel::HandleMap().Size(), 0u) << "a message channel left behind";
    EXPECT_EQ(ServerChannel::HandleMap().Size(), 0u);
  }

  Application app_;
  KYXService_ServerInterface_V1 t_{};
  uint64_t multi_ = 0;
  uint64_t sink_ = 0;
};

TEST_F(MsgChannelAcrossProcesses, ServersExchangeMessagesWithTheirDisplayClients) {
  auto pcoip = Start({PCOIP_CLIENT, "--plugin", KYX_SERVICE_LIBRARY});
  ASSERT_TRUE(pcoip->WaitLine("pcoip-client: ready")) << pcoip->Transcript();
  auto one = StartJex(1);
  auto two = StartJex(2);
  ASSERT_NO_FATAL_FAILURE(StartAgent(3));
  const uint64_t server1 = FlurnServer("serial-1");
  const uint64_t server2 = FlurnServer("serial-2");
  const uint64_t pcoipServer = PCoIPServer();
  ASSERT_NE(server1, 0u);
  ASSERT_NE(server2, 0u);
  ASSERT_NE(pcoipServer, 0u);

  // A PCoIP session has no message channels; a name opens once per server.
  EXPECT_FALSE(t_.Server_OpenMsgChannel(pcoipServer, pcoipServer, "chat", &kMsgSink));
  const uint64_t chat1 = Open(server1, "chat");
  ASSERT_NE(chat1, 0u);
  EXPECT_FALSE(t_.Server_OpenMsgChannel(server1, server1, "chat", &kMsgSink));
  const uint64_t chat2 = Open(server2, "chat");
  ASSERT_NE(chat2, 0u);
  EXPECT_NE(chat1, chat2);
  {
    std::lock_guard<std::mutex> hold(app_.mutex);
    EXPECT_EQ(app_.openedThread[server1], app_.thread[server1]) << "on the server's thread";
    EXPECT_EQ(app_.openedThread[server2], app_.thread[server2]);
  }

  one->WriteLine("msg-open chat kyx-sample");
  two->WriteLine("msg-open chat kyx-sample");
  const uint64_t id1 = OpenedId(*one, "chat");
  const uint64_t id2 = OpenedId(*two, "chat");
  ASSERT_NE(id1, 0u) << one->Transcript();
  ASSERT_NE(id2, 0u) << two->Transcript();
  ASSERT_TRUE(WaitMembers(*one, 2)) << one->Transcript();
  ASSERT_TRUE(WaitMembers(*two, 2)) << two->Transcript();

  // A display client's message arrives on its server's thread, from a
  // handle that stands for that member; the other session hears nothing.
  one->WriteLine("msg-send chat all hello");
  Heard hello;
  ASSERT_TRUE(WaitFor([&] { return app_.HeardText(chat1, "hello", &hello); }));
  EXPECT_EQ(hello.thread, app_.ThreadOf(server1));
  EXPECT_EQ(hello.destination, kAll);
  const uint64_t member1 = hello.source;
  EXPECT_NE(member1, 0u);
  EXPECT_NE(member1, kAll);
  one->WriteLine("msg-send chat all again");
  Heard again;
  ASSERT_TRUE(WaitFor([&] { return app_.HeardText(chat1, "again", &again); }));
  EXPECT_EQ(again.source, member1) << "the same member, the same handle";
  two->WriteLine("msg-send chat all from two");
  Heard fromTwo;
  ASSERT_TRUE(WaitFor([&] { return app_.HeardText(chat2, "from two", &fromTwo); }));
  EXPECT_EQ(fromTwo.thread, app_.ThreadOf(server2));
  EXPECT_NE(fromTwo.source, member1)
      << "another session's member (its id " << id2 << ", the first's " << id1 << ")";
  EXPECT_FALSE(app_.HeardText(chat2, "hello"));
  EXPECT_FALSE(app_.HeardText(chat1, "from two"));

  // The info of a member: its process, its token and the channel's name;
  // of the server's own channel, this process.
  _KYXService_MsgChannelInfo info{};
  ASSERT_TRUE(t_.Server_GetMsgChannelInfo(server1, member1, &info));
  EXPECT_EQ(info.processId, static_cast<uint32_t>(one->pid()));
  EXPECT_STREQ(info.token, "Sample");
  EXPECT_STREQ(info.name, "chat");
  ASSERT_TRUE(t_.Server_GetMsgChannelInfo(server2, fromTwo.source, &info));
  EXPECT_EQ(info.processId, static_cast<uint32_t>(two->pid()));
  ASSERT_TRUE(t_.Server_GetMsgChannelInfo(server1, chat1, &info));
  EXPECT_EQ(info.processId, static_cast<uint32_t>(getpid()));
  EXPECT_STREQ(info.token, "Sample");

  // An answer to the member's handle reaches that member only; all ones
  // reaches the whole group of the session.
  ASSERT_TRUE(t_.Server_SendMsgToGroup(chat1, member1, "answer", 6));
  std::string line;
  ASSERT_TRUE(one->WaitLine("jex-client: msg-recv chat ", 30000, &line)) << one->Transcript();
  EXPECT_NE(line.find(" " + std::to_string(id1) + " answer"), std::string::npos) << line;
  const std::string head = "jex-client: msg-recv chat ";
  const std::string server1Id = line.substr(head.size(), line.find(' ', head.size()) - head.size());
  ASSERT_TRUE(t_.Server_SendMsgToGroup(chat1, kAll, "everybody", 9));
  EXPECT_TRUE(one->WaitLine("jex-client: msg-recv chat " + server1Id + " all everybody"))
      << one->Transcript();
  ASSERT_TRUE(t_.Server_SendMsgToGroup(chat2, fromTwo.source, "back", 4));
  EXPECT_TRUE(two->WaitLine("jex-client: msg-recv chat ", 30000, &line)) << two->Transcript();
  EXPECT_NE(line.find(" back"), std::string::npos) << line;
  EXPECT_EQ(two->Transcript().find("answer"), std::string::npos);
  EXPECT_EQ(two->Transcript().find("everybody"), std::string::npos);
  EXPECT_FALSE(t_.Server_SendMsgToGroup(chat1, member1, nullptr, 3));

  // Closed while its display client sends: at most the callback already
  // under way ends after the close, the member list shrinks, later messages
  // are not heard, and the handle names nothing any more.
  std::string stream;
  for (int i = 0; i < 2000; ++i) stream += "msg-send chat all stream" + std::to_string(i) + "\n";
  one->WriteLine(stream);
  ASSERT_TRUE(WaitFor([&] { return app_.HeardText(chat1, "stream5"); }));
  ASSERT_TRUE(t_.Server_CloseMsgChannel(chat1));
  const size_t atClose = app_.Of(chat1).size();
  {
    std::lock_guard<std::mutex> hold(app_.mutex);
    app_.closed.insert(chat1);
  }
  ASSERT_TRUE(WaitMembers(*one, 1)) << one->Transcript();
  one->WriteLine("msg-send chat all late");
  two->WriteLine("msg-send chat all still here");
  ASSERT_TRUE(WaitFor([&] { return app_.HeardText(chat2, "still here"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(app_.HeardText(chat1, "late"));
  EXPECT_LE(app_.Of(chat1).size(), atClose + 1);
  ASSERT_TRUE(WaitFor([&] { return JexMsgChannel::FindByHandle(chat1) == nullptr; }));
  EXPECT_FALSE(t_.Server_CloseMsgChannel(chat1));
  EXPECT_FALSE(t_.Server_SendMsgToGroup(chat1, kAll, "x", 1));
  EXPECT_LE(app_.afterClose.load(), 1);

  // A display client killed while it sends: its server stops with its
  // channel open, and the channel goes with it.
  std::string flood;
  for (int i = 0; i < 200; ++i) flood += "msg-send chat all flood" + std::to_string(i) + "\n";
  two->WriteLine(flood);
  ASSERT_TRUE(WaitFor([&] { return app_.HeardText(chat2, "flood0"); }));
  kill(two->pid(), SIGKILL);
  two->Wait(10000);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> hold(app_.mutex);
    return app_.exited.count(server2) != 0;
  }));
  ASSERT_TRUE(WaitFor([&] { return JexMsgChannel::FindByHandle(chat2) == nullptr; }));
  ASSERT_TRUE(WaitFor([&] { return ServerChannel::HandleMap().Find(server2) == nullptr; }));
  const size_t heard2 = app_.Of(chat2).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(app_.Of(chat2).size(), heard2) << "nothing after the server's end";

  // A server stopped through the table with a channel open while its
  // display client sends: the membership leaves the group.
  {
    std::lock_guard<std::mutex> hold(app_.mutex);
    app_.opened.erase(server1);
  }
  const uint64_t news = Open(server1, "news");
  ASSERT_NE(news, 0u);
  one->WriteLine("msg-open news kyx-sample");
  ASSERT_NE(OpenedId(*one, "news"), 0u) << one->Transcript();
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += "msg-send news all burst" + std::to_string(i) + "\n";
  one->WriteLine(burst);
  ASSERT_TRUE(WaitFor([&] { return app_.HeardText(news, "burst0"); }));
  ASSERT_TRUE(t_.Server_StopServer(server1));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> hold(app_.mutex);
    return app_.exited.count(server1) != 0;
  }));
  ASSERT_TRUE(WaitFor([&] { return JexMsgChannel::FindByHandle(news) == nullptr; }));
  const size_t heardNews = app_.Of(news).size();
  ASSERT_TRUE(WaitMembers(*one, 2))
      << "chat and news of the display client only" << one->Transcript();
  one->WriteLine("msg-send news all after the stop");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(app_.Of(news).size(), heardNews);

  Exit();
  EXPECT_LE(app_.afterClose.load(), 1);
  const std::string logs = ServiceLogs();
  for (const char* text : {"MsgChannel is not supported in PCoIP.",
                           "Msgchannel chat already exist!", "MsgChannel already deleted."}) {
    EXPECT_NE(logs.find(text), std::string::npos) << text;
  }
  for (auto* host : {pcoip.get(), one.get()}) {
    host->CloseStdin();
    int status = host->Wait(60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host->Transcript();
  }
}

}  // namespace
}  // namespace kyx
