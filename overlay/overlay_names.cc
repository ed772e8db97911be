/*
 * Turns the overlay's numeric ids, modes, formats and states into the short texts that traces
 * print. Each lookup is a switch that returns a string literal, valid for the life of the program,
 * and falls back to Unknown, whose text lives in a per-thread buffer. The state lookups go through
 * ChannelState and so share its texts for -1 to 2. That buffer is the only mutable state, so the
 * lookups need no lock.
 */
#include <cstdio>

#include "overlay/overlay_event.h"

namespace kyx {

namespace {

// Each thread formats its unknown values into its own buffer, so that a
// trace on one thread never reads a text another thread is writing.
const char* Unknown(int32_t value) {
  // One buffer serves all lookups of a thread: if a single trace line formats two unknown values,
  // both pointers show whichever was formatted last. The longest text, unknown-2147483648, takes
  // 18 characters and a terminator, so 32 bytes never cut it short.
  thread_local char text[32];
  std::snprintf(text, sizeof(text), "unknown%d", value);
  return text;
}

const char* ChannelState(int32_t state) {
  switch (state) {
    case -1:
      return "UNINITIALIZED";
    case 0:
      return "DISCONNECTED";
    case 1:
      return "PENDING";
    case 2:
      return "CONNECTED";
    default:
      return Unknown(state);
  }
}

}  // namespace

const char* KYXOverlayEventToString(uint32_t eventId) {
  switch (eventId) {
    case KYX_OVERLAY_READY:
      return "OVERLAY_READY";
    case KYX_OVERLAY_REJECTED:
      return "OVERLAY_REJECTED";
    case KYX_OVERLAY_CREATE_ERROR:
      return "OVERLAY_CREATE_ERROR";
    case KYX_OVERLAY_GUEST_USER_MSG:
      return "GUEST_USER_MSG";
    case KYX_OVERLAY_WINDOW_REGISTERED:
      return "WINDOW_REGISTERED";
    case KYX_OVERLAY_WINDOW_UNREGISTERED:
      return "WINDOW_UNREGISTERED";
    case KYX_OVERLAY_ENABLED:
      return "OVERLAY_ENABLED";
    case KYX_OVERLAY_DISABLED:
      return "OVERLAY_DISABLED";
    case KYX_OVERLAY_WINDOW_POSITION_CHANGED:
      return "WINDOW_POSITION_CHANGED";
    case KYX_OVERLAY_WINDOW_SIZE_CHANGED:
      return "WINDOW_SIZE_CHANGED";
    case KYX_OVERLAY_WINDOW_OBSCURED:
      return "WINDOW_OBSCURED";
    case KYX_OVERLAY_WINDOW_VISIBLE:
      return "WINDOW_VISIBLE";
    case KYX_OVERLAY_LAYOUT_MODE_CHANGED:
      return "LAYOUT_MODE_CHANGED";
    case KYX_OVERLAY_CLIENT_USER_MSG:
      return "CLIENT_USER_MSG";
    case KYX_OVERLAY_CLIP_REGION_CHANGED:
      return "CLIP_REGION_CHANGED";
    case KYX_OVERLAY_STATE_CHANGE:
      return "STATE_CHANGE";
    case KYX_OVERLAY_SET_COLOR_KEY:
      return "SET_COLOR_KEY";
    default:
      // Ids without a case land here, 303 included, which prints as unknown303. The cast matches
      // the %d in Unknown, so ids from 0x80000000 up print as negative numbers: 0xFFFFFFFF gives
      // unknown-1.
      return Unknown(static_cast<int32_t>(eventId));
  }
}

const char* KYXOverlayLayoutModeToString(int32_t mode) {
  switch (mode) {
    case KYX_OVERLAY_LAYOUT_CENTER:
      return "CENTER";
    case KYX_OVERLAY_LAYOUT_SCALE:
      return "SCALE";
    case KYX_OVERLAY_LAYOUT_SCALE_SHRINK_ONLY:
      return "SCALE_SHRINK_ONLY";
    case KYX_OVERLAY_LAYOUT_CROP:
      return "CROP";
    case KYX_OVERLAY_LAYOUT_CROP_SHRINK_ONLY:
      return "CROP_SHRINK_ONLY";
    case KYX_OVERLAY_LAYOUT_LETTERBOX:
      return "LETTERBOX";
    case KYX_OVERLAY_LAYOUT_LETTERBOX_SHRINK_ONLY:
      return "LETTERBOX_SHRINK_ONLY";
    case KYX_OVERLAY_LAYOUT_MAX:
      return "MAX";
    default:
      return Unknown(mode);
  }
}

const char* KYXOverlayFormatToString(int32_t format) {
  switch (format) {
    case KYX_OVERLAY_FORMAT_BGRX:
      return "BGRX";
    case KYX_OVERLAY_FORMAT_BGRA:
      return "BGRA";
    case KYX_OVERLAY_FORMAT_YV12:
      return "YV12";
    default:
      return Unknown(format);
  }
}

// Objects know two states more than channels and connections: 3 prints SIDE_CHANNEL_PENDING here
// but unknown3 through KYXOverlayChannelStateToString. A text changed in ChannelState changes for
// all three kinds.
const char* KYXOverlayObjectStateToString(int32_t state) {
  switch (state) {
    case 3:
      return "SIDE_CHANNEL_PENDING";
    case 4:
      return "SIDE_CHANNEL_CONNECTED";
    default:
      return ChannelState(state);
  }
}

const char* KYXOverlayChannelStateToString(int32_t state) {
  return ChannelState(state);
}

const char* KYXOverlayConnectionStateToString(int32_t state) {
  return ChannelState(state);
}

// There is no range check: a number that is no layout mode comes back as it went in.
int32_t KYXOverlayLayoutModeToHost(int32_t mode) {
  return mode;
}

}  // namespace kyx
