// The overlay client's state: the host's table, the context list and its
// lock, each context with its overlays, and the look-ups the client API and
// the event handlers share.
//
// Locks: the list lock and one recursive lock per context. A thread holds at
// most one context lock at a time; it may take the list lock while holding
// a context lock, never a context lock while holding the list lock. Host
// operations run with the overlay's context locked; sink callbacks run with
// it released.
//
// A context is counted: the list holds one reference and every look-up
// hands its caller another, so a context that a concurrent Exit ends stays
// valid (marked ended, its overlays gone) until its last user lets go.
#ifndef KYX_OVERLAY_CLIENT_CONTEXT_H_
#define KYX_OVERLAY_CLIENT_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/qx_mutex.h"
#include "foundation/rc_object.h"
#include "kyxOverlay.h"
#include "lib/hashMap/hash_map.h"
#include "overlay/message_mgr.h"

namespace kyx {

// At most this many overlays in one context.
inline constexpr uint32_t kOverlayMaxPerContext = 1024;

struct KYXOverlayClientOverlay {
  uint32_t overlayId = 0;
  uint32_t hostId = 0xFFFFFFFFu;
  uint32_t flags = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 1;
  int32_t height = 1;
  uint32_t colorkey = KYX_OVERLAY_NO_COLORKEY;
  int32_t layer = KYX_OVERLAY_DEFAULT_LAYER;
  uint8_t visible = 0;
  uint8_t enabled = 0;
  uint8_t local = 0;
};

class KYXOverlayClientContext : public RCObject {
 public:
  uint32_t id = 0;
  KYXOverlayClientSink sink{};
  void* userData = nullptr;
  // overlay id -> KYXOverlayClientOverlay* (owned); emptied when the
  // context ends, freed with the context.
  HashMap* overlays = nullptr;
  KYXOverlayMessageMgr* manager = nullptr;  // remote contexts only
  std::unique_ptr<QXMutex> lock;
  // Set under `lock` when the context leaves the list; every user that
  // finds it set treats the context as gone.
  bool ended = false;

 protected:
  ~KYXOverlayClientContext() override;
};

// The process-wide client state.
struct KYXOverlayClientState {
  KYXOverlayHostInterface host{};
  std::atomic<bool> initialized{false};
};
KYXOverlayClientState& ClientState();

// The context list's life (Init makes pool, list and lock; Exit ends every
// context and gives them back). Init is false when memory runs out.
bool KYXOverlayApiInit();
void KYXOverlayApiExit();

// The context of that id with a reference for the caller, or empty. With
// `lock` the context's lock is taken as well, and an ended context is
// reported as missing (no lock left held).
RCPtr<KYXOverlayClientContext> KYXOverlayClientFindContext(uint32_t id, bool lock);
// Appends a context to the list; false when no block can be had.
bool KYXOverlayClientListAdd(const RCPtr<KYXOverlayClientContext>& context);
// Takes the context out of the list; false when it was not listed.
bool KYXOverlayClientListRemove(KYXOverlayClientContext* context);
// The first listed context, or empty.
RCPtr<KYXOverlayClientContext> KYXOverlayClientListFirst();

// With the context locked.
KYXOverlayClientOverlay* KYXOverlayClientFindOverlay(KYXOverlayClientContext* context,
                                                     uint32_t overlayId);
// Searches every context, locking one at a time (the caller holds no
// context lock); the id of the context that has it, or 0.
uint32_t KYXOverlayClientFindOverlayAnyContext(uint32_t overlayId);
// A new record under the id (with the context locked); null when it cannot
// be stored.
KYXOverlayClientOverlay* KYXOverlayClientOverlayAdd(KYXOverlayClientContext* context,
                                                    uint32_t overlayId);
// Host Delete when the record has a host id, then frees the record and
// (with `remove`) takes it out of the map. True unless the host refused.
bool KYXOverlayClientOverlayDeleteEx(KYXOverlayClientContext* context,
                                     KYXOverlayClientOverlay* overlay, bool remove);
inline bool KYXOverlayClientOverlayDelete(KYXOverlayClientContext* context,
                                          KYXOverlayClientOverlay* overlay) {
  return KYXOverlayClientOverlayDeleteEx(context, overlay, true);
}
// Ends the manager, deletes every overlay from the host and empties the
// map. Called once per context, after it left the list.
void KYXOverlayClientContextCleanup(KYXOverlayClientContext* context);

// The next colour key (1 to 4095 dealt to 0xFF000000 | R | G | B).
uint32_t KYXOverlayAllocColorkey();
// The key of counter value c.
uint32_t KYXOverlayColorkeyOf(uint32_t c);

// The remote context's event callback, and the handlers the API runs too
// (each with the context locked; they may release it around a sink call
// and return with it held).
void KYXOverlayClient_ProcessEvent(uint64_t contextId, const KYXOverlayEvent* event);
uint32_t KYXOverlayClientOnWindowRegistered(KYXOverlayClientContext* context,
                                            const KYXOverlayEvent* event,
                                            KYXOverlayClientOverlay** overlay, uint32_t* response);
bool KYXOverlayClientOnWindowUnregistered(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                          const KYXOverlayEvent* e);
bool KYXOverlayClientOnOverlayEnabled(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                      const KYXOverlayEvent* e);
bool KYXOverlayClientOnOverlayDisabled(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                       const KYXOverlayEvent* e);
bool KYXOverlayClientOnWindowPositionChanged(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                             const KYXOverlayEvent* e);
bool KYXOverlayClientOnWindowSizeChanged(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                         const KYXOverlayEvent* e);
bool KYXOverlayClientOnWindowObscured(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                      const KYXOverlayEvent* e);
bool KYXOverlayClientOnWindowVisible(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                     const KYXOverlayEvent* e);
bool KYXOverlayClientOnLayoutModeChanged(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                         const KYXOverlayEvent* e);
bool KYXOverlayClientOnClipRegionChanged(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                         const KYXOverlayEvent* e);
bool KYXOverlayClientOnColorkeyChanged(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                       const KYXOverlayEvent* e);
bool KYXOverlayClientOnLayerChanged(KYXOverlayClientContext* c, KYXOverlayClientOverlay* o,
                                    const KYXOverlayEvent* e);
bool KYXOverlayClientOnUserMsg(KYXOverlayClientContext* c, const KYXOverlayEvent* e);
bool KYXOverlayClientUpdateVisibility(const char* name, KYXOverlayClientOverlay* o, bool enabled,
                                      bool visible);

}  // namespace kyx

#endif  // KYX_OVERLAY_CLIENT_CONTEXT_H_
