/*
 * Keeps the live JEX channel objects of a process in two maps, by session and name and by 32-bit
 * handle, and joins them to the JEX library's callbacks. Listeners and locally opened channels are
 * entered just before their library listener is activated; channels opened by a peer are entered
 * in OnPeerOpenCb before they are accepted. The library is given a handle as client data, not a
 * pointer, so a late callback for a removed object finds nothing. One recursive mutex guards the
 * maps and the use counts, and it is let go before the library is asked to close a channel. A
 * close moves through the channel's state, which CloseChannel and the close callback both read to
 * decide which of them removes the object.
 */
#include "backends/jex_vchan_manager.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "backends/jex_loader.h"
#include "channel/vchan_texts.h"
#include "foundation/log.h"
#include "foundation/registry_value.h"
#include "foundation/service_logger.h"
#include "foundation/session_utils.h"

namespace kyx {

namespace {

// Peer names longer than this do not fit the 32-byte name of the open
// event with its terminating zero.
constexpr size_t kMaxPeerName = 31;
// A waiting close looks up to 30 times with 200 ms after each look, so it gives up after about 30
// * 200 = 6000 ms.
constexpr int kCloseLooks = 30;
constexpr uint32_t kCloseLookMs = 200;

// The session is part of the key, so the same channel name can exist once in every session.
struct Key {
  int32_t session;
  std::string name;
  bool operator<(const Key& other) const {
    return session != other.session ? session < other.session : name < other.name;
  }
};

// Both maps must hold the same objects, so an entry added to or erased from one belongs in the
// other as well. The mutex is recursive because code that holds it calls lookups that lock it
// again, as OnPeerOpenCb does with FindChannel. The atomics are read without it.
struct State {
  std::recursive_mutex mu;
  std::map<Key, std::shared_ptr<JexListenerChannel>> byName;
  std::map<uint32_t, std::shared_ptr<JexListenerChannel>> byHandle;
  // Starts at 2 because NextHandle never gives out 0 or 1.
  std::atomic<uint32_t> nextHandle{2};
  std::atomic<bool> agentMode{false};
  std::atomic<JexVchanManager::PluginLookup> pluginLookup{nullptr};
  std::atomic<JexVchanManager::SleepFn> sleep{nullptr};
  // Unclaimed peer side channels: handle -> (session, time of the open).
  std::map<uint32_t, std::pair<int32_t, std::chrono::steady_clock::time_point>> unclaimed;
  std::atomic<int64_t> ttlMs{-1};  // -1: not read yet
};

State& S() {
  static State* state = new State();  // callbacks may come during exit
  return *state;
}

// A text shorter than the prefix simply does not match: compare cuts the count to the text's
// length, so "RPC" against "RPC#" is false and nothing is read past the end.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The number is carried in the pointer's bits and must never be dereferenced. HandleOf turns it
// back.
void* ClientData(uint32_t handle) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
}

// A value that does not fit 32 bits becomes 0, which NextHandle never gives out, so the lookup
// that follows fails instead of hitting a wrong object through truncation.
uint32_t HandleOf(void* clientData) {
  uintptr_t value = reinterpret_cast<uintptr_t>(clientData);
  return value > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(value);
}

// Accepts the result of a failed lookup as it is, since null gives null. The raw pointer lives no
// longer than the caller's shared pointer, so that one must be kept while the result is in use.
JexRegularChannel* AsRegular(const std::shared_ptr<JexListenerChannel>& object) {
  if (!object || object->GetType() == kJexListener) return nullptr;
  return static_cast<JexRegularChannel*>(object.get());
}

// Removes object from both maps under the mutex (held by the caller).
void EraseLocked(
    std::shared_ptr<JexListenerChannel> object) {  // a copy: callers may pass a map entry
  // An entry in the unclaimed map is left behind here; ExpireUnclaimedLocked drops it once its
  // handle is no longer found.
  State& s = S();
  s.byHandle.erase(object->handle);
  // Searched by object and not by name, because the key can differ from the name the object was
  // built with: a peer side channel keyed "RPC##usb" is built with "usb".
  for (auto it = s.byName.begin(); it != s.byName.end(); ++it) {
    if (it->second == object) {
      s.byName.erase(it);
      break;
    }
  }
}

constexpr uint32_t kDefaultHandshakeTtlMs = 180000;

// Reads the registry at the first call and uses the cached value from then on. A value set earlier
// through SetHandshakeTtl is not negative, so the registry is then not read at all.
int64_t HandshakeTtlMs() {
  State& s = S();
  int64_t ttl = s.ttlMs.load();
  if (ttl >= 0) return ttl;
  ttl = kDefaultHandshakeTtlMs;
  std::string text = StringUtils::GetRegistryValue(
      RegistryHive::kLocalMachine, (std::string(kServiceRegistryKey) + "\\handshakeTTL").c_str());
  if (!text.empty()) {
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a decimal number of zero or more. "5000" gives 5000 ms, while
    // "5000ms" stops at the 'm' and keeps the default of 180000. A negative number is ignored too,
    // as negative means "not read yet" in the cache.
    if (end != nullptr && *end == '\0' && value >= 0) ttl = value;
  }
  s.ttlMs = ttl;
  return ttl;
}

// Closes the unclaimed peer side channels that waited past the handshake
// time-out. The mutex is held by the caller.
void ExpireUnclaimedLocked(std::vector<std::shared_ptr<JexListenerChannel>>* expired) {
  // The library is not called here. Expired objects leave the maps and are handed to the caller,
  // who closes their channels after letting go of the mutex.
  State& s = S();
  auto now = std::chrono::steady_clock::now();
  auto ttl = std::chrono::milliseconds(HandshakeTtlMs());
  for (auto it = s.unclaimed.begin(); it != s.unclaimed.end();) {
    auto object = s.byHandle.find(it->first);
    // The object was removed some other way, so its entry has nothing left to time out.
    if (object == s.byHandle.end()) {
      it = s.unclaimed.erase(it);
      continue;
    }
    // With the default of 180000 ms, an entry 179999 ms old stays and one of exactly 180000 ms
    // expires. A time-out of 0 expires every entry at the next sweep.
    if (now - it->second.second < ttl) {
      ++it;
      continue;
    }
    KYX_LOG(kLogWarn, "JexVchanManager::OnPeerOpenCb()", "Unclaimed side channel [%s] expired\n",
            object->second->name.c_str());
    // The vector's reference keeps the object alive after it leaves the maps, so that the caller
    // can still reach its library channel.
    expired->push_back(object->second);
    EraseLocked(object->second);
    it = s.unclaimed.erase(it);
  }
}

void DefaultSleep(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The library's callbacks.
void OnConnectCb(const char* name, JexConnectionHandle* connection, uint64_t hub, int32_t value,
                 uint32_t session, void* clientData);
void OnPeerOpenCb(const char* name, int32_t value, JexChannelHandle* pending, uint32_t, uint32_t,
                  uint64_t, uint64_t, void* clientData);
void OnCloseCb(JexListenerHandle* listener, void* clientData);
void OnDisconnectCb(int32_t value, uint32_t session, void* clientData);
void JexChannelOnOpenCb(JexChannelHandle* channel, int32_t status, uint64_t v1, uint64_t v2,
                        void* clientData);
void JexChannelOnCloseCb(JexChannelHandle* channel, int32_t value, void* clientData);
void JexSendCompleteCb(JexChannelHandle* channel, uint32_t status, uint64_t, uint64_t length,
                       uint64_t, void* record);
void JexReservedCb() {}
void JexOnRecvCb(JexChannelHandle* channel, void* buffer, uint64_t length, uint64_t,
                 void* clientData);

}  // namespace

// The library receives the address of these tables, so they have static lifetime. The entries go
// by position, so their order must match the members of the struct.
const JexListenerCallbacks JexVchanManager::kListenerCallbacks = {OnConnectCb, OnPeerOpenCb,
                                                                  OnCloseCb, OnDisconnectCb};
const JexChannelCallbacks JexVchanManager::kChannelCallbacks = {
    JexChannelOnOpenCb, JexChannelOnCloseCb, JexSendCompleteCb, JexReservedCb, JexOnRecvCb};

// --- Settings ---

void JexVchanManager::SetAgentMode(bool agent) {
  S().agentMode = agent;
}

bool JexVchanManager::AgentMode() {
  return S().agentMode.load();
}

// While no lookup is set, OnPeerOpenCb refuses new peer channels whose name begins with "RPC#" but
// not with "RPC##".
void JexVchanManager::SetPluginLookup(PluginLookup lookup) {
  S().pluginLookup = lookup;
}

// Replaces the pause between the looks of a waiting CloseChannel; null goes back to DefaultSleep.
void JexVchanManager::SetCloseSleep(SleepFn sleep) {
  S().sleep = sleep;
}

// Takes the place of the registry value, even when that has already been read, and applies from
// the next sweep, also to channels that are already waiting.
void JexVchanManager::SetHandshakeTtl(uint32_t ms) {
  S().ttlMs = ms;
}

size_t JexVchanManager::ObjectCount() {
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  return S().byHandle.size();
}

uint32_t JexVchanManager::NextHandle() {
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  // Never 0, 1 or all ones, and never a handle still in use after the
  // counter wrapped.
  for (;;) {
    // The counter wraps: after 0xFFFFFFFE it yields 0xFFFFFFFF, 0 and 1, which are all passed
    // over, and then 2 is tried. The result is not yet in the map, but the counter has moved on,
    // so the next call does not return it again.
    uint32_t h = s.nextHandle.fetch_add(1);
    if (h == 0 || h == 1 || h == 0xFFFFFFFFu || s.byHandle.count(h) != 0) continue;
    return h;
  }
}

// --- Lookups ---

std::shared_ptr<JexListenerChannel> JexVchanManager::FindChannel(int32_t session,
                                                                 const std::string& name, bool) {
  // The name must be the full key, since no prefix is added here, and the last parameter is
  // ignored. The returned shared pointer keeps the object usable even if another thread removes it
  // from the maps.
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  auto it = s.byName.find({session, name});
  return it == s.byName.end() ? nullptr : it->second;
}

std::shared_ptr<JexListenerChannel> JexVchanManager::FindChannelByHandle(uint32_t handle) {
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  auto it = s.byHandle.find(handle);
  return it == s.byHandle.end() ? nullptr : it->second;
}

bool JexVchanManager::AddNewChannel(int32_t session, const std::string& name,
                                    std::shared_ptr<JexListenerChannel> channel) {
  KYX_LOG(kLogTrace, "JexVchanManager::AddNewChannel()", "sessionId=%d name=%s\n", session,
          name.c_str());
  // A null channel is not entered, yet the call still reports success.
  if (!channel) return true;
  State& s = S();
  std::shared_ptr<JexListenerChannel> displaced;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    auto it = s.byName.find({session, name});
    // Entering the same object again under its name is not a replacement, so its handle stays
    // valid.
    if (it != s.byName.end() && it->second != channel) {
      KYX_LOG(kLogDebug, "JexVchanManager::AddNewChannel()",
              "channel [%s] already existed, overwrite it \n", name.c_str());
      // The displaced object leaves both maps and goes.
      displaced = it->second;
      // Without this, the old handle would still lead callbacks to an object that can no longer be
      // found by name.
      s.byHandle.erase(displaced->handle);
    }
    // Both maps change under one lock, so no lookup can find the channel in one and miss it in the
    // other.
    s.byName[{session, name}] = channel;
    s.byHandle[channel->handle] = channel;
  }
  return true;  // displaced is released here, outside the mutex
}

// Gives back one use and removes the object when none is left. False means that no such object was
// found; true does not tell whether it is gone, which is why UnregisterListener looks the handle
// up again.
bool JexVchanManager::RemoveChannel(int32_t session, const std::string& name) {
  KYX_LOG(kLogTrace, "JexVchanManager::RemoveChannel()", "Remove channel session:%d %s\n", session,
          name.c_str());
  // Side channel objects may carry the bare name, so "usb" is looked up as "RPC##usb". A name that
  // already begins with "RPC#" is taken as the key itself.
  std::string key = name;
  if (!StartsWith(key, "RPC#")) {
    KYX_LOG(kLogDebug, "JexVchanManager::RemoveChannel()", "Add prefix back for sidechannel %s.\n",
            name.c_str());
    key = "RPC##" + name;
  }
  State& s = S();
  std::shared_ptr<JexListenerChannel> freed;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mu);
    auto it = s.byName.find({session, key});
    if (it == s.byName.end()) return false;
    std::shared_ptr<JexListenerChannel> object = it->second;
    // With a count of 2, the first call leaves 1 and the object stays; the second reaches 0 and
    // removes it. A count that falls below zero also removes it.
    if (--object->useCount > 0) {
      KYX_LOG(kLogDebug, "JexVchanManager::RemoveChannel()", "JEX not freed %p  ref %d \n",
              static_cast<void*>(object.get()), object->useCount);
      return true;
    }
    s.byHandle.erase(object->handle);
    KYX_LOG(kLogDebug, "JexVchanManager::RemoveChannel()", "JEX freed %p  ref %d \n",
            static_cast<void*>(object.get()), object->useCount);
    s.byName.erase(it);
    // Moved out of the locked block so that, if this is the last reference, the destructor runs
    // after the mutex is released.
    freed = std::move(object);
  }
  // Destroyed when the last callback that holds it returns.
  return true;
}

// Returns 1 as soon as one object of the session is connected. Objects whose name begins with
// "RPC#@" do not count, so a session with nothing else connected gives 0.
uint32_t JexVchanManager::GetConnectState(int32_t session) {
  State& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  for (const auto& [key, object] : s.byName) {
    if (key.session == session && object->connected.load() != 0 &&
        !StartsWith(object->name, "RPC#@")) {
      return 1;
    }
  }
  return 0;
}

// Gives 0xFFFFFFFE when the library function is missing or fails, so callers must check for that
// value before using the result as a session number.
uint32_t JexVchanManager::GetCurrentSesssionId() {
  JexApiTable* api = JexApi();
  uint32_t session = 0;
  if (api == nullptr || api->JEX_GetCurrentProcessSessionId == nullptr) return 0xFFFFFFFEu;
  int32_t rc = api->JEX_GetCurrentProcessSessionId(&session);
  if (rc != 0) {
    KYX_LOG(kLogDebug, "JexVchanManager::GetCurrentSesssionId()",
            "JEX_GetCurrentProcessSessionId Failed [%d]\n", rc);
    return 0xFFFFFFFEu;
  }
  return session;
}

// --- Channel operations ---

bool JexVchanManager::RegisterListener(int32_t session, const char* name,
                                       VChanConnectCallback callback, void* userData,
                                       uint32_t* handle) {
  KYX_LOG(kLogTrace, "JexVchanManager::RegisterListener()", "session: %d\n", session);
  if (name == nullptr || handle == nullptr) return false;
  std::string text = name;
  std::shared_ptr<JexListenerChannel> object = FindChannel(session, text);
  // A second registration of the same name replaces the callback and user data for all its
  // registrants and adds one use, so it needs an UnregisterListener of its own.
  if (object) {
    KYX_LOG(kLogDebug, "JexVchanManager::RegisterListener()", "Assign new connection callback\n");
    object->connectCb = callback;
    object->userData = userData;
  } else {
    // The special prefixes must be tested before the general "RPC#", which would match them too.
    // So "RPC#@x" gives a plain listener, "RPC#x" a creator channel, and "x" is refused with a
    // handle of 0.
    if (text.empty() || StartsWith(text, "RPC#@") || StartsWith(text, "RPC#*")) {
      object = std::make_shared<JexListenerChannel>(static_cast<uint32_t>(session), text, callback,
                                                    userData);
    } else if (StartsWith(text, "RPC#")) {
      object = std::make_shared<JexCreatorChannel>(static_cast<uint32_t>(session), text, callback,
                                                   userData);
    } else {
      KYX_LOG(kLogDebug, "JexVchanManager::RegisterListener()",
              "Sidechannel Register Listener does not support\n");
      *handle = 0;
      return false;
    }
    JexListenerHandle* listener = nullptr;
    // A listener the library does not take fails the registration.
    bool created = JexCreateListener(object->resolvedSession, text.c_str(), object, &listener);
    // Stored even on failure: a listener that was created but not activated still needs closing.
    // When the creation itself failed, JexCreateListener has left null here.
    object->initialListener = listener;  // closed by the object's end
    if (!created) {
      RemoveChannel(session, text);  // entered by the activation attempt, if at all
      *handle = 0;
      return false;
    }
    KYX_LOG(kLogTrace, "JexVchanManager::RegisterListener()", "m_InitialHandle = %p\n",
            static_cast<void*>(listener));
  }
  {
    std::lock_guard<std::recursive_mutex> lock(S().mu);
    // Counted up under the mutex that RemoveChannel holds while it counts down, so the two cannot
    // disagree on whether the object is still in use.
    ++object->useCount;
    KYX_LOG(kLogDebug, "JexListenerChannel::AddRef()", "[%p] refCount %d\n",
            static_cast<void*>(object.get()), object->useCount);
  }
  *handle = object->handle;
  return true;
}

bool JexVchanManager::UnregisterListener(uint32_t handle) {
  // This reference keeps the object alive through the EndConnectEvents call below, after
  // RemoveChannel may have dropped the last one in the maps.
  std::shared_ptr<JexListenerChannel> object = FindChannelByHandle(handle);
  if (!object || !IsValidJexChannelHandle(object.get())) return false;
  // If the handle can no longer be found after this, the last use has gone, and EndConnectEvents
  // is told so through its argument.
  if (!RemoveChannel(static_cast<int32_t>(object->session), object->name)) return false;
  // The registrant goes once this returns: a connect event under way must
  // not reach it, nor, once no registration is left, a later one.
  object->EndConnectEvents(!FindChannelByHandle(handle));
  return true;
}

bool JexVchanManager::OpenChannel(int32_t session, const char* name, uint32_t option1,
                                  uint32_t option2, uint32_t option3, VChanEventCallback callback,
                                  void* userData, uint32_t* handle) {
  if (name == nullptr || handle == nullptr) return false;
  std::string text = name;
  // A bare name means a side channel: "usb" becomes the key "RPC##usb", the same key OnPeerOpenCb
  // uses, so a channel the peer opened first is found here.
  std::string key = StartsWith(text, "RPC#") ? text : "RPC##" + text;
  std::shared_ptr<JexListenerChannel> object = FindChannel(session, key);
  if (object) {
    JexRegularChannel* channel = AsRegular(object);
    // A plain listener has no data channel of its own, so its name cannot be opened.
    if (channel == nullptr) return false;
    *handle = object->handle;
    KYX_LOG(kLogDebug, "JexVchanManager::OpenChannel()", "Open channel with type %d \n",
            object->GetType());
    {
      // Claimed under the mutex that the expiry sweep runs under: once the entry is gone from
      // unclaimed, no later sweep can time the channel out.
      std::lock_guard<std::recursive_mutex> lock(S().mu);
      ++object->useCount;
      S().unclaimed.erase(object->handle);  // taken by a local side channel
    }
    return channel->OpenChannel(name, option1, option2, option3, callback, userData, handle);
  }
  std::shared_ptr<JexCreatorChannel> created;
  // Nothing exists under this key yet, so this side becomes the creator. The side variant is
  // chosen by the bare name and is built with the prefixed key.
  if (StartsWith(text, "RPC#")) {
    created =
        std::make_shared<JexCreatorChannel>(static_cast<uint32_t>(session), text, nullptr, nullptr);
  } else {
    created = std::make_shared<JexCreatorSideChannel>(static_cast<uint32_t>(session), key, nullptr,
                                                      nullptr);
    KYX_LOG(kLogInfo, "JexVchanManager::OpenChannel()", "Creator side channel [%s] created\n",
            key.c_str());
  }
  // Everything the later open needs is set before JexCreateListener, because the connect callback
  // can come as soon as the listener is activated.
  created->options[0] = option1;
  created->options[1] = option2;
  created->options[2] = option3;
  created->channelCb = callback;
  created->channelUserData = userData;
  created->useCount = 1;
  JexListenerHandle* listener = nullptr;
  bool made = JexCreateListener(created->resolvedSession, key.c_str(), created, &listener);
  created->initialListener = listener;
  // The object is in the maps if only the activation failed, and absent if an earlier step did;
  // the erase copes with both. The local reference keeps the destructor from running under the
  // mutex.
  if (!made) {
    std::lock_guard<std::recursive_mutex> lock(S().mu);
    EraseLocked(created);
    return false;
  }
  *handle = created->handle;
  return true;  // the channel opens when its listener connects
}

bool JexVchanManager::RejectChannel(int32_t session, const char* name, uint32_t) {
  KYX_LOG(kLogTrace, "JexVchanManager::RejectChannel()", "%d \n", session);
  // The name is used as the key without a prefix being added, so a side channel has to be passed
  // as "RPC##usb" and not as "usb".
  std::shared_ptr<JexListenerChannel> object = name ? FindChannel(session, name) : nullptr;
  if (!object) {
    KYX_LOG(kLogError, "JexVchanManager::RejectChannel()",
            "Reject [%s] channel, but not existed \n", name ? name : "");
    return false;
  }
  uint32_t type = object->GetType();
  // This check is what makes the cast below valid.
  if (type != kJexPeer && type != kJexPeerSide) return false;
  bool ok = static_cast<JexPeerChannel*>(object.get())->RejectChannel();
  // A rejected channel is done with: nothing else would remove it.
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  EraseLocked(object);
  // The object has left the maps whatever the library answered; the result only reports that
  // answer.
  return ok;
}

// A local close issues the library call and returns, leaving the removal to the close callback.
// Any other close waits for that callback and removes the object itself, by force if the callback
// does not come in time. False from the waiting form therefore means the close was forced, not
// that the object is still there.
bool JexVchanManager::CloseChannel(uint32_t handle, bool local, uint32_t reason) {
  KYX_LOG(kLogDebug, "JexVchanManager::CloseChannel()", "Close JEX handle %p\n",
          ClientData(handle));
  try {
    std::shared_ptr<JexListenerChannel> object = FindChannelByHandle(handle);
    JexRegularChannel* channel = AsRegular(object);
    if (channel == nullptr) {
      KYX_LOG(kLogDebug, "JexVchanManager::CloseChannel()",
              "Close channel clientData cast failed\n");
      return false;
    }
    State& s = S();
    std::unique_lock<std::recursive_mutex> lock(s.mu);
    uint32_t state = channel->state.load();
    // The close callback has already run for this channel, so only the map entries are left to
    // remove.
    if (state == kJexStatePeerClosed) {
      KYX_LOG(kLogDebug, "JexVchanManager::CloseChannel()", "Cleanup channel [%s] %d\n",
              channel->name.c_str(), state);
      EraseLocked(object);
      return true;
    }
    if (state == kJexStateFreed) {
      KYX_LOG(kLogDebug, "JexVchanManager::CloseChannel()", "Local and peer are already freed \n");
      EraseLocked(object);
      return true;
    }
    JexChannelHandle* jex = channel->jexChannel.load();
    if (local) {
      KYX_LOG(kLogDebug, "JexVchanManager::CloseChannel()", "Local close [%s] %d\n",
              channel->name.c_str(), state);
      // One local close is already under way, and its callback will remove the object.
      if (state == kJexStateLocalClose) {
        KYX_LOG(kLogWarn, "JexVchanManager::CloseChannel()", "Close already issued\n");
        return false;
      }
      // Set before the library call, because JexChannelOnCloseCb removes the object only when it
      // sees this state. If the callback came first, it would mark the channel as closed by the
      // peer and leave it in the maps.
      channel->state = kJexStateLocalClose;
      if (jex == nullptr) {
        // Nothing in the library to wait for.
        EraseLocked(object);
        return true;
      }
      // The close callback takes the same mutex, so holding it through the call could block a
      // callback that runs on another thread.
      lock.unlock();
      int32_t rc = JexCloseChannel(jex, reason);
      if (rc != 0) {
        KYX_LOG(kLogError, "JexVchanManager::CloseChannel()", "JEX closeChannel return %d \n", rc);
        return false;
      }
      return true;  // the close callback removes it
    }
    // A close that waits for the peer's close callback.
    lock.unlock();
    // Without a library channel there is no callback to wait for; the 1 skips the loop and leads
    // straight to the forced removal.
    int32_t rc = jex != nullptr ? JexCloseChannel(jex, reason) : 1;
    SleepFn sleep = s.sleep.load() != nullptr ? s.sleep.load() : DefaultSleep;
    // The state was left unchanged in this branch, so the close callback reports itself by setting
    // kJexStatePeerClosed, which is what each look checks for.
    for (int look = 0; rc == 0 && look < kCloseLooks; ++look) {
      if (channel->state.load() == kJexStatePeerClosed) {
        channel->state = kJexStateFreed;
        lock.lock();
        EraseLocked(object);
        return true;
      }
      sleep(kCloseLookMs);
    }
    KYX_LOG(kLogWarn, "JexVchanManager::CloseChannel()",
            "Cannot be gracefully shutdown, force to close %d\n", rc);
    // Set before the erase, so that a close callback which has already looked the object up sees
    // it as finished and leaves it alone.
    channel->state = kJexStateFreed;
    lock.lock();
    EraseLocked(object);  // a timed-out close does not stay in the maps
    return false;
  } catch (...) {
    KYX_LOG(kLogError, "JexVchanManager::CloseChannel()", "jex CloseChannel get exception\n");
    return false;
  }
}

// --- Wrappers ---

bool JexVchanManager::JexCreateListener(uint32_t session, const char* name,
                                        const std::shared_ptr<JexListenerChannel>& channel,
                                        JexListenerHandle** listener) {
  KYX_LOG(kLogDebug, "JexVchanManager::JexCreateListener()", "Session:%d data:%p\n",
          static_cast<int32_t>(session), static_cast<void*>(channel.get()));
  *listener = nullptr;
  JexApiTable* api = JexApi();
  if (api == nullptr || api->CreateListener == nullptr) {
    KYX_LOG(kLogError, "JexVchanManager::JexCreateListener()", "JEX createListener is NULL\n");
    return false;
  }
  int32_t status;
  if (JexHubMode()) {
    // A hub serves many Flurn sessions: the session here is the unique
    // number of one of them, which names its hub session.
    uint64_t hubSession = 0;
    if (api->CreateHubListener == nullptr) {
      KYX_LOG(kLogError, "JexVchanManager::JexCreateListener()", "JEX createListener is NULL\n");
      return false;
    }
    // A session without a hub session gets status 1 and so shares the failure path of a refused
    // listener.
    if (!SessionUtils::LookupUniqueSid(session, nullptr, &hubSession)) {
      KYX_LOG(kLogError, "JexVchanManager::JexCreateListener()",
              "No Flurn session id for %p session %d",
              reinterpret_cast<void*>(static_cast<uintptr_t>(hubSession)),
              static_cast<int32_t>(session));
      status = 1;
    } else {
      status = api->CreateHubListener(hubSession, name, &kListenerCallbacks,
                                      ClientData(channel->handle), listener);
    }
  } else {
    status = api->CreateListener(session, name, &kListenerCallbacks, ClientData(channel->handle),
                                 listener);
  }
  // The pointer is cleared so that the caller does not keep, and later close, a listener that was
  // not created.
  if (status != 0) {
    *listener = nullptr;
    KYX_LOG(kLogError, "JexVchanManager::JexCreateListener()", "JEX createListener status = %d\n",
            status);
    return false;
  }
  // Names with "RPC##" go on only for a creator side channel. For other types the call ends here:
  // the listener is created but not activated, and the channel is not entered in the maps.
  if (std::strncmp(name, "RPC##", 5) == 0 && channel->GetType() != kJexCreatorSide) return true;
  if (api->ActivateListener == nullptr) {
    KYX_LOG(kLogError, "JexVchanManager::JexCreateListener()", "JEX createListener[%s] is NULL\n",
            name);
    return false;
  }
  // Must come before the activation: the connect callback finds the channel through its handle
  // alone and would drop the event if the entry were not there yet.
  AddNewChannel(static_cast<int32_t>(channel->session), name, channel);
  // On failure the channel stays in the maps and the caller takes it out, RegisterListener through
  // RemoveChannel and OpenChannel through EraseLocked.
  if (api->ActivateListener(*listener) != 0) {
    KYX_LOG(kLogError, "JexVchanManager::JexCreateListener()",
            "JEX connection listener[%s] activated failed\n", name);
    return false;
  }
  KYX_LOG(kLogInfo, "JexVchanManager::JexCreateListener()",
          "JEX connection listener[%s] activated succeeded\n", name);
  return true;
}

bool JexVchanManager::JexCloseListener(JexListenerHandle* listener) {
  KYX_LOG(kLogTrace, "JexVchanManager::JexCloseListener()", "listener=%p\n",
          static_cast<void*>(listener));
  JexApiTable* api = JexApi();
  return api != nullptr && api->CloseListener != nullptr && api->CloseListener(listener) == 0;
}

// The channel must already be in the handle map, since the open, close and receive callbacks get
// nothing but its handle.
bool JexVchanManager::JexOpenChannel(JexConnectionHandle* connection, const char* name,
                                     uint64_t session, uint32_t openConstant, uint32_t openFlags,
                                     JexListenerChannel* channel, JexChannelHandle** out) {
  JexApiTable* api = JexApi();
  if (api == nullptr || api->OpenChannel == nullptr) return false;
  int32_t status = api->OpenChannel(connection, name, session, &kChannelCallbacks, openConstant, 0,
                                    openFlags, 0, 0, ClientData(channel->handle), out);
  KYX_LOG(kLogDebug, "JexVchanManager::JexOpenChannel()", " %s[%d]\n",
          status == 0 ? "Succeed" : "Failed", status);
  return status == 0;
}

bool JexVchanManager::JexRejectChannel(JexChannelHandle* channel) {
  JexApiTable* api = JexApi();
  if (api == nullptr || api->RejectChannel == nullptr) return false;
  bool ok = api->RejectChannel(channel, 0, 0, 0) == 0;
  KYX_LOG(kLogDebug, "JexVchanManager::JexRejectChannel()", "JEX rejectChannel %p return %d \n",
          static_cast<void*>(channel), ok ? 1 : 0);
  return ok;
}

bool JexVchanManager::JexResumeChannel(JexChannelHandle* channel) {
  JexApiTable* api = JexApi();
  return api != nullptr && api->ResumeChannel != nullptr && api->ResumeChannel(channel, 0, 0) == 0;
}

// The reason goes to the log alone; the library is passed 0. A missing library function gives 1,
// so callers can treat every nonzero result as a failed close.
int32_t JexVchanManager::JexCloseChannel(JexChannelHandle* channel, uint32_t reason) {
  KYX_LOG(kLogTrace, "JexVchanManager::JexCloseChannel()", "Close channel %p reason %d\n",
          static_cast<void*>(channel), reason);
  JexApiTable* api = JexApi();
  if (api == nullptr || api->CloseChannel == nullptr) return 1;
  int32_t rc = api->CloseChannel(channel, 0);
  KYX_LOG(kLogDebug, "JexVchanManager::JexCloseChannel()", "JEX close channel return %d\n", rc);
  return rc;
}

// The record comes back as the last argument of JexSendCompleteCb, which deletes it, so it must be
// a JexSendRecord made with new, or null.
bool JexVchanManager::JexSend(JexChannelHandle* channel, const void* data, uint32_t length,
                              void* record) {
  JexApiTable* api = JexApi();
  if (api == nullptr || api->Send == nullptr || channel == nullptr) return false;
  uint64_t value = 0;
  return api->Send(channel, 0, 0, data, length, record, &value) == 0;
}

void JexVchanManager::JexRecvComplete(JexChannelHandle* channel, void* buffer) {
  JexApiTable* api = JexApi();
  if (api != nullptr && api->RecvComplete != nullptr && channel != nullptr) {
    api->RecvComplete(channel, buffer);
  }
}

// --- Callbacks ---

namespace {

void OnConnectCb(const char* name, JexConnectionHandle* connection, uint64_t hub, int32_t value,
                 uint32_t session, void* clientData) {
  KYX_LOG(kLogDebug, "JexVchanManager::OnConnectCb()", "Listener[%s][%p] userData[%p]\n",
          name ? name : "", static_cast<void*>(connection), clientData);
  // The shared pointer keeps the object alive for the whole event, even if another thread removes
  // it from the maps meanwhile. The mutex is not held while the object handles the event.
  std::shared_ptr<JexListenerChannel> object =
      JexVchanManager::FindChannelByHandle(HandleOf(clientData));
  if (!object) {
    KYX_LOG(kLogError, "JexVchanManager::OnConnectCb()",
            "JEX OnConnectCb clientdata %p listener %p \n", clientData, clientData);
    return;
  }
  object->OnConnectCb(name, connection, hub, value, session);
}

void OnDisconnectCb(int32_t value, uint32_t session, void* clientData) {
  KYX_LOG(kLogTrace, "JexVchanManager::OnDisconnectCb()", "clientData = %p \n", clientData);
  std::shared_ptr<JexListenerChannel> object =
      JexVchanManager::FindChannelByHandle(HandleOf(clientData));
  if (object) object->OnDisconnectCb(value, session);
}

void OnCloseCb(JexListenerHandle* listener, void* clientData) {
  std::shared_ptr<JexListenerChannel> object =
      JexVchanManager::FindChannelByHandle(HandleOf(clientData));
  if (!object) {
    KYX_LOG(kLogWarn, "JexVchanManager::OnCloseCb()",
            "JEX OnCloseCb clientdata %p listener %p already freed\n", clientData,
            static_cast<void*>(listener));
    return;
  }
  // The object stays in the maps with its use count untouched; it just stops counting as connected
  // in GetConnectState.
  object->connected = 0;
}

void OnPeerOpenCb(const char* name, int32_t, JexChannelHandle* pending, uint32_t, uint32_t,
                  uint64_t, uint64_t, void* clientData) {
  // A null name is treated as empty, and an empty name ends in a refusal below.
  std::string text = name != nullptr ? name : "";
  KYX_LOG(kLogInfo, "JexVchanManager::OnPeerOpenCb()", "JEX OnPeerOpenCb with name [%s] \n",
          text.c_str());
  JexApiTable* api = JexApi();
  auto refuse = [&] {
    // An open nobody takes is refused, so that the opener does not wait.
    if (api != nullptr && api->RejectChannel != nullptr) api->RejectChannel(pending, 0, 0, 0);
  };
  std::shared_ptr<JexListenerChannel> listener =
      JexVchanManager::FindChannelByHandle(HandleOf(clientData));
  if (!listener) {
    KYX_LOG(kLogError, "JexVchanManager::OnPeerOpenCb()", "OnPeerOpenCb clientData is NULL\n");
    refuse();
    return;
  }
  // The limit covers the prefix as well: 31 characters pass and 32 are refused, which leaves 31 -
  // 5 = 26 for a side channel's own name after "RPC##".
  if (text.size() > kMaxPeerName) {
    KYX_LOG(kLogError, "JexVchanManager::OnPeerOpenCb()", "Unsupported peer [%s] \n", text.c_str());
    refuse();
    return;
  }
  int32_t session = static_cast<int32_t>(listener->session);
  std::vector<std::shared_ptr<JexListenerChannel>> expired;
  bool full = false;
  {
    std::lock_guard<std::recursive_mutex> lock(S().mu);
    // There is no timer behind the time-out: old unclaimed channels are swept when a peer opens
    // another one, which also frees their places before the count below.
    ExpireUnclaimedLocked(&expired);
    size_t waiting = 0;
    // Counted per session, so the waiting channels of one session do not use up the places of
    // another.
    for (const auto& [handle, entry] : S().unclaimed) waiting += entry.first == session ? 1 : 0;
    // The limit applies to new side channels. One that is already in the maps may be opened again,
    // since it adds no entry.
    full = text.compare(0, 5, "RPC##") == 0 &&
           waiting >= JexVchanManager::kMaxUnclaimedSideChannels &&
           !JexVchanManager::FindChannel(session, text, true);
  }
  for (const auto& object : expired) {
    JexRegularChannel* channel = AsRegular(object);
    if (channel != nullptr && channel->jexChannel.load() != nullptr) {
      // A callback that found the object before the sweep removed it then sees a finished channel
      // and does nothing more with it.
      channel->state = kJexStateFreed;
      JexVchanManager::JexCloseChannel(channel->jexChannel.load(), 0);
    }
  }
  if (full) {
    KYX_LOG(kLogError, "JexVchanManager::OnPeerOpenCb()",
            "Too many unclaimed side channels, [%s] refused\n", text.c_str());
    refuse();
    return;
  }
  std::shared_ptr<JexListenerChannel> existing = JexVchanManager::FindChannel(session, text);
  std::shared_ptr<JexPeerChannel> peer;
  if (existing) {
    uint32_t type = existing->GetType();
    // Besides protecting the cast below, this refuses a peer open for a name that this side
    // already holds as a listener or creator.
    if (type != kJexPeer && type != kJexPeerSide) {
      KYX_LOG(kLogError, "JexVchanManager::OnPeerOpenCb()",
              "Channle already existed with type %d\n", type);
      refuse();
      return;
    }
    KYX_LOG(kLogDebug, "JexVchanManager::OnPeerOpenCb()",
            "Peer channel already existed, reused.\n");
    peer = std::static_pointer_cast<JexPeerChannel>(existing);
  } else if (text.compare(0, 5, "RPC##") == 0) {
    // The object gets the name without its prefix while the map key keeps the whole text, and it
    // takes over the callback and user data of the listener the open came in on. This branch must
    // precede the "RPC#" one, which would match as well.
    peer = std::make_shared<JexPeerSideChannel>(
        listener->session, text.substr(5), listener->connectCb.load(), listener->userData.load());
    KYX_LOG(kLogInfo, "JexVchanManager::OnPeerOpenCb()", "peer side channel [%s] created\n",
            text.substr(5).c_str());
  } else if (text.compare(0, 4, "RPC#") == 0) {
    JexVchanManager::PluginLookup lookup = S().pluginLookup.load();
    // A peer channel is made only for a name the lookup knows; any other is refused and leaves
    // nothing in the maps.
    if (lookup == nullptr || !lookup(text.c_str())) {
      KYX_LOG(kLogInfo, "JexVchanManager::OnPeerOpenCb()", "No plugin found for [%s]\n",
              text.c_str());
      refuse();
      return;
    }
    peer = std::make_shared<JexPeerChannel>(listener->session, text, listener->connectCb.load(),
                                            listener->userData.load());
    KYX_LOG(kLogInfo, "JexVchanManager::OnPeerOpenCb()", "Peer channel [%s] created\n",
            text.c_str());
  } else {
    KYX_LOG(kLogError, "JexVchanManager::OnPeerOpenCb()", "Unsupported peer [%s] \n", text.c_str());
    refuse();
    return;
  }
  peer->connected = 1;
  peer->connection = listener->connection.load();
  if (!existing) {
    // Entered before the accept, because the library may report the open while AcceptChannel is
    // still running and the callback needs the handle to be known.
    JexVchanManager::AddNewChannel(session, text, peer);
    if (peer->GetType() == kJexPeerSide) {
      std::lock_guard<std::recursive_mutex> lock(S().mu);
      // The handshake time starts here and ends when OpenChannel claims the handle. A reused
      // channel does not get a new start time.
      S().unclaimed[peer->handle] = {session, std::chrono::steady_clock::now()};
    }
  }
  JexChannelHandle* out = nullptr;
  if (api != nullptr && api->AcceptChannel != nullptr) {
    api->AcceptChannel(pending, 0x100, &JexVchanManager::kChannelCallbacks, 0, 0,
                       ClientData(peer->handle), &out);
  }
  // If the accept gave no channel, the object keeps the value it had.
  if (out != nullptr) peer->jexChannel = out;
}

void JexChannelOnOpenCb(JexChannelHandle* channel, int32_t status, uint64_t v1, uint64_t v2,
                        void* clientData) {
  KYX_LOG(kLogDebug, "JexVchanManager::JexChannelOnOpenCb()", "H : %p C: %p S: %d\n",
          static_cast<void*>(channel), clientData, status);
  std::shared_ptr<JexListenerChannel> object =
      JexVchanManager::FindChannelByHandle(HandleOf(clientData));
  JexRegularChannel* regular = AsRegular(object);
  if (regular == nullptr) {
    KYX_LOG(kLogError, "JexVchanManager::JexChannelOnOpenCb()",
            "Invalid clientData for JexChannelOnOpenCb\n");
    return;
  }
  if (status != 0) {
    std::lock_guard<std::recursive_mutex> lock(S().mu);
    uint32_t state = regular->state.load();
    // The channel was closed locally while its open was still pending. The failed open ends that
    // close, so the object is removed here and its own open handling is skipped.
    if (state == kJexStateLocalClose) {
      KYX_LOG(kLogDebug, "JexVchanManager::JexChannelOnOpenCb()", "De-refence %p final cleanup \n",
              static_cast<void*>(regular));
      regular->state = kJexStateFreed;
      EraseLocked(object);
      return;
    }
    if (state == kJexStateFreed) {
      KYX_LOG(kLogDebug, "JexVchanManager::JexChannelOnOpenCb()", "Channel %p already closed.\n",
              static_cast<void*>(regular));
      return;
    }
  } else if (JexVchanManager::AgentMode()) {
    const char* feature =
        PCoIPUtils_GetFeatureName(PCoIPUtils_FindChannelShortName(regular->name.c_str()));
    JexApiTable* api = JexApi();
    if (feature != nullptr && api != nullptr && api->SetChannelFeatureName != nullptr) {
      KYX_LOG(kLogDebug, "JexVchanManager::JexChannelOnOpenCb()", "Set Channel feature name - %s",
              feature);
      // The feature name is set before the object handles the open below, and just in agent mode
      // for a successful open.
      api->SetChannelFeatureName(regular->connection.load(), channel, feature);
    }
  }
  regular->OnChannelOpenCb(channel, status, v1, v2);
  if (status != 0) {
    std::lock_guard<std::recursive_mutex> lock(S().mu);
    // The failed open gives back one use. This comes after OnChannelOpenCb, so the object still
    // has its full count while it handles the failure.
    --regular->useCount;
    KYX_LOG(kLogTrace, "JexVchanManager::JexChannelOnOpenCb()", "Decrease ref %d for %p\n",
            regular->useCount, static_cast<void*>(regular));
  }
}

void JexChannelOnCloseCb(JexChannelHandle*, int32_t, void* clientData) {
  KYX_LOG(kLogTrace, "JexVchanManager::JexChannelOnCloseCb()", "Client data = %p\n", clientData);
  std::shared_ptr<JexListenerChannel> object =
      JexVchanManager::FindChannelByHandle(HandleOf(clientData));
  JexRegularChannel* regular = AsRegular(object);
  if (regular == nullptr) {
    KYX_LOG(kLogError, "JexVchanManager::JexChannelOnCloseCb()",
            "Invalid clientData for JexChannelOnCloseCb\n");
    return;
  }
  uint32_t state = regular->state.load();
  // The channel was already finished, for instance by a waiting close that ran out of time, so its
  // close handling must not run again.
  if (state == kJexStateFreed) {
    KYX_LOG(kLogWarn, "JexVchanManager::JexChannelOnCloseCb()",
            "channel already closed but still recv closecb\n");
    return;
  }
  KYX_LOG(kLogDebug, "JexVchanManager::JexChannelOnCloseCb()", "Channel %p state is %d \n",
          static_cast<void*>(regular), state);
  // These three calls run without the mutex, so the owner's close handling can call back into the
  // manager without holding up other threads.
  regular->CleanupJexRecvBuffer();
  regular->FailBlockingSends();
  regular->OnChannelCloseCb();
  std::lock_guard<std::recursive_mutex> lock(S().mu);
  // Read again because the state may have changed while the mutex was free, for instance through a
  // CloseChannel call in another thread.
  state = regular->state.load();
  if (state == kJexStateLocalClose) {
    regular->state = kJexStateFreed;
    KYX_LOG(kLogDebug, "JexVchanManager::JexChannelOnCloseCb()", "Cleanup for local close %s[%d]\n",
            regular->name.c_str(), state);
    EraseLocked(object);
  } else if (state != kJexStateFreed) {
    // The object stays in the maps until CloseChannel removes it, either in a wait already under
    // way or at a later call.
    regular->state = kJexStatePeerClosed;
    KYX_LOG(kLogDebug, "JexVchanManager::JexChannelOnCloseCb()", "%p state change from %d to %d",
            static_cast<void*>(regular), state, kJexStatePeerClosed);
  }
}

void JexSendCompleteCb(JexChannelHandle* channel, uint32_t status, uint64_t, uint64_t length,
                       uint64_t, void* record) {
  KYX_LOG(kLogTrace, "JexVchanManager::JexSendCompleteCb()", "JexSendCompleteCb [%p] %d len=%llu\n",
          static_cast<void*>(channel), status, static_cast<unsigned long long>(length));
  auto* send = static_cast<JexSendRecord*>(record);
  if (send == nullptr) {
    KYX_LOG(kLogError, "JexVchanManager::JexSendCompleteCb()",
            "ClientData is NULL from sendCompleteCb.\n");
    return;
  }
  if (send->blocking) {
    // The waiter is found through the record, never through the channel,
    // which may be gone.
    std::lock_guard<std::mutex> lock(send->wait->mu);
    // The first result stands: a waiter that has already been given an outcome is not changed by a
    // late completion.
    if (!send->wait->done) {
      send->wait->done = true;
      send->wait->ok = status == 0;
      send->wait->cv.notify_all();
    }
  } else {
    KYX_LOG(kLogTrace, "JexVchanManager::JexSendCompleteCb()",
            "SendCompleteCb in non-block mode.\n");
  }
  // Must stay after the locked block: the mutex belongs to the completion object, which this may
  // free, and the lock has to be released before that.
  delete send;  // releases the completion object
}

void JexOnRecvCb(JexChannelHandle* channel, void* buffer, uint64_t length, uint64_t,
                 void* clientData) {
  std::shared_ptr<JexListenerChannel> object =
      JexVchanManager::FindChannelByHandle(HandleOf(clientData));
  JexRegularChannel* regular = AsRegular(object);
  if (regular == nullptr) {
    KYX_LOG(kLogError, "JexVchanManager::JexOnRecvCb()", "Invalid clientData for JexOnRecvCb\n");
    // No object is left to take the data, so the buffer goes straight back to the library.
    JexVchanManager::JexRecvComplete(channel, buffer);
    return;
  }
  regular->ProcessRcvData(buffer, static_cast<uint32_t>(length));
}

}  // namespace

}  // namespace kyx
