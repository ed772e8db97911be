#include "channel/safe_handle.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace kyx::safe_handle_internal {
namespace {

// The live handles of every tag and the lock that guards them.
struct LiveSets {
  std::mutex lock;
  std::unordered_map<uint32_t, std::unordered_set<const void*>> byTag;
};

LiveSets& Sets() {
  // Never destroyed: handles may die during static destruction.
  static LiveSets* sets = new LiveSets;
  return *sets;
}

}  // namespace

void Register(uint32_t tag, const void* object) {
  LiveSets& s = Sets();
  std::lock_guard<std::mutex> hold(s.lock);
  s.byTag[tag].insert(object);
}

void Unregister(uint32_t tag, const void* object) {
  LiveSets& s = Sets();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.byTag.find(tag);
  if (it != s.byTag.end()) it->second.erase(object);
}

bool IsLive(uint32_t tag, const void* object) {
  LiveSets& s = Sets();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.byTag.find(tag);
  return it != s.byTag.end() && it->second.count(object) != 0;
}

}  // namespace kyx::safe_handle_internal
