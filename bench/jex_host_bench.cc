// The JEX host's data path between two processes, beside a raw Unix socket
// between the same two processes, in the same run: a 64-byte ping-pong and
// a stream of 64 KiB messages, each echoed by the agent process
// (jex_test_agent).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosts/jex/client_host.h"
#include "hosts/pcoip/testdata/child_process.h"

namespace {

using kyx::jex::JexClientHost;
using kyx::pcoip::testing::ChildProcess;

// The host, the agent process and one echo channel, once per run.
struct Fixture {
  std::string folder;
  std::unique_ptr<JexClientHost> host;
  std::unique_ptr<ChildProcess> agent;
  JexApiTable table{};
  JexListener* listener = nullptr;
  JexConnection* connection = nullptr;
  JexChannel* channel = nullptr;
  // The accepted end of the plain socket; -1 until the agent has connected.
  int raw = -1;

  // Guards connection, open, received and pings_left, which the callbacks share with the benchmark
  // thread.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts echoed bytes of both the ping-pong and the stream and is never reset, so each iteration
  // works out its target from the current value.
  uint64_t received = 0;
  // Ping-pong driven from the receive callback.
  uint64_t pings_left = 0;
  uint8_t ping[64] = {};

  static void OnConnect(const char*, JexConnection* c, uint64_t, int32_t, uint32_t, void* client) {
    auto* self = static_cast<Fixture*>(client);
    std::lock_guard<std::mutex> lock(self->mu);
    self->connection = c;
    self->cv.notify_all();
  }
  static void OnOpen(JexChannel*, int32_t status, uint64_t, uint64_t, void* client) {
    auto* self = static_cast<Fixture*>(client);
    std::lock_guard<std::mutex> lock(self->mu);
    self->open = status == 0;
    self->cv.notify_all();
  }
  static void OnClose(JexChannel*, int32_t, void*) {}
  static void OnSendComplete(JexChannel*, uint32_t, uint64_t, uint64_t, uint64_t, void*) {}
  static void OnReceive(JexChannel* ch, void* buffer, uint64_t length, uint64_t, void* client) {
    auto* self = static_cast<Fixture*>(client);
    self->table.RecvComplete(ch, buffer);
    std::unique_lock<std::mutex> lock(self->mu);
    self->received += length;
    // A ping counts as answered when the total reaches a multiple of 64, so an echo split into 40
    // and 24 bytes counts once. This needs the total to start on such a multiple, which holds
    // since stream messages are 65536 bytes, or 1024 times 64. In the stream benchmark pings_left
    // is 0 and the test stops at once.
    if (self->pings_left > 0 && self->received % sizeof(self->ping) == 0 &&
        --self->pings_left > 0) {
      // Releases mu before calling into the host, so the lock is not held during Send and a
      // callback that needs it cannot block on this thread.
      lock.unlock();
      self->table.Send(ch, 0, 0, self->ping, sizeof(self->ping), nullptr, nullptr);
      return;
    }
    // Reached by the last ping of a batch, by partial echoes and by stream data. The waiter checks
    // its own target, so an early wake-up does no harm.
    self->cv.notify_all();
  }

  Fixture() {
    char tmpl[] = "/tmp/jex-bench-XXXXXX";
    folder = mkdtemp(tmpl);
    setenv("KYX_JEX_SESSION_DIR", folder.c_str(), 1);
    JexClientHost::Options options;
    options.folder = folder;
    host = std::make_unique<JexClientHost>(options);
    std::string error;
    if (!host->Start(&error)) std::abort();
    table.size = JEX_API_TABLE_SIZE;
    JexClientHost::GetApi(nullptr, &table);
    // Static because the table is given its address, and callbacks may come after the constructor
    // has returned.
    static const JexListenerCallbacks kListener = {OnConnect, nullptr, nullptr, nullptr};
    table.CreateListener(0xFFFFFFFFu, "none", &kListener, this, &listener);
    table.ActivateListener(listener);
    host->ConnectSession();
    agent = std::make_unique<ChildProcess>(std::vector<std::string>{JEX_TEST_AGENT});
    agent->WriteLine("listen echo echo");
    // Waits until the agent reports its connection, so the channel is not opened before the echo
    // side is there.
    if (!agent->WaitLine("agent: connect echo")) std::abort();
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return connection != nullptr; });
    }
    static const JexChannelCallbacks kChannel = {OnOpen, OnClose, OnSendComplete, nullptr,
                                                 OnReceive};
    table.OpenChannel(connection, "echo", 0, &kChannel, 0x15050028, 0, 0x80, 0, 0, this, &channel);
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return open; });
    }
    // The raw peer: the same agent process connects and echoes.
    std::string path = folder + "/raw.sock";
    // The path is 30 characters long once mkdtemp has filled in the name, which fits sun_path with
    // its terminator. A longer folder prefix would have to be checked against that array, as
    // strcpy does not.
    int listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd, 1) != 0) {
      std::abort();
    }
    // Sent only after bind and listen have succeeded, so the agent's connect finds a socket that
    // is already listening.
    agent->WriteLine("raw " + path);
    raw = accept(listen_fd, nullptr, nullptr);
    // The accepted descriptor is independent of the listening one, and no second peer is expected.
    close(listen_fd);
    if (raw < 0) std::abort();
  }
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();  // lives to the end of the run
  return *fixture;
}

// A stream socket may return fewer bytes than asked for, so 64 bytes can come as 40 and then 24.
// Returns false on end of stream or error, when part of the data may already have been stored; a
// size of 0 succeeds without reading.
bool ReadFull(int fd, void* data, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void BM_JexPingPong64(benchmark::State& state) {
  Fixture& f = Shared();
  constexpr uint64_t kBatch = 1000;
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(f.mu);
      // Set together with the target before the first Send, because the echo may arrive at once.
      // With 1000 here, this thread sends one ping and OnReceive sends 999 more; the 1000th echo
      // brings pings_left to 0 and received to the target, 64000 bytes on.
      f.pings_left = kBatch;
      target = f.received + kBatch * sizeof(f.ping);
    }
    f.table.Send(f.channel, 0, 0, f.ping, sizeof(f.ping), nullptr, nullptr);
    std::unique_lock<std::mutex> lock(f.mu);
    f.cv.wait(lock, [&] { return f.received >= target; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // kIsRate divides the count by the elapsed time and kInvert flips the result to time per round
  // trip: 1000 round trips in 0.02 s give 0.00002 s, or 20 microseconds.
  state.counters["round_trip_us"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RawPingPong64(benchmark::State& state) {
  Fixture& f = Shared();
  constexpr uint64_t kBatch = 1000;
  uint8_t buf[64] = {};
  for (auto _ : state) {
    for (uint64_t i = 0; i < kBatch; ++i) {
      // A failed write returns -1, which becomes a huge unsigned value in this comparison and so
      // also counts as a mismatch.
      if (write(f.raw, buf, sizeof(buf)) != sizeof(buf) || !ReadFull(f.raw, buf, sizeof(buf))) {
        state.SkipWithError("raw link broke");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["round_trip_us"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr size_t kMessage = 64 * 1024;
constexpr int kMessages = 256;  // 16 MiB each way per iteration

void BM_JexStream64K(benchmark::State& state) {
  Fixture& f = Shared();
  // Every send uses this buffer, so it must stay alive and unchanged until the echoes are back;
  // the wait closing each iteration ensures that before the function returns.
  std::vector<uint8_t> data(kMessage, 0x42);
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(f.mu);
      target = f.received + kMessages * kMessage;
    }
    for (int i = 0; i < kMessages; ++i)
      f.table.Send(f.channel, 0, 0, data.data(), kMessage, nullptr, nullptr);
    std::unique_lock<std::mutex> lock(f.mu);
    f.cv.wait(lock, [&] { return f.received >= target; });
  }
  state.SetBytesProcessed(state.iterations() * kMessages * kMessage);
}

void BM_RawStream64K(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<uint8_t> data(kMessage, 0x42), back(kMessage * 4);
  for (auto _ : state) {
    // The reader keeps up on its own thread, as the host's reader does.
    size_t total = kMessages * kMessage, got = 0;
    // Without a concurrent reader, the echoes would fill the socket buffers, the agent would block
    // in its writes and stop reading, and the writes below would block in turn.
    std::thread reader([&] {
      while (got < total) {
        // The cap keeps the reader within this iteration's bytes: with 77216 left it asks for that
        // many, not for the full 262144 of the buffer.
        ssize_t n = read(f.raw, back.data(), std::min(back.size(), total - got));
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
    });
    for (int i = 0; i < kMessages; ++i) {
      // A write may take only part of the message; at marks where the next one resumes.
      for (size_t at = 0; at < kMessage;) {
        ssize_t n = write(f.raw, data.data() + at, kMessage - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    }
    // The lambda refers to got and total by reference, so the thread must end before they leave
    // scope. Joining also makes the iteration's time include the last echoed byte.
    reader.join();
  }
  state.SetBytesProcessed(state.iterations() * kMessages * kMessage);
}

// Wall time again, since the echo work is done outside the benchmark thread; CPU time of this
// thread alone would make both links look faster than they are.
BENCHMARK(BM_JexPingPong64)->UseRealTime();
BENCHMARK(BM_RawPingPong64)->UseRealTime();
BENCHMARK(BM_JexStream64K)->UseRealTime();
BENCHMARK(BM_RawStream64K)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
