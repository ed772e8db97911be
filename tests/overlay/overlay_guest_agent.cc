// The application end of the overlay guest tests: on the display $DISPLAY it
// owns a 400x300 top-level window at (100, 100) with two children, "video"
// windows at (20, 20) 200x150 and (240, 20) 140x150, all painted red at
// every exposure through a connection of its own; it runs the guest on its
// main channel through the guest interface table alone and registers the
// first child before any client is there.
//
// Controls come as user messages of the client ("@ctl <command>"); each
// answer is the status file's line "<n> <answer>", n counting the
// controls:
//   register W A | unregister W A | enable W A | disable W A -> the code
//   mode W M -> the code; getmode W -> "<code> <mode>"; key W -> "<code> <key>"
//   registered W / enabled W -> 0 or 1
//   send0 TEXT -> the code of SendMsg with window 0
//   destroy W  -> "done" once the window is gone
//   heard      -> every sink call so far: " ready:W:R", " rejected:W:R",
//                 " createerror:W:R", " usermsg:W:TEXT"
//   log TEXT   -> 1 when a line of the guest's log held TEXT, else 0
//   exit       -> the code of KYXOverlayGuest_Exit; then the process ends
//   anchor     -> "anchor": from now on a thread of its own, on a connection
//                 of its own, answers every ConfigureNotify of the top-level
//                 window with one request of a clip region's size (three
//                 rectangles) on the plain channel object "overlay.anchor"
//                 (the benchmark's chain without the guest)
// W may be "top", "v1", "v2" or a number. Each sink READY enables the
// window with user arguments 7 unless "noenable" was given. Before the
// first control the status line is "windows <top> <v1> <v2> early=<code>".
//
// "quiet" keeps the log at warnings (the benchmark), else it is kept from
// level 4 for "log".
//
//   overlay_guest_agent <status file> [noenable] [quiet]
#include <xcb/xcb.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "backends/pcoip_vchan_loader.h"
#include "channel/channel.h"
#include "channel/testing/captured_log.h"
#include "kyxInterfaceIds.h"
#include "kyxService.h"
#include "service/query_interface.h"
#include "tests/overlay/overlay_cases.h"
#include "tests/support/agent_start.h"

namespace {

using namespace kyx;

struct App {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_gcontext_t red = 0;
  uint32_t top = 0, v1 = 0, v2 = 0;

  uint32_t Create(uint32_t parent, int x, int y, int w, int h) {
    uint32_t id = xcb_generate_id(c);
    uint32_t values[] = {screen->black_pixel,
                         XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, parent, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    return id;
  }

  bool Open() {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return false;
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    top = Create(screen->root, 100, 100, 400, 300);
    v1 = Create(top, 20, 20, 200, 150);
    v2 = Create(top, 240, 20, 140, 150);
    red = xcb_generate_id(c);
    // The default visual is TrueColor 24 on Xvfb: 0xFF0000 is red.
    uint32_t fg = 0xFF0000;
    xcb_create_gc(c, red, top, XCB_GC_FOREGROUND, &fg);
    xcb_map_subwindows(c, top);
    xcb_map_window(c, top);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return true;
  }

  void Paint(uint32_t window) {
    xcb_rectangle_t all = {0, 0, 2000, 2000};
    xcb_poly_fill_rectangle(c, window, red, 1, &all);
  }

  // Paints at every exposure; true once `gone` was destroyed.
  bool Pump(uint32_t gone) {
    bool destroyed = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      const uint8_t type = e->response_type & 0x7F;
      if (type == XCB_EXPOSE) {
        Paint(reinterpret_cast<xcb_expose_event_t*>(e)->window);
      } else if (type == XCB_DESTROY_NOTIFY &&
                 reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window == gone) {
        destroyed = true;
      }
      free(e);
    }
    xcb_flush(c);
    return destroyed;
  }
};

// The benchmark's anchor: a bare XCB client that sees the move and sends
// one request.
struct Anchor {
  std::atomic<bool> wanted{false};
  std::atomic<bool> stop{false};
  std::atomic<KYXRPC_ChannelObj*> object{nullptr};
  std::thread thread;
  KYXRPC_ChannelObjectInterface_V1 obj{};
  KYXRPC_ChannelContextInterface_V1 ctx{};
  KYXRPC_VariantInterface_V1 var{};

  void Send(uint32_t window) {
    KYXRPC_ChannelObj* o = object.load();
    KYXRPC_ChannelCtx* context = nullptr;
    if (o == nullptr || !obj.ChannelObj_CreateContext(o, &context)) return;
    ctx.Context_SetCommand(context, 211);
    _KYX_RPC_VARIANT params[3];
    for (auto& v : params) var.Variant_Init(&v);
    KYXOverlayRect rects[3] = {{0, 0, 1024, 768}, {0, 0, 200, 150}, {0, 0, 200, 150}};
    RpcBlob blob{sizeof(rects), reinterpret_cast<uint8_t*>(rects)};
    var.Variant_SetUI4(&params[0], window);
    var.Variant_SetI4(&params[1], 3);
    var.Variant_SetBlob(&params[2], &blob);
    for (auto& v : params) ctx.Context_AppendParam(context, &v);
    static const ::_KYXRPC_RequestCallback kNone = {1, nullptr, nullptr};
    if (!obj.ChannelObj_Invoke(o, context, &kNone, nullptr)) obj.ChannelObj_DestroyContext(context);
    for (auto& v : params) var.Variant_Clear(&v);
  }

  void Run(uint32_t top) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return;
    }
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, top, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (!stop.load()) {
      poll(&fd, 1, 100);
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        if ((e->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY &&
            reinterpret_cast<xcb_configure_notify_event_t*>(e)->window == top) {
          Send(top);
        }
        free(e);
      }
    }
    xcb_disconnect(c);
  }
};

struct Agent {
  const char* status = nullptr;
  KYXOverlay_GuestInterface_V3 guest{};
  App app;
  testing::CapturedLog* log = nullptr;
  bool enableOnReady = true;
  int controls = 0;
  std::string heard;
  bool exited = false;
  uint32_t destroying = 0;
  int destroySeq = 0;
  Anchor anchor;
};

Agent gAgent;

void Answer(const std::string& text) {
  ++gAgent.controls;
  std::string line = std::to_string(gAgent.controls) + " " + text;
  testing::WriteStatus(gAgent.status, line.c_str());
}

uint32_t WindowOf(const std::string& word) {
  if (word == "top") return gAgent.app.top;
  if (word == "v1") return gAgent.app.v1;
  if (word == "v2") return gAgent.app.v2;
  return static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 0));
}

// Threads of this process named for the guest's watcher.
int WatcherThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("KYXOverlayWindo", 0) == 0) ++n;
  }
  return n;
}

// Children of a window as the server lists them (covers included).
int Children(uint32_t window) {
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(gAgent.app.c, xcb_query_tree(gAgent.app.c, window), nullptr);
  if (tree == nullptr) return -1;
  int n = xcb_query_tree_children_length(tree);
  free(tree);
  return n;
}

void Control(const std::string& line) {
  std::istringstream in(line);
  std::string command, w;
  in >> command >> w;
  const uint32_t window = WindowOf(w);
  long a = 0;
  in >> a;
  const auto args = static_cast<uint32_t>(a);
  const KYXOverlay_GuestInterface_V3& g = gAgent.guest;
  if (command == "register") {
    Answer(std::to_string(g.KYXOverlayGuest_RegisterWindow(window, args)));
  } else if (command == "unregister") {
    Answer(std::to_string(g.KYXOverlayGuest_UnregisterWindow(window, args)));
  } else if (command == "enable") {
    Answer(std::to_string(g.KYXOverlayGuest_EnableOverlay(window, args)));
  } else if (command == "disable") {
    Answer(std::to_string(g.KYXOverlayGuest_DisableOverlay(window, args)));
  } else if (command == "mode") {
    Answer(std::to_string(g.KYXOverlayGuest_SetLayoutMode(window, static_cast<int32_t>(a))));
  } else if (command == "getmode") {
    int32_t mode = -100;
    uint32_t code = g.KYXOverlayGuest_GetLayoutMode(window, &mode);
    Answer(std::to_string(code) + " " + std::to_string(mode));
  } else if (command == "key") {
    uint32_t key = 0;
    uint32_t code = g.KYXOverlayGuest_GetColorkey(window, &key);
    char text[32];
    std::snprintf(text, sizeof(text), "%u 0x%08x", code, key);
    Answer(text);
  } else if (command == "registered") {
    Answer(std::to_string(g.KYXOverlayGuest_IsWindowRegistered(window)));
  } else if (command == "enabled") {
    Answer(std::to_string(g.KYXOverlayGuest_IsOverlayEnabled(window)));
  } else if (command == "send0") {
    std::string text = line.substr(std::strlen("send0 "));
    Answer(std::to_string(g.KYXOverlayGuest_SendMsg(
        0, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()))));
  } else if (command == "destroy") {
    xcb_destroy_window(gAgent.app.c, window);
    xcb_flush(gAgent.app.c);
    gAgent.destroying = window;
  } else if (command == "heard") {
    Answer("heard" + gAgent.heard);
  } else if (command == "log") {
    std::string text = line.substr(std::strlen("log "));
    Answer(gAgent.log->Contains(text) ? "1" : "0");
  } else if (command == "anchor") {
    if (!gAgent.anchor.wanted.exchange(true)) {
      gAgent.anchor.thread = std::thread([] { gAgent.anchor.Run(gAgent.app.top); });
    }
    Answer("anchor");
  } else if (command == "exit") {
    uint32_t code = g.KYXOverlayGuest_Exit();
    Answer(std::to_string(code) + " watchers=" + std::to_string(WatcherThreads()) +
           " covers=" + std::to_string(Children(gAgent.app.v1)));
    gAgent.exited = true;
  } else {
    Answer("unknown");
  }
}

void Heard(const char* what, uint32_t window, const std::string& value) {
  gAgent.heard += " " + std::string(what) + ":" + std::to_string(window) + ":" + value;
}

const KYXOverlayGuestSink kSink = {
    KYX_OVERLAY_GUEST_SINK_V1,
    [](void*, uint32_t window, uint32_t response) {
      Heard("ready", window, std::to_string(response));
      if (gAgent.enableOnReady) gAgent.guest.KYXOverlayGuest_EnableOverlay(window, 7);
    },
    [](void*, uint32_t window, uint32_t reason) {
      Heard("rejected", window, std::to_string(reason));
    },
    [](void*, uint32_t window, uint32_t error) {
      Heard("createerror", window, std::to_string(error));
    },
    [](void*, uint32_t window, const uint8_t* msg, uint32_t length) {
      std::string text(reinterpret_cast<const char*>(msg), length);
      const size_t n = std::strlen(overlay_test::kControl);
      if (text.compare(0, n, overlay_test::kControl) == 0) {
        Control(text.substr(n));
      } else {
        Heard("usermsg", window, text);
      }
    },
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  gAgent.status = argv[1];
  bool quiet = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "noenable") == 0) gAgent.enableOnReady = false;
    if (std::strcmp(argv[i], "quiet") == 0) quiet = true;
  }
  testing::CapturedLog log(std::getenv("OVERLAY_DEBUG") ? kLogVerbose
                           : quiet                      ? kLogWarn
                                                        : kLogDebug);
  gAgent.log = &log;
  if (!gAgent.app.Open()) return 11;
  PCoIPVChanAPI record;
  if (!testing::LoadVChanLibrary(&record)) return 10;
  Channel::Channel_Init(&record, nullptr);
  int exitCode = 0;
  {
    Channel channel("overlay-guest-agent");
    channel.Init(overlay_test::kChannelName, 0);
    KYXService_ChannelInterface_V3 ch;
    GUID id = IID_KYXService_ChannelInterface_V3;
    GUID guestId = IID_KYXOverlay_GuestInterface_V3;
    if (!KYXService_QueryInterface(&id, &ch) ||
        !ch.Channel_ThreadInitialize(reinterpret_cast<KYXService_Channel*>(&channel), 0) ||
        !KYXService_QueryInterface(&guestId, &gAgent.guest)) {
      return 3;
    }
    GUID objId = IID_KYXRPC_ChannelObjectInterface_V1;
    GUID ctxId = IID_KYXRPC_ChannelContextInterface_V1;
    GUID varId = IID_KYXRPC_VariantInterface_V1;
    if (!KYXService_QueryInterface(&objId, &gAgent.anchor.obj) ||
        !KYXService_QueryInterface(&ctxId, &gAgent.anchor.ctx) ||
        !KYXService_QueryInterface(&varId, &gAgent.anchor.var)) {
      return 3;
    }
    if (gAgent.guest.KYXOverlayGuest_Init(&kSink, nullptr) != KYX_OVERLAY_GUEST_OK) return 4;
    const uint32_t early = gAgent.guest.KYXOverlayGuest_RegisterWindow(gAgent.app.v1, 9);
    char line[96];
    std::snprintf(line, sizeof(line), "windows %u %u %u early=%u", gAgent.app.top, gAgent.app.v1,
                  gAgent.app.v2, early);
    testing::WriteStatus(gAgent.status, line);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!gAgent.exited && std::chrono::steady_clock::now() < deadline) {
      if (ch.Channel_GetConnectionState() == KYX_STATE_CONNECTED &&
          ch.Channel_GetChannelState() == KYX_STATE_DISCONNECTED) {
        ch.Channel_Connect();
      }
      if (gAgent.anchor.wanted.load() && gAgent.anchor.object.load() == nullptr &&
          ch.Channel_GetChannelState() == KYX_STATE_CONNECTED) {
        static const ::_KYXRPC_ObjectNotifySink kAnchorSink = {1, nullptr, nullptr};
        KYXRPC_ChannelObj* made = nullptr;
        if (gAgent.anchor.obj.Channel_CreateChannelObject("overlay.anchor", &kAnchorSink, nullptr,
                                                          KYX_OBJECT_OPTION_ANY_THREAD, &made)) {
          gAgent.anchor.object.store(made);
        }
      }
      ch.Channel_TimedPoll(10);
      if (gAgent.app.Pump(gAgent.destroying)) {
        gAgent.destroying = 0;
        Answer("done");
      }
      if (std::getenv("OVERLAY_DEBUG") != nullptr) {
        for (const std::string& l : log.Lines()) std::fprintf(stderr, "agent log: %s", l.c_str());
        log.Clear();
      }
    }
    if (!gAgent.exited) {
      exitCode = 2;
      gAgent.guest.KYXOverlayGuest_Exit();
    }
    if (gAgent.anchor.thread.joinable()) {
      gAgent.anchor.stop.store(true);
      gAgent.anchor.thread.join();
    }
    if (KYXRPC_ChannelObj* o = gAgent.anchor.object.exchange(nullptr)) {
      gAgent.anchor.obj.Channel_DestroyChannelObject(o);
    }
    ch.Channel_ThreadUninitialize();
    channel.Stop();
  }
  PCoIPVChanAPI::Unload(&record, false);
  xcb_disconnect(gAgent.app.c);
  return exitCode;
}
