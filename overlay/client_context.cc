/*
 * Keeps the process's overlay contexts in a linked list and manages the overlay records each one
 * owns. KYXOverlayApiInit has to build the list before a context can be added; while there is
 * none, adds fail and look-ups come back empty. A look-up takes its reference under the list lock,
 * drops that lock and only then locks the context, after which records are found, added or deleted
 * through the context's map. KYXOverlayApiExit drains the list and destroys it, so that a later
 * Init can start afresh.
 */
#include "overlay/client_context.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/log.h"
#include "foundation/no_destructor.h"
#include "lib/hashMap/block_pool.h"
#include "overlay/client_api.h"

namespace kyx {

namespace {

// The context list: contexts in blocks of a pool (one context per block,
// five blocks per chunk), linked through their link words, under the list
// lock. The list lock itself lives as long as the process, so that a
// caller racing the plugin's end never takes a freed lock.
struct ContextList {
  QXMutex lock;
  // Belongs to the queue once ownsPool is set.
  BlockPool* pool = nullptr;
  // Null means not initialised; the list functions test this under the lock.
  BlockQueue* queue = nullptr;
};

ContextList& List() {
  static NoDestructor<ContextList> list;
  return *list;
}

// A block starts with its link word, and the context pointer follows at kBlockPoolLinkSize. The
// payload is one pointer, matching the sizeof(void*) given to BlockPool_Create.
KYXOverlayClientContext*& PayloadOf(void* block) {
  return *reinterpret_cast<KYXOverlayClientContext**>(static_cast<uint8_t*>(block) +
                                                      kBlockPoolLinkSize);
}

// The map keeps its values 4-byte aligned: the record pointer is copied out.
KYXOverlayClientOverlay* StoredOverlay(const void* value) {
  KYXOverlayClientOverlay* overlay = nullptr;
  if (value != nullptr) std::memcpy(&overlay, value, sizeof(overlay));
  return overlay;
}

void*& LinkOf(void* block) {
  return *static_cast<void**>(block);
}

}  // namespace

// Runs when the last reference goes, which may be long after the context ended. The records
// themselves are deleted earlier, by KYXOverlayClientContextCleanup.
KYXOverlayClientContext::~KYXOverlayClientContext() {
  HashMap_Free(overlays);
}

KYXOverlayClientState& ClientState() {
  static NoDestructor<KYXOverlayClientState> state;
  return *state;
}

// Repeated calls succeed without being counted, so one KYXOverlayApiExit undoes any number of
// them.
bool KYXOverlayApiInit() {
  FunctionTrace trace(kLogInfo, "KYXOverlayApiInit()", nullptr, "");
  ContextList& list = List();
  std::lock_guard<QXMutex> hold(list.lock);
  if (list.queue != nullptr) return true;
  list.pool = BlockPool_Create(sizeof(void*), 5);
  list.queue = list.pool != nullptr ? BlockQueue_Create(list.pool) : nullptr;
  if (list.queue == nullptr) {
    BlockPool_Destroy(list.pool);
    list.pool = nullptr;
    trace.SetExitMessage(kLogError, "Cannnot create g_pluginContextListLock reason : %s",
                         "out of memory");
    return false;
  }
  // Set only after both parts exist: the failure path above destroys the pool directly, while from
  // here on destroying the queue takes the pool with it.
  list.queue->ownsPool = true;
  return true;
}

bool KYXOverlayClientListAdd(const RCPtr<KYXOverlayClientContext>& context) {
  ContextList& list = List();
  std::lock_guard<QXMutex> hold(list.lock);
  if (list.queue == nullptr) return false;
  void* block = BlockPool_Alloc(list.pool);
  if (block == nullptr) return false;
  // The block stores a raw pointer, so the count is raised by hand and dropped by
  // KYXOverlayClientListRemove. Doing it after the allocation leaves the count unchanged on
  // failure.
  context->AddRef();  // the list's reference
  PayloadOf(block) = context.get();
  // Walkers stop at a null link, so it must be cleared before the block is linked in.
  LinkOf(block) = nullptr;
  if (list.queue->tail != nullptr) {
    LinkOf(list.queue->tail) = block;
  } else {
    list.queue->head = block;
  }
  list.queue->tail = block;
  return true;
}

// Unlinks the block while tracking its predecessor. Removing C from A, B, C sets B's link to null
// and the tail to B; removing a sole entry leaves head and tail both null.
bool KYXOverlayClientListRemove(KYXOverlayClientContext* context) {
  ContextList& list = List();
  KYXOverlayClientContext* removed = nullptr;
  {
    std::lock_guard<QXMutex> hold(list.lock);
    if (list.queue == nullptr) return false;
    void* previous = nullptr;
    for (void* block = list.queue->head; block != nullptr; block = LinkOf(block)) {
      if (PayloadOf(block) != context) {
        previous = block;
        continue;
      }
      // Read before the block returns to the pool, which may reuse it.
      void* next = LinkOf(block);
      if (previous != nullptr) {
        LinkOf(previous) = next;
      } else {
        list.queue->head = next;
      }
      if (list.queue->tail == block) list.queue->tail = previous;
      BlockPool_Free(block, list.pool);
      removed = context;
      break;
    }
  }
  // The list's reference goes outside the list lock.
  if (removed != nullptr) removed->Release();
  // Only compared with null here, since the Release may have destroyed the context.
  return removed != nullptr;
}

// The reference is taken under the list lock, so a concurrent removal cannot drop the last one
// first.
RCPtr<KYXOverlayClientContext> KYXOverlayClientListFirst() {
  ContextList& list = List();
  std::lock_guard<QXMutex> hold(list.lock);
  if (list.queue == nullptr || list.queue->head == nullptr) return nullptr;
  return RCPtr<KYXOverlayClientContext>(PayloadOf(list.queue->head));
}

// With `lock` true and a non-empty result, the caller must unlock the context.
RCPtr<KYXOverlayClientContext> KYXOverlayClientFindContext(uint32_t id, bool lock) {
  RCPtr<KYXOverlayClientContext> found;
  {
    ContextList& list = List();
    std::lock_guard<QXMutex> hold(list.lock);
    if (list.queue == nullptr) return nullptr;
    for (void* block = list.queue->head; block != nullptr; block = LinkOf(block)) {
      if (PayloadOf(block)->id == id) {
        found = PayloadOf(block);
        break;
      }
    }
  }
  if (found && lock) {
    found->lock->Lock();
    // The context may have ended between the release of the list lock and this point.
    if (found->ended) {
      found->lock->Unlock();
      return nullptr;
    }
  }
  return found;
}

void KYXOverlayApiExit() {
  FunctionTrace trace(kLogInfo, "KYXOverlayApiExit()", nullptr, "");
  gOverlayHostPluginExiting.store(true);
  for (;;) {
    RCPtr<KYXOverlayClientContext> context = KYXOverlayClientListFirst();
    if (!context) break;
    uint32_t id = 0;
    {
      std::lock_guard<QXMutex> hold(*context->lock);
      id = context->id;
      // No sink callback runs any more.
      std::memset(&context->sink, 0, sizeof(context->sink));
    }
    if (KYXOverlayClient_Exit(id) != KYX_OVERLAY_RESULT_OK) {
      // Not ours to end (another thread is ending it): take it out so that
      // the loop ends.
      KYXOverlayClientListRemove(context.get());
    }
  }
  {
    ContextList& list = List();
    std::lock_guard<QXMutex> hold(list.lock);
    // Frees the pool too, because Init set ownsPool.
    BlockQueue_Destroy(list.queue);
    list.queue = nullptr;
    list.pool = nullptr;
  }
  gOverlayHostPluginExiting.store(false);
}

// The record stays owned by the context; use the pointer only while the context lock is held, as a
// deletion frees it.
KYXOverlayClientOverlay* KYXOverlayClientFindOverlay(KYXOverlayClientContext* context,
                                                     uint32_t overlayId) {
  if (context->overlays == nullptr) return nullptr;
  return StoredOverlay(HashMap_Get(context->overlays, &overlayId));
}

// Copies the ids first, because a context lock may not be taken under the list lock. A context
// that ends in the meantime is skipped. The lock is released before returning, so the caller must
// look the context up again.
uint32_t KYXOverlayClientFindOverlayAnyContext(uint32_t overlayId) {
  std::vector<uint32_t> ids;
  {
    ContextList& list = List();
    std::lock_guard<QXMutex> hold(list.lock);
    if (list.queue == nullptr) return 0;
    for (void* block = list.queue->head; block != nullptr; block = LinkOf(block)) {
      ids.push_back(PayloadOf(block)->id);
    }
  }
  for (uint32_t id : ids) {
    RCPtr<KYXOverlayClientContext> context = KYXOverlayClientFindContext(id, true);
    if (!context) continue;
    bool has = KYXOverlayClientFindOverlay(context.get(), overlayId) != nullptr;
    context->lock->Unlock();
    if (has) return id;
  }
  return 0;
}

KYXOverlayClientOverlay* KYXOverlayClientOverlayAdd(KYXOverlayClientContext* context,
                                                    uint32_t overlayId) {
  // With 1023 records one more fits; with 1024 the add is refused.
  if (context->overlays == nullptr || context->overlays->count >= kOverlayMaxPerContext) {
    return nullptr;
  }
  auto* overlay = new (std::nothrow) KYXOverlayClientOverlay;
  if (overlay == nullptr) return nullptr;
  overlay->overlayId = overlayId;
  // The map's value is the pointer itself, hence the address of the local; StoredOverlay reads it
  // back.
  if (!HashMap_Put(context->overlays, &overlayId, &overlay)) {
    delete overlay;
    return nullptr;
  }
  return overlay;
}

// The record is freed even when the host refuses, so false does not mean that it survives. The
// caller must not touch `overlay` afterwards.
bool KYXOverlayClientOverlayDeleteEx(KYXOverlayClientContext* context,
                                     KYXOverlayClientOverlay* overlay, bool remove) {
  bool ok = true;
  const KYXOverlayHostInterface& host = ClientState().host;
  if (overlay->hostId != 0xFFFFFFFFu && host.Delete != nullptr) {
    if (!host.Delete(overlay->hostId)) {
      KYX_LOG(kLogError, "KYXOverlayClientOverlayDeleteEx()",
              "Delete() failed for overlay(0x%x) hostId(%d)", overlay->overlayId,
              static_cast<int32_t>(overlay->hostId));
      ok = false;
    }
  }
  if (remove && context->overlays != nullptr) {
    uint32_t id = overlay->overlayId;
    HashMap_Remove(context->overlays, &id);
  }
  delete overlay;
  return ok;
}

void KYXOverlayClientContextCleanup(KYXOverlayClientContext* context) {
  // The event handlers work on the overlay records, so the manager ends before those are deleted.
  if (context->manager != nullptr) {
    KYXOverlayMessageMgr_Exit(context->manager);
    context->manager = nullptr;
  }
  if (context->overlays != nullptr) {
    // The callback passes remove as false so that it does not alter the map being walked. A host
    // refusal is logged but does not stop the remaining deletions.
    HashMap_Iterate(
        context->overlays,
        [](void*, void* data, void* client) {
          KYXOverlayClientOverlayDeleteEx(static_cast<KYXOverlayClientContext*>(client),
                                          StoredOverlay(data), false);
        },
        true, context);
  }
}

// Deals the low 12 bits of c in turn to blue, green and red, four bits each. So 1 gives
// 0xFF000001, 2 gives 0xFF000100, 4 gives 0xFF010000, 8 gives 0xFF000002 and 4095 gives
// 0xFF0F0F0F. Different values below 4096 give different keys.
uint32_t KYXOverlayColorkeyOf(uint32_t c) {
  uint32_t r = 0, g = 0, b = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    b |= ((c >> (3 * k)) & 1u) << k;
    g |= ((c >> (3 * k + 1)) & 1u) << k;
    r |= ((c >> (3 * k + 2)) & 1u) << k;
  }
  return 0xFF000000u | r << 16 | g << 8 | b;
}

// Counter values run from 1 to 4095 and then return to 1, so keys repeat after 4095 calls. Zero is
// skipped, so 0xFF000000 is not dealt.
uint32_t KYXOverlayAllocColorkey() {
  static std::atomic<uint32_t> counter{1};
  uint32_t c = counter.load();
  // A failed exchange reloads c, so the next value is worked out afresh and two racing threads do
  // not take the same step of the counter.
  while (!counter.compare_exchange_weak(c, c + 1 >= 4096 ? 1 : c + 1)) {
  }
  return KYXOverlayColorkeyOf(c);
}

}  // namespace kyx
