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
#include "backends/jex_msg_channel.h"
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

  // --- Message channels (multi-session servers) ---
  // The library's message channels are known to applications by 64-bit
  // handles of this process: one per (unique session number, library id),
  // made on first sight and kept until RemoveMsgChannel. Each operation
  // takes the channel by value and lets it go before it returns.
  //
  // Joins the channel's group; its open callback reports the channel open.
  static bool OpenMsgChannel(RCPtr<JexMsgChannel> channel);
  // The library's close; no callback of the channel runs once it returned.
  // A channel the library never gave a handle has nothing to close.
  static bool CloseMsgChannel(RCPtr<JexMsgChannel> channel);
  // To the member with library id `target` (all ones: every member).
  static bool SendMsgToGroup(RCPtr<JexMsgChannel> channel, uint64_t target, const void* data,
                             uint32_t size);
  // The library's information of member `jexId`, copied into the
  // application's record (may be null).
  static bool GetMsgChannelInfo(uint64_t protocolSession, uint64_t jexId,
                                _KYXService_MsgChannelInfo* info);
  // The library id of an application handle: all ones passes through, an
  // unknown handle gives 0.
  static uint64_t GetMsgChannelHandle(uint64_t handle);
  // Forgets the handle; true when it was known.
  static bool RemoveMsgChannel(uint64_t handle);
  // All ones (the whole group) stays all ones.
  static uint64_t MapMsgChannelHandle(uint32_t session, uint64_t jexId);
  // How many handles are known (tests).
  static size_t MsgChannelHandleCount();
  // The library's record into the application's: texts read within their
  // fields (the library may fill them without a terminating zero), cut to
  // 254 characters and terminated; the token is the short name of the
  // feature name, else the feature name; the first word is not written.
  static void CopyMsgChannelInfo(const JexMsgChannelInfo& from, _KYXService_MsgChannelInfo* to);
  static const JexMsgChannelCallbacks kMsgChannelCallbacks;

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
