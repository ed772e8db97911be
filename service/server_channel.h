// ServerChannel: the agent-side channel of one application in one remote
// session, and the collector that deletes the channels of ended server
// threads.
//
// On the single-session road the application's own thread drives the
// channel and its session record (service/session_record.h) owns it; the
// main thread below is never started. On the multi-session road each
// protocol session gets a ServerChannel whose "Main server app thread" runs
// the application's callbacks and pumps the channel's messages; once that
// thread has been told to quit, the channel is handed to the garbage
// collector, which deletes it when the thread has ended.
#ifndef KYX_SERVICE_SERVER_CHANNEL_H_
#define KYX_SERVICE_SERVER_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backends/jex_msg_channel.h"
#include "channel/channel.h"
#include "foundation/qx_mutex.h"
#include "foundation/qx_thread.h"
#include "foundation/user_data_map.h"
#include "kyxServerInterface.h"

namespace kyx {

// The loopback listener of the agent's TCP side channels.
inline constexpr char kServerListener[] = "127.0.0.1:9427";
// The one token longer than 16 characters that is accepted; its channel
// name uses a short hexadecimal form.
inline constexpr char kLegacyToken[] = "CiscoVirtualChannel";

class ServerChannel : public Channel {
 public:
  // `token` may be null (then the executable's name names the channel).
  // Enters the channel in the process's handle map of server channels.
  ServerChannel(const char* token, uint32_t sessionId);
  // Leaves the handle map; then the Channel goes. The main thread, when it
  // was started, must have ended (the collector waits for it).
  ~ServerChannel() override;

  // "RPC#<token>#<pid>_<session>" (both signed decimal, four digits at
  // least), cut to 31 characters; the legacy token uses "%04X%03X" of the
  // process id and the session id's low 12 bits, and for a process id over
  // 0xFFFF all seven digits for the id ("%07X"). An empty token is
  // replaced by the executable's name (cut at 16 characters, then at its
  // last '.').
  //
  // Linux process ids have up to seven digits: the cut at 31 characters
  // takes the session digits first (they are the same for every process of
  // a session), so the process id, which keeps the names of one session's
  // applications apart, stays whole for every token of up to 19 characters.
  // A longer token that leaves the id cut is logged as a warning.
  static std::string CreateChannelName(const std::string& token, uint32_t sessionId);
  // The same for a given process id (tests).
  static std::string CreateChannelName(const std::string& token, uint32_t sessionId,
                                       uint32_t processId);

  // The channel takes its name at its first Init; an empty name (what the
  // start-up and the session monitor pass) means CreateChannelName's.
  bool Init(const std::string& name, int32_t sessionType) override;
  bool Stop() override;
  uint32_t GetChannelKind() override { return 2; }
  // Medium priority with the receive-event bit (0x12).
  uint32_t GetVchanCfg() override { return 0x12; }
  // Always kServerListener, whatever the service.
  bool GetListenerInformation(const std::string& serviceName, std::string& listener) override;
  // Files the side channel, makes its shared secret and sends it to the
  // peer (EXCHANGESECRET), then the side channel's PCoIP name
  // (SENDPCOIPSIDECHANNAME), both on the main channel. False (logged) when
  // the secret or the name cannot be made.
  bool AddToSideChannelMap(uint32_t sideChannelHandle, SideChannelConnection* sideChannel,
                           uint32_t objectHandle) override;

  // --- The main thread (multi-session road) ---
  // False (logged) when the thread cannot be started.
  bool StartMainThread();
  // The thread's procedure: one RunMainThread, then the thread ends.
  static bool MainThreadProc(void* channel, QXThread* thread);
  // Becomes the dispatcher, runs the callbacks and pumps messages until
  // WM_QUIT, "AsyncQueueQuit" or the thread's stop event; then stops and
  // closes the channel, runs the exit callbacks, leaves the dispatcher set
  // and wakes the garbage collector. False.
  bool RunMainThread();
  QXThread& mainThread() { return mainThread_; }
  // Set by the main thread's last step, just before it wakes the collector:
  // from then on the thread only returns.
  bool MainLoopDone() const { return mainLoopDone_.load(); }

  // The application's server callbacks and their user data (multi-session
  // road; set before the main thread starts; all null on the single-session
  // road). onServerConnected is the multi-session server's to call.
  void SetServerSink(const _KYXService_ServerNotifySink& sink, uint64_t userData) {
    sink_ = sink;
    userData_ = userData;
  }

  // --- Message channels (multi-session road, Flurn sessions only) ---
  // Joins the JEX message channel `name` of the server's session (logged
  // refusals: a name the server already holds, a PCoIP session). The
  // application learns the channel's handle from onMsgChannelOpened.
  bool OpenMsgChannel(uint64_t userData, const std::string& name,
                      const _KYXService_MsgChannelSink* sink);
  // Takes the channel out of the map and closes it with the library.
  bool CloseMsgChannel(const std::string& name);
  // Takes the channel out of the map only (empty when absent, logged); the
  // caller closes it with the library once it holds no lock that the
  // library's callbacks wait for.
  // With `only`, the entry is taken only when it holds that channel.
  RCPtr<JexMsgChannel> TakeMsgChannel(const std::string& name, const JexMsgChannel* only = nullptr);
  // The library's information of member `jexId` of the server's session.
  bool GetMsgChannelInfo(uint64_t jexId, _KYXService_MsgChannelInfo* info);
  // Closes every channel still held: the server's thread ends, or the
  // server goes (nothing could receive their messages any more).
  void CloseAllMsgChannels();
  size_t MsgChannelCount();

  uint64_t GetServerHandle() const { return serverHandle_; }
  uint32_t GetSessionId() const { return sessionId_; }
  const std::string& GetServerToken() const { return serverToken_; }
  const std::string& GetChannelName() const { return channelName_; }

  // The process's handle map of server channels (it owns none of them).
  static UserDataMap<ServerChannel*>& HandleMap();

 private:
  const std::string serverToken_;
  const uint32_t sessionId_;
  const std::string channelName_;
  QXThread mainThread_{"Main server app thread"};
  uint64_t serverHandle_ = 0;
  uint64_t userData_ = 0;
  void* instanceData_ = nullptr;
  std::atomic<bool> mainLoopDone_{false};
  _KYXService_ServerNotifySink sink_{};
  QXMutex msgChannelLock_;
  std::map<std::string, RCPtr<JexMsgChannel>> msgChannels_;  // guarded by msgChannelLock_
};

// The process's collector of ended server channels. It owns every channel
// handed to it; its thread "MutiUserServer garbage collect Thread" starts
// with the first channel, makes a pass every hour or when a server thread
// ends (woken), and deletes the channels whose main thread has ended. The
// pass after Stop stops the threads still running and deletes everything.
class ServerChannelGarbageCollector : public SafeHandle<kChannelHandleTag> {
 public:
  static ServerChannelGarbageCollector& Instance();

  // Takes `channel`. A channel already stored under the same session number
  // is replaced and deleted at once (after its main thread, asked to stop,
  // has ended), so that nothing leaks. `keep` (may be empty) is dropped
  // only after the channel is deleted: what its connections call into (a
  // back end's library) stays loaded until then.
  void AddServerChannel(uint32_t sessionId, ServerChannel* channel,
                        std::shared_ptr<void> keep = nullptr);
  // One pass (see the class comment). True while no stop is requested.
  bool RunGarbageCollector();
  static bool ThreadProc(void* collector, QXThread* thread);
  // Wakes the collector's thread for a pass now. Never takes the collector
  // lock (a final pass holds it while it waits for server threads, whose
  // last step is this call).
  void Wakeup();
  // Requests the stop, then waits without limit for the final pass.
  bool Stop();
  // For tests: the channels waiting to be deleted.
  size_t PendingCount();

  ~ServerChannelGarbageCollector() override;

 private:
  ServerChannelGarbageCollector();
  // The current thread object (replaced by each Stop).
  QXThread& Thread();
  // One pass over the table; caller holds the lock.
  void Collect(bool stopping);

  QXMutex lock_;
  // Guards only the pointer below, never held while waiting.
  std::mutex threadLock_;
  std::unique_ptr<QXThread> thread_;
  struct Pending {
    ServerChannel* channel;
    std::shared_ptr<void> keep;
  };
  std::map<uint32_t, Pending> channels_;
};

}  // namespace kyx

#endif  // KYX_SERVICE_SERVER_CHANNEL_H_
