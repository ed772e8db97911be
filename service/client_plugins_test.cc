/*
 * Exercises both client plugins through the tables and send records a real caller would use. The
 * parameterized ClientPluginTest runs the shared sink behaviour once per plugin: SetUp queries the
 * table and starts the plugin, tests register sinks and send through the host's record, and
 * TearDown stops it. Separate tests cover what differs, namely the host callbacks, the logging of
 * an unaccepted send and the GUID each plugin answers. Plugin state is process-wide, so every test
 * relies on init giving it an empty sink list and ids from 0.
 */
#include "service/client_plugins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/testing/captured_log.h"
#include "kyxService.h"
#include "service/query_interface.h"

namespace kyx {
namespace {

// The slots both client tables share: register and unregister.
struct SinkTable {
  // KYXService_QueryInterface fills this struct through a void pointer, so it must match the head
  // of both public tables in layout.
  uint32_t version;
  KYX_BOOL (*RegisterSink)(void* sinkContext, const KYXClientSinkRecord* sink, uint32_t* id);
  KYX_BOOL (*UnregisterSink)(int32_t id);
  // Quilo's table has five functions: the two above and three host calls. With less room here the
  // query would write past the struct.
  void* rest[3];  // room for the larger table's other slots
};
// These checks break the build if either public table moves its unregister slot, which would make
// the tests call the wrong function.
static_assert(offsetof(SinkTable, UnregisterSink) ==
              offsetof(KYXQuilo_ClientInterface_V1, QuiloClient_UnregisterSink));
static_assert(offsetof(SinkTable, UnregisterSink) ==
              offsetof(KYXZupCommon_ClientInterface_V1, ZupCommonClient_UnregisterSink));
static_assert(sizeof(SinkTable) >= sizeof(KYXQuilo_ClientInterface_V1));

// One of the two plugins, started the way its host starts it.
struct Plugin {
  // The common init signature leaves out the host record, whose type differs between the plugins;
  // the adapters below fill that gap with null.
  const char* name;
  GUID id;
  KYX_BOOL (*init)(void* hostContext, void** handle, KYXClientPluginSendRecord* send);
  KYX_BOOL (*exit)();
};

// GoogleTest finds this by argument-dependent lookup and shows the plugin's name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const Plugin& plugin, std::ostream* os) {
  *os << plugin.name;
}

KYX_BOOL InitQuilo(void* hostContext, void** handle, KYXClientPluginSendRecord* send) {
  return KYXQuiloPlugin_Init(hostContext, nullptr, handle, send);
}
KYX_BOOL InitZupCommon(void* hostContext, void** handle, KYXClientPluginSendRecord* send) {
  return KYXZupCommonPlugin_Init(hostContext, nullptr, handle, send);
}

const Plugin kPlugins[] = {
    {"Quilo", IID_KYXQuilo_ClientInterface_V1, InitQuilo, KYXQuiloPlugin_Exit},
    {"ZupCommon", IID_KYXZupCommon_ClientInterface_V1, InitZupCommon, KYXZupCommonPlugin_Exit},
};

class ClientPluginTest : public ::testing::TestWithParam<Plugin> {
 protected:
  void SetUp() override {
    const GUID id = GetParam().id;
    // Queried before init on purpose of order: the table can be had from a plugin that is not
    // started, and its functions begin to work once init has run.
    ASSERT_EQ(KYXService_QueryInterface(&id, &table), KYX_TRUE);
    ASSERT_TRUE(GetParam().init(this, &handle, &send));
  }
  // Tests that already stopped the plugin may still come through here, as an exit without a
  // context does nothing.
  void TearDown() override { GetParam().exit(); }

  // Sends the way the host does, with the function and handle that init handed out.
  bool Send(void* a1 = nullptr, void* a2 = nullptr, uint32_t a3 = 0) {
    return send.Send(handle, a1, a2, a3) != 0;
  }

  SinkTable table{};
  void* handle = nullptr;
  KYXClientPluginSendRecord send{};
};

// A sink that records what it is offered and answers `accept`.
struct Sink {
  bool accept = true;
  int calls = 0;
  void* a1 = nullptr;
  void* a2 = nullptr;
  uint32_t a3 = 0;
  // Run inside the callback, before it answers.
  void (*during)(Sink*) = nullptr;
  SinkTable* table = nullptr;
  // Ids to remove from inside the callback, which means while the relay is still walking its list.
  std::vector<int32_t> unregister;

  static KYX_BOOL Send(void* context, void* a1, void* a2, uint32_t a3) {
    // The context is the pointer given to RegisterSink, so one static function can serve every
    // Sink object.
    auto* self = static_cast<Sink*>(context);
    ++self->calls;
    self->a1 = a1;
    self->a2 = a2;
    self->a3 = a3;
    // This call takes the relay lock again on the same thread, which works because the lock's
    // owner may re-enter it.
    for (int32_t id : self->unregister) EXPECT_TRUE(self->table->UnregisterSink(id));
    // Cleared so that a later offer to the same sink removes nothing again.
    self->unregister.clear();
    return self->accept ? KYX_TRUE : KYX_FALSE;
  }
};

// Only the Send member of the record is used by the relay; the context comes from RegisterSink's
// own argument.
const KYXClientSinkRecord kRecord = {nullptr, Sink::Send};

TEST_P(ClientPluginTest, TheInitFillsTheSendRecordAndTheHandle) {
  EXPECT_EQ(send.version, 1u);
  EXPECT_NE(send.Send, nullptr);
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(table.version, 1u);
  // Without a sink nobody accepts.
  EXPECT_FALSE(Send());
}

TEST_P(ClientPluginTest, OfTwoAcceptingSinksOnlyTheLaterOneReceives) {
  Sink older, newer;
  // The preset 99 is no id this test can hand out, so reading 0 and 1 afterwards proves that both
  // were written.
  uint32_t olderId = 99, newerId = 99;
  ASSERT_TRUE(table.RegisterSink(&older, &kRecord, &olderId));
  ASSERT_TRUE(table.RegisterSink(&newer, &kRecord, &newerId));
  EXPECT_EQ(olderId, 0u);
  EXPECT_EQ(newerId, 1u);
  int x = 0, y = 0;
  // New sinks go to the head of the list, so the walk meets `newer` first and stops when it
  // accepts.
  EXPECT_TRUE(Send(&x, &y, 77));
  EXPECT_EQ(newer.calls, 1);
  EXPECT_EQ(older.calls, 0);
  EXPECT_EQ(newer.a1, &x);
  EXPECT_EQ(newer.a2, &y);
  EXPECT_EQ(newer.a3, 77u);
  // The newer one declines: the older one gets it.
  newer.accept = false;
  EXPECT_TRUE(Send());
  EXPECT_EQ(newer.calls, 2);
  EXPECT_EQ(older.calls, 1);
  older.accept = false;
  // Both are asked and both decline, which brings the counts to 3 for `newer` and 2 for `older`.
  // The send after the removal then raises only `older`, to 3.
  EXPECT_FALSE(Send());
  // Unregistered, the newer one is not offered anything any more.
  EXPECT_TRUE(table.UnregisterSink(static_cast<int32_t>(newerId)));
  older.accept = true;
  EXPECT_TRUE(Send());
  EXPECT_EQ(newer.calls, 3);
  EXPECT_EQ(older.calls, 3);
}

// A null record still creates an entry and uses up an id, but the walk skips it because it has no
// callback.
TEST_P(ClientPluginTest, ASinkWithoutARecordIsNeverCalledButGetsItsId) {
  Sink sink;
  uint32_t first = 99, second = 99;
  ASSERT_TRUE(table.RegisterSink(&sink, nullptr, &first));
  EXPECT_FALSE(Send());
  EXPECT_EQ(sink.calls, 0);
  // No id pointer: still registered, and the next id moves on.
  ASSERT_TRUE(table.RegisterSink(&sink, &kRecord, nullptr));
  ASSERT_TRUE(table.RegisterSink(&sink, nullptr, &second));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 2u);
  // The walk skips id 2, which has no callback, and ends at id 1, which accepts; hence exactly one
  // call.
  EXPECT_TRUE(Send());
  EXPECT_EQ(sink.calls, 1);
}

TEST_P(ClientPluginTest, UnregisteringAnUnknownIdIsTrueAndChangesNothing) {
  Sink sink;
  uint32_t id = 0;
  ASSERT_TRUE(table.RegisterSink(&sink, &kRecord, &id));
  EXPECT_TRUE(table.UnregisterSink(12345));
  // Ids are compared as unsigned numbers, so -1 becomes 0xFFFFFFFF and matches no entry here.
  EXPECT_TRUE(table.UnregisterSink(-1));
  EXPECT_TRUE(Send());
  EXPECT_TRUE(table.UnregisterSink(static_cast<int32_t>(id)));
  // The entry is already gone, and the result is still true: it says the plugin is running, not
  // that something was removed.
  EXPECT_TRUE(table.UnregisterSink(static_cast<int32_t>(id)));
  EXPECT_FALSE(Send());
}

TEST_P(ClientPluginTest, EveryFunctionIsFalseBeforeInitAndAfterExit) {
  KYXClientPluginSendRecord kept = send;
  // The handle is the address of the context that exit deletes, so the later send must reach its
  // answer without following it.
  void* keptHandle = handle;
  for (int round = 0; round < 2; ++round) {
    GetParam().exit();  // a second exit is harmless
    Sink sink;
    uint32_t id = 42;
    EXPECT_FALSE(table.RegisterSink(&sink, &kRecord, &id));
    // A refused registration returns before it writes the id.
    EXPECT_EQ(id, 42u);
    EXPECT_FALSE(table.UnregisterSink(0));
    EXPECT_FALSE(kept.Send(keptHandle, nullptr, nullptr, 0));
    EXPECT_EQ(sink.calls, 0);
  }
  // After exit the id count starts again at 0.
  ASSERT_TRUE(GetParam().init(this, &handle, &send));
  Sink sink;
  uint32_t id = 42;
  ASSERT_TRUE(table.RegisterSink(&sink, &kRecord, &id));
  EXPECT_EQ(id, 0u);
}

// Init first runs the exit path itself, which frees the old sinks along with their pool. The ids 0
// and 1 are forgotten and the next registration gets 0 again.
TEST_P(ClientPluginTest, ASecondInitWithoutExitStartsAgainWithoutTheOldSinks) {
  Sink sink;
  uint32_t id = 0;
  ASSERT_TRUE(table.RegisterSink(&sink, &kRecord, &id));
  ASSERT_TRUE(table.RegisterSink(&sink, &kRecord, &id));
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(GetParam().init(this, &handle, &send));
  EXPECT_FALSE(Send());
  EXPECT_EQ(sink.calls, 0);
  ASSERT_TRUE(table.RegisterSink(&sink, &kRecord, &id));
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(Send());
}

TEST_P(ClientPluginTest, ASinkThatUnregistersItselfOrTheNextSinkDuringTheWalk) {
  // Registered a, b, c: walked c, b, a.
  Sink a, b, c;
  for (Sink* s : {&a, &b, &c}) {
    s->table = &table;
    // Every sink declines, so each walk goes on to the end of the list and the counts show exactly
    // who was reached.
    s->accept = false;
  }
  uint32_t ia, ib, ic;
  ASSERT_TRUE(table.RegisterSink(&a, &kRecord, &ia));
  ASSERT_TRUE(table.RegisterSink(&b, &kRecord, &ib));
  ASSERT_TRUE(table.RegisterSink(&c, &kRecord, &ic));
  // c removes itself and b, the next one: b is skipped, a is reached.
  c.unregister = {static_cast<int32_t>(ic), static_cast<int32_t>(ib)};
  EXPECT_FALSE(Send());
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(b.calls, 0);
  EXPECT_EQ(a.calls, 1);
  // A sink registered meanwhile reuses no parked block; the next walk sees
  // only a and it.
  Sink d;
  d.accept = false;
  uint32_t id;
  ASSERT_TRUE(table.RegisterSink(&d, &kRecord, &id));
  EXPECT_FALSE(Send());
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(b.calls, 0);
  EXPECT_EQ(a.calls, 2);
  EXPECT_EQ(d.calls, 1);
  // The last one removes itself and the one that walked before it.
  a.unregister = {static_cast<int32_t>(ia), static_cast<int32_t>(id)};
  EXPECT_FALSE(Send());
  EXPECT_FALSE(Send());
  EXPECT_EQ(a.calls, 3);
  EXPECT_EQ(d.calls, 2);
}

// A sink that registers another sink during the walk: the new one is first
// offered the next send.
TEST_P(ClientPluginTest, ASinkRegisteredDuringTheWalkIsOfferedTheNextSend) {
  struct Spawner {
    SinkTable* table;
    Sink child;
    bool spawned = false;
    static KYX_BOOL Send(void* context, void*, void*, uint32_t) {
      auto* self = static_cast<Spawner*>(context);
      // Guards against a second registration, which would reuse the same child as context.
      if (!self->spawned) {
        self->spawned = true;
        EXPECT_TRUE(self->table->RegisterSink(&self->child, &kRecord, nullptr));
      }
      return KYX_FALSE;
    }
  } spawner{&table, {}};
  const KYXClientSinkRecord record = {nullptr, Spawner::Send};
  ASSERT_TRUE(table.RegisterSink(&spawner, &record, nullptr));
  // The child is put at the head, behind the point the walk has reached, so this send never sees
  // it. The next send meets the child first, and it accepts.
  EXPECT_FALSE(Send());
  EXPECT_EQ(spawner.child.calls, 0);
  EXPECT_TRUE(Send());
  EXPECT_EQ(spawner.child.calls, 1);
}

// Checks that walks and list changes from different threads exclude each other. Three threads make
// 300 register and unregister pairs each, while a fourth sends without pause.
TEST_P(ClientPluginTest, ASendOnOneThreadWhileOthersRegisterAndUnregister) {
  std::atomic<bool> stop{false};
  std::atomic<int> offered{0};
  auto counting = [](void* context, void*, void*, uint32_t) -> KYX_BOOL {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    // Declining keeps the expected result of every send at false, however many sinks happen to be
    // registered at that moment.
    return KYX_FALSE;
  };
  const KYXClientSinkRecord record = {nullptr, counting};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([&] {
      for (int n = 0; n < 300; ++n) {
        uint32_t id = 0;
        ASSERT_TRUE(table.RegisterSink(&offered, &record, &id));
        EXPECT_TRUE(table.UnregisterSink(static_cast<int32_t>(id)));
      }
    });
  }
  std::thread sender([&] {
    while (!stop.load()) EXPECT_FALSE(Send());
  });
  // The churning threads are joined before the sender is told to stop, so sending goes on for as
  // long as the list can change.
  for (std::thread& thread : churn) thread.join();
  stop.store(true);
  sender.join();
  EXPECT_FALSE(Send());
}

// The last argument names each instance after its plugin, so a failing test reads ".../Quilo" or
// ".../ZupCommon" instead of carrying an index.
INSTANTIATE_TEST_SUITE_P(BothPlugins, ClientPluginTest, ::testing::ValuesIn(kPlugins),
                         [](const ::testing::TestParamInfo<Plugin>& info) {
                           return std::string(info.param.name);
                         });

// The host side of each plugin: the host context comes back to every host
// callback, and the callbacks' results are passed on.
struct Host {
  int calls = 0;
  void* context = nullptr;
  void* a1 = nullptr;
  uint32_t a2 = 0;
  void* a3 = nullptr;
  uint32_t a4 = 0;
  // Which callback ran last: 1 for HostSend, 2 for HostCall2, 3 for HostCall3 and 4 for HostCall.
  int which = 0;
  KYX_BOOL answer = KYX_TRUE;
};

// Each host callback overwrites the whole record, so values left by an earlier call cannot satisfy
// a later check. Only the running count and the chosen answer are carried over.
KYX_BOOL HostSend(void* context, void* a1, uint32_t a2, void* a3, uint32_t a4) {
  auto* host = static_cast<Host*>(context);
  *host = {host->calls + 1, context, a1, a2, a3, a4, 1, host->answer};
  return host->answer;
}
KYX_BOOL HostCall2(void* context, void* data) {
  auto* host = static_cast<Host*>(context);
  *host = {host->calls + 1, context, data, 0, nullptr, 0, 2, host->answer};
  return host->answer;
}
KYX_BOOL HostCall3(void* context, void* data) {
  auto* host = static_cast<Host*>(context);
  *host = {host->calls + 1, context, data, 0, nullptr, 0, 3, host->answer};
  return host->answer;
}
KYX_BOOL HostCall(void* context, uint32_t value) {
  auto* host = static_cast<Host*>(context);
  *host = {host->calls + 1, context, nullptr, value, nullptr, 0, 4, host->answer};
  return host->answer;
}

TEST(QuiloHostTest, HostCallsReachTheHostWithItsContext) {
  KYXQuilo_ClientInterface_V1 t{};
  const GUID id = IID_KYXQuilo_ClientInterface_V1;
  ASSERT_TRUE(KYXService_QueryInterface(&id, &t));
  Host host;
  int data = 0, more = 0;
  // Not started: nothing reaches anyone.
  EXPECT_FALSE(t.QuiloClient_HostSend(nullptr, &data, 1, &more, 2));
  EXPECT_FALSE(t.QuiloClient_HostCall2(nullptr, &data));

  KYXQuiloHostRecord record = {nullptr, HostSend, HostCall2, HostCall3};
  // Null is allowed for the handle and the send record; init then just does not write them.
  ASSERT_TRUE(KYXQuiloPlugin_Init(&host, &record, nullptr, nullptr));
  record.HostSend = nullptr;  // the record was copied
  // The first argument is deliberately not the host: the callback must receive the context given
  // to init, and not what the table's caller passes.
  EXPECT_TRUE(t.QuiloClient_HostSend(&more, &data, 5, &more, 6));
  EXPECT_EQ(host.which, 1);
  EXPECT_EQ(host.context, &host);
  EXPECT_EQ(host.a1, &data);
  EXPECT_EQ(host.a2, 5u);
  EXPECT_EQ(host.a3, &more);
  EXPECT_EQ(host.a4, 6u);
  EXPECT_TRUE(t.QuiloClient_HostCall2(nullptr, &data));
  EXPECT_EQ(host.which, 2);
  EXPECT_TRUE(t.QuiloClient_HostCall3(nullptr, &more));
  EXPECT_EQ(host.which, 3);
  EXPECT_EQ(host.a1, &more);
  host.answer = KYX_FALSE;
  EXPECT_FALSE(t.QuiloClient_HostCall3(nullptr, &more));
  // One HostSend, one HostCall2 and two HostCall3 make four; the refused null calls below must not
  // change that.
  EXPECT_EQ(host.calls, 4);
  // Null data never reaches the host.
  host.answer = KYX_TRUE;
  EXPECT_FALSE(t.QuiloClient_HostCall2(nullptr, nullptr));
  EXPECT_FALSE(t.QuiloClient_HostCall3(nullptr, nullptr));
  EXPECT_EQ(host.calls, 4);
  KYXQuiloPlugin_Exit();

  // A host record with gaps, or none: those calls are refused.
  KYXQuiloHostRecord partial = {nullptr, nullptr, HostCall2, nullptr};
  ASSERT_TRUE(KYXQuiloPlugin_Init(&host, &partial, nullptr, nullptr));
  EXPECT_FALSE(t.QuiloClient_HostSend(nullptr, &data, 1, &more, 2));
  EXPECT_TRUE(t.QuiloClient_HostCall2(nullptr, &data));
  EXPECT_FALSE(t.QuiloClient_HostCall3(nullptr, &data));
  // Started again without an exit, and without a host record the copied one stays zeroed, so
  // HostCall2, which worked a moment ago, is now refused.
  ASSERT_TRUE(KYXQuiloPlugin_Init(&host, nullptr, nullptr, nullptr));
  EXPECT_FALSE(t.QuiloClient_HostCall2(nullptr, &data));
  EXPECT_TRUE(KYXQuiloPlugin_Exit());
  // A second exit finds no context and still reports success.
  EXPECT_TRUE(KYXQuiloPlugin_Exit());
}

// Besides the host call, this covers a trait of ZupCommon alone: when no sink takes the data, it
// writes a log line.
TEST(ZupCommonHostTest, TheHostCallReachesTheHostAndAnUnacceptedSendIsLogged) {
  KYXZupCommon_ClientInterface_V1 t{};
  const GUID id = IID_KYXZupCommon_ClientInterface_V1;
  ASSERT_TRUE(KYXService_QueryInterface(&id, &t));
  Host host;
  EXPECT_FALSE(t.ZupCommonClient_HostCall(nullptr, 7));
  KYXZupCommonHostRecord record = {nullptr, HostCall};
  KYXClientPluginSendRecord send{};
  void* handle = nullptr;
  ASSERT_TRUE(KYXZupCommonPlugin_Init(&host, &record, &handle, &send));
  EXPECT_TRUE(t.ZupCommonClient_HostCall(nullptr, 7));
  EXPECT_EQ(host.which, 4);
  EXPECT_EQ(host.a2, 7u);
  EXPECT_EQ(host.context, &host);

  testing::CapturedLog log(kLogDebug);
  // No sink is registered, so the walk ends unaccepted at once and the line must appear.
  EXPECT_FALSE(send.Send(handle, nullptr, nullptr, 0));
  EXPECT_TRUE(
      log.Contains("TOVA_Log()|KYXZupCommonPluginSend: ZupCommonClientSink_Send failed.\n"));
  KYXZupCommonPlugin_Exit();
}

// The counterpart for Quilo: the same unaccepted send leaves no line about a sink.
TEST(QuiloHostTest, AnUnacceptedSendWritesNoLogLine) {
  KYXClientPluginSendRecord send{};
  void* handle = nullptr;
  ASSERT_TRUE(KYXQuiloPlugin_Init(nullptr, nullptr, &handle, &send));
  testing::CapturedLog log(kLogVerbose);
  EXPECT_FALSE(send.Send(handle, nullptr, nullptr, 0));
  EXPECT_EQ(log.Count("Sink_Send"), 0u);
  KYXQuiloPlugin_Exit();
}

TEST(ClientPluginQueryTest, EachPluginAnswersOnlyItsOwnGuid) {
  const GUID quilo = IID_KYXQuilo_ClientInterface_V1;
  const GUID zup = IID_KYXZupCommon_ClientInterface_V1;
  const GUID observer = IID_KYXService_ObserverInterface_V1;
  unsigned char bytes[64];
  // The fill pattern makes any byte written by a refused query visible.
  std::memset(bytes, 0xA5, sizeof(bytes));
  EXPECT_FALSE(KYXQuilo_QueryInterface(&zup, bytes));
  EXPECT_FALSE(KYXQuilo_QueryInterface(&observer, bytes));
  EXPECT_FALSE(KYXZupCommon_QueryInterface(&quilo, bytes));
  EXPECT_FALSE(KYXZupCommon_QueryInterface(nullptr, bytes));
  for (unsigned char b : bytes) EXPECT_EQ(b, 0xA5);
  ASSERT_TRUE(KYXQuilo_QueryInterface(&quilo, bytes));
  // The version fills only the first four bytes; the padding before the first function pointer
  // must stay as the caller left it.
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(bytes[i], 0xA5);
  // Bytes behind Quilo's five slots belong to the caller. ZupCommon's table has three, so its
  // check below starts earlier.
  for (size_t i = KYX_TABLE_SIZE(5); i < sizeof(bytes); ++i) EXPECT_EQ(bytes[i], 0xA5);
  std::memset(bytes, 0xA5, sizeof(bytes));
  ASSERT_TRUE(KYXZupCommon_QueryInterface(&zup, bytes));
  for (size_t i = KYX_TABLE_SIZE(3); i < sizeof(bytes); ++i) EXPECT_EQ(bytes[i], 0xA5);
}

}  // namespace
}  // namespace kyx
