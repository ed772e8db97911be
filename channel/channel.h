// Channel: one application's endpoint of the service in one remote session.
//
// A Channel owns its main connection (channel/channel_connection.h), the
// registry of its named channel objects and of the peer's objects, and one
// asynchronous queue (channel/async_queue.h) per application thread that
// made itself a dispatcher of it. Everything is routed by thread: a
// process-wide registry maps each dispatcher thread to its Channel and to a
// small dispatcher id (1, 2, ... skipping 0 when the counter wraps), and the
// Channel maps the thread to its queue, so that notifications, replies and
// jobs run on the thread that owns the object.
//
// Received contexts enter through ProcessMessage: one addressed to an
// object is routed through the proxy map (peer handle -> entry) to the
// thread that owns the local object of that name, with the local handle
// written into its header; one without an object is a channel command
// (CREATEOBJECT, DESTROYOBJECT, and the side-channel commands, which a
// derived channel handles through OnSideChannelCommand). A context naming a
// handle that this channel does not know is logged and dropped; nothing
// from the peer is ever used as a pointer.
//
// Locks, outermost first: the channel lock (registry, queues, state, main
// connection pointer), the side-channel lock, the static channel lock
// (process-wide thread maps and the dispatcher counter). All three are
// recursive. Application callbacks never run under any of them: posts that
// the owner thread makes to its own queue while holding one are run once it
// has released them (OwnerPostDeferral).
//
// Lifecycle here is the plain road: construct -> Channel_Init (client) or
// SessionChannel_Init (agent) -> Init(name, session type) -> dispatcher
// threads ThreadInitialize -> Create (open the main channel) -> objects ->
// Close/Stop -> ThreadUninitialize -> destroy. When the main channel closes,
// every object of every queue is shut down (its pending requests get their
// abort callback once) and the peer half of the registry is forgotten; the
// application destroys its objects and creates them again once the channel
// is connected, and a new peer pairs with them by name.
//
// On the agent's single-session road SessionChannel_Init(..., startMonitor)
// registers connect callbacks on the session's tables and a "Session
// Connection Monitor thread" (StartMonitorSession) applies session events in
// order: a disconnect clears the session type, a connect of the other
// protocol replaces the main connection (at once when it is not connected,
// else once it reports DISCONNECTED), a connect of the same protocol
// re-initialises it. The destructor unregisters the callbacks and ends the
// monitor before anything else goes; no callback reaches a destroyed
// channel.
//
// Side channels (channel_side_channels.cc): the channel makes, numbers and
// holds one reference to each side channel of its objects
// (sidechannel/side_channel_connection.h), keeps the one shared secret of
// all of them, connects them when the peer's secret or PCoIP side-channel
// name arrives, and drops them all on Close, Stop, Disconnect and
// destruction.
#ifndef KYX_CHANNEL_CHANNEL_H_
#define KYX_CHANNEL_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "channel/async_queue.h"
#include "channel/channel_connection.h"
#include "channel/channel_connection_owner.h"
#include "channel/pcoip_vchan_api.h"
#include "channel/rpc_callbacks.h"
#include "channel/safe_handle.h"
#include "foundation/qx_event.h"
#include "foundation/qx_mutex.h"
#include "foundation/qx_thread.h"
#include "sidechannel/side_channel_connection.h"

namespace kyx {

class ChannelCtx;
class ChannelObj;
struct AuxFlowInfo;

// The element of a channel's connection message queue: a session event of
// one protocol's table (kind 1), or a request to apply the session type
// (kind 0).
struct ConnMessage : RCObject {
  ConnMessage(uint8_t k, uint32_t type, uint32_t s) : kind(k), sessionType(type), state(s) {}
  uint8_t kind;          // 0 change session, 1 session event
  uint32_t sessionType;  // kind 1: 0 PCoIP, 1 JEX/Flurn; kind 0: 0
  uint32_t state;        // kind 1: 0 disconnected, 1 connected; kind 0: 1
};

// Channel commands (contexts whose object handle is 0).
enum ChannelCommand : int32_t {
  kCmdCreateObject = -100,
  kCmdDestroyObject = 101,
  kCmdExchangeSecret = 102,
  kCmdSendPcoipSideChanName = 103,
  kCmdRuvoRequest = 104,
  kCmdRuvoReply = 105,
};

// The local capability word of an object: version 3.0, MINIRPC, POST.
inline constexpr uint32_t kObjectBaseCapability = 0x3000009;
// An entry's local capability before its local object exists.
inline constexpr uint32_t kEntryInitialCapability = 0x3000001;
// The most names the peer may announce that have no local object yet;
// announcements beyond it are refused and logged.
inline constexpr size_t kMaxPeerOnlyObjects = 4096;
// The longest object name in bytes, for this side's objects and for the
// peer's announcements alike; longer names are refused and logged.
inline constexpr size_t kMaxObjectNameBytes = 255;
// The handle value that means "none".
inline constexpr uint32_t kNoHandle = 0xFFFFFFFFu;

// One object name known to a channel.
struct ChannelObjEntry {
  std::string name;
  uint32_t localHandle = kNoHandle;
  uint32_t peerHandle = kNoHandle;
  uint32_t localCapability = kEntryInitialCapability;
  uint32_t peerCapability = 0;
  uint32_t peerScOptions = 0;
  // The side-channel options the local object's announcement carries.
  uint32_t localScOptions = 0;
  // The peer has forgotten our object (it withdrew its own, or the session
  // ended) although ours lives on: announce it again when the peer comes
  // back, or it never pairs.
  bool announceOwed = false;
};

class Channel : public SafeHandle<kChannelHandleTag>, public ChannelConnectionOwner {
 public:
  explicit Channel(const std::string& token);
  // Stops and destroys the main connection, unregisters every thread of this
  // channel, destroys the queues and the objects that remain.
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  static bool IsValidChannelHandle(const void* channel) {
    return IsValid(static_cast<const Channel*>(channel));
  }

  // --- Tables ---
  // Installs the process-wide tables (copies; a null argument keeps the
  // stored one).
  static void Channel_Init(const PCoIPVChanAPI* vchanTable, const PCoIPVChanAPI* socketTable);
  // 0: the process-wide vchan table; else the socket-channel table. Null
  // when not installed. The record stays valid until the next Channel_Init.
  static const PCoIPVChanAPI* Channel_GetIf(uint32_t connectionType);
  // Agent side, before Init: the session's tables (copied; null: none).
  // Refused when a PCoIP or JEX table is already set, or both are null.
  // With startMonitor, registers the connect callbacks ("RPC#@%04d_%04d")
  // on the session's tables and makes the session-decided event and the
  // connection message queue; a PCoIP session already connected decides
  // session type 0 at once. `privSideChannel` (the private library's side-
  // channel interface) is only kept for the derived channels. `jexShim`: the
  // JEX table came through the shim (its connections then send blocking).
  bool SessionChannel_Init(const PCoIPVChanAPI* pcoip, const PCoIPVChanAPI* sockets,
                           const PCoIPVChanAPI* jex, uint32_t sessionId,
                           const void* privSideChannel = nullptr, bool startMonitor = false,
                           bool jexShim = false);
  // Starts the "Session Connection Monitor thread", which applies session
  // events in order. False without a connection message queue.
  bool StartMonitorSession();
  // The session-decided event (null without a monitor set-up): set when a
  // connect callback or the initial query decides a connected session.
  QXEvent* GetSessionDecidedEvent() { return sessionDecided_.get(); }
  // Applies the current session type: replaces the main connection when it
  // was made for another protocol, else re-initialises it. Monitor thread.
  bool ChangeSession();
  // A session of `newType` connected (monitor thread).
  void ChangeSessionType(int32_t newType);
  // The session of `sessionType` disconnected (monitor thread).
  void HandleSessionDisconnect(int32_t sessionType);
  // Queues a message for the monitor; dropped when there is no queue.
  void PostConnMessage(RCPtr<ConnMessage> message);
  int32_t GetPendingSessionType();
  // Sets the session type without touching the main connection: a channel
  // made for one known protocol session (the multi-session server's) has
  // its protocol before its first Init.
  void SetSessionType(int32_t sessionType);

  // The data calls of the frames of a channel (or, with a null channel, of
  // the process-wide tables): the table of `connectionType` (0 VCHAN,
  // 1 ASOCK). -500 without a table or for the handle 0xFFFFFFFF (count:
  // -501 for a null count, -500 without a table), -511 when the entry is
  // missing, else the entry's result; the count is written only on success.
  static int32_t ChannelSend(Channel* channel, uint32_t handle, uint32_t connectionType,
                             const void* buffer, uint32_t size, uint32_t* sent, uint32_t last);
  static int32_t ChannelRecv(Channel* channel, uint32_t handle, uint32_t connectionType,
                             void* buffer, uint32_t size, uint32_t* read, uint32_t last);
  static int32_t GetRxQueueByteCount(Channel* channel, uint32_t handle, uint32_t connectionType,
                                     uint32_t* count);

  // --- Lifecycle (the plain road; see the header comment) ---
  // Sets the name once, the session type, and makes the main connection.
  virtual bool Init(const std::string& name, int32_t sessionType);
  // Stops the main connection and drops every side channel. True.
  virtual bool Stop();
  // Opens the main virtual channel.
  virtual bool Create();
  // Closes the main virtual channel (nothing when the state is -1) and
  // drops every side channel.
  virtual bool Close();
  virtual uint32_t GetChannelKind() override { return 1; }
  virtual bool HasSession() { return GetSessionType() != -1; }
  virtual uint32_t GetVchanCfg() { return 10; }
  // Whether the TLS library is to run in FIPS mode; a client channel reads
  // its setting.
  virtual bool IsFIPSModeEnabled() { return false; }
  // The listener of the session's RUVO side channels (the gateway the JEX
  // library names); a client channel in a Flurn session knows it. False
  // here, *info untouched.
  virtual bool GetRuvoListener(AuxFlowInfo* info);
  // The private library's side-channel interface this channel was given
  // (SessionChannel_Init); null without one.
  const void* GetPrivSideChannelInterface() const { return privSideChannel_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetToken() const { return token_; }

  // --- Thread registry and routing ---
  // Makes the calling thread a dispatcher; its id, 0 on failure (already a
  // dispatcher of this channel, or no queue could be made).
  uint32_t ThreadInitialize();
  // Undoes it (destroys the thread's queue); true when there was one.
  bool ThreadUninitialize();
  static Channel* GetChannelByThreadId(uint32_t threadId);
  static Channel* GetCurrentThreadChannel();
  // 0xFFFFFFFF: the calling thread. Only a queue bound to that thread.
  AsyncQueue* GetAsyncQueueByThreadId(uint32_t threadId);
  AsyncQueue* GetChannelAsyncQueue();
  uint32_t GetDispatcherFromThreadId();
  // Caller holds the static channel lock.
  static bool RemoveDispatcherFromThreadId(uint32_t threadId);
  static bool RequestLocalJob(uint32_t dispatcherId, LocalJobFunction job, uint64_t argument);
  // Queues `job` to the queue of dispatcher thread `threadId`, from any
  // thread; false when that thread has no queue (nothing queued).
  static bool RequestJobOnThread(uint32_t threadId, LocalJobFunction job, uint64_t argument);
  bool AsyncCmdOnThread(uint32_t threadId, uint32_t kind, uint64_t first, uint64_t second);
  // False: not posted; the context is still the caller's.
  bool AyncSendRequestOnThread(uint32_t threadId, uint32_t objectHandle, ChannelCtx* context,
                               const _KYXRPC_RequestCallback* callback, uint64_t userData);
  bool PostMessageOnCurrentThread(uint32_t kind, uint64_t first, uint64_t second);
  // On the object's own thread the object is shut down at once; from
  // another thread the shut-down is queued to that thread (true: queued).
  bool DestroyObjectOnThread(uint32_t threadId, uint32_t objectHandle);

  // Sends an outgoing context: through the side channel of that handle when
  // a derived channel has one (SendViaSideChannel), else the main
  // connection. Takes the context in every case. False for a null context
  // and when the main connection refused it (nothing sent, no reply will
  // come); true when it was queued, and when there is no main connection
  // (nothing sent, logged).
  bool Send(ChannelCtx* context, uint32_t sideChannelHandle);
  // Delivers an incoming request or reply to the queue of the thread that
  // owns its object. False: the caller keeps the context.
  bool SendToAsyncQueue(ChannelCtx* context) override;

  // --- State queries ---
  int32_t GetChannelState();
  int32_t GetConnectionState();
  // Low 8 bits of the peer's capability word; -1 without a main connection.
  int32_t GetPeerCapability();
  int32_t GetPeerVersion();
  // The receive thread's entry: reads what waits on the main channel.
  void ReadData();

  // --- Objects and channel commands ---
  // Takes the context.
  bool ProcessMessage(ChannelCtx* context) override;
  // On a dispatcher thread of this channel. The object belongs to the
  // caller's thread; destroy it there (DestroyChannelObject with
  // destroyInQueue, or DestroyChannelObject then delete). False with nothing
  // created for a name longer than kMaxObjectNameBytes, a name this side
  // already has, a thread that is not a dispatcher, or an announcement the
  // main connection refuses (a name the peer had announced then waits for a
  // local object again); false with the object registered (and stored in
  // *object) but not announced when there is no main connection.
  bool CreateChannelObject(const std::string& name, const _KYXRPC_ObjectNotifySink* sink,
                           void* userData, uint32_t options, ChannelObj** object);
  // Withdraws the local object of that name and tells the peer. With
  // destroyInQueue the owner queue shuts it down first. The object is
  // deleted here; call on its owner thread.
  bool DestroyChannelObject(const std::string& name, bool destroyInQueue);
  bool PeerCreateChannelObjHandler(const std::string& name, uint32_t peerHandle,
                                   uint32_t peerCapability, uint32_t peerOptions);
  bool PeerDestroyChannelObjHandler(const std::string& name, uint32_t peerHandle);
  // -1 unknown, 5 announced by the peer only, else the object's state.
  int32_t GetObjectStateByName(const char* name);
  void CleanupProxies();

  // --- What the main connection calls (ChannelConnectionOwner) ---
  const PCoIPVChanAPI* SessionChannel_GetIf(uint32_t connectionType) override;
  int32_t GetSessionType() override;
  bool SessionJexShim() override;
  // The private service library's side-channel interface that
  // SessionChannel_Init was given (a KyxSideChannelInterface, opaque here),
  // through which the agent end of a TCP side channel waits for its client;
  // null when none was given (the library not loaded, or a client channel).
  const void* GetPrivSideChannelInterface();
  void SetChannelState(int32_t state) override;
  // Sets the channel state and returns the number of this set. With
  // `onlyAfterSet` non-zero, sets only if that set is still the latest one
  // and returns 0 otherwise.
  uint64_t StoreChannelState(int32_t state, uint64_t onlyAfterSet);
  void Disconnect() override;
  void Emit(uint32_t eventKind, int32_t state) override;
  bool HasPeerSharedSecret() override;
  bool ConnectSideChannel(uint32_t sideChannelHandle) override;
  bool IsDeliveryBacklogged(const ChannelCtx* context, bool peerHandle) override;

  // --- Side channels of the channel's objects ---
  // Creates a side channel of `type` (1 PCoIP, 2 TCP, 3 RUVO) for object
  // `objectHandle`, numbers it (*sideChannelHandle) and keeps it. False
  // when the type is unknown, its table is missing, a TCP listener cannot
  // be found, RUVO comes without its connection information, or no side
  // channel can be made.
  bool AddSideChannelConnection(uint32_t objectHandle, uint32_t type, const std::string& name,
                                uint32_t capabilities, uint32_t* sideChannelHandle,
                                const RuvoConnectionInfo* ruvo, PollParamPtr pollParameter);
  // Keeps the side channel under its handle and the handle under the
  // object; hands it a PCoIP name the peer sent before it existed. True.
  virtual bool AddToSideChannelMap(uint32_t sideChannelHandle, SideChannelConnection* sideChannel,
                                   uint32_t objectHandle);
  // Closes and forgets one side channel; 0xFFFFFFFF: true at once. A side
  // channel whose close fails stays.
  bool DisconnectSideChannel(uint32_t sideChannelHandle);
  bool IsSideChannelAvailable(uint32_t type);
  // Switches the channel to raw stream data for the named object (once):
  // every side channel switches, the main connection shuts down, the
  // thread queues go. True when *socketHandle holds the object's TCP socket
  // (the caller sets it to 0xFFFFFFFF first).
  bool SwitchToStreamDataMode(const char* objectName, uint32_t* socketHandle);
  // Empty when absent (logged).
  RCPtr<SideChannelConnection> GetSideChannelByHandle(uint32_t sideChannelHandle);
  // The side channel of a socket in stream-data mode; empty when absent.
  static RCPtr<SideChannelConnection> FindSideChannelByHandle(int32_t socketHandle);
  // The queue of the object that uses the side channel, the object in
  // *object. Caller holds the channel lock.
  AsyncQueue* FindChannelObjBySideChannelHandle(uint32_t sideChannelHandle, ChannelObj** object);
  // Side-channel threads: the whole connection succeeded / failed.
  virtual void OnSideChannelConnected(uint32_t sideChannelHandle);
  virtual void OnSideChannelFailed(uint32_t sideChannelHandle);
  // A RUVO socket of a side channel connected: continue on the connection
  // thread.
  void OnRuvoAsockConnected(uint32_t sideChannelHandle);
  // Clears every side channel's connected flag and drops them all.
  void ReleaseSideChannels();
  // The listener of a service's TCP side channels; a derived channel knows
  // where to look. False here.
  virtual bool GetListenerInformation(const std::string& serviceName, std::string& listener);
  void GetSharedSecret(SharedSecret* out);
  // The agent side's new secret (the side channel writes it).
  void SetSharedSecret(const SharedSecret& secret);
  uint32_t GetStreamDataMode() const { return streamDataMode_.load(); }
  // The handles of the side channels, ascending (for tests and logs).
  std::vector<uint32_t> SideChannelHandles();
  // The side channel of an object; kNoHandle when none.
  uint32_t ObjectSideChannel(uint32_t objectHandle);

  // For tests: the next dispatcher id.
  static void SetDispatcherCounterForTesting(uint32_t next);

 protected:
  // A derived channel's side channels: send through the side channel of
  // that handle and return true, or false when it has none (the context is
  // then untouched). Called without the channel lock.
  virtual bool SendViaSideChannel(ChannelCtx* context, uint32_t sideChannelHandle);
  // Channel commands 102 to 105 (context still owned by the caller).
  virtual void OnSideChannelCommand(ChannelCtx* context, int32_t command);
  // Drops every peer handle (the peer's session ended).
  void ForgetPeerObjects();
  // Makes a side channel (CreateSideChannelConnection of sidechannel/);
  // tests put their own here.
  virtual RCPtr<SideChannelConnection> MakeSideChannel(const std::string& sideChannelName,
                                                       uint32_t type, uint32_t capabilities,
                                                       const PCoIPVChanAPI* table,
                                                       const RuvoConnectionInfo* ruvo,
                                                       PollParamPtr pollParameter);
  // The service name of a token's TCP side channels; the token itself here.
  virtual std::string ServiceNameForToken(const std::string& token);

  QXMutex& channelLock() { return channelLock_; }

  // Ends everything that calls into this channel from other threads: the
  // connect callbacks, the session monitor, the main connection's threads
  // and the side channels. A derived channel calls it in its destructor
  // before its own parts go: those threads call its overrides, which a
  // destruction already under way would take from under them (and the base
  // destructor would run them as the base's). Once only; the base destructor
  // calls it too.
  void EndCallsIntoChannel();

 private:
  uint32_t GetLocalCapacity(uint32_t options);
  static QXMutex& StaticLock();
  // Removes the thread -> channel entry; caller holds StaticLock().
  static void UnmapThread(uint32_t threadId);
  // Drops the stream-socket entry; caller holds StaticLock().
  static void ForgetStreamSocket(int32_t socketHandle);
  static bool MonitorProc(void* argument, QXThread* thread);
  static void BaseDummyCB(int32_t sessionType, void* context, uint32_t connectHandle, int32_t event,
                          void* eventData);
  static void PcoipConnectCallback(void* context, uint32_t connectHandle, int32_t event,
                                   void* eventData);
  static void JexConnectCallback(void* context, uint32_t connectHandle, int32_t event,
                                 void* eventData);
  void SessionMonitorLoop();
  // Queues the CREATEOBJECT of the entry's local object on the main
  // connection. Caller holds the channel lock.
  bool AnnounceLocked(ChannelObjEntry* entry);
  // Announces again every local object the peer has forgotten (the channel
  // connected again).
  void AnnounceOwedObjects();
  void StopMonitor();
  std::unique_ptr<ChannelConnection> MakeMainConnection();

  std::string name_;
  int32_t sessionType_ = -1;
  int32_t pendingSessionType_ = -1;
  std::map<uint32_t, std::unique_ptr<AsyncQueue>> threadQueues_;
  std::unique_ptr<ChannelConnection> mMainChannel;
  // Held shared by Send while it encodes and queues outside the channel
  // lock, and exclusively (without the channel lock) by whoever is about to
  // destroy a main connection it took out of mMainChannel, so that no send
  // is inside it then.
  std::shared_mutex mainChannelUse_;
  // Waits until no Send is inside a connection taken out of mMainChannel.
  // Without the channel lock.
  void WaitForMainChannelSends();
  QXMutex channelLock_;
  // Held by the session monitor while it re-initialises or replaces the
  // main connection, and by Create while it opens the channel on it: a
  // re-initialisation clears the connection's event queue, and an open's
  // events queued before that would be lost (the channel would never
  // report the open). Taken before the channel lock, never inside it.
  std::mutex sessionChangeMu_;
  QXMutex sideChannelLock_;
  std::map<std::string, std::unique_ptr<ChannelObjEntry>> objectEntries_;
  std::map<std::string, ChannelObj*> name2ChannelObj_;
  std::map<uint32_t, ChannelObjEntry*> proxies_;
  std::map<uint32_t, AsyncQueue*> objectQueues_;
  size_t peerOnlyEntries_ = 0;
  std::atomic<uint32_t> streamDataMode_{0};
  int32_t streamSocket_ = -1;                                      // channel lock
  SharedSecret sharedSecret_;                                      // channel lock
  std::map<uint32_t, RCPtr<SideChannelConnection>> sideChannels_;  // side-channel lock
  std::map<uint32_t, uint32_t> objectSideChannels_;  // object -> side channel; channel lock
  std::string pendingPcoipSideChanName_;             // channel lock
  int32_t channelState_ = 0;                         // channel lock
  // Counts the sets of channelState_ (channel lock), so that a state sampled
  // from the connection is applied only when no event came after it.
  uint64_t channelStateSets_ = 0;
  std::string token_;
  uint32_t mainThreadId_ = kNoHandle;
  // The session's tables (agent side); unset when not given.
  std::unique_ptr<PCoIPVChanAPI> sessionPcoip_;
  std::unique_ptr<PCoIPVChanAPI> sessionJex_;
  bool sessionJexShim_ = false;
  std::unique_ptr<PCoIPVChanAPI> sessionSockets_;
  uint32_t sessionId_ = 0;
  const void* privSideChannel_ = nullptr;
  // The session monitor (agent side).
  std::atomic<bool> monitorStop_{false};
  bool callsEnded_ = false;  // the destroying thread's
  std::unique_ptr<QXEvent> sessionDecided_;
  std::unique_ptr<MessageQueue<ConnMessage>> connQueue_;
  std::atomic<bool> monitorStarted_{false};
  uint32_t pcoipConnectHandle_ = 0;
  uint32_t jexConnectHandle_ = 0;
  QXThread monitorThread_{"Session Connection Monitor thread"};
};

}  // namespace kyx

#endif  // KYX_CHANNEL_CHANNEL_H_
