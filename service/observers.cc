#include "service/observers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel/channel.h"
#include "foundation/log.h"
#include "foundation/no_destructor.h"
#include "kyxInterfaceIds.h"

namespace kyx {

namespace {

struct Observer {
  int32_t id;
  void* userData;
  KYX_ObserverCallback callback;
  // Unregistered while a delivery of its name was running: skipped, and
  // erased when the outermost delivery ends.
  bool removed;
};

// One per name that has observers. `mutex` guards everything below it.
// Cache-line aligned: names broadcast to from different threads share no
// line.
struct alignas(64) KyxObservers {
  explicit KyxObservers(std::string n) : name(std::move(n)) {}

  // Recursive: a callback may broadcast, register or unregister under this
  // name on its own thread.
  std::recursive_mutex mutex;
  bool busy = false;  // a request for an update is being delivered
  // In id order: ids are taken under `mutex`, so each is above the last.
  std::vector<Observer> observers;
  const std::string name;
  // Deliveries running on the thread that holds `mutex` (nested ones count).
  int deliveries = 0;
  // Some observer is marked removed.
  bool pendingRemovals = false;
  // Observers not marked removed.
  size_t live = 0;
  // Taken out of the registry: a newcomer must look the name up again.
  bool retired = false;
};

using ObserversRef = std::shared_ptr<KyxObservers>;

// A lookup takes the lock shared, so broadcasts to different names do not
// queue behind each other; nothing is called out while it is held.
struct Registry {
  std::shared_mutex lock;  // gObserverLock
  std::map<std::string, ObserversRef, std::less<>> names;
  // Which name holds an id, so that unregistering never has to wait for
  // every name's mutex in turn.
  std::unordered_map<int32_t, ObserversRef> ids;
};

Registry& GetRegistry() {
  static NoDestructor<Registry> registry;
  return *registry;
}

// First id given out is 2.
std::atomic<int32_t> gObserverIdCounter{1};

// Moves on (under the registry lock) whenever a name is added or removed.
std::atomic<uint64_t> gNamesGeneration{0};

// The last name this thread broadcast to: while no name came or went, the
// next broadcast to it needs no registry lock, so broadcasts to different
// names from different threads share nothing.
struct LastName {
  uint64_t generation = ~uint64_t{0};
  std::string name;
  ObserversRef observers;
};

ObserversRef FindName(std::string_view name) {
  thread_local LastName tLast;
  if (tLast.generation == gNamesGeneration.load(std::memory_order_acquire) && tLast.name == name) {
    return tLast.observers;
  }
  Registry& registry = GetRegistry();
  std::shared_lock<std::shared_mutex> hold(registry.lock);
  auto it = registry.names.find(name);
  if (it == registry.names.end()) return nullptr;
  tLast.generation = gNamesGeneration.load(std::memory_order_relaxed);
  tLast.name.assign(name);
  tLast.observers = it->second;
  return it->second;
}

// With `observers.mutex` held and no delivery running: erases the marked
// observers, and retires the name when none is left.
void Settle(KyxObservers& observers) {
  if (observers.pendingRemovals) {
    std::erase_if(observers.observers, [](const Observer& o) { return o.removed; });
    observers.pendingRemovals = false;
  }
  if (!observers.observers.empty() || observers.retired) return;
  observers.retired = true;
  Registry& registry = GetRegistry();
  std::lock_guard<std::shared_mutex> hold(registry.lock);
  auto it = registry.names.find(observers.name);
  if (it != registry.names.end() && it->second.get() == &observers) {
    registry.names.erase(it);
    gNamesGeneration.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

int32_t KYX_RegisterObserver(const char* name, void* userData, KYX_ObserverCallback callback) {
  if (name == nullptr || callback == nullptr) return 0;
  Registry& registry = GetRegistry();
  try {
    for (;;) {
      ObserversRef observers;
      {
        std::lock_guard<std::shared_mutex> hold(registry.lock);
        auto it = registry.names.find(std::string_view(name));
        if (it == registry.names.end()) {
          KYX_LOG(kLogInfo, "KYX_RegisterObserver()", "Create KyxObservers for [%s]\n", name);
          it = registry.names.emplace(name, std::make_shared<KyxObservers>(name)).first;
          gNamesGeneration.fetch_add(1, std::memory_order_release);
        }
        observers = it->second;
      }
      std::lock_guard<std::recursive_mutex> hold(observers->mutex);
      // Its last observer left between the look-up and here.
      if (observers->retired) continue;
      int32_t id = gObserverIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
      {
        std::lock_guard<std::shared_mutex> holdRegistry(registry.lock);
        registry.ids.emplace(id, observers);
      }
      try {
        observers->observers.push_back(Observer{id, userData, callback, false});
        ++observers->live;
      } catch (...) {
        std::lock_guard<std::shared_mutex> holdRegistry(registry.lock);
        registry.ids.erase(id);
        throw;
      }
      return id;
    }
  } catch (const std::bad_alloc&) {
    KYX_LOG(kLogError, "KYX_RegisterObserver()",
            "Memory allocation failed while create observer [%s]\n", name);
    return 0;
  }
}

KYX_BOOL KYX_UnregisterObserver(int32_t id) {
  Registry& registry = GetRegistry();
  ObserversRef observers;
  {
    std::lock_guard<std::shared_mutex> hold(registry.lock);
    auto it = registry.ids.find(id);
    if (it == registry.ids.end()) return KYX_TRUE;
    observers = it->second;
  }
  std::lock_guard<std::recursive_mutex> hold(observers->mutex);
  std::vector<Observer>& list = observers->observers;
  auto it = std::lower_bound(list.begin(), list.end(), id,
                             [](const Observer& o, int32_t wanted) { return o.id < wanted; });
  if (it == list.end() || it->id != id || it->removed) return KYX_TRUE;
  {
    std::lock_guard<std::shared_mutex> holdRegistry(registry.lock);
    registry.ids.erase(id);
  }
  --observers->live;
  if (observers->deliveries > 0) {
    // A delivery on this thread is walking the list: only mark it.
    it->removed = true;
    observers->pendingRemovals = true;
    return KYX_TRUE;
  }
  list.erase(it);
  Settle(*observers);
  return KYX_TRUE;
}

KYX_BOOL KYX_Broadcast(const char* name, void* arg2, void* arg3) {
  KYX_LOG(kLogDebug, "KYX_Broadcast()", "%s %p %p \n", name != nullptr ? name : "(null)", arg3,
          arg2);
  if (name == nullptr) return KYX_FALSE;
  ObserversRef observers = FindName(name);
  if (observers != nullptr) {
    std::lock_guard<std::recursive_mutex> hold(observers->mutex);
    if (observers->live > 0) {
      if (arg3 == nullptr) {
        if (observers->busy) {
          KYX_LOG(kLogDebug, "KYX_Broadcast()", "Request update is ongoing, discard request\n");
          return KYX_TRUE;
        }
        observers->busy = true;
      }
      std::string token = "Unknown";
      try {
        if (Channel* channel = Channel::GetCurrentThreadChannel()) token = channel->GetToken();
      } catch (...) {
        KYX_LOG(kLogDebug, "KYX_Broadcast()", "exception caught while obtain plugin tocken\n");
        observers->busy = false;
        return KYX_FALSE;
      }
      // By index: observers registered from inside this delivery are
      // appended (and wait for the next one), and may move the storage.
      const size_t count = observers->observers.size();
      const bool logCalls = LogLevelOn(kLogDebug);
      ++observers->deliveries;
      for (size_t i = 0; i < count; ++i) {
        const Observer observer = observers->observers[i];
        if (observer.removed) continue;
        if (logCalls) {
          WriteLog("KYX_Broadcast()", kLogDebug, "Callback %p token=%s %p\n",
                   static_cast<const void*>(&observers->observers[i]), token.c_str(),
                   reinterpret_cast<void*>(observer.callback));
        }
        observer.callback(observer.userData, token.c_str(), arg2, arg3);
      }
      --observers->deliveries;
      observers->busy = false;
      if (observers->deliveries == 0) Settle(*observers);
      return KYX_TRUE;
    }
  }
  KYX_LOG(kLogDebug, "KYX_Broadcast()", "No observers with name [%s]\n", name);
  return KYX_FALSE;
}

bool KYXService_ObserverQueryInterface(const GUID* interfaceId, void* table) {
  static const GUID kObserverId = IID_KYXService_ObserverInterface_V1;
  if (interfaceId == nullptr || table == nullptr) return false;
  if (std::memcmp(interfaceId, &kObserverId, sizeof(GUID)) != 0) return false;
  KYXService_ObserverInterface_V1 filled{};
  filled.KYX_RegisterObserver = KYX_RegisterObserver;
  filled.KYX_UnregisterObserver = KYX_UnregisterObserver;
  filled.KYX_Broadcast = KYX_Broadcast;
  // The version is a u32 in an 8-byte slot: only its four bytes are written.
  const uint32_t version = 1;
  auto* bytes = static_cast<unsigned char*>(table);
  std::memcpy(bytes, &version, sizeof(version));
  std::memcpy(bytes + 8, reinterpret_cast<const unsigned char*>(&filled) + 8, sizeof(filled) - 8);
  return true;
}

}  // namespace kyx
