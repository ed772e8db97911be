// An agent process for the host's tests: loads libpcoip_vchan.so by path,
// as the service's loader does, and drives one channel.
//
//   pcoip_test_agent stream NAME COUNT SEED   send COUNT messages of stream SEED
//                                             and check COUNT of stream SEED+1
//   pcoip_test_agent expect-reject NAME       open and report the answer
//   pcoip_test_agent hold NAME                open, send part of a message, then
//                                             report events until stdin ends
// Lines on stdout ("agent: ...") tell the test what happened; the stream and
// hold modes end when stdin ends.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "hosts/pcoip/pcoip_vchan.h"
#include "hosts/pcoip/testdata/test_stream.h"

namespace {

pcoip_vchan_interface_ex_t g_api;
constexpr uint32_t kSession = 0xFFFFFFFFu;  // this process's session

std::mutex g_mu;
std::condition_variable g_cv;
bool g_connected = false;
bool g_answered = false;
bool g_opened = false;

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
  static std::mutex out_mu;
  std::lock_guard<std::mutex> lock(out_mu);
  va_list args;
  va_start(args, fmt);
  std::fputs("agent: ", stdout);
  std::vfprintf(stdout, fmt, args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  va_end(args);
}

void OnConnect(void*, uint32_t, int32_t event, void* data) {
  if (event != PCOIP_VCHAN_CONNECT_EVENT_CONN) return;
  uint32_t state = *static_cast<uint32_t*>(data);
  Say("session %u", state);
  std::lock_guard<std::mutex> lock(g_mu);
  g_connected = state == PCOIP_VCHAN_CONN_STATE_CONNECTED;
  g_cv.notify_all();
}

void OnChannel(void*, uint32_t, int32_t event, void* data) {
  const uint32_t* words = static_cast<const uint32_t*>(data);
  std::lock_guard<std::mutex> lock(g_mu);
  switch (event) {
    case PCOIP_VCHAN_EVENT_OPENED:
      Say("opened");
      g_answered = g_opened = true;
      break;
    case PCOIP_VCHAN_EVENT_OPEN_REJECTED:
      Say("rejected type=%u reason=%u", words[0], words[1]);
      g_answered = true;
      break;
    case PCOIP_VCHAN_EVENT_CLOSE_PENDING:
      Say("close-pending reason=%u", words[0]);
      break;
    case PCOIP_VCHAN_EVENT_CLOSED:
      Say("closed reason=%u", words[0]);
      break;
    default:
      break;
  }
  g_cv.notify_all();
}

template <typename Pred>
bool WaitUntil(Pred pred) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::seconds(30), pred);
}

void WaitStdinEnd() {
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
  }
}

bool SendAll(uint32_t handle, const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    uint32_t sent = 0;
    int32_t rc = g_api.send(kSession, handle, data + at, static_cast<uint32_t>(size - at), &sent,
                            PCOIP_VCHAN_WAIT_FOREVER);
    if (rc == PCOIP_VCHAN_ERR_TIMEOUT) continue;  // the host's wait ended; the window is closed
    if (rc != PCOIP_VCHAN_SUCCESS) return false;
    at += sent;
  }
  return true;
}

int Stream(uint32_t handle, uint32_t count, uint64_t seed) {
  bool send_ok = true;
  std::thread sender([&] {
    for (uint32_t i = 0; i < count && send_ok; ++i) {
      std::vector<uint8_t> msg = kyx::pcoip::testing::MakeMessage(seed, i);
      send_ok = SendAll(handle, msg.data(), msg.size());
    }
  });
  kyx::pcoip::testing::StreamChecker checker(seed + 1);
  std::vector<uint8_t> buf(64 * 1024);
  bool recv_ok = true;
  while (checker.complete() < count) {
    uint32_t got = 0;
    int32_t rc =
        g_api.recv(kSession, handle, buf.data(), static_cast<uint32_t>(buf.size()), &got, 1000);
    if (!checker.Feed(buf.data(), got)) {
      Say("FAIL stream differs after %u messages", checker.complete());
      recv_ok = false;
      break;
    }
    if (rc != PCOIP_VCHAN_SUCCESS && rc != PCOIP_VCHAN_ERR_TIMEOUT) {
      Say("FAIL recv %d after %u messages", rc, checker.complete());
      recv_ok = false;
      break;
    }
  }
  sender.join();
  if (!send_ok) Say("FAIL send");
  if (!send_ok || !recv_ok) return 1;
  Say("ok received=%u", checker.complete());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pcoip_test_agent MODE NAME [COUNT SEED]\n");
    return 2;
  }
  std::string mode = argv[1];
  const char* name = argv[2];
  void* lib = dlopen(PCOIP_VCHAN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "agent: %s\n", dlerror());
    return 2;
  }
  auto get_ex = reinterpret_cast<void (*)(uint32_t, pcoip_vchan_interface_ex_t*)>(
      dlsym(lib, "pcoip_vchan_get_interface_ex"));
  auto init2 = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(lib, "pcoip_vchan_plugin_app_init2"));
  auto exit2 = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(lib, "pcoip_vchan_plugin_app_exit2"));
  get_ex(1, &g_api);
  if (init2(kSession) == 0) return 2;
  uint32_t cb_handle = 0;
  g_api.register_connect_cback(kSession, "RPC#@test", OnConnect, nullptr, &cb_handle);
  // Connect callbacks hear of changes after their registration only: the
  // link may have come up (on the library's thread) before it, so the state
  // is asked for once, as the service does.
  if (g_api.get_connect_state(kSession) == PCOIP_VCHAN_CONN_STATE_CONNECTED) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_connected = true;
  }
  int result = 0;
  if (!WaitUntil([] { return g_connected; })) {
    Say("FAIL no session");
    return 1;
  }
  uint32_t handle = 0;
  int32_t rc =
      g_api.open(kSession, name, 1, PCOIP_VCHAN_CFG_PRIO_MED, 0, OnChannel, nullptr, &handle);
  if (rc != PCOIP_VCHAN_SUCCESS) {
    Say("FAIL open %d", rc);
    return 1;
  }
  if (!WaitUntil([] { return g_answered; })) {
    Say("FAIL no answer");
    return 1;
  }
  if (mode == "stream" && argc == 5 && g_opened) {
    result = Stream(handle, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                    std::strtoull(argv[4], nullptr, 10));
    WaitStdinEnd();
  } else if (mode == "hold" && g_opened) {
    uint8_t partial[100];
    std::memset(partial, 'p', sizeof(partial));
    SendAll(handle, partial, sizeof(partial));
    Say("sent-partial");
    WaitStdinEnd();
  }
  g_api.close(kSession, handle, 1, 0);
  g_api.unregister_connect_cback(kSession, cb_handle);
  exit2(kSession);
  dlclose(lib);
  return result;
}
