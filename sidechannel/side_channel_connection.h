// SideChannelConnection: one side channel of a Channel.
//
// A channel object may move its traffic off the main virtual channel onto a
// side channel: a second PCoIP virtual channel (type 1), a TCP connection
// (type 2) or a RUVO connection over UDP (type 3). The connection opens its
// transport through a virtual-channel table (the session's vchan record, or
// the socket-channel record for TCP and RUVO), proves the shared secret on
// it, frames RPC contexts (full contexts, or MiniRPC messages when the
// object's capability word carries MINIRPC; compressed and encrypted as the
// options say) and reports back to its channel through
// Channel::OnSideChannelConnected / Channel::OnSideChannelFailed. What it
// receives goes to Channel::ProcessMessage, contexts it completes locally to
// Channel::SendToAsyncQueue.
//
// Threads: the "SideChannelConnection Queue Thread" does all sending, handles
// the transport's events and the handshake, and reads when the transport
// signals data by event callback; the "SideChannelConnection Event Thread"
// (only when the transport names a receive event) reads frames. Transport
// callbacks only post to the queue. Connect, Close, Send and
// SwitchToStreamDataMode run on the caller's thread; Close and the
// destructor join both threads (a thread that closes its own connection
// does not wait for itself).
//
// The handshake never blocks the caller: on the agent end it runs on the
// queue thread at the open event; on the client end SendSharedSecret adopts
// the secret and hands the proof to the queue thread, which runs it before
// it handles any event. Either end that fails the proof closes the
// transport and reports the side channel failed: no frame of an unproven
// peer is ever read.
//
// The fields the channel core sets (handles, names, connected) are safe
// from any thread.
#ifndef KYX_SIDECHANNEL_SIDE_CHANNEL_CONNECTION_H_
#define KYX_SIDECHANNEL_SIDE_CHANNEL_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "channel/message_queue.h"
#include "channel/pcoip_vchan_api.h"
#include "channel/rpc_variant.h"
#include "channel/safe_handle.h"
#include "foundation/qx_event.h"
#include "foundation/qx_mutex.h"
#include "foundation/qx_thread.h"
#include "foundation/rc_object.h"
#include "sidechannel/shared_secret.h"
#include "sidechannel/uint_buffer.h"

namespace kyx {

class Channel;
class ChannelCtx;
class SideChannelFrames;

// Side-channel types.
enum SideChannelType : uint32_t {
  kSideChannelPcoip = 1,
  kSideChannelTcp = 2,
  kSideChannelRuvo = 3,
};

// Open-configuration words of a side channel's underlying channel.
inline constexpr uint32_t kSideChannelCfgPrioMed = 2;        // CFG_PRIO_MED
inline constexpr uint32_t kSideChannelCfgPrioMedEvent = 18;  // CFG_PRIO_MED | 0x10
// The size of the buffer GeneratePCoIPSideChanName fills.
inline constexpr size_t kPcoipSideChanNameSize = 32;
// The size of the buffer GenerateASockSideChanName fills.
inline constexpr size_t kASockSideChanNameSize = 260;

// The RUVO connection information of a type-3 side channel, opaque here: it
// passes unchanged from the channel object to the side channel.
struct RuvoConnectionInfo;
// The channel object's poll parameter (an RCObject), passed unchanged to a
// type-3 side channel.
using PollParamPtr = RCPtr<RCObject>;

class SideChannelConnection;

// The plugin manager's table of deferred PCoIP opens, reached through hooks
// that the service installs (this folder never includes the service's).
// open: 0 the peer has opened the name already, 1 kept until the peer's
// open arrives (then SideChannelConnection::ActualOpen runs), other values
// no room. cancel: forgets a kept entry of that connection. Without a hook
// a client-side PCoIP side channel opens at once.
using PcoipSideChannelOpenHook = int (*)(const char* name, SideChannelConnection* connection);
using PcoipSideChannelCancelHook = void (*)(SideChannelConnection* connection);
void SetPcoipSideChannelOpenHooks(PcoipSideChannelOpenHook open, PcoipSideChannelCancelHook cancel);

class SideChannelConnection : public RCObject, public SafeHandle<kChannelHandleTag> {
 public:
  // The kinds of a side channel's message queue element (ChannelMessage).
  enum MessageKind : uint32_t {
    kMsgSend = 0,
    kMsgRecv = 1,
    kMsgVchanOpen = 2,
    kMsgVchanOpenRejected = 3,
    kMsgVchanClosePending = 4,
    kMsgVchanClose = 5,
    kMsgWakeupMsgQueue = 6,
  };
  // The element of a side channel's message queue. A SEND element owns its
  // context (value) until the queue thread takes it.
  struct ChannelMessage : RCObject {
    ChannelMessage(uint32_t k, uint64_t v) : kind(k), value(v) {}
    ~ChannelMessage() override;
    ChannelCtx* TakeContext();
    uint32_t kind;
    uint64_t value;
  };

  // Stream-data states.
  enum StreamDataState : uint32_t { kFramed = 0, kSwitching = 1, kStreamData = 2 };

  // A side channel of `owner` (borrowed: the owner outlives it), not yet
  // connected. `table` is the vchan record (type 1) or the socket-channel
  // record (types 2 and 3), copied; `ruvo` and `pollParameter` are given
  // only for type 3. `capabilities` is the object's agreed capability word:
  // its MINIRPC bit selects MiniRPC framing, SNAPPY compression and AES
  // (TCP and RUVO only) encryption. The open-configuration word starts at 18.
  SideChannelConnection(Channel* owner, const std::string& channelName,
                        const std::string& sideChannelName, uint32_t type, uint32_t capabilities,
                        const PCoIPVChanAPI* table, const RuvoConnectionInfo* ruvo,
                        PollParamPtr pollParameter);

  // --- Operations (virtual slots in the order the channel core knows) ---
  // Slot 2: the open-configuration word the connect passes to the open.
  virtual void SetOpenConfig(uint32_t config) { openConfig_.store(config); }
  // Slot 3: starts the queue thread and opens the transport (or, on the
  // client end of a PCoIP side channel whose peer has not opened yet,
  // defers the open). True when the open succeeded or is deferred.
  virtual bool Connect();
  // Slot 4: ends both threads and closes the transport; connecting is
  // allowed again. True when the close succeeded or nothing was open.
  virtual bool Close();
  // Slot 5: queues a context for sending; takes it in every case. False
  // (the context destroyed, or completed locally as aborted when it waits
  // for a reply) for a null context or a connection that is not connected.
  virtual bool Send(ChannelCtx* context);
  // Slot 6: "%s_%d_%d" of the side-channel name, the process id and the
  // side-channel handle into `out` (kASockSideChanNameSize bytes); true.
  virtual bool GenerateASockSideChanName(char* out);
  // Slot 7: "%*.*s#%s#%s" (at most 16 characters of the side-channel name,
  // "%x_%x" of the process id and the side-channel handle, "PSC"), at most
  // 31 characters, into `out` (kPcoipSideChanNameSize bytes); it also
  // becomes the PCoIP name. True.
  virtual bool GeneratePCoIPSideChanName(char* out);

  // Agent end: a new secret from the system's random source, kept here
  // (its time to live counted from now) and copied into *out and into the
  // owning Channel. Never logged. False when generation failed.
  virtual bool GenerateSharedSecret(SharedSecret* out);
  // Client end: adopts `secret` and hands its proof to the queue thread,
  // which sends the authentication id and waits for the acknowledgement
  // within the handshake TTL; the outcome reaches the channel as
  // OnSideChannelConnected / OnSideChannelFailed. True when the proof
  // started (the transport is open or opening and the queue thread runs).
  virtual bool SendSharedSecret(const SharedSecret* secret);
  // Copies the connection's secret out.
  void GetSharedSecret(SharedSecret* out);
  // Ends the queue and event threads (each given 1000 ms; one still running
  // is logged and joined by Close or the destructor) and marks the side
  // channel as switched to stream data; true.
  virtual bool SwitchToStreamDataMode();
  // The OS socket of an open TCP side channel; -1 for the other types and
  // while no socket is there.
  virtual int32_t GetSocketHandle();

  // --- Caller-framed data (stream-data interface) ---
  virtual bool GetHeaderTailSize(uint32_t options, uint32_t payloadSize, uint32_t* headerSize,
                                 uint32_t* tailSize);
  virtual bool GetHeaderTail(uint32_t options, uint32_t* requestId, uint32_t command,
                             const RpcBlob* payload, uint8_t* header, int32_t headerSize,
                             uint8_t* tail, int32_t tailSize);
  virtual uint32_t GetMinimalSize();
  virtual uint32_t GetDataSize(const uint8_t* messageStart);
  virtual bool GetDataInfo(const uint8_t* message, uint32_t* requestId, uint32_t* type,
                           uint32_t* command, uint8_t* compressedOrEncrypted, RpcBlob* payload);
  // The buffer in *message is the caller's, freed with the library's heap
  // release.
  virtual bool GetStreamData(uint32_t type, uint32_t options, uint32_t* requestId, uint32_t command,
                             const RpcBlob* payload, RpcBlob* message, bool streamMode);

  // Opens the deferred PCoIP side channel `name` now and starts the proof
  // of the owning channel's received secret on it (the plugin manager's
  // call when the peer's open arrives, on the host's callback thread). True
  // when the proof started; false when the open failed or `connection` is
  // not a live side channel.
  static bool ActualOpen(SideChannelConnection* connection, const char* name);

  // The live connection whose transport callbacks carry `callbackData` (the
  // context its open passes to the table); null when it is gone.
  static RCPtr<SideChannelConnection> FromCallbackData(void* callbackData);
  void* GetCallbackData() const {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(callbackId_));
  }

  // The transport's write and read (used by the frames and the handshake).
  // SendData: the whole buffer, backing off while the transport is full;
  // false when it failed or the connection went. ReadData: a buffer of
  // exactly `size` bytes once they are all there; null while fewer have
  // arrived (kept for the next call of the same size) or on a failed read.
  bool SendData(uint32_t handle, const RCPtr<UIntBuffer>& buffer);
  RCPtr<UIntBuffer> ReadData(uint64_t size, bool* moreWaiting, bool* aborted);

  // --- Fields the channel core sets and reads ---
  Channel* GetOwner() const { return owner_; }
  const std::string& GetChannelName() const { return channelName_; }
  // The side-channel name: the base of generated names; on the client end
  // of a PCoIP side channel the channel core writes the name the agent
  // sent here, which also becomes the PCoIP name.
  std::string GetSideChannelName() const;
  void SetSideChannelName(const std::string& name);
  // The name a PCoIP side channel opens (made by GeneratePCoIPSideChanName
  // on the agent end, received on the client end); empty until then.
  std::string GetPcoipName() const;
  void SetPcoipName(const std::string& name);
  uint32_t GetType() const { return type_; }
  uint32_t GetCapabilities() const { return capabilities_; }
  // The option word in force (capabilities less what could not be had).
  uint32_t GetOptions() const { return options_; }
  uint32_t GetOpenConfig() const { return openConfig_.load(); }
  bool IsConnected() const { return connected_.load(); }
  void SetConnected(bool connected) { connected_.store(connected); }
  uint32_t GetSideChannelHandle() const { return sideChannelHandle_.load(); }
  void SetSideChannelHandle(uint32_t handle) { sideChannelHandle_.store(handle); }
  uint32_t GetObjectHandle() const { return objectHandle_.load(); }
  void SetObjectHandle(uint32_t handle);
  bool IsMiniRpc() const { return miniRpc_; }
  bool IsDeferredOpen() const { return deferredOpen_.load(); }
  void SetDeferredOpen(bool deferred) { deferredOpen_.store(deferred); }
  bool IntegrityCheck() const { return integrity_; }
  uint32_t GetHandshakeTtl() const { return ttlMs_; }
  uint32_t GetStreamDataState() const { return streamDataState_.load(); }
  bool IsNonBlocking() const { return nonBlocking_; }
  // The open transport's handle; 0 when closed.
  uint32_t GetTransportHandle() const { return transport_.load(); }
  bool HasReceiveEvent() const;
  const PCoIPVChanAPI& GetTable() const { return table_; }
  const RuvoConnectionInfo* GetRuvoInfo() const { return ruvo_; }
  // The RUVO information for the transport's open, once: the socket it
  // names belongs to the first socket channel made of it, and is gone once
  // that channel closed. Null for every later call (and without one).
  const RuvoConnectionInfo* TakeRuvoInfo() { return ruvoTaken_.exchange(true) ? nullptr : ruvo_; }
  const PollParamPtr& GetPollParameter() const { return pollParameter_; }

 protected:
  ~SideChannelConnection() override;

 private:
  class Reader;
  class Sink;

  bool ConfigureDataIntegrityCheck(const std::string& channelName);
  bool IsClientEnd() const;
  // Opens the transport by `name` with the configuration chosen in Connect.
  bool OpenTransport(const char* fn, const std::string& name);
  bool OpenDeferredNow(const char* name);
  // Closes the transport under the connect lock; the close's result.
  int32_t CloseTransport();

  static void PCoIPVChanCallback(void* context, uint32_t handle, int32_t event, void* data);
  static bool QueueProc(void* argument, QXThread* thread);
  static bool EventProc(void* argument, QXThread* thread);
  void ProcessVChanEvents();
  void RunEventThread();
  bool StartEventThread();
  // The handshakes (queue thread). True when the peer proved the secret.
  bool RunClientHandshake();
  bool WaitForSharedSecret();
  // The end of a failed proof: the transport closes, the channel hears of
  // it, the queue thread ends.
  void FailHandshake();
  bool StopRequested();
  void ReadFrames();
  void SendChannel(ChannelCtx* context);
  // A context that will not travel: its request completes locally as
  // aborted; anything else is destroyed.
  void DropContext(ChannelCtx* context);
  void DrainQueue();
  int32_t Recv(uint32_t handle, void* buffer, uint32_t size, uint32_t* read);
  int32_t RxBytes(uint32_t handle, uint32_t* count);

  Channel* const owner_;
  const std::string channelName_;
  mutable std::mutex nameLock_;
  std::string sideChannelName_;  // guarded by nameLock_
  std::string pcoipName_;        // guarded by nameLock_
  const uint32_t type_;
  const uint32_t capabilities_;
  uint32_t options_ = 0;
  std::atomic<uint32_t> openConfig_{kSideChannelCfgPrioMedEvent};
  uint32_t activeConfig_ = 0;  // what the open passes; connect lock
  std::atomic<bool> connected_{false};
  std::atomic<uint32_t> sideChannelHandle_{0};
  std::atomic<uint32_t> objectHandle_{0};
  bool miniRpc_ = false;
  bool integrity_ = true;
  std::atomic<bool> deferredOpen_{false};
  PCoIPVChanAPI table_;
  // Sends of a PCoIP side channel in a JEX session go through the adapter's
  // non-blocking send, which holds each frame until the library took it.
  bool nonBlocking_ = false;
  const RuvoConnectionInfo* const ruvo_;
  std::atomic<bool> ruvoTaken_{false};
  const PollParamPtr pollParameter_;

  std::unique_ptr<SideChannelFrames> frames_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<Sink> sink_;
  MessageQueue<ChannelMessage> queue_{true};
  RCPtr<QXThread> queueThread_;
  RCPtr<QXThread> eventThread_;
  std::atomic<uint32_t> transport_{0};
  // The id under which transport callbacks find this connection.
  uint64_t callbackId_ = 0;

  // The connect lock serialises connect, the claim of the proof and close.
  QXMutex connectLock_;
  bool connectAllowed_ = true;  // connect lock
  std::unique_ptr<QXEvent> rxEvent_;
  std::unique_ptr<QXEvent> ackEvent_;
  QXEvent handshakeDone_{true, false};
  QXEvent proofRequested_{true, false};

  std::mutex secretLock_;
  SharedSecret secret_;  // secretLock_
  uint64_t creationTick_ = 0;
  const uint32_t ttlMs_;
  std::atomic<bool> waitForSecret_{false};
  std::atomic<bool> sendingSecret_{false};
  std::atomic<bool> connectionEvent_{false};
  // A close or rejection the transport reported since the last open.
  std::atomic<bool> transportClosed_{false};
  std::atomic<bool> proven_{false};
  std::atomic<uint32_t> streamDataState_{kFramed};

  // The partial read (readers of one connection never overlap).
  std::mutex readLock_;
  RCPtr<UIntBuffer> partial_;
  uint64_t partialIndex_ = 0;
};

// Makes the side channel of `type` that the channel asked for: the
// connection above for types 1 to 3, null for any other type.
RCPtr<SideChannelConnection> CreateSideChannelConnection(
    Channel* owner, const std::string& channelName, const std::string& sideChannelName,
    uint32_t type, uint32_t capabilities, const PCoIPVChanAPI* table,
    const RuvoConnectionInfo* ruvo, PollParamPtr pollParameter);

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_SIDE_CHANNEL_CONNECTION_H_
