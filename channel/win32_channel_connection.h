// Win32ChannelConnection: the main connection that every Channel creates.
//
// A ChannelConnection learns of incoming data from EVENT_RECV_RDY, which
// posts DATA_READY and lets the "ChannelConnection Thread" read. This
// connection adds the second road: when the channel is opened with the
// receive-event bit (vchan::kCfgRecvEvent, 0x10) and the back end names a
// receive event for it (get_rx_event_name), the connection opens that named
// event (platform/named_event.h, automatic reset), runs a plain receive
// thread that waits on it and reads at once, and opens the channel without
// receive-ready events. Every failure on the way (no entry, a non-zero
// answer, an event that cannot be opened, API version 0) falls back to the
// first road: 0x10 is cleared and CFG_GEN_RECV_RDY (0x8) set, so one reader
// at a time owns the connection's receive frame.
//
// Threads: Connect, Stop and Shutdown run on the threads that connect and
// stop the connection (one at a time per connection); the receive thread
// runs OnDataRecvReady of this connection. The receive thread ends when its
// stop event is set, when a wait fails, and once the owner reports stream-
// data mode (checked each time the receive event fires).
#ifndef KYX_CHANNEL_WIN32_CHANNEL_CONNECTION_H_
#define KYX_CHANNEL_WIN32_CHANNEL_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "channel/channel_connection.h"
#include "platform/thread.h"
#include "platform/waitable.h"

namespace kyx {

// How long StopRecvThread waits for a receive thread after setting its stop
// event before it reports that the thread is late.
inline constexpr uint32_t kRecvThreadStopWaitMs = 30000;

class Win32ChannelConnection : public ChannelConnection {
 public:
  // The base connection of `owner`, then no receive thread, an empty event
  // name and no handles. `inStreamDataMode` (may be empty: never) tells the
  // receive thread that the owner has switched to raw stream data; it is
  // called on the receive thread and must not block.
  Win32ChannelConnection(ChannelConnectionOwner* owner, const char* name, uint32_t connectionType,
                         std::function<bool()> inStreamDataMode = {});
  // Stops a receive thread that still runs, closes both events, then the
  // base destructor stops the connection's own threads.
  ~Win32ChannelConnection() override;

  // The receive-event road when `configFlags` hold 0x10 and the back end
  // names an event (see the header comment), else the receive-ready road;
  // then ChannelConnection::Connect with the resulting flags. False without
  // a table, and when the base connect fails (a receive thread started for
  // it keeps running until Stop, Shutdown or the next Connect).
  bool Connect(const std::string& name, uint32_t configFlags, uint32_t version) override;
  // Stops the receive thread, then the base connection's threads.
  void Stop() override;
  // ChannelConnection::Shutdown (which reaches Stop above), then
  // StopRecvThread once more. True.
  bool Shutdown() override;

  // Starts a receive thread waiting on `recvEvent` with a new stop event
  // (manual reset) written to *stopEvent and its id to *threadId; a thread
  // known before in those fields is stopped after the new one has started.
  // False ("NULL parameter.") for null pointers, or when no thread could be
  // started (both fields are then 0).
  bool StartRecvThread(uint32_t connectionType, platform::Handle recvEvent, uint32_t* threadId,
                       platform::Handle* stopEvent);
  // Sets the stop event of thread *threadId and waits for it to end. True
  // when it ended within kRecvThreadStopWaitMs. A thread that is late is
  // waited for without limit (it is never killed: it may hold the
  // connection's receive frame), and the result is false. False with
  // "Failed to retreive handle for thread id." when there is no such
  // thread. In every case *threadId becomes 0 and *stopEvent is closed.
  bool StopRecvThread(uint32_t* threadId, platform::Handle* stopEvent);

  // For tests and the owner's logs.
  uint32_t RecvThreadId();

 protected:
  // With a receive thread, sets its event; else the base road.
  void ResumeReading() override;

 public:
  std::string RecvEventName();

 private:
  struct RecvThreadParam;
  static uint32_t RecvThreadProc(RecvThreadParam* param);

  std::function<bool()> inStreamDataMode_;
  std::mutex fieldsLock_;  // the four fields below and threads_
  uint32_t recvThreadId_ = 0;
  std::string recvEventName_;
  platform::Handle recvEvent_;
  platform::Handle stopEvent_;
  // Receive threads by id; a thread is known by its id once started.
  std::map<uint32_t, platform::Thread> threads_;
};

// A new connection of `owner` (the one Channel::Init makes).
Win32ChannelConnection* CreateWin32ChannelConnection(ChannelConnectionOwner* owner,
                                                     const char* name, uint32_t connectionType,
                                                     std::function<bool()> inStreamDataMode = {});

}  // namespace kyx

#endif  // KYX_CHANNEL_WIN32_CHANNEL_CONNECTION_H_
