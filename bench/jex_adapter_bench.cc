// The JEX adapter's data path between two processes (JexRegularChannel's
// SendData and ReadData over the JEX host) beside the same bytes through the
// raw JEX table, in the same run: a 64-byte ping-pong and a stream of 64 KiB
// messages, each echoed by the agent process (jex_test_agent).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/jex_api_table.h"
#include "backends/jex_vchan_manager.h"
#include "hosts/jex/client_host.h"
#include "hosts/pcoip/testdata/child_process.h"

namespace {

using kyx::JexRegularChannel;
using kyx::JexVchanManager;
using kyx::pcoip::testing::ChildProcess;

constexpr size_t kMessage = 64 * 1024;
constexpr int kMessages = 128;  // 8 MiB each way per iteration
constexpr uint64_t kPings = 500;

// One host and one agent carry both links: the adapter's channel and a raw channel opened through
// the same table. The constructor returns once both are open, so a benchmark can send at once.
// Callbacks get the fixture back through the context pointer given at registration.
struct Fixture {
  std::string folder;
  std::unique_ptr<kyx::jex::JexClientHost> host;
  std::unique_ptr<ChildProcess> agent;
  kyx::JexApiTable api{};
  ::JexApiTable raw_table{};

  // Guards the flags, the raw connection pointer and both byte counters, which callbacks write and
  // the benchmark or constructor waits on through cv.
  std::mutex mu;
  std::condition_variable cv;
  // The adapter's channel.
  uint32_t listener = 0;
  uint32_t handle = 0;
  // Holds a reference to the channel object, so the plain pointer in channel stays valid as long
  // as the fixture does.
  std::shared_ptr<kyx::JexListenerChannel> object;
  JexRegularChannel* channel = nullptr;
  bool opened = false;
  // A running total that is never reset; a benchmark waits for its value at the start plus the
  // bytes it is about to send.
  uint64_t adapter_received = 0;
  // The raw channel.
  JexConnection* connection = nullptr;
  JexChannel* raw = nullptr;
  bool raw_open = false;
  uint64_t raw_received = 0;

  // Does nothing because the constructor polls the channel object's connection instead of waiting
  // for this event.
  static void OnConnect(void*, uint32_t, int32_t, void*) {}
  static void OnChannel(void* context, uint32_t, int32_t event, void*) {
    auto* self = static_cast<Fixture*>(context);
    if (event == kyx::vchan::kEventOpened) {
      std::lock_guard<std::mutex> lock(self->mu);
      self->opened = true;
      self->cv.notify_all();
    } else if (event == kyx::vchan::kEventRecvRdy) {
      static uint8_t buf[kMessage];
      uint32_t got = 0;
      // One event may stand for more data than one read returns, so the loop drains until a read
      // fails or yields nothing. The bytes are dropped and only their number is kept. Reading
      // happens before mu is taken, so the benchmark thread is not held up by it.
      uint64_t total = 0;
      while (self->channel->ReadData(buf, sizeof(buf), &got) && got > 0) total += got;
      std::lock_guard<std::mutex> lock(self->mu);
      self->adapter_received += total;
      self->cv.notify_all();
    }
  }
  static void RawConnect(const char*, JexConnection* c, uint64_t, int32_t, uint32_t, void* client) {
    auto* self = static_cast<Fixture*>(client);
    std::lock_guard<std::mutex> lock(self->mu);
    self->connection = c;
    self->cv.notify_all();
  }
  static void RawOpen(JexChannel*, int32_t status, uint64_t, uint64_t, void* client) {
    auto* self = static_cast<Fixture*>(client);
    std::lock_guard<std::mutex> lock(self->mu);
    // Only status 0 lets the constructor's last wait finish.
    self->raw_open = status == 0;
    self->cv.notify_all();
  }
  static void RawClose(JexChannel*, int32_t, void*) {}
  // Nothing waits for send completion: the benchmarks measure up to the arrival of the echo, which
  // comes later than the send.
  static void RawSendComplete(JexChannel*, uint32_t, uint64_t, uint64_t, uint64_t, void*) {}
  static void RawReceive(JexChannel* ch, void* buffer, uint64_t length, uint64_t, void* client) {
    auto* self = static_cast<Fixture*>(client);
    // The buffer goes back to the host before the count is raised; its contents are not looked at,
    // so only length is needed afterwards.
    self->raw_table.RecvComplete(ch, buffer);
    std::lock_guard<std::mutex> lock(self->mu);
    self->raw_received += length;
    self->cv.notify_all();
  }

  Fixture() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/jex-adapter-bench-XXXXXX";
    folder = mkdtemp(tmpl);
    // Set before the agent is started, so that a child inheriting this environment finds the same
    // session folder.
    setenv("KYX_JEX_SESSION_DIR", folder.c_str(), 1);
    kyx::jex::JexClientHost::Options options;
    options.folder = folder;
    host = std::make_unique<kyx::jex::JexClientHost>(options);
    std::string error;
    if (!host->Start(&error)) std::abort();
    raw_table.size = JEX_API_TABLE_SIZE;
    kyx::jex::JexClientHost::GetApi(nullptr, &raw_table);
    // The adapter declares its own table type. A byte copy works only while both types have the
    // same layout and raw_table is at least sizeof(api) long, so a change to one must be matched
    // in the other.
    std::memcpy(&api, &raw_table, sizeof(api));
    // Receives the address of a member, which stays valid because the fixture is never destroyed.
    // It comes before the first JexVchanManager call, which needs the table to reach the host.
    kyx::SetJexApi(&api);
    host->ConnectSession();
    agent = std::make_unique<ChildProcess>(std::vector<std::string>{JEX_TEST_AGENT});
    agent->WriteLine("listen RPC#Echo* echo");
    if (!agent->WaitLine("agent: connect RPC#Echo*")) std::abort();
    // The adapter's channel: its listener connects, then it opens.
    JexVchanManager::RegisterListener(-1, "RPC#Echo1", OnConnect, this, &listener);
    // The loop below waits for the listener to get its connection; OpenChannel is called only
    // after that.
    object = JexVchanManager::FindChannelByHandle(listener);
    while (object->connection.load() == nullptr) usleep(1000);
    JexVchanManager::OpenChannel(-1, "RPC#Echo1", 0, 0, 0, OnChannel, this, &handle);
    // The cast is unchecked and relies on this listener's object being a JexRegularChannel. The
    // assignment may follow the opened event, since that branch does not use channel; the receive
    // branch does, but echoes start only once a benchmark sends.
    channel = static_cast<JexRegularChannel*>(object.get());
    {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate is tested before sleeping, so an opened event that came before this line is
      // not missed.
      cv.wait(lock, [this] { return opened; });
    }
    // The raw channel over the same table.
    static const JexListenerCallbacks kListener = {RawConnect, nullptr, nullptr, nullptr};
    JexListener* raw_listener = nullptr;
    raw_table.CreateListener(0xFFFFFFFFu, "raw", &kListener, this, &raw_listener);
    raw_table.ActivateListener(raw_listener);
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return connection != nullptr; });
    }
    // Static, like kListener, so the callback table whose address is handed over outlives the
    // constructor.
    static const JexChannelCallbacks kChannel = {RawOpen, RawClose, RawSendComplete, nullptr,
                                                 RawReceive};
    raw_table.OpenChannel(connection, "RPC#Echo2", 0, &kChannel, 0x15050028, 0, 0x80, 0, 0, this,
                          &raw);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return raw_open; });
  }
};

Fixture& Shared() {
  // The first caller pays for the whole setup, which is why each benchmark calls Shared() before
  // its timed loop.
  static Fixture* fixture = new Fixture();  // lives to the end of the run
  return *fixture;
}

// A completion object for the non-blocking sends; the data is static.
struct Done : kyx::RCObject {};

void BM_AdapterPingPong64(benchmark::State& state) {
  Fixture& f = Shared();
  uint8_t ping[64] = {};
  for (auto _ : state) {
    for (uint64_t i = 0; i < kPings; ++i) {
      uint64_t target;
      {
        std::lock_guard<std::mutex> lock(f.mu);
        // The target is fixed before the send. With 640 bytes received so far it is 704; taken
        // after a fast echo it would be 768, and the wait would never end.
        target = f.adapter_received + sizeof(ping);
      }
      uint32_t sent = 0;
      f.channel->SendData(ping, sizeof(ping), kyx::RCPtr<kyx::RCObject>(new Done), &sent);
      std::unique_lock<std::mutex> lock(f.mu);
      f.cv.wait(lock, [&] { return f.adapter_received >= target; });
    }
  }
  state.SetItemsProcessed(state.iterations() * kPings);
}

void BM_RawPingPong64(benchmark::State& state) {
  Fixture& f = Shared();
  static uint8_t ping[64] = {};
  for (auto _ : state) {
    for (uint64_t i = 0; i < kPings; ++i) {
      uint64_t target;
      {
        std::lock_guard<std::mutex> lock(f.mu);
        target = f.raw_received + sizeof(ping);
      }
      f.raw_table.Send(f.raw, 0, 0, ping, sizeof(ping), nullptr, nullptr);
      std::unique_lock<std::mutex> lock(f.mu);
      f.cv.wait(lock, [&] { return f.raw_received >= target; });
    }
  }
  state.SetItemsProcessed(state.iterations() * kPings);
}

void BM_AdapterStream64K(benchmark::State& state) {
  Fixture& f = Shared();
  // All messages of an iteration are sent from this one buffer while earlier ones may still be in
  // flight, so it must not be changed between sends.
  static std::vector<uint8_t> data(kMessage, 0x42);
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(f.mu);
      // 128 messages of 65536 bytes put the target 8388608 bytes ahead. The sends do not wait for
      // each other; only the last echoed byte ends the iteration.
      target = f.adapter_received + kMessages * kMessage;
    }
    for (int i = 0; i < kMessages; ++i) {
      uint32_t sent = 0;
      f.channel->SendData(data.data(), kMessage, kyx::RCPtr<kyx::RCObject>(new Done), &sent);
    }
    std::unique_lock<std::mutex> lock(f.mu);
    f.cv.wait(lock, [&] { return f.adapter_received >= target; });
  }
  state.SetBytesProcessed(state.iterations() * kMessages * kMessage);
}

void BM_RawStream64K(benchmark::State& state) {
  Fixture& f = Shared();
  static std::vector<uint8_t> data(kMessage, 0x42);
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(f.mu);
      target = f.raw_received + kMessages * kMessage;
    }
    for (int i = 0; i < kMessages; ++i)
      f.raw_table.Send(f.raw, 0, 0, data.data(), kMessage, nullptr, nullptr);
    std::unique_lock<std::mutex> lock(f.mu);
    f.cv.wait(lock, [&] { return f.raw_received >= target; });
  }
  state.SetBytesProcessed(state.iterations() * kMessages * kMessage);
}

// Wall time is used because most of the work runs in other threads and in the agent, while this
// thread sleeps in cv.wait and uses little CPU time.
BENCHMARK(BM_AdapterPingPong64)->UseRealTime();
BENCHMARK(BM_RawPingPong64)->UseRealTime();
BENCHMARK(BM_AdapterStream64K)->UseRealTime();
BENCHMARK(BM_RawStream64K)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
