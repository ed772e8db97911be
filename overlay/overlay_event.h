// The overlay event record: what each end of the overlay feature keeps, fills
// to send and receives to handle, and the ids, layout modes and pixel formats
// it carries.
//
// One message is one RPC request on the channel object "KYXOverlay". Its
// numeric command is the event id; its positional parameters come in this
// order (variant types: UINT32 19, INT32 3, BUFFER and ARRAY 65, a blob):
//
//   id   event                    sent by  parameters
//   101  OVERLAY_READY            client   windowId U, response U, flags U
//   102  OVERLAY_REJECTED         client   windowId U, reason U
//   103  OVERLAY_CREATE_ERROR     client   windowId U, error U
//   104  GUEST_USER_MSG           client   windowId U, msg BUFFER
//   201  WINDOW_REGISTERED        guest    windowId U, userArgs U, flags U
//   202  WINDOW_UNREGISTERED      guest    windowId U, userArgs U
//   203  OVERLAY_ENABLED          guest    windowId U, userArgs U
//   204  OVERLAY_DISABLED         guest    windowId U, userArgs U
//   205  WINDOW_POSITION_CHANGED  guest    windowId U, x I, y I
//   206  WINDOW_SIZE_CHANGED      guest    windowId U, width I, height I
//   207  WINDOW_OBSCURED          guest    windowId U
//   208  WINDOW_VISIBLE           guest    windowId U
//   209  LAYOUT_MODE_CHANGED      guest    windowId U, layoutMode I
//   210  CLIENT_USER_MSG          guest    windowId U, msg BUFFER
//   211  CLIP_REGION_CHANGED      guest    windowId U, nRects I, ltrb ARRAY
//   302  SET_COLOR_KEY            client   windowId U, colorkey U
//   301  STATE_CHANGE             local only (the transport became ready or not)
//   303  (layer change)           local only, on the client
//
// The flags of 101 and 201 may be absent (an older peer): they then read as
// 0. A message is 0 to 1024 bytes. A clip region carries nRects rectangles
// of four i32 (left, top, right, bottom): 0 the guest's desktop, 1 the
// window's client area, 2 onwards the visible pieces; so 2 <= nRects <= 64
// and nRects 2 means nothing is visible. The receiver answers nothing: the
// request goes back empty as its own response.
//
// In the record, the first and second argument words, the message with its
// length, and the clip region share one place. A record is zeroed before it
// is filled, so a field an event does not carry reads as 0.
#ifndef KYX_OVERLAY_OVERLAY_EVENT_H_
#define KYX_OVERLAY_OVERLAY_EVENT_H_

#include <cstddef>
#include <cstdint>

#include "kyxOverlay.h"

namespace kyx {

enum KYXOverlayEventId : uint32_t {
  KYX_OVERLAY_READY = 101,
  KYX_OVERLAY_REJECTED = 102,
  KYX_OVERLAY_CREATE_ERROR = 103,
  KYX_OVERLAY_GUEST_USER_MSG = 104,
  KYX_OVERLAY_WINDOW_REGISTERED = 201,
  KYX_OVERLAY_WINDOW_UNREGISTERED = 202,
  KYX_OVERLAY_ENABLED = 203,
  KYX_OVERLAY_DISABLED = 204,
  KYX_OVERLAY_WINDOW_POSITION_CHANGED = 205,
  KYX_OVERLAY_WINDOW_SIZE_CHANGED = 206,
  KYX_OVERLAY_WINDOW_OBSCURED = 207,
  KYX_OVERLAY_WINDOW_VISIBLE = 208,
  KYX_OVERLAY_LAYOUT_MODE_CHANGED = 209,
  KYX_OVERLAY_CLIENT_USER_MSG = 210,
  KYX_OVERLAY_CLIP_REGION_CHANGED = 211,
  KYX_OVERLAY_STATE_CHANGE = 301,
  KYX_OVERLAY_SET_COLOR_KEY = 302,
  KYX_OVERLAY_LAYER_CHANGED = 303,
};

// The most bytes of a user message, and of rectangles in a clip region.
inline constexpr uint32_t kOverlayMaxMsgBytes = 1024;
inline constexpr int32_t kOverlayMaxRects = 64;
// Visible pieces a clip region carries behind the desktop and client area.
inline constexpr int32_t kOverlayMaxVisibleRects = kOverlayMaxRects - 2;
// The colour key that means "none".
inline constexpr uint32_t kOverlayNoColorKey = 0xFFFFFFFFu;

struct KYXOverlayEvent {
  uint32_t eventId;   // a KYXOverlayEventId
  uint32_t windowId;  // the guest's window id; the client's overlay id
  union {
    // response, reason, error, userArgs, x, width, layoutMode or colorkey
    // first; flags, y or height second. STATE_CHANGE: first & 0xFF is the
    // ready flag.
    struct {
      uint32_t first;
      uint32_t second;
    } args;
    struct {
      uint8_t data[kOverlayMaxMsgBytes];
      uint32_t length;
    } msg;
    struct {
      int32_t nRects;
      KYXOverlayRect rects[kOverlayMaxRects];
    } clip;
  };
};
static_assert(offsetof(KYXOverlayEvent, args.first) == 8);
static_assert(offsetof(KYXOverlayEvent, args.second) == 12);
static_assert(offsetof(KYXOverlayEvent, msg.data) == 8);
static_assert(offsetof(KYXOverlayEvent, clip.nRects) == 8);
static_assert(offsetof(KYXOverlayEvent, clip.rects) == 12);
static_assert(sizeof(KYXOverlayEvent) == 1036);

// The names that traces print. A value outside a table prints as
// "unknown<value>" in a buffer of the calling thread (at most 31
// characters), valid until that thread's next such call.
const char* KYXOverlayEventToString(uint32_t eventId);
const char* KYXOverlayLayoutModeToString(int32_t mode);
const char* KYXOverlayFormatToString(int32_t format);
const char* KYXOverlayObjectStateToString(int32_t state);
const char* KYXOverlayChannelStateToString(int32_t state);
const char* KYXOverlayConnectionStateToString(int32_t state);

// The renderer's value of a layout mode (the same number).
int32_t KYXOverlayLayoutModeToHost(int32_t mode);

}  // namespace kyx

#endif  // KYX_OVERLAY_OVERLAY_EVENT_H_
