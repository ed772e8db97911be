/* kyx-overlay-guest: a video application in the remote desktop.
 *
 *   kyx-overlay-guest [--reject] [--timeout SECONDS]
 *
 * On the display $DISPLAY it opens a 640x480 window at (100, 100) with a
 * 320x240 child at (160, 120) that it paints grey: the place of the video.
 * It starts the service with token "OverlayDemo", registers the child
 * with the overlay guest (user arguments 1, or 2 with --reject, which the
 * demo plugin refuses), enables the overlay once the client is ready and
 * says hello to the client with a user message. It pumps the channel
 * (Channel_TimedPoll) and its own X events and prints what it hears on
 * standard output as lines starting "guest: ".
 *
 * It ends when its window is closed (WM_DELETE_WINDOW, as a window manager
 * asks), on SIGTERM or SIGINT, or after --timeout seconds (default 600),
 * with the guest and the service ended. It does not open the channel
 * again once it is lost.
 */
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xcb/xcb.h>

#include "kyxService.h"

#define USER_ARGS 1u
#define REJECT_ARGS 2u

static struct {
  KYXService_ChannelInterface_V3 channel;
  KYXOverlay_GuestInterface_V3 guest;
  xcb_connection_t* x;
  xcb_window_t top;
  xcb_window_t video;
  xcb_gcontext_t grey;
  xcb_atom_t protocols;
  xcb_atom_t deleteWindow;
} g;

static volatile sig_atomic_t gStop = 0;

static void OnSignal(int signal) {
  (void)signal;
  gStop = 1;
}

static void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Say(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return;
  printf("guest: %s\n", line);
  fflush(stdout);
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static xcb_atom_t Atom(const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(g.x, xcb_intern_atom(g.x, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t atom = reply != NULL ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return atom;
}

static int OpenWindows(void) {
  g.x = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(g.x)) return 0;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(g.x)).data;
  /* Colours as pixels of the 24-bit TrueColor visual: 0xRRGGBB. */
  uint32_t topValues[] = {0x2A3B4C, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  g.top = xcb_generate_id(g.x);
  xcb_create_window(g.x, XCB_COPY_FROM_PARENT, g.top, screen->root, 100, 100, 640, 480, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, topValues);
  uint32_t videoValues[] = {0x808080, XCB_EVENT_MASK_EXPOSURE};
  g.video = xcb_generate_id(g.x);
  xcb_create_window(g.x, XCB_COPY_FROM_PARENT, g.video, g.top, 160, 120, 320, 240, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, videoValues);
  uint32_t grey = 0x808080;
  g.grey = xcb_generate_id(g.x);
  xcb_create_gc(g.x, g.grey, g.video, XCB_GC_FOREGROUND, &grey);
  static const char kTitle[] = "kyx-overlay-guest";
  xcb_change_property(g.x, XCB_PROP_MODE_REPLACE, g.top, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      sizeof(kTitle) - 1, kTitle);
  g.protocols = Atom("WM_PROTOCOLS");
  g.deleteWindow = Atom("WM_DELETE_WINDOW");
  xcb_change_property(g.x, XCB_PROP_MODE_REPLACE, g.top, g.protocols, XCB_ATOM_ATOM, 32, 1,
                      &g.deleteWindow);
  xcb_map_subwindows(g.x, g.top);
  xcb_map_window(g.x, g.top);
  free(xcb_get_input_focus_reply(g.x, xcb_get_input_focus(g.x), NULL));
  return 1;
}

/* The video's place: grey until the overlay covers it. */
static void PaintVideo(void) {
  xcb_rectangle_t all = {0, 0, 320, 240};
  xcb_poly_fill_rectangle(g.x, g.video, g.grey, 1, &all);
}

/* X events; true once the window was closed. */
static int PumpWindows(void) {
  int closed = 0;
  xcb_generic_event_t* e;
  while ((e = xcb_poll_for_event(g.x)) != NULL) {
    uint8_t type = e->response_type & 0x7F;
    if (type == XCB_EXPOSE && ((xcb_expose_event_t*)e)->window == g.video &&
        ((xcb_expose_event_t*)e)->count == 0) {
      PaintVideo();
    } else if (type == XCB_CLIENT_MESSAGE) {
      xcb_client_message_event_t* m = (xcb_client_message_event_t*)e;
      if (m->window == g.top && m->type == g.protocols && m->format == 32 &&
          m->data.data32[0] == g.deleteWindow) {
        Say("window closed");
        xcb_destroy_window(g.x, g.top);
        closed = 1;
      }
    }
    free(e);
  }
  xcb_flush(g.x);
  return closed;
}

static void OnReady(void* userData, uint32_t window, uint32_t response) {
  (void)userData;
  Say("overlay ready for window 0x%x (response %u)", window, response);
  uint32_t code = g.guest.KYXOverlayGuest_EnableOverlay(window, USER_ARGS);
  Say("KYXOverlayGuest_EnableOverlay(0x%x) -> %u: enabled", window, code);
  static const char kHello[] = "hello from the guest";
  code = g.guest.KYXOverlayGuest_SendMsg(window, (const uint8_t*)kHello, sizeof(kHello) - 1);
  Say("user message \"%s\" sent: code %u", kHello, code);
}

static void OnRejected(void* userData, uint32_t window, uint32_t reason) {
  (void)userData;
  Say("overlay rejected for window 0x%x (reason %u)", window, reason);
}

static void OnCreateError(void* userData, uint32_t window, uint32_t error) {
  (void)userData;
  Say("overlay could not be made for window 0x%x (error %u)", window, error);
}

static void OnUserMsg(void* userData, uint32_t window, const uint8_t* msg, uint32_t length) {
  (void)userData;
  Say("user message from the client for window 0x%x: \"%.*s\"", window, (int)length,
      (const char*)msg);
}

static const char* StateName(int32_t state) {
  switch (state) {
    case KYX_STATE_CONNECTED:
      return "connected";
    case KYX_STATE_PENDING:
      return "pending";
    case KYX_STATE_DISCONNECTED:
      return "disconnected";
    default:
      return "uninitialized";
  }
}

int main(int argc, char** argv) {
  uint32_t userArgs = USER_ARGS;
  double timeout = 600.0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--reject") == 0) {
      userArgs = REJECT_ARGS;
    } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout = atof(argv[++i]);
    } else {
      fprintf(stderr, "usage: kyx-overlay-guest [--reject] [--timeout SECONDS]\n");
      return 64;
    }
  }
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  signal(SIGPIPE, SIG_IGN);

  if (!OpenWindows()) {
    Say("cannot open the display");
    return 1;
  }
  Say("window 0x%x (640x480) with the video window 0x%x (320x240, grey)", g.top, g.video);

  KYXService_QueryInterfaceInfo qi;
  KYXService_Channel* handle = NULL;
  memset(&qi, 0, sizeof(qi));
  if (!KYXService_ServerInit("OverlayDemo", &qi, &handle)) {
    Say("KYXService_ServerInit(\"OverlayDemo\") refused");
    xcb_disconnect(g.x);
    return 2;
  }
  static const GUID kChannel = IID_KYXService_ChannelInterface_V3;
  static const GUID kGuest = IID_KYXOverlay_GuestInterface_V3;
  if (!qi.QueryInterface(&kChannel, &g.channel) || !qi.QueryInterface(&kGuest, &g.guest)) {
    Say("the service lacks a table");
    KYXService_ServerExit();
    xcb_disconnect(g.x);
    return 2;
  }
  Say("KYXService_ServerInit(\"OverlayDemo\") -> channel %p", (void*)handle);
  static const KYXOverlayGuestSink kSink = {KYX_OVERLAY_GUEST_SINK_V1, OnReady, OnRejected,
                                            OnCreateError, OnUserMsg};
  uint32_t code = g.guest.KYXOverlayGuest_Init(&kSink, NULL);
  if (code != KYX_OVERLAY_GUEST_OK) {
    Say("KYXOverlayGuest_Init -> %u", code);
    KYXService_ServerExit();
    xcb_disconnect(g.x);
    return 3;
  }
  g.channel.Channel_Connect();
  /* Registered before the client is there: the guest sends it once ready. */
  code = g.guest.KYXOverlayGuest_RegisterWindow(g.video, userArgs);
  Say("KYXOverlayGuest_RegisterWindow(0x%x, user arguments %u) -> %u: registered", g.video,
      userArgs, code);

  int32_t state = KYX_STATE_UNINITIALIZED;
  const double end = Now() + timeout;
  double closedAt = 0.0;
  int status = 0;
  while (!gStop) {
    int32_t now = g.channel.Channel_GetChannelState();
    if (now != state) {
      state = now;
      Say("channel %s", StateName(state));
    }
    g.channel.Channel_TimedPoll(10);
    if (closedAt == 0.0 && PumpWindows()) closedAt = Now();
    /* A moment for the guest to tell the client the window went. */
    if (closedAt != 0.0 && Now() > closedAt + 0.5) break;
    if (Now() > end) {
      Say("timed out");
      status = 4;
      break;
    }
  }
  code = g.guest.KYXOverlayGuest_Exit();
  Say("KYXOverlayGuest_Exit() -> %u", code);
  Say("KYXService_ServerExit() -> %d", KYXService_ServerExit());
  xcb_disconnect(g.x);
  return status;
}
