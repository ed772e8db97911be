// A JEX message channel of a multi-session server: one server's membership
// in a named group of the JEX library, through which it exchanges messages
// with the group's other members outside the main channel.
//
// The object lives in the back ends so that the JEX manager can hold it
// without linking the service: the server that opened it owns it (its
// message-channel map), the manager holds further references while it
// uses it. The library, its callbacks and the application know it only by
// its id in the process's handle map of message channels.
//
// Events of a message channel (its open, a message) are reported through
// the hook that the multi-session server installs; it posts them to the
// thread of the server that owns the channel.
#ifndef KYX_BACKENDS_JEX_MSG_CHANNEL_H_
#define KYX_BACKENDS_JEX_MSG_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/rc_object.h"
#include "foundation/user_data_map.h"
#include "kyxServerInterface.h"

namespace kyx {

// The events of a message channel (the kinds of the server's queue that
// carry them, 16 and 18, and the close in between).
enum JexMsgChannelEvent : uint32_t {
  kMsgChannelOpened = 16,  // arg1: the channel's handle
  kMsgChannelClose = 17,   // arg1: the channel's handle
  kMsgChannelData = 18,    // arg1: the channel's handle; arg2: AsyncMsgChannelData*
};

class JexMsgChannel : public RCObject {
 public:
  // Enters the channel in the handle map of message channels. A null sink
  // is kept as four null entries.
  JexMsgChannel(uint64_t userData, const std::string& name, const std::string& token,
                uint32_t session, uint64_t protocolSession, const _KYXService_MsgChannelSink* sink);
  // Leaves the handle map.
  ~JexMsgChannel() override;
  JexMsgChannel(const JexMsgChannel&) = delete;
  JexMsgChannel& operator=(const JexMsgChannel&) = delete;

  static UserDataMap<JexMsgChannel*>& HandleMap();
  // Empty when the handle names no live channel.
  static RCPtr<JexMsgChannel> FindByHandle(uint64_t handle);

  uint64_t userData() const { return userData_; }
  const std::string& token() const { return token_; }
  const std::string& name() const { return name_; }
  // The unique session number of the server.
  uint32_t session() const { return session_; }
  // The JEX session of the server.
  uint64_t protocolSession() const { return protocolSession_; }
  const _KYXService_MsgChannelSink& sink() const { return sink_; }
  uint64_t handle() const { return handle_; }

  // Filled by the JEX manager: whether the library reported the channel
  // open, the library's handle of the channel and the application handle
  // of this member's own id in the group.
  bool opened() const { return opened_.load(); }
  void setOpened(bool opened) { opened_.store(opened); }
  uint64_t jexMsgChannel() const { return jexMsgChannel_.load(); }
  // The open callback's report (status 0: the handle, else 0).
  void setJexMsgChannel(uint64_t channel) {
    openReported_.store(true);
    jexMsgChannel_.store(channel);
  }
  // The handle the library's open returned, kept only while the open
  // callback has not reported.
  void KeepOpeningHandle(uint64_t channel) {
    uint64_t none = 0;
    if (!openReported_.load()) jexMsgChannel_.compare_exchange_strong(none, channel);
  }
  // Set when the channel leaves its server: no callback of the
  // application runs for it afterwards.
  bool closed() const { return closed_.load(); }
  void MarkClosed() { closed_.store(true); }
  uint64_t jexGroupHandle() const { return jexGroupHandle_.load(); }
  void setJexGroupHandle(uint64_t handle) { jexGroupHandle_.store(handle); }

 private:
  const uint64_t userData_;
  const std::string token_;
  const std::string name_;
  const uint32_t session_;
  const uint64_t protocolSession_;
  const _KYXService_MsgChannelSink sink_;
  std::atomic<bool> opened_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> openReported_{false};
  std::atomic<uint64_t> jexMsgChannel_{0};
  std::atomic<uint64_t> jexGroupHandle_{0};
  uint64_t handle_ = 0;
};

// Where the JEX manager reports message-channel events: (unique session
// number of the channel's server, event, arg1, arg2). An event 18 hands
// its record (AsyncMsgChannelData of channel/async_queue.h) to the hook,
// which frees it whatever becomes of the event. Without a hook the manager
// drops the events (and frees the records).
using JexMsgChannelEventHook = void (*)(uint32_t session, uint32_t event, uint64_t arg1,
                                        uint64_t arg2);
void SetJexMsgChannelEventHook(JexMsgChannelEventHook hook);
// Delivers one event to the hook (or frees what it carries).
void ReportJexMsgChannelEvent(uint32_t session, uint32_t event, uint64_t arg1, uint64_t arg2);

}  // namespace kyx

#endif  // KYX_BACKENDS_JEX_MSG_CHANNEL_H_
