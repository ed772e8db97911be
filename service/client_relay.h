// The relay shared by the two client-interface plugins (Quilo, ZupCommon):
// one process-wide context per plugin, sinks in a block queue whose newest
// entry is its head, and the walk that offers the host's data to them.
//
// Threads: register, unregister and send take the plugin's exclusive lock
// (which its owner may take again), so a sink's callback runs with it held
// and may itself register or unregister sinks. Such a removal during a send
// only unlinks the entry and parks its block; the blocks go back to the pool
// when the outermost send ends, so the walk never steps onto freed or reused
// memory. Init and exit take no lock: the host calls them while no sink is
// active.
#ifndef KYX_SERVICE_CLIENT_RELAY_H_
#define KYX_SERVICE_CLIENT_RELAY_H_

#include <atomic>
#include <cstdint>
#include <cstring>

#include "kyxClientPlugins.h"
#include "lib/hashMap/block_pool.h"
#include "lib/user/userlock.h"

namespace kyx {

// The 32-byte payload of a sink's block.
struct ClientSinkEntry {
  uint32_t id;
  // While the entry waits to be freed after a send: the next parked block.
  void* sinkContext;
  uint32_t hasCallback;  // 1 when a sink record was passed
  KYXClientSink_SendFn callback;
};
static_assert(sizeof(ClientSinkEntry) == 32, "a sink entry is a 32-byte block payload");

inline constexpr uint32_t kClientRelayLockRank = 0xFF000000u;

// Traits: `HostRecord`, `static constexpr const char* kLockName` and
// `static void OnNoneAccepted()` (called, with the lock held, when no sink
// took the data).
template <typename Traits>
class ClientRelay {
 public:
  using HostRecord = typename Traits::HostRecord;

  struct Context {
    HostRecord host;  // zeroed when no record was given
    void* hostContext;
    uint32_t nextSinkId;
    BlockPool* pool;
    BlockQueue* sinks;
    MXUserExclLock* lock;
    // Sends running on the lock's owner thread, and the blocks unlinked
    // during them (chained through their entries).
    uint32_t sending;
    void* parked;
  };

  // The started plugin's context, or null.
  static Context* Current() { return context_.load(std::memory_order_acquire); }

  static bool Init(void* hostContext, const HostRecord* host, void** pluginHandle,
                   KYXClientPluginSendRecord* send, KYXClientPlugin_SendFn sendCallback) {
    // A second init without exit: nothing else refers to the first
    // context, so it is stopped rather than abandoned.
    Exit();
    auto* context = new Context{};
    if (host != nullptr) std::memcpy(&context->host, host, sizeof(HostRecord));
    context->hostContext = hostContext;
    context->nextSinkId = 0;
    context->pool = BlockPool_Create(sizeof(ClientSinkEntry), 1);
    context->sinks = context->pool != nullptr ? BlockQueue_Create(context->pool) : nullptr;
    context->lock = MXUser_CreateExclLock(Traits::kLockName, kClientRelayLockRank);
    context_.store(context, std::memory_order_release);
    if (pluginHandle != nullptr) *pluginHandle = context;
    if (send != nullptr) {
      // The version is a u32 in an 8-byte slot: only its four bytes are
      // written.
      const uint32_t version = 1;
      std::memcpy(&send->version, &version, sizeof(version));
      send->Send = sendCallback;
    }
    return true;
  }

  static bool Exit() {
    Context* context = context_.exchange(nullptr, std::memory_order_acq_rel);
    if (context == nullptr) return true;
    BlockQueue_Destroy(context->sinks);
    BlockPool_Destroy(context->pool);
    MXUser_DestroyExclLock(context->lock);
    delete context;
    return true;
  }

  static bool RegisterSink(void* sinkContext, const KYXClientSinkRecord* sink, uint32_t* id) {
    Context* context = Current();
    if (context == nullptr) return false;
    MXUser_AcquireExclLock(context->lock);
    void* block = context->sinks != nullptr ? BlockPool_Alloc(context->pool) : nullptr;
    if (block == nullptr) {
      // No memory: the sink is not added, so the call does not claim it was.
      MXUser_ReleaseExclLock(context->lock);
      return false;
    }
    ClientSinkEntry entry{};
    entry.id = context->nextSinkId++;
    entry.sinkContext = sinkContext;
    entry.hasCallback = sink != nullptr ? 1 : 0;
    entry.callback = sink != nullptr ? sink->Send : nullptr;
    std::memcpy(Payload(block), &entry, sizeof(entry));
    BlockQueue* sinks = context->sinks;
    SetLink(block, sinks->head);
    sinks->head = block;
    if (sinks->tail == nullptr) sinks->tail = block;
    MXUser_ReleaseExclLock(context->lock);
    if (id != nullptr) *id = entry.id;
    return true;
  }

  static bool UnregisterSink(int32_t id) {
    Context* context = Current();
    if (context == nullptr) return false;
    MXUser_AcquireExclLock(context->lock);
    BlockQueue* sinks = context->sinks;
    void* previous = nullptr;
    for (void* block = sinks != nullptr ? sinks->head : nullptr; block != nullptr;
         previous = block, block = LinkOf(block)) {
      ClientSinkEntry* entry = Entry(block);
      if (entry->id != static_cast<uint32_t>(id)) continue;
      void* next = LinkOf(block);
      if (previous != nullptr) {
        SetLink(previous, next);
      } else {
        sinks->head = next;
      }
      if (sinks->tail == block) sinks->tail = previous;
      if (context->sending > 0) {
        // A walk may stand on this entry: it keeps its link to go on from
        // and is skipped, and its block is freed after the send.
        entry->hasCallback = 0;
        entry->callback = nullptr;
        entry->sinkContext = context->parked;
        context->parked = block;
      } else {
        BlockPool_Free(block, context->pool);
      }
      break;
    }
    MXUser_ReleaseExclLock(context->lock);
    return true;
  }

  // The plugin's send callback: the sinks newest first until one accepts.
  static bool Send(void* a1, void* a2, uint32_t a3) {
    Context* context = Current();
    if (context == nullptr) return false;
    MXUser_AcquireExclLock(context->lock);
    ++context->sending;
    bool accepted = false;
    for (void* block = context->sinks != nullptr ? context->sinks->head : nullptr; block != nullptr;
         block = LinkOf(block)) {
      const ClientSinkEntry* entry = Entry(block);
      if (entry->hasCallback == 0 || entry->callback == nullptr) continue;
      if (entry->callback(entry->sinkContext, a1, a2, a3)) {
        accepted = true;
        break;
      }
    }
    if (--context->sending == 0) {
      while (context->parked != nullptr) {
        void* block = context->parked;
        context->parked = Entry(block)->sinkContext;
        BlockPool_Free(block, context->pool);
      }
    }
    if (!accepted) Traits::OnNoneAccepted();
    MXUser_ReleaseExclLock(context->lock);
    return accepted;
  }

 private:
  static void* Payload(void* block) {
    return static_cast<unsigned char*>(block) + kBlockPoolLinkSize;
  }
  static ClientSinkEntry* Entry(void* block) {
    return static_cast<ClientSinkEntry*>(Payload(block));
  }
  static void* LinkOf(const void* block) {
    void* next;
    std::memcpy(&next, block, sizeof(next));
    return next;
  }
  static void SetLink(void* block, void* next) { std::memcpy(block, &next, sizeof(next)); }

  static inline std::atomic<Context*> context_{nullptr};
};

}  // namespace kyx

#endif  // KYX_SERVICE_CLIENT_RELAY_H_
