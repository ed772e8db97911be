/*
 * Keeps two process-wide maps that mirror each other, one from pair to number and one from number
 * to pair, under a single lock. Adding writes both sides within one hold of that lock, so a lookup
 * from either side never sees half an entry. Removal starts from the number and checks that the
 * pair still leads back to it.
 */
#include "foundation/session_utils.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "foundation/log.h"
#include "foundation/no_destructor.h"
#include "foundation/qx_mutex.h"

namespace kyx {
namespace SessionUtils {
namespace {

using SessionPair = std::pair<uint32_t, uint64_t>;

// The process-wide SID maps and their lock.
struct SidMaps {
  QXMutex lock;
  std::map<SessionPair, uint32_t> forward;  // guarded by lock
  std::map<uint32_t, SessionPair> reverse;  // guarded by lock
  std::atomic<uint32_t> counter{65536};
};

// Built on first use and not destroyed at exit, so threads that run late can still use the maps.
SidMaps& Maps() {
  static NoDestructor<SidMaps> maps;
  return *maps;
}

}  // namespace

uint32_t AddUniqueSid(uint32_t sessionId, uint64_t protocolSession) {
  SidMaps& maps = Maps();
  std::lock_guard<QXMutex> hold(maps.lock);
  SessionPair pair(sessionId, protocolSession);
  auto known = maps.forward.find(pair);
  if (known != maps.forward.end()) return known->second;
  // fetch_add returns the old value, hence the + 1: the first number is 65536 + 1 = 65537. A
  // result that wrapped to 0 is replaced by the next number.
  uint32_t number = maps.counter.fetch_add(1) + 1;
  if (number == 0) number = maps.counter.fetch_add(1) + 1;
  maps.forward[pair] = number;
  maps.reverse[number] = pair;
  return number;
}

bool FindUniqueSid(uint32_t sessionId, uint64_t protocolSession, uint32_t* uniqueSid) {
  SidMaps& maps = Maps();
  std::lock_guard<QXMutex> hold(maps.lock);
  auto known = maps.forward.find(SessionPair(sessionId, protocolSession));
  if (known == maps.forward.end()) return false;
  if (uniqueSid != nullptr) *uniqueSid = known->second;
  return true;
}

bool LookupUniqueSid(uint32_t uniqueSid, uint32_t* sessionId, uint64_t* protocolSession) {
  SidMaps& maps = Maps();
  std::lock_guard<QXMutex> hold(maps.lock);
  auto entry = maps.reverse.find(uniqueSid);
  if (entry == maps.reverse.end()) return false;
  if (sessionId != nullptr) *sessionId = entry->second.first;
  if (protocolSession != nullptr) *protocolSession = entry->second.second;
  return true;
}

bool RemoveUniqueSid(uint32_t uniqueSid) {
  SidMaps& maps = Maps();
  std::lock_guard<QXMutex> hold(maps.lock);
  auto entry = maps.reverse.find(uniqueSid);
  if (entry == maps.reverse.end()) return false;
  bool removed = false;
  auto peer = maps.forward.find(entry->second);
  if (peer == maps.forward.end()) {
    KYX_LOG(kLogWarn, "SessionUtils::RemoveUniqueSid()", "Internal SID map missing peer!\n");
  } else if (peer->second != uniqueSid) {
    // The pair now belongs to another number, so its forward entry must stay.
    KYX_LOG(kLogWarn, "SessionUtils::RemoveUniqueSid()", "Internal SID map out-of-sync!\n");
  } else {
    maps.forward.erase(peer);
    removed = true;
  }
  // Erased even after a mismatch: the number is forgotten although the result is false.
  maps.reverse.erase(entry);
  return removed;
}

size_t KnownCount() {
  SidMaps& maps = Maps();
  std::lock_guard<QXMutex> hold(maps.lock);
  return maps.reverse.size();
}

}  // namespace SessionUtils
}  // namespace kyx
