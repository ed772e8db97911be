// SideChannelConnection: one side channel of a Channel, as the channel core
// and the stream-data interface use it.
//
// A channel object may move its traffic off the main virtual channel onto a
// side channel: a second PCoIP virtual channel (type 1), a TCP connection
// (type 2) or a RUVO connection over UDP (type 3). The side channel frames
// RPC contexts itself (full contexts, or MiniRPC messages when the object's
// capability word carries MINIRPC), may compress and encrypt them, proves
// the channel's shared secret on its new connection, and runs its own queue
// and event threads. The Channel creates it, numbers it, keeps it in its
// side-channel map (one reference), connects and closes it; the side channel
// reports back through Channel::OnSideChannelConnected and
// Channel::OnSideChannelFailed and delivers what it receives through
// Channel::ProcessMessage / Channel::SendToAsyncQueue, all from its own
// threads.
//
// This header is the contract; the implementation (frames, handshake,
// threads) lives beside it. Until a transport is built, the factory below
// refuses to make one: no side channel ever reports itself connected
// without having proven the secret over a real connection.
//
// Threads: the fields are set by the owning Channel (under its side-channel
// lock) and read by the side channel's threads; the accessors are safe from
// any thread. Connect, Close and SwitchToStreamDataMode run on the calling
// thread.
#ifndef KYX_SIDECHANNEL_SIDE_CHANNEL_CONNECTION_H_
#define KYX_SIDECHANNEL_SIDE_CHANNEL_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "channel/pcoip_vchan_api.h"
#include "channel/rpc_variant.h"
#include "channel/safe_handle.h"
#include "foundation/rc_object.h"

namespace kyx {

class Channel;
class ChannelCtx;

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

// The shared secret of a channel's side channels: authentication id, HMAC
// key, key and initialisation vector, 64 bytes in this order.
struct SharedSecret {
  uint64_t authId = 0;
  uint64_t hmacKey = 0;
  uint8_t key[32] = {};
  uint8_t iv[16] = {};
};
static_assert(sizeof(SharedSecret) == 64);

// The RUVO connection information of a type-3 side channel, opaque here: it
// passes unchanged from the channel object to the side channel.
struct RuvoConnectionInfo;
// The channel object's poll parameter (an RCObject), passed unchanged to a
// type-3 side channel.
using PollParamPtr = RCPtr<RCObject>;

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
  // The element of a side channel's message queue.
  struct ChannelMessage : RCObject {
    ChannelMessage(uint32_t k, uint64_t v) : kind(k), value(v) {}
    uint32_t kind;
    uint64_t value;
  };

  // A side channel of `owner` (borrowed: the owner outlives it), not yet
  // connected. `table` is the vchan record (type 1) or the socket-channel
  // record (types 2 and 3), copied; `ruvo` and `pollParameter` are given
  // only for type 3. `capabilities` is the object's agreed capability word:
  // its MINIRPC bit selects MiniRPC framing, its compression bits
  // compression and its AES bit (bit 22) encryption. The open-configuration
  // word starts at 18.
  SideChannelConnection(Channel* owner, const std::string& channelName,
                        const std::string& sideChannelName, uint32_t type, uint32_t capabilities,
                        const PCoIPVChanAPI* table, const RuvoConnectionInfo* ruvo,
                        PollParamPtr pollParameter);

  // --- Operations (virtual slots as the channel core calls them) ---
  // Slot 2: the open-configuration word the connect operation passes when
  // it opens the underlying channel.
  virtual void SetOpenConfig(uint32_t config) { openConfig_.store(config); }
  // Slot 3: starts opening the underlying channel; true when the open
  // succeeded or is pending, false on failure. The outcome of open plus
  // secret proof comes later through Channel::OnSideChannelConnected or
  // Channel::OnSideChannelFailed (this side channel's handle).
  virtual bool Connect() = 0;
  // Slot 4: stops its threads and closes the underlying channel; true when
  // the close succeeded.
  virtual bool Close() = 0;
  // Slot 5: queues a context for sending over the side channel; takes it.
  virtual void Send(ChannelCtx* context) = 0;
  // Slot 7: builds "%*.*s#%s#%s" (at most 16 characters of the channel's
  // name, "%x_%x" of the process id and a per-side-channel counter, "PSC"),
  // cut to 31 characters, into `out` (kPcoipSideChanNameSize bytes), stores
  // it as the side-channel name; true.
  virtual bool GeneratePCoIPSideChanName(char* out) = 0;

  // A new secret from the system's random source, kept here and copied into
  // *out and into the owning Channel's shared-secret block. Never logged.
  virtual bool GenerateSharedSecret(SharedSecret* out) = 0;
  // The client side's proof of `secret` on a newly connected side channel:
  // sends it and waits for the agent's acknowledgement; true when
  // acknowledged.
  virtual bool SendSharedSecret(const SharedSecret* secret) = 0;
  // Stops the queue and event threads, switches a TCP side channel's socket
  // to raw stream data and marks the side channel as switched; true.
  virtual bool SwitchToStreamDataMode() = 0;
  // The OS socket of a TCP side channel; -1 for other types.
  virtual int32_t GetSocketHandle() = 0;

  // --- Caller-framed data (stream-data interface) ---
  virtual bool GetHeaderTailSize(uint32_t options, uint32_t payloadSize, uint32_t* headerSize,
                                 uint32_t* tailSize) = 0;
  virtual bool GetHeaderTail(uint32_t options, uint32_t* requestId, uint32_t command,
                             const RpcBlob* payload, uint8_t* header, int32_t headerSize,
                             uint8_t* tail, int32_t tailSize) = 0;
  virtual uint32_t GetMinimalSize() = 0;
  virtual uint32_t GetDataSize(const uint8_t* messageStart) = 0;
  virtual bool GetDataInfo(const uint8_t* message, uint32_t* requestId, uint32_t* type,
                           uint32_t* command, uint8_t* compressedOrEncrypted, RpcBlob* payload) = 0;
  // The buffer in *message is the caller's, freed with the library's heap
  // release.
  virtual bool GetStreamData(uint32_t type, uint32_t options, uint32_t* requestId, uint32_t command,
                             const RpcBlob* payload, RpcBlob* message, bool streamMode) = 0;

  // Opens the deferred PCoIP side channel `name` now and proves the owning
  // channel's received secret on it (the plugin manager's call when the
  // peer's open arrives). The result is that of the proof; false when the
  // open failed or `connection` is not a live side channel.
  static bool ActualOpen(SideChannelConnection* connection, const char* name);

  // --- Fields the channel core sets and reads ---
  Channel* GetOwner() const { return owner_; }
  const std::string& GetChannelName() const { return channelName_; }
  std::string GetSideChannelName() const;
  void SetSideChannelName(const std::string& name);
  uint32_t GetType() const { return type_; }
  uint32_t GetCapabilities() const { return capabilities_; }
  uint32_t GetOpenConfig() const { return openConfig_.load(); }
  bool IsConnected() const { return connected_.load(); }
  void SetConnected(bool connected) { connected_.store(connected); }
  uint32_t GetSideChannelHandle() const { return sideChannelHandle_.load(); }
  void SetSideChannelHandle(uint32_t handle) { sideChannelHandle_.store(handle); }
  uint32_t GetObjectHandle() const { return objectHandle_.load(); }
  void SetObjectHandle(uint32_t handle) { objectHandle_.store(handle); }
  bool IsMiniRpc() const { return miniRpc_; }
  bool IsDeferredOpen() const { return deferredOpen_.load(); }
  void SetDeferredOpen(bool deferred) { deferredOpen_.store(deferred); }
  const PCoIPVChanAPI& GetTable() const { return table_; }
  const RuvoConnectionInfo* GetRuvoInfo() const { return ruvo_; }
  const PollParamPtr& GetPollParameter() const { return pollParameter_; }

 protected:
  ~SideChannelConnection() override = default;
  // What ActualOpen runs on a live side channel.
  virtual bool OpenDeferredNow(const char* name) = 0;

 private:
  Channel* const owner_;
  const std::string channelName_;
  mutable std::mutex nameLock_;
  std::string sideChannelName_;  // guarded by nameLock_
  const uint32_t type_;
  const uint32_t capabilities_;
  std::atomic<uint32_t> openConfig_{kSideChannelCfgPrioMedEvent};
  std::atomic<bool> connected_{false};
  std::atomic<uint32_t> sideChannelHandle_{0};
  std::atomic<uint32_t> objectHandle_{0};
  const bool miniRpc_;
  std::atomic<bool> deferredOpen_{false};
  PCoIPVChanAPI table_;
  const RuvoConnectionInfo* const ruvo_;
  const PollParamPtr pollParameter_;
};

// Makes the side channel of `type` that the channel asked for, or null when
// none can be made. No transport is built yet: it answers null ("Side
// channel transport (%s) is not available.") for every type, so that every
// request for a side channel is refused rather than left pending forever.
RCPtr<SideChannelConnection> CreateSideChannelConnection(
    Channel* owner, const std::string& channelName, const std::string& sideChannelName,
    uint32_t type, uint32_t capabilities, const PCoIPVChanAPI* table,
    const RuvoConnectionInfo* ruvo, PollParamPtr pollParameter);

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_SIDE_CHANNEL_CONNECTION_H_
