// A host table for tests: it records every call with its arguments in
// order, keeps each overlay's state, and refuses any operation it is told
// to. One recording host is active in a process at a time, the one made
// last (the table's entries are plain functions); calls may come from any
// thread.
#ifndef KYX_OVERLAY_TESTING_RECORDING_HOST_H_
#define KYX_OVERLAY_TESTING_RECORDING_HOST_H_

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kyxOverlay.h"

namespace kyx::testing {

struct HostOverlay {
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t layoutMode = 0, layer = 0;
  uint32_t colorkey = 0;
  bool shown = false;
  std::vector<KYXOverlayRect> clip;
  uint32_t images = 0;
  KYXOverlayHostImage lastImage{};  // its pixel pointer is the caller's
  std::vector<uint8_t> pixels;      // a copy of the last image's rows
};

class RecordingHost {
 public:
  // version: 1 (no clip region or layer) or 2.
  explicit RecordingHost(int32_t version = 2) {
    std::memset(&table_, 0, sizeof(table_));
    table_.version = version;
    table_.Create = Create;
    table_.Delete = Delete;
    table_.SetImage = SetImage;
    table_.SetPosition = SetPosition;
    table_.SetSize = SetSize;
    table_.SetLayoutMode = SetLayoutMode;
    table_.SetColorkey = SetColorkey;
    table_.Show = Show;
    table_.Hide = Hide;
    table_.GetInfo = GetInfo;
    table_.SetClipRegion = SetClipRegion;
    table_.SetLayer = SetLayer;
    previous_ = Active();
    Active() = this;
  }
  // The host made before this one is active again.
  ~RecordingHost() { Active() = previous_; }
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  const KYXOverlayHostInterface* table() const { return &table_; }

  // Every call so far, as "Op(args)" with host ids; Clear forgets them.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
  }
  // Refuses every call of that operation ("Create", "SetClipRegion", ...;
  // "" refuses nothing).
  void Refuse(const std::string& op) {
    std::lock_guard<std::mutex> hold(mutex_);
    refused_ = op;
  }
  // Store calls without recording them (for benchmarks).
  void SetRecording(bool on) {
    std::lock_guard<std::mutex> hold(mutex_);
    recording_ = on;
  }
  // The overlays that exist, by host id.
  std::map<uint32_t, HostOverlay> Overlays() {
    std::lock_guard<std::mutex> hold(mutex_);
    return overlays_;
  }
  // Calls that named an overlay that did not exist.
  int UnknownIds() {
    std::lock_guard<std::mutex> hold(mutex_);
    return unknown_;
  }

 private:
  static RecordingHost*& Active() {
    static RecordingHost* active = nullptr;
    return active;
  }

  // Records the call; the overlay (null when unknown or refused) to act on.
  template <typename... Args>
  static bool Enter(const char* op, uint32_t hostId, HostOverlay** overlay, const char* format,
                    Args... args) {
    RecordingHost* h = Active();
    if (h == nullptr) return false;
    if (h->recording_) {
      char text[160];
      std::snprintf(text, sizeof(text), format, args...);
      h->calls_.push_back(std::string(op) + "(" + text + ")");
    }
    if (h->refused_ == op) return false;
    if (overlay != nullptr) {
      auto it = h->overlays_.find(hostId);
      if (it == h->overlays_.end()) {
        ++h->unknown_;
        return false;
      }
      *overlay = &it->second;
    }
    return true;
  }

  static std::mutex& Mutex() { return Active()->mutex_; }

  static KYX_BOOL Create(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t* id) {
    std::lock_guard<std::mutex> hold(Mutex());
    RecordingHost* host = Active();
    if (!Enter("Create", 0, nullptr, "%d,%d,%d,%d", x, y, w, h)) return KYX_FALSE;
    uint32_t next = ++host->nextId_;
    HostOverlay o;
    o.x = x;
    o.y = y;
    o.width = w;
    o.height = h;
    host->overlays_[next] = o;
    *id = next;
    return KYX_TRUE;
  }
  static KYX_BOOL Delete(uint32_t id) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    if (!Enter("Delete", id, &o, "%u", id)) return KYX_FALSE;
    Active()->overlays_.erase(id);
    return KYX_TRUE;
  }
  static KYX_BOOL SetImage(uint32_t id, const KYXOverlayHostImage* image) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    if (!Enter("SetImage", id, &o, "%u,%ux%d,%u,%u,%u", id, image->width, image->height,
               image->pitch, image->format, image->flags)) {
      return KYX_FALSE;
    }
    ++o->images;
    o->lastImage = *image;
    // The host keeps what it was given, as a renderer does.
    if (image->pixels != nullptr && image->height > 0) {
      const auto* bytes = static_cast<const uint8_t*>(image->pixels);
      o->pixels.assign(bytes, bytes + static_cast<size_t>(image->pitch) * image->height);
    }
    return KYX_TRUE;
  }
  static KYX_BOOL SetPosition(uint32_t id, int32_t x, int32_t y) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    if (!Enter("SetPosition", id, &o, "%u,%d,%d", id, x, y)) return KYX_FALSE;
    o->x = x;
    o->y = y;
    return KYX_TRUE;
  }
  static KYX_BOOL SetSize(uint32_t id, int32_t w, int32_t h) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    if (!Enter("SetSize", id, &o, "%u,%d,%d", id, w, h)) return KYX_FALSE;
    o->width = w;
    o->height = h;
    return KYX_TRUE;
  }
  static KYX_BOOL SetLayoutMode(uint32_t id, int32_t mode) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    if (!Enter("SetLayoutMode", id, &o, "%u,%d", id, mode)) return KYX_FALSE;
    o->layoutMode = mode;
    return KYX_TRUE;
  }
  static KYX_BOOL SetColorkey(uint32_t id, uint32_t key) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    if (!Enter("SetColorkey", id, &o, "%u,0x%08x", id, key)) return KYX_FALSE;
    o->colorkey = key;
    return KYX_TRUE;
  }
  static KYX_BOOL Show(uint32_t id) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    if (!Enter("Show", id, &o, "%u", id)) return KYX_FALSE;
    o->shown = true;
    return KYX_TRUE;
  }
  static KYX_BOOL Hide(uint32_t id) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    if (!Enter("Hide", id, &o, "%u", id)) return KYX_FALSE;
    o->shown = false;
    return KYX_TRUE;
  }
  static KYX_BOOL GetInfo(uint32_t id, KYXOverlayHostInfo* info) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    if (!Enter("GetInfo", id, &o, "%u", id)) return KYX_FALSE;
    std::memset(info, 0, sizeof(*info));
    info->words[0] = 0xEEEEEEEEu;  // never read
    info->words[1] = static_cast<uint32_t>(o->x);
    info->words[2] = static_cast<uint32_t>(o->y);
    info->words[3] = static_cast<uint32_t>(o->width);
    info->words[4] = static_cast<uint32_t>(o->height);
    info->words[7] = static_cast<uint32_t>(o->layoutMode);
    info->words[12] = o->images;
    info->words[13] = 0xABCD0100u | (o->shown ? 1u : 0u);
    return KYX_TRUE;
  }
  static KYX_BOOL SetClipRegion(uint32_t id, const KYXOverlayRect* rects, uint32_t count) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    std::string text;
    for (uint32_t i = 0; Active()->recording_ && i < count; ++i) {
      char r[64];
      std::snprintf(r, sizeof(r), ",[%d %d %d %d]", rects[i].left, rects[i].top, rects[i].right,
                    rects[i].bottom);
      text += r;
    }
    if (!Enter("SetClipRegion", id, &o, "%u,%u%s", id, count, text.c_str())) return KYX_FALSE;
    o->clip.assign(rects, rects + count);
    return KYX_TRUE;
  }
  static KYX_BOOL SetLayer(uint32_t id, int32_t layer) {
    std::lock_guard<std::mutex> hold(Mutex());
    HostOverlay* o = nullptr;
    if (!Enter("SetLayer", id, &o, "%u,%d", id, layer)) return KYX_FALSE;
    o->layer = layer;
    return KYX_TRUE;
  }

  KYXOverlayHostInterface table_;
  RecordingHost* previous_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string refused_;
  bool recording_ = true;
  std::map<uint32_t, HostOverlay> overlays_;
  uint32_t nextId_ = 0;
  int unknown_ = 0;
};

}  // namespace kyx::testing

#endif  // KYX_OVERLAY_TESTING_RECORDING_HOST_H_
