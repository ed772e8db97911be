// The JEX adapter's registry and switchboard: every listener and channel
// object (jex_channels.h) under its (session, name) and its 32-bit handle,
// their use counts, the channel operations the vchan table over JEX calls,
// the wrappers of the library's entries and the callbacks the library calls.
//
// All state is process-wide, under one recursive manager mutex that is never
// held while an event reaches the core or while a waiting close sleeps.
// Sessions are i32 as the callers give them (all ones on the client side).
// The library table is the one of backends/jex_api_table.h (JexApi()).
#ifndef KYX_BACKENDS_JEX_VCHAN_MANAGER_H_
#define KYX_BACKENDS_JEX_VCHAN_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "backends/jex_api_table.h"
#include "backends/jex_channels.h"
#include "channel/vchan_interface.h"

namespace kyx {

class JexVchanManager {
 public:
  // --- Channel operations ---
  static bool RegisterListener(int32_t session, const char* name, VChanConnectCallback callback,
                               void* userData, uint32_t* handle);
  static bool UnregisterListener(uint32_t handle);
  static bool OpenChannel(int32_t session, const char* name, uint32_t option1, uint32_t option2,
                          uint32_t option3, VChanEventCallback callback, void* userData,
                          uint32_t* handle);
  // Only a peer-opened channel can be rejected; it is removed.
  static bool RejectChannel(int32_t session, const char* name, uint32_t reason);
  // local non-zero: a local close, the close callback removes the channel;
  // zero: closes and waits (30 looks, 200 ms apart) for the peer's close.
  static bool CloseChannel(uint32_t handle, bool local, uint32_t reason);
  // Stores channel under (session, name) and its handle; an object it
  // displaces leaves both maps. Always true.
  static bool AddNewChannel(int32_t session, const std::string& name,
                            std::shared_ptr<JexListenerChannel> channel);
  static bool RemoveChannel(int32_t session, const std::string& name);
  static std::shared_ptr<JexListenerChannel> FindChannel(int32_t session, const std::string& name,
                                                         bool mutexHeld = false);
  static std::shared_ptr<JexListenerChannel> FindChannelByHandle(uint32_t handle);
  // 1 when an object of the session other than an "RPC#@" listener is
  // connected.
  static uint32_t GetConnectState(int32_t session);
  // The library's session of this process; -2 when it cannot tell.
  static uint32_t GetCurrentSesssionId();

  // --- Wrappers of the library's entries (false without the entry) ---
  static bool JexCreateListener(uint32_t session, const char* name,
                                const std::shared_ptr<JexListenerChannel>& channel,
                                JexListenerHandle** listener);
  static bool JexCloseListener(JexListenerHandle* listener);
  static bool JexOpenChannel(JexConnectionHandle* connection, const char* name, uint64_t session,
                             uint32_t openConstant, uint32_t openFlags, JexListenerChannel* channel,
                             JexChannelHandle** out);
  static bool JexRejectChannel(JexChannelHandle* channel);
  static bool JexResumeChannel(JexChannelHandle* channel);
  static int32_t JexCloseChannel(JexChannelHandle* channel, uint32_t reason);
  static bool JexSend(JexChannelHandle* channel, const void* data, uint32_t length, void* record);
  static void JexRecvComplete(JexChannelHandle* channel, void* buffer);

  // --- Settings of the process ---
  // Agent mode (set by the JEX loader): sessions resolve through the library
  // and channels get feature names.
  static void SetAgentMode(bool agent);
  static bool AgentMode();
  // The plugin lookup of peer opens of "RPC#" names (installed by the
  // service): true when a plugin takes the name. None installed: none does.
  using PluginLookup = bool (*)(const char* channelName);
  static void SetPluginLookup(PluginLookup lookup);
  // The sleep between the looks of a waiting close (tests shorten it).
  using SleepFn = void (*)(uint32_t ms);
  static void SetCloseSleep(SleepFn sleep);
  // How many objects the maps hold (tests).
  static size_t ObjectCount();
  // Peer side channels that no local side channel has taken ("RPC##" opens
  // the core has not opened): at most kMaxUnclaimedSideChannels per session
  // wait; one that waited longer than the handshake time-out (the service
  // key's "handshakeTTL", milliseconds, default 180000) is closed at the
  // next peer open. SetHandshakeTtl overrides the registry (tests).
  static constexpr size_t kMaxUnclaimedSideChannels = 8;
  static void SetHandshakeTtl(uint32_t ms);

  // The callback records handed to the library.
  static const JexListenerCallbacks kListenerCallbacks;
  static const JexChannelCallbacks kChannelCallbacks;

 private:
  friend class JexListenerChannel;
  static uint32_t NextHandle();
};

}  // namespace kyx

#endif  // KYX_BACKENDS_JEX_VCHAN_MANAGER_H_
