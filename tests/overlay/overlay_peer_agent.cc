// The agent end of the overlay tests: a guest-role message manager on the
// main channel of this process, driven by control messages of the client
// (user messages starting with "@ctl "):
//   send-table    sends every guest case and reports "guest-table-sent <n>"
//                 with n the senders that did not do as expected
//   expect-table  compares the next client records with the client cases
//                 and reports "client-table ok" or "client-table bad <i>"
//   play <id> <window> <a> <b>
//                 sends one guest message with the guest's sender of that id
//                 (a and b: its first and second argument; 211 sends a clip
//                 region of two 10x10 visible rectangles at the top left of a
//                 320x240 client area at (a, b))
//   answers       reports "answers" and every client answer heard so far
//                 as " <id>:<window>:<first>"
//   quit          ends the manager and the process (status 0)
// It also keeps a plain channel object "overlay.direct" that answers every
// request empty (the benchmark's direct road). It reconnects its channel
// whenever the session is back, and keeps the
// status file's line "ready=<r> notready=<n>": the readiness changes it
// heard.
//
//   overlay_peer_agent <status file>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel.h"
#include "channel/testing/captured_log.h"
#include "kyxService.h"
#include "overlay/message_mgr.h"
#include "service/query_interface.h"
#include "tests/overlay/overlay_cases.h"
#include "tests/support/agent_start.h"

namespace {

using namespace kyx;
using namespace kyx::overlay_test;

struct Agent {
  const char* status = nullptr;
  KYXOverlayMessageMgr* manager = nullptr;
  int ready = 0;
  int notReady = 0;
  bool quit = false;
  bool expecting = false;
  size_t expectedNext = 0;
  int expectedBad = -1;
  std::string answers;
};

Agent gAgent;

void WriteState() {
  char line[64];
  std::snprintf(line, sizeof(line), "ready=%d notready=%d", gAgent.ready, gAgent.notReady);
  kyx::testing::WriteStatus(gAgent.status, line);
}

void SendTable() {
  int wrong = 0;
  for (const Case& c : GuestCases()) {
    if (!c.send(gAgent.manager)) ++wrong;
  }
  // A message over 1024 bytes is refused by the sender.
  std::vector<uint8_t> big(1025, 1);
  if (KYXOverlayMessageMgr_SendUserMsg(gAgent.manager, 7, big.data(), 1025)) ++wrong;
  SendControl(gAgent.manager, "guest-table-sent " + std::to_string(wrong));
}

void Play(const std::string& line) {
  unsigned id = 0, window = 0;
  long a = 0, b = 0;
  if (std::sscanf(line.c_str(), "%u %i %li %li", &id, &window, &a, &b) < 2) return;
  KYXOverlayMessageMgr* m = gAgent.manager;
  int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
  switch (id) {
    case 201:
      KYXOverlayMessageMgr_WindowRegistered(m, window, static_cast<uint32_t>(a));
      break;
    case 202:
      KYXOverlayMessageMgr_WindowUnregistered(m, window, static_cast<uint32_t>(a));
      break;
    case 203:
      KYXOverlayMessageMgr_OverlayEnabled(m, window, static_cast<uint32_t>(a));
      break;
    case 204:
      KYXOverlayMessageMgr_OverlayDisabled(m, window, static_cast<uint32_t>(a));
      break;
    case 205:
      KYXOverlayMessageMgr_WindowPositionChanged(m, window, x, y);
      break;
    case 206:
      KYXOverlayMessageMgr_WindowSizeChanged(m, window, x, y);
      break;
    case 207:
      KYXOverlayMessageMgr_WindowObscured(m, window);
      break;
    case 208:
      KYXOverlayMessageMgr_WindowVisible(m, window);
      break;
    case 209:
      KYXOverlayMessageMgr_LayoutModeChanged(m, window, x);
      break;
    case 211: {
      KYXOverlayRect desktop{0, 0, 1920, 1080}, client{x, y, x + 320, y + 240};
      std::vector<KYXOverlayRect> visible(62, KYXOverlayRect{x, y, x + 10, y + 10});
      KYXOverlayMessageMgr_ClipRegionChanged(m, window, &desktop, &client, visible.data(), 2);
      break;
    }
    default:
      break;
  }
}

void OnEvent(uint64_t, const KYXOverlayEvent* event) {
  if (event->eventId == KYX_OVERLAY_STATE_CHANGE) {
    ++((event->args.first & 0xFF) != 0 ? gAgent.ready : gAgent.notReady);
    WriteState();
    return;
  }
  std::string control;
  if (IsControl(*event, &control)) {
    if (control == "send-table") {
      SendTable();
    } else if (control == "expect-table") {
      gAgent.expecting = true;
      gAgent.expectedNext = 0;
      gAgent.expectedBad = -1;
    } else if (control == "quit") {
      gAgent.quit = true;
    } else if (control == "answers") {
      SendControl(gAgent.manager, "answers" + gAgent.answers);
    } else if (control.rfind("play ", 0) == 0) {
      Play(control.substr(5));
    }
    return;
  }
  if (event->eventId == KYX_OVERLAY_READY || event->eventId == KYX_OVERLAY_REJECTED ||
      event->eventId == KYX_OVERLAY_CREATE_ERROR || event->eventId == KYX_OVERLAY_SET_COLOR_KEY) {
    gAgent.answers += " " + std::to_string(event->eventId) + ":" + std::to_string(event->windowId) +
                      ":" + std::to_string(event->args.first);
  }
  if (!gAgent.expecting) return;
  std::vector<Case> cases = ClientCases();
  size_t i = gAgent.expectedNext++;
  if (gAgent.expectedBad < 0 && (i >= cases.size() || !SameRecord(*event, cases[i].expected))) {
    gAgent.expectedBad = static_cast<int>(i);
  }
  if (gAgent.expectedNext == cases.size()) {
    gAgent.expecting = false;
    SendControl(gAgent.manager, gAgent.expectedBad < 0
                                    ? std::string("client-table ok")
                                    : "client-table bad " + std::to_string(gAgent.expectedBad));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  gAgent.status = argv[1];
  kyx::testing::CapturedLog log(std::getenv("OVERLAY_DEBUG") ? kyx::kLogVerbose : kyx::kLogWarn);
  kyx::PCoIPVChanAPI record;
  if (!kyx::testing::LoadVChanLibrary(&record)) return 10;
  kyx::Channel::Channel_Init(&record, nullptr);
  int exitCode = 0;
  {
    kyx::Channel channel("overlay-agent");
    channel.Init(kChannelName, 0);
    KYXService_ChannelInterface_V3 ch;
    GUID id = IID_KYXService_ChannelInterface_V3;
    if (!kyx::KYXService_QueryInterface(&id, &ch) ||
        !ch.Channel_ThreadInitialize(reinterpret_cast<KYXService_Channel*>(&channel), 0)) {
      return 3;
    }
    KYXRPC_ChannelObjectInterface_V1 obj;
    GUID objectId = IID_KYXRPC_ChannelObjectInterface_V1;
    if (!kyx::KYXService_QueryInterface(&objectId, &obj)) return 3;
    static const ::_KYXRPC_ObjectNotifySink kDirectSink = {1, nullptr, nullptr};
    KYXRPC_ChannelObj* direct = nullptr;
    WriteState();
    if (!kyx::KYXOverlayMessageMgr_Init(OnEvent, 0, 1, &gAgent.manager)) {
      exitCode = 3;
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
      while (!gAgent.quit && std::chrono::steady_clock::now() < deadline) {
        // The main channel opens once the vchan library has linked, and
        // again whenever the session comes back.
        if (ch.Channel_GetConnectionState() == KYX_STATE_CONNECTED &&
            ch.Channel_GetChannelState() == KYX_STATE_DISCONNECTED) {
          ch.Channel_Connect();
        }
        bool up = ch.Channel_GetChannelState() == KYX_STATE_CONNECTED;
        if (up && direct == nullptr) {
          obj.Channel_CreateChannelObject(kDirectObject, &kDirectSink, nullptr,
                                          KYX_OBJECT_OPTION_ANY_THREAD, &direct);
        } else if (!up && direct != nullptr) {
          obj.Channel_DestroyChannelObject(direct);
          direct = nullptr;
        }
        ch.Channel_TimedPoll(20);
        if (std::getenv("OVERLAY_DEBUG") != nullptr) {
          for (const std::string& line : log.Lines())
            std::fprintf(stderr, "agent log: %s", line.c_str());
          log.Clear();
        }
      }
      if (!gAgent.quit) exitCode = 2;
      if (direct != nullptr) obj.Channel_DestroyChannelObject(direct);
      kyx::KYXOverlayMessageMgr_Exit(gAgent.manager);
    }
    ch.Channel_ThreadUninitialize();
    channel.Stop();
  }
  kyx::PCoIPVChanAPI::Unload(&record, false);
  if (exitCode != 0 || std::getenv("OVERLAY_DEBUG") != nullptr) {
    for (const std::string& line : log.Lines()) std::fprintf(stderr, "agent log: %s", line.c_str());
  }
  return exitCode;
}
