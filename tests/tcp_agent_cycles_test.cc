// An agent application that starts and ends the service fifty times, each
// time with a TCP side channel up: pcoip-client hosts the sample plugin and
// names kyx-privd's listener, this process is the agent (the service loaded
// here), and the private service library hands it each connection. After
// the last exit nothing the rounds made is left: no descriptor, no thread,
// no channel on the client.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/pcoip/testdata/child_process.h"
#include "hosts/priv/testing/privd_process.h"
#include "kyxService.h"
#include "kyxServiceAgent.h"
#include "tests/support/agent_environment.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;
using pcoip::testing::ChildProcess;

size_t Count(const char* folder) {
  size_t count = 0;
  DIR* dir = opendir(folder);
  while (dir != nullptr && readdir(dir) != nullptr) count++;
  if (dir != nullptr) closedir(dir);
  return count;
}

std::string ThreadNames() {
  std::string names;
  DIR* dir = opendir("/proc/self/task");
  while (struct dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names += name + ";";
  }
  if (dir != nullptr) closedir(dir);
  return names;
}

// Waits (bounded) for a count to come back to `want`; the last count.
template <class F>
size_t Settle(F count, size_t want) {
  size_t now = count();
  for (int i = 0; i < 300 && now != want; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = count();
  }
  return now;
}

struct Tables {
  KYXService_ChannelInterface_V3 channel;
  KYXRPC_ChannelObjectInterface_V2 object;
  KYXRPC_ChannelContextInterface_V2 context;
  KYXRPC_VariantInterface_V1 variant;
};

struct Bulk {
  Tables* t = nullptr;
  int32_t state = -1;
  bool replied = false;
  uint32_t code = 99;
};

void OnState(void* user, KYXRPC_ChannelObj* object) {
  auto* bulk = static_cast<Bulk*>(user);
  bulk->state = bulk->t->object.ChannelObj_GetObjectState(object);
}

void OnInvoke(void*, KYXRPC_ChannelCtx*, KYXRPC_ChannelObj*) {}

void OnDone(void* user, uint32_t, KYXRPC_ChannelCtx* reply) {
  auto* bulk = static_cast<Bulk*>(user);
  bulk->code = bulk->t->context.Context_GetReturnCode(reply);
  bulk->replied = true;
}

void OnAbort(void* user, uint32_t, KYX_BOOL, uint32_t) {
  static_cast<Bulk*>(user)->replied = true;
}

class TcpAgentCyclesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::AgentEnvironment::Options options;
    options.pattern = "/tmp/kyx-tcpcycles-XXXXXX";
    options.privLibrary = KYX_PRIV_LIBRARY;
    options.samplePlugin = KYX_SAMPLE_PLUGIN;
    options.pcoipSession = true;
    options.logs = true;
    std::string error;
    ASSERT_TRUE(env_.Start(options, &error)) << error;
    env_.Set("KYX_SESSION_ID", "1");
    // The vendor's agent library is found beside the file AgentDLL names.
    ASSERT_TRUE(testing::SetMachineString(
        "Software\\Teradici\\PCoIP", "AgentDLL",
        (fs::path(PCOIP_VCHAN_LIBRARY).parent_path().parent_path() / "pcoip_agent").string(),
        &error))
        << error;
    ASSERT_TRUE(privd_.Start(KYX_PRIVD, &error)) << error;
    env_.Set("KYX_PRIV_SOCKET", privd_.socketPath());
  }
  void TearDown() override {
    privd_.Stop();
    unsetenv("LD_PRELOAD");
  }
  // Declared first: it goes after privd.
  testing::AgentEnvironment env_;
  priv::testing::PrivdProcess privd_;
};

TEST_F(TcpAgentCyclesTest, FiftyStartsAndExitsWithATcpSideChannelLeaveNothingBehind) {
#ifdef KYX_PRELOAD_FOR_SANITIZER
  setenv("LD_PRELOAD", KYX_PRELOAD_FOR_SANITIZER, 1);
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
#endif
  ChildProcess client({PCOIP_CLIENT, "--plugin", KYX_SERVICE_LIBRARY, "--args",
                       "VChan.Sample.listener,127.0.0.1:" + std::to_string(privd_.port())});
  ASSERT_TRUE(client.WaitLine("pcoip-client: ready")) << client.Transcript();
  unsetenv("LD_PRELOAD");
  void* service = dlopen(KYX_SERVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(service, nullptr) << dlerror();
  auto init =
      reinterpret_cast<decltype(&KYXService_ServerInit)>(dlsym(service, "KYXService_ServerInit"));
  auto exit =
      reinterpret_cast<decltype(&KYXService_ServerExit)>(dlsym(service, "KYXService_ServerExit"));
  ASSERT_TRUE(init != nullptr && exit != nullptr);

  static const GUID kChannel = IID_KYXService_ChannelInterface_V3;
  static const GUID kObject = IID_KYXRPC_ChannelObjectInterface_V2;
  static const GUID kContext = IID_KYXRPC_ChannelContextInterface_V2;
  static const GUID kVariant = IID_KYXRPC_VariantInterface_V1;
  static const KYXRPC_RequestCallback kCallback = {1, OnDone, OnAbort};
  // Threads and descriptors that serve the process from its first round on
  // (the registry's notification thread, the private library's thread and
  // its pipe) are counted after the first exit.
  size_t threads = 0;
  size_t descriptors = 0;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    KYXService_QueryInterfaceInfo qi = {};
    KYXService_Channel* handle = nullptr;
    ASSERT_TRUE(init("Sample", &qi, &handle));
    Tables t = {};
    ASSERT_TRUE(
        qi.QueryInterface(&kChannel, &t.channel) && qi.QueryInterface(&kObject, &t.object) &&
        qi.QueryInterface(&kContext, &t.context) && qi.QueryInterface(&kVariant, &t.variant));
    auto pumpUntil = [&](auto done, int seconds) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (!done() && std::chrono::steady_clock::now() < end) t.channel.Channel_TimedPoll(10);
      return done();
    };
    ASSERT_TRUE(t.channel.Channel_Connect());
    ASSERT_TRUE(
        pumpUntil([&] { return t.channel.Channel_GetChannelState() == KYX_STATE_CONNECTED; }, 30));
    Bulk bulk;
    bulk.t = &t;
    _KYXRPC_ObjectNotifySink sink = {1, OnInvoke, OnState};
    KYXRPC_ChannelObj* object = nullptr;
    ASSERT_TRUE(t.object.Channel_CreateChannelObject("Bulk", &sink, &bulk, 0, &object));
    ASSERT_TRUE(pumpUntil([&] { return bulk.state == KYX_OBJECT_STATE_CONNECTED; }, 30));
    // The plugin asks first (start, type 2), then this end.
    KYXRPC_ChannelCtx* start = nullptr;
    ASSERT_TRUE(t.object.ChannelObj_CreateContext(object, &start));
    t.context.Context_SetCommand(start, 1);
    _KYX_RPC_VARIANT type = {};
    t.variant.Variant_SetUI4(&type, KYX_SIDECHANNEL_TCP);
    t.context.Context_AppendParam(start, &type);
    ASSERT_TRUE(t.object.ChannelObj_Invoke(object, start, &kCallback, &bulk));
    ASSERT_TRUE(pumpUntil([&] { return bulk.replied; }, 30));
    ASSERT_EQ(bulk.code, 0u);
    ASSERT_TRUE(t.object.ChannelObj_RequestSideChannel(object, KYX_SIDECHANNEL_TCP, nullptr));
    ASSERT_TRUE(pumpUntil([&] { return bulk.state == KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED; }, 30))
        << "state " << bulk.state << "\n"
        << privd_.Log();
    ASSERT_TRUE(t.object.Channel_DestroyChannelObject(object));
    ASSERT_TRUE(exit());
    if (round == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      threads = Count("/proc/self/task");
      descriptors = Count("/proc/self/fd");
    }
  }
  EXPECT_EQ(Settle([] { return Count("/proc/self/task"); }, threads), threads) << ThreadNames();
  EXPECT_EQ(Settle([] { return Count("/proc/self/fd"); }, descriptors), descriptors);
  // Every round's connection reached kyx-privd and was handed over once.
  std::string log = privd_.Log();
  EXPECT_EQ(log.find("unknown auth id"), std::string::npos) << log;
  // The client holds no channel of any round.
  std::string line;
  bool empty = false;
  for (int i = 0; i < 100 && !empty; i++) {
    client.WriteLine("channels");
    ASSERT_TRUE(client.WaitLine("pcoip-client: channels", 10000, &line)) << client.Transcript();
    empty = line.find_first_not_of(' ', std::strlen("pcoip-client: channels")) == std::string::npos;
    if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(empty) << line;
  dlclose(service);
  client.CloseStdin();
  EXPECT_TRUE(client.WaitLine("pcoip-client: stopped", 60000)) << client.Transcript();
  int status = client.Wait(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kyx
