// What the overlay test and its agent agree on: the channel name, the
// control texts carried as user messages, and the table of messages each
// end sends with its senders and the other end must decode field by field.
#ifndef KYX_TESTS_OVERLAY_OVERLAY_CASES_H_
#define KYX_TESTS_OVERLAY_OVERLAY_CASES_H_

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "overlay/message_mgr.h"

namespace kyx::overlay_test {

inline constexpr char kChannelName[] = "RPC#overlay";
// The agent's plain object, answering every request empty.
inline constexpr char kDirectObject[] = "overlay.direct";
// Control messages start with this; table messages never do.
inline constexpr char kControl[] = "@ctl ";

struct Case {
  std::function<bool(KYXOverlayMessageMgr*)> send;  // false: the sender refused
  KYXOverlayEvent expected;                         // what the peer decodes
};

inline KYXOverlayEvent Blank(uint32_t id, uint32_t window) {
  KYXOverlayEvent e;
  std::memset(&e, 0, sizeof(e));
  e.eventId = id;
  e.windowId = window;
  return e;
}

inline KYXOverlayEvent Args(uint32_t id, uint32_t window, uint32_t first, uint32_t second = 0) {
  KYXOverlayEvent e = Blank(id, window);
  e.args.first = first;
  e.args.second = second;
  return e;
}

inline std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed);
  // Never a control message.
  if (length > 0 && bytes[0] == '@') bytes[0] = 0;
  return bytes;
}

inline Case UserMsg(uint32_t id, uint32_t window, uint32_t length, uint8_t seed) {
  KYXOverlayEvent e = Blank(id, window);
  std::vector<uint8_t> bytes = Pattern(length, seed);
  if (length > 0) std::memcpy(e.msg.data, bytes.data(), length);
  e.msg.length = length;
  return {[=](KYXOverlayMessageMgr* m) {
            // An empty message still has its (non-null) bytes.
            static const uint8_t kNone = 0;
            return KYXOverlayMessageMgr_SendUserMsg(m, window, length > 0 ? bytes.data() : &kNone,
                                                    length);
          },
          e};
}

inline KYXOverlayRect Rect(int32_t i) {
  return {-i * 5, i - 40, i * 9 + 3, i * 4 + 7};
}

// A clip region of `count` visible rectangles; the peer gets at most 62.
inline Case Clip(uint32_t window, int32_t count) {
  KYXOverlayRect desktop{-1280, -10, 1920, 1080};
  KYXOverlayRect client{-20, -30, 300, 210};
  std::vector<KYXOverlayRect> visible(static_cast<size_t>(count) + 1);
  for (int32_t i = 0; i < count; ++i) visible[i] = Rect(i);
  KYXOverlayEvent e = Blank(KYX_OVERLAY_CLIP_REGION_CHANGED, window);
  int32_t kept = count > 62 ? 62 : count;
  e.clip.nRects = kept + 2;
  e.clip.rects[0] = desktop;
  e.clip.rects[1] = client;
  for (int32_t i = 0; i < kept; ++i) e.clip.rects[i + 2] = visible[i];
  return {[=](KYXOverlayMessageMgr* m) {
            return KYXOverlayMessageMgr_ClipRegionChanged(m, window, &desktop, &client,
                                                          visible.data(), count);
          },
          e};
}

// Wraps a sender that returns nothing.
template <typename F>
std::function<bool(KYXOverlayMessageMgr*)> Void(F f) {
  return [f](KYXOverlayMessageMgr* m) {
    f(m);
    return true;
  };
}

// The guest's messages: every id it sends, with edge values.
inline std::vector<Case> GuestCases() {
  std::vector<Case> c;
  c.push_back({[](KYXOverlayMessageMgr* m) {
                 return KYXOverlayMessageMgr_WindowRegistered(m, 0x0400001A, 0xFFFFFFFF);
               },
               Args(201, 0x0400001A, 0xFFFFFFFF, 1)});
  c.push_back({[](KYXOverlayMessageMgr* m) {
                 return KYXOverlayMessageMgr_WindowUnregistered(m, 0xFFFFFFFF, 0);
               },
               Args(202, 0xFFFFFFFF, 0)});
  c.push_back({Void([](KYXOverlayMessageMgr* m) { KYXOverlayMessageMgr_OverlayEnabled(m, 3, 7); }),
               Args(203, 3, 7)});
  c.push_back({Void([](KYXOverlayMessageMgr* m) { KYXOverlayMessageMgr_OverlayDisabled(m, 3, 8); }),
               Args(204, 3, 8)});
  c.push_back({Void([](KYXOverlayMessageMgr* m) {
                 KYXOverlayMessageMgr_WindowPositionChanged(m, 4, -1280, -2147483647 - 1);
               }),
               Args(205, 4, static_cast<uint32_t>(-1280), 0x80000000u)});
  c.push_back({Void([](KYXOverlayMessageMgr* m) {
                 KYXOverlayMessageMgr_WindowSizeChanged(m, 4, 0, 2147483647);
               }),
               Args(206, 4, 0, 2147483647u)});
  c.push_back({Void([](KYXOverlayMessageMgr* m) { KYXOverlayMessageMgr_WindowObscured(m, 5); }),
               Args(207, 5, 0)});
  c.push_back({Void([](KYXOverlayMessageMgr* m) { KYXOverlayMessageMgr_WindowVisible(m, 5); }),
               Args(208, 5, 0)});
  c.push_back({Void([](KYXOverlayMessageMgr* m) {
                 KYXOverlayMessageMgr_LayoutModeChanged(m, 6,
                                                        KYX_OVERLAY_LAYOUT_LETTERBOX_SHRINK_ONLY);
               }),
               Args(209, 6, 6)});
  c.push_back(UserMsg(210, 7, 0, 1));
  c.push_back(UserMsg(210, 7, 1, 2));
  c.push_back(UserMsg(210, 7, 1024, 3));
  c.push_back(Clip(8, 0));
  c.push_back(Clip(8, 62));
  c.push_back(Clip(8, 70));
  return c;
}

// The client's messages.
inline std::vector<Case> ClientCases() {
  std::vector<Case> c;
  c.push_back({Void([](KYXOverlayMessageMgr* m) { KYXOverlayMessageMgr_OverlayReady(m, 1, 0); }),
               Args(101, 1, 0, 1)});
  c.push_back({Void([](KYXOverlayMessageMgr* m) {
                 KYXOverlayMessageMgr_OverlayRejected(m, 0xFFFFFFFF, 5);
               }),
               Args(102, 0xFFFFFFFF, 5)});
  c.push_back({Void([](KYXOverlayMessageMgr* m) {
                 KYXOverlayMessageMgr_OverlayCreateError(m, 2, 0xFFFFFFFF);
               }),
               Args(103, 2, 0xFFFFFFFF)});
  c.push_back(
      {Void([](KYXOverlayMessageMgr* m) { KYXOverlayMessageMgr_SetColorKey(m, 2, 0xFF000001u); }),
       Args(302, 2, 0xFF000001u)});
  c.push_back(UserMsg(104, 9, 0, 4));
  c.push_back(UserMsg(104, 9, 1, 5));
  c.push_back(UserMsg(104, 9, 1024, 6));
  return c;
}

// Whether a record is a control message, and its text.
inline bool IsControl(const KYXOverlayEvent& e, std::string* text) {
  if (e.eventId != KYX_OVERLAY_GUEST_USER_MSG && e.eventId != KYX_OVERLAY_CLIENT_USER_MSG) {
    return false;
  }
  size_t n = std::strlen(kControl);
  if (e.msg.length < n || std::memcmp(e.msg.data, kControl, n) != 0) return false;
  text->assign(reinterpret_cast<const char*>(e.msg.data) + n, e.msg.length - n);
  return true;
}

inline bool SendControl(KYXOverlayMessageMgr* m, const std::string& text) {
  std::string all = kControl + text;
  return KYXOverlayMessageMgr_SendUserMsg(m, 0, reinterpret_cast<const uint8_t*>(all.data()),
                                          static_cast<uint32_t>(all.size()));
}

// Field by field: the whole record, both zeroed where unused.
inline bool SameRecord(const KYXOverlayEvent& a, const KYXOverlayEvent& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

}  // namespace kyx::overlay_test

#endif  // KYX_TESTS_OVERLAY_OVERLAY_CASES_H_
