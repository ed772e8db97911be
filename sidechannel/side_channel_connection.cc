/*
 * Carries a channel's messages over a PCoIP, TCP or RUVO transport that is reached through a table
 * of functions. Connect starts the queue thread and opens the transport; transport callbacks and
 * Send only post to the queue, and that thread runs the handshake, sends the frames and reads on
 * receive-ready messages. With a receive event, a second thread started after the handshake reads
 * too. Frames are neither read nor sent before the secret is proven, and the same secret then keys
 * them. Close ends both threads, closes the transport and allows another Connect.
 */
#include "sidechannel/side_channel_connection.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "backends/jex_vchan_table.h"
#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_texts.h"
#include "channel/rpc_callbacks.h"
#include "channel/vchan_texts.h"
#include "foundation/log.h"
#include "foundation/registry_value.h"
#include "foundation/string_utils.h"
#include "foundation/user_data_map.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/side_channel_frames.h"
#include "sidechannel/ssl_start.h"

namespace kyx {

namespace {

// Transport callbacks carry an id of this map, never the connection's
// address: an event for a connection that is gone finds nothing, also when
// another connection lives at the same address. Visit runs under the map's
// mutex, which the destructor's Remove waits for.
UserDataMap<SideChannelConnection*>& Callbacks() {
  // Allocated once and not freed, so a callback that arrives while static objects are being
  // destroyed still finds a working map.
  static auto* map = new UserDataMap<SideChannelConnection*>();
  return *map;
}

struct Hooks {
  std::mutex lock;
  PcoipSideChannelOpenHook open = nullptr;
  PcoipSideChannelCancelHook cancel = nullptr;
};
Hooks& OpenHooks() {
  static auto* hooks = new Hooks();
  return *hooks;
}

const char* TypeText(uint32_t type) {
  return SideChannelTypeToString(type);
}

// The pause after a send that took nothing doubles up to the limit: 1, 2, 4, 8, 16, 32 and then 50
// ms.
constexpr uint32_t kSendBackoffStartMs = 1;
constexpr uint32_t kSendBackoffMaxMs = 50;
constexpr uint32_t kClientPollMs = 50;
constexpr uint32_t kAgentPollMs = 100;
constexpr uint32_t kSwitchWaitMs = 1000;

void PutLE64(uint8_t out[8], uint64_t value) {
  // Lowest byte first whatever the machine's own order, the form AuthIdEquals expects: 0x0102
  // becomes 02 01 and six zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Keys the frames from this connection's own proven secret. A secret
// without key material keys no cipher: encryption is dropped.
void KeyFrames(SideChannelFrames* frames, const SharedSecret& secret) {
  if (frames->HasCiphers() && IsZeroKey(secret)) {
    KYX_LOG(kLogWarn, "SideChannelConnection::InitCipher()",
            "Cannot create AES cipher disable encryption!\n");
    frames->DropCiphers();
  }
  frames->KeyCiphers(secret);
}

}  // namespace

void SetPcoipSideChannelOpenHooks(PcoipSideChannelOpenHook open,
                                  PcoipSideChannelCancelHook cancel) {
  Hooks& hooks = OpenHooks();
  std::lock_guard<std::mutex> hold(hooks.lock);
  hooks.open = open;
  hooks.cancel = cancel;
}

// --- Queue elements -----------------------------------------------------------

SideChannelConnection::ChannelMessage::~ChannelMessage() {
  // A send message that nobody took still owns its context, so a message dropped with the queue
  // does not leak it.
  delete TakeContext();
}

ChannelCtx* SideChannelConnection::ChannelMessage::TakeContext() {
  // value holds a context pointer only in a send message. In transport messages it is a channel
  // handle, which must not be turned into a pointer.
  if (kind != kMsgSend) return nullptr;
  auto* context = reinterpret_cast<ChannelCtx*>(static_cast<uintptr_t>(value));
  // Clearing it passes the ownership on: a second call gives null, and the destructor then deletes
  // nothing.
  value = 0;
  return context;
}

// --- Frames' transport and sink -------------------------------------------------

class SideChannelConnection::Reader : public SideChannelFrameReader {
 public:
  explicit Reader(SideChannelConnection* c) : c_(c) {}
  RCPtr<UIntBuffer> ReadData(uint64_t size, bool* moreWaiting) override {
    bool aborted = false;
    // The frame reader learns only that no data came. Whether the transport aborted is dropped
    // here.
    return c_->ReadData(size, moreWaiting, &aborted);
  }
  bool MoreWaiting() override {
    bool more = false;
    bool aborted = false;
    // A size of 0 asks what is waiting and takes nothing from the transport.
    c_->ReadData(0, &more, &aborted);
    return more;
  }

 private:
  SideChannelConnection* const c_;
};

class SideChannelConnection::Sink : public SideChannelFrameSink {
 public:
  explicit Sink(SideChannelConnection* c) : c_(c) {}
  void ProcessMessage(ChannelCtx* context) override {
    // The owner takes over the context. Without an owner it ends here.
    if (c_->owner_ != nullptr) {
      c_->owner_->ProcessMessage(context);
    } else {
      delete context;
    }
  }
  // A frame that failed its checks: nothing more from this peer is read.
  void CloseConnection() override {
    // Clearing proven_ makes ReadFrames leave its loop when this call returns. Only the transport
    // is closed, not the whole connection, because this runs on a reading thread and Close waits
    // for those threads to end.
    c_->connected_.store(false);
    c_->proven_.store(false);
    c_->CloseTransport();
    if (c_->owner_ != nullptr) c_->owner_->OnSideChannelFailed(c_->GetSideChannelHandle());
  }

 private:
  SideChannelConnection* const c_;
};

// --- Construction ----------------------------------------------------------------

SideChannelConnection::SideChannelConnection(Channel* owner, const std::string& channelName,
                                             const std::string& sideChannelName, uint32_t type,
                                             uint32_t capabilities, const PCoIPVChanAPI* table,
                                             const RuvoConnectionInfo* ruvo,
                                             PollParamPtr pollParameter)
    : owner_(owner),
      channelName_(channelName),
      sideChannelName_(sideChannelName),
      type_(type),
      capabilities_(capabilities),
      ruvo_(ruvo),
      pollParameter_(std::move(pollParameter)),
      ttlMs_(ReadHandshakeTTL()) {
  static const char fn[] = "SideChannelConnection::SideChannelConnection()";
  FunctionTrace trace(kLogDebug, fn, nullptr, "channel(%s) type(%s)\n", channelName_.c_str(),
                      TypeText(type_));
  KYX_LOG(kLogDebug, "SharedSecret::SharedSecret()", "Setting shared secret TTL to: %d\n",
          static_cast<int32_t>(ttlMs_));
  // The threads are only created here. Connect starts the first and the finished handshake starts
  // the second.
  queueThread_ = RCPtr<QXThread>(new QXThread("SideChannelConnection Queue Thread"));
  eventThread_ = RCPtr<QXThread>(new QXThread("SideChannelConnection Event Thread"));
  // Has to run before the frames are built below, because they are given integrity_.
  if (!ConfigureDataIntegrityCheck(channelName_)) {
    KYX_LOG(kLogInfo, fn,
            "ConfigureDataIntegrityCheck() failed: data integrity check not modified.\n");
  }
  if (table != nullptr) {
    // The table is copied, so the caller's need not outlive this call.
    table_ = *table;
    nonBlocking_ = type_ == kSideChannelPcoip && owner_ != nullptr && owner_->GetSessionType() == 1;
  } else {
    PCoIPVChanAPI::Reset(&table_);
  }
  uint32_t options = capabilities;
  if (type_ != kSideChannelPcoip) {
    KyxInitOpenSSL(owner_ != nullptr && owner_->IsFIPSModeEnabled());
  }
  frames_ = std::make_unique<SideChannelFrames>(channelName_, options, integrity_,
                                                type_ == kSideChannelPcoip);
  // Read back from the frames, so options_ holds what they settled on and not merely what was
  // asked for.
  options_ = frames_->GetOptions();
  miniRpc_ = frames_->IsMiniRpc();
  frames_->SetConnected(false);
  reader_ = std::make_unique<Reader>(this);
  sink_ = std::make_unique<Sink>(this);
  // Comes last: once the id is in the map a callback can reach this object, and the members it
  // uses have to be ready.
  callbackId_ = Callbacks().Add(this);
}

SideChannelConnection::~SideChannelConnection() {
  FunctionTrace trace(kLogDebug, "SideChannelConnection::~SideChannelConnection()", nullptr,
                      "channel(%s) type(%s)\n", channelName_.c_str(), TypeText(type_));
  // From here on no transport callback reaches this object.
  Callbacks().Remove(callbackId_);
  // Named with its class, so the call is plainly to this class's Close and not to an override that
  // no longer exists. It joins the threads, which use frames_, before frames_ is released below.
  SideChannelConnection::Close();
  frames_.reset();
  {
    std::lock_guard<std::mutex> hold(secretLock_);
    WipeSecret(&secret_);
  }
}

bool SideChannelConnection::IsClientEnd() const {
  // A connection without an owner counts as the agent end.
  return owner_ != nullptr && owner_->GetChannelKind() == 3;
}

// Sets integrity_ from the registry value of the component named in the channel name. False means
// only that the value could not be read; the constructor logs that and carries on with integrity_
// unchanged.
bool SideChannelConnection::ConfigureDataIntegrityCheck(const std::string& channelName) {
  static const char fn[] = "SideChannelConnection::ConfigureDataIntegrityCheck()";
  if (type_ == kSideChannelPcoip) {
    integrity_ = false;
    return true;
  }
  std::vector<std::string> fields;
  StringUtils::Split(channelName, '#', &fields);
  std::string component;
  // The component is the middle one of exactly three parts: "a#Comp#b" gives "Comp". A name of
  // another shape is logged and leaves integrity_ as it was, which still counts as success.
  if (fields.size() == 3) {
    component = fields[1];
  } else {
    KYX_LOG(kLogError, fn, "Error in retrieving the Component Name from %s \n",
            channelName.c_str());
  }
  if (component.empty()) return true;
  KYX_LOG(kLogDebug, fn, "The componentName is :%s: \n", component.c_str());
  std::string path = std::string("Software\\Tarvex, Inc.\\") +
                     (IsClientEnd() ? "Tarvex KYXService\\Plugins\\" : "Tarvex ") + component;
  KYX_LOG(kLogDebug, fn, "The Registry Path is: :%s: \n", path.c_str());
  std::string value;
  if (!StringUtils::RegistryValue(RegistryHive::kLocalMachine,
                                  (path + "\\dataIntegrityCheckEnabled").c_str(), false, &value)) {
    KYX_LOG(kLogWarn, fn, "Failed to read the dataIntegrityCheckEnabled regKey, use default!\n");
    return false;
  }
  // Case does not matter. A text other than these two leaves integrity_ as it was and still
  // returns true.
  if (strcasecmp(value.c_str(), "false") == 0) {
    integrity_ = false;
    KYX_LOG(kLogInfo, fn, "Disabling the Data Integrity Check... \n");
  } else if (strcasecmp(value.c_str(), "true") == 0) {
    integrity_ = true;
    KYX_LOG(kLogInfo, fn, "Enabling the Data Integrity Check... \n");
  }
  return true;
}

// --- Names -------------------------------------------------------------------------

std::string SideChannelConnection::GetSideChannelName() const {
  // A copy is returned under the lock, because another thread may replace the name at any moment.
  std::lock_guard<std::mutex> hold(nameLock_);
  return sideChannelName_;
}

void SideChannelConnection::SetSideChannelName(const std::string& name) {
  std::lock_guard<std::mutex> hold(nameLock_);
  sideChannelName_ = name;
}

std::string SideChannelConnection::GetPcoipName() const {
  std::lock_guard<std::mutex> hold(nameLock_);
  return pcoipName_;
}

void SideChannelConnection::SetPcoipName(const std::string& name) {
  std::lock_guard<std::mutex> hold(nameLock_);
  pcoipName_ = name;
}

void SideChannelConnection::SetObjectHandle(uint32_t handle) {
  objectHandle_.store(handle);
  if (frames_ != nullptr) frames_->SetObjectHandle(handle);
}

bool SideChannelConnection::GenerateASockSideChanName(char* out) {
  // Builds base_process_handle and needs room for kASockSideChanNameSize characters. Both numbers
  // are printed as signed, so a handle of 0xFFFFFFFF appears as -1. A name that is too long is cut
  // and logged, not refused.
  if (out == nullptr) return false;
  std::string base = GetSideChannelName();
  int n = std::snprintf(out, kASockSideChanNameSize, "%s_%d_%d", base.c_str(),
                        static_cast<int32_t>(platform::CurrentProcessId()),
                        static_cast<int32_t>(GetSideChannelHandle()));
  if (n < 0 || static_cast<size_t>(n) >= kASockSideChanNameSize) {
    KYX_LOG(kLogWarn, "SideChannelConnection::GenerateASockSideChanName()",
            "ASockSideChannel Name get truncated\n");
  }
  return true;
}

bool SideChannelConnection::GeneratePCoIPSideChanName(char* out) {
  if (out == nullptr) return false;
  // Two 32-bit numbers take at most 8 hex digits each, so with the underscore and the terminator
  // 18 characters are enough.
  char id[24];
  std::snprintf(id, sizeof id, "%x_%x", platform::CurrentProcessId(), GetSideChannelHandle());
  // A long id keeps all its digits (two side channels must never share a
  // name): the prefix gives way instead.
  const int idLength = static_cast<int>(std::strlen(id));
  // The 1 is the terminator and the 5 are the two '#' and "PSC". An id such as "1a2b_7" takes 6,
  // which leaves the buffer size less 12 for the prefix, and no more than 16 of that is used.
  const int room = static_cast<int>(kPcoipSideChanNameSize) - 1 - idLength - 5;
  const int precision = std::max(0, std::min(16, room));
  std::string base = GetSideChannelName();
  std::snprintf(out, kPcoipSideChanNameSize, "%*.*s#%s#%s", 0, precision, base.c_str(), id, "PSC");
  // Connect opens a PCoIP side channel under this stored name, so the name has to be generated or
  // set before Connect.
  SetPcoipName(out);
  return true;
}

// --- Secret ----------------------------------------------------------------------------

bool SideChannelConnection::GenerateSharedSecret(SharedSecret* out) {
  SharedSecret made;
  bool ok = SharedSecret::Generate(&made);
  {
    std::lock_guard<std::mutex> hold(secretLock_);
    secret_ = made;
    // The time to live runs from this tick, not from the opening of the transport.
    creationTick_ = platform::MonotonicMs();
  }
  // After a failed draw this is false, and WaitForSharedSecret then refuses the peer without
  // reading anything.
  waitForSecret_.store(ok);
  KYX_LOG(kLogDebug, "SideChannelConnection::GenerateSharedSecret()",
          "Shared secret generated, waiting for it: %d\n", ok ? 1 : 0);
  if (owner_ != nullptr) owner_->SetSharedSecret(made);
  if (out != nullptr) *out = made;
  WipeSecret(&made);
  return ok;
}

void SideChannelConnection::GetSharedSecret(SharedSecret* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> hold(secretLock_);
  *out = secret_;
}

// Does not send anything itself: it stores the secret and wakes the queue thread, which runs
// RunClientHandshake. True therefore means that the proof was requested, not that the peer
// accepted it.
bool SideChannelConnection::SendSharedSecret(const SharedSecret* secret) {
  static const char fn[] = "SideChannelConnection::SendSharedSecret()";
  KYX_LOG(kLogInfo, fn, "Sending shared secret...\n");
  if (secret == nullptr) return false;
  // connectLock_ is taken before secretLock_. Code that needs both has to keep this order.
  std::lock_guard<QXMutex> hold(connectLock_);
  {
    std::lock_guard<std::mutex> holdSecret(secretLock_);
    secret_ = *secret;
    creationTick_ = platform::MonotonicMs();
  }
  if (ackEvent_ == nullptr) {
    ackEvent_ = std::make_unique<QXEvent>(true, false);
  } else {
    // Clears a signal left by an earlier handshake, which would look like an acknowledgement of
    // this one.
    ackEvent_->Reset();
  }
  // The secret is already stored at this point, but without a transport and a running queue thread
  // nobody would act on it.
  if (transport_.load() == 0 || !queueThread_->IsRunning()) {
    KYX_LOG(kLogError, fn, "channel(%s) has no open transport to prove the secret on.\n",
            channelName_.c_str());
    return false;
  }
  proofRequested_.Set();
  return true;
}

// --- Connect, open, close -----------------------------------------------------------------

bool SideChannelConnection::HasReceiveEvent() const {
  return rxEvent_ != nullptr;
}

bool SideChannelConnection::Connect() {
  static const char fn[] = "SideChannelConnection::Connect()";
  FunctionTrace trace(kLogDebug, fn, nullptr, "channel(%s) type(%s)\n", channelName_.c_str(),
                      TypeText(type_));
  if (transport_.load() != 0) {
    trace.SetExitMessage(kLogError, "Only one channel at a time supported.\n");
    return false;
  }
  {
    std::lock_guard<QXMutex> hold(connectLock_);
    if (!connectAllowed_) {
      KYX_LOG(kLogDebug, fn, "Sidechannel connection is pending.\n");
      return false;
    }
    // One attempt at a time. Close sets this again, so after a failed Connect the caller has to
    // call Close before trying once more.
    connectAllowed_ = false;
  }
  const bool client = IsClientEnd();
  if (client) {
    KYX_LOG(kLogDebug, fn, "Reset event for client sidechannel to wait on\n");
    handshakeDone_.Reset();
  }
  // These are reset before the queue thread starts. A proofRequested_ left set from the last
  // connection would start the handshake before SendSharedSecret has stored the new secret.
  proofRequested_.Reset();
  proven_.store(false);
  transportClosed_.store(false);
  connectionEvent_.store(false);
  streamDataState_.store(kFramed);
  // Events of the open may arrive before the queue thread binds the queue.
  queue_.Stop(true);
  // Started before the transport is opened, so the open event already has a thread to take it.
  if (!queueThread_->Start(QueueProc, this, 0, false)) {
    trace.SetExitMessage(kLogError, "channel(%s) queue thread did not start.\n",
                         channelName_.c_str());
    return false;
  }

  std::string name;
  if (type_ == kSideChannelTcp || type_ == kSideChannelRuvo) {
    char buffer[kASockSideChanNameSize];
    GenerateASockSideChanName(buffer);
    name = buffer;
  } else {
    name = GetPcoipName();
    if (name.empty()) {
      KYX_LOG(kLogError, fn, "This is a failure case should be never hit.\n");
      return false;
    }
  }

  // Arriving data is announced either by an event object that the transport names or by
  // receive-ready callbacks. This block settles which of the two the open asks for.
  uint32_t config = openConfig_.load();
  if ((config & vchan::kCfgRecvEvent) != 0) {
    char eventName[vchan::kRxEventNameSize] = {};
    int32_t result = CallVChanGetRxEventName(&table_, name.c_str(), eventName);
    std::unique_ptr<QXEvent> event;
    if (result == vchan::kSuccess && eventName[0] != '\0') {
      if (type_ == kSideChannelPcoip && !PCoIPUtils_HasSessionPrefix(eventName)) {
        KYX_LOG(kLogError, fn,
                "Event name [%s] is invalid. This may result in undefined behavior.\n", eventName);
      }
      KYX_LOG(kLogDebug, fn, "Creating receive event '%s' for side channel '%s'\n", eventName,
              name.c_str());
      event = std::make_unique<QXEvent>(false, false, eventName);
      // An invalid event is treated like one that was never offered, so the fallback below covers
      // both.
      if (!event->IsValid()) event.reset();
    }
    if (event == nullptr) {
      KYX_LOG(kLogInfo, fn, "Event requested, but unavailable. Falling back to RECV_RDY.\n");
      // The event flag is cleared and the callback flag set, so the transport is not asked for an
      // event that nobody would wait on.
      config = (config & ~vchan::kCfgRecvEvent) | vchan::kCfgGenRecvRdy;
    }
    // Set before the open, because the queue thread chooses its way of waiting by rxEvent_ once
    // the open event arrives. The lock is for Close, which may signal the event from another
    // thread.
    std::lock_guard<QXMutex> hold(connectLock_);
    rxEvent_ = std::move(event);
  } else {
    config |= vchan::kCfgGenRecvRdy;
  }
  {
    std::lock_guard<QXMutex> hold(connectLock_);
    // Kept for OpenTransport, which in the deferred case runs later and from another caller.
    activeConfig_ = config;
  }
  KYX_LOG(kLogInfo, fn, "Opening Side channel name(%s) type(%s) config(0x%x:%s).\n", name.c_str(),
          TypeText(type_), config, PCoIPUtils_ConfigFlagsToString(config));

  if (type_ == kSideChannelPcoip && client) {
    PcoipSideChannelOpenHook hook;
    {
      Hooks& hooks = OpenHooks();
      std::lock_guard<std::mutex> hold(hooks.lock);
      // The hook is copied under the lock and called after it, so a slow hook does not hold up
      // others that need the lock.
      hook = hooks.open;
    }
    // The hook answers 1 to put the open off and 0 to open now. Another value is a failure.
    // Without a hook the channel is opened now.
    int pending = hook != nullptr ? hook(name.c_str(), this) : 0;
    if (pending == 1) {
      // Connect reports success although nothing is open yet. ActualOpen completes the open later,
      // or Close withdraws it through the cancel hook.
      deferredOpen_.store(true);
      trace.SetExitMessage(kLogDebug, "channel(%s) open deferred until the peer opens it\n",
                           name.c_str());
      return true;
    }
    if (pending != 0) {
      trace.SetExitMessage(kLogInfo, "open side channel(%s) out of memory\n", name.c_str());
      return false;
    }
  }
  return OpenTransport(fn, name);
}

bool SideChannelConnection::OpenTransport(const char* fn, const std::string& name) {
  uint32_t handle = 0;
  uint32_t config;
  {
    std::lock_guard<QXMutex> hold(connectLock_);
    config = activeConfig_;
  }
  // Cleared before the call and not after it, because events may arrive while the open is still
  // running and must not be wiped out.
  transportClosed_.store(false);
  // The callback context is the map id in the shape of a pointer. PCoIPVChanCallback turns it back
  // into a number and does not dereference it.
  int32_t result =
      CallVChanOpen(&table_, name.c_str(), 1, config, 0, PCoIPVChanCallback,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(callbackId_)), &handle);
  if (result != vchan::kSuccess) {
    KYX_LOG(kLogError, fn, "channel(%s) failed to open with error [%s].\n", name.c_str(),
            PCoIPUtils_ResultToString(result));
    return false;
  }
  transport_.store(handle);
  KYX_LOG(kLogDebug, fn, "channel(%s) open\n", name.c_str());
  return true;
}

bool SideChannelConnection::ActualOpen(SideChannelConnection* connection, const char* name) {
  if (name == nullptr || !IsValid(connection)) return false;
  // A connection whose last reference is going is not opened.
  if (!connection->TryAddRef()) return false;
  // AdoptRef takes over the reference that TryAddRef has just added, so the connection lives
  // through the open and the reference is dropped on return.
  RCPtr<SideChannelConnection> hold(connection, AdoptRef());
  return connection->OpenDeferredNow(name);
}

RCPtr<SideChannelConnection> SideChannelConnection::FromCallbackData(void* callbackData) {
  RCPtr<SideChannelConnection> found;
  // The visit holds the map's mutex, and a destructor has to pass it before the object goes, so c
  // is still valid memory when TryAddRef is tried. An id that is no longer known leaves the result
  // null.
  Callbacks().Visit(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(callbackData)),
                    [&](SideChannelConnection* c) {
                      // A connection whose last reference is going is not handed out.
                      if (c != nullptr && c->TryAddRef())
                        found = RCPtr<SideChannelConnection>(c, AdoptRef());
                    });
  return found;
}

bool SideChannelConnection::OpenDeferredNow(const char* name) {
  static const char fn[] = "SideChannelConnection::ActualOpen()";
  KYX_LOG(kLogDebug, fn, "Now we open %s sideChannel indeed\n", name);
  // Close exchanges the same flag, so just one of the two gets the pending open. The other finds
  // false and leaves it alone.
  if (!deferredOpen_.exchange(false)) return false;
  if (!OpenTransport(fn, name)) {
    // Connect has already returned true for this open, so the owner has to be told of the failure
    // here.
    if (owner_ != nullptr) owner_->OnSideChannelFailed(GetSideChannelHandle());
    return false;
  }
  // The local copy of the secret is needed only for the call and is wiped whatever the call
  // returns.
  SharedSecret secret;
  if (owner_ != nullptr) owner_->GetSharedSecret(&secret);
  bool started = SendSharedSecret(&secret);
  WipeSecret(&secret);
  return started;
}

int32_t SideChannelConnection::CloseTransport() {
  std::lock_guard<QXMutex> hold(connectLock_);
  KYX_LOG(kLogDebug, "SideChannelConnection::Close()", "Close vchan %d\n",
          static_cast<int32_t>(transport_.load()));
  // Exchanging the handle for 0 makes one caller its owner. The reading thread, a failed handshake
  // and Close may all come here, and a later one finds 0 and reports success.
  uint32_t handle = transport_.exchange(0);
  if (handle == 0) return vchan::kSuccess;
  return CallVChanClose(&table_, handle, 0, 0);
}

bool SideChannelConnection::Close() {
  static const char fn[] = "SideChannelConnection::Close()";
  FunctionTrace trace(kLogDebug, fn, nullptr, "channel(%s) type(%s)\n", channelName_.c_str(),
                      TypeText(type_));
  // First of all, so Send refuses new messages and a send in progress gives up.
  connected_.store(false);
  frames_->SetConnected(false);
  // A pending open is withdrawn, so the hook's side does not later open a connection that has been
  // closed.
  if (deferredOpen_.exchange(false)) {
    PcoipSideChannelCancelHook cancel;
    {
      Hooks& hooks = OpenHooks();
      std::lock_guard<std::mutex> hold(hooks.lock);
      cancel = hooks.cancel;
    }
    if (cancel != nullptr) cancel(this);
  }
  // This only asks the threads to stop. They may be asleep in a wait, so the signals below wake
  // them before the endless waits further down; the other order could wait for ever.
  queueThread_->Stop(0);
  // Posted before the queue is stopped, so a thread blocked in Get has a message to wake up for.
  queue_.Post(RCPtr<ChannelMessage>(new ChannelMessage(kMsgWakeupMsgQueue, 0)));
  queue_.Stop(false);
  eventThread_->Stop(0);
  {
    std::lock_guard<QXMutex> hold(connectLock_);
    // Wakes the event thread, and the queue thread when it is waiting for the secret at the agent
    // end.
    if (rxEvent_ != nullptr) rxEvent_->Set();
  }
  // These two release anyone waiting for the handshake to end and a client's queue thread that is
  // still waiting for the request to prove the secret.
  handshakeDone_.Set();
  proofRequested_.Set();

  KYX_LOG(kLogDebug, fn, "Wait for queue Thread to quit ...\n");
  // No lock is held here. A thread on its way out may call CloseTransport, which needs
  // connectLock_.
  queueThread_->Stop(kQXInfinite);
  KYX_LOG(kLogDebug, fn, "Wait for event Thread to quit ...\n");
  eventThread_->Stop(kQXInfinite);
  KYX_LOG(kLogDebug, fn, "Threads quit successfully\n");
  // What a thread that ended early left behind.
  if (!queueThread_->IsCurrentThread()) queue_.Clear();

  // Closed after the threads have been waited for, so they do not lose the handle in the middle of
  // a call.
  int32_t result = CloseTransport();
  {
    std::lock_guard<QXMutex> hold(connectLock_);
    if (result != vchan::kSuccess) {
      trace.SetExitMessage(kLogDebug, "pcoip_vchan_close result: [%s]\n",
                           PCoIPUtils_ResultToString(result));
    }
    // The event thread keeps a plain pointer to this event, so it may be released only once that
    // thread has ended.
    rxEvent_.reset();
    connectAllowed_ = true;
  }
  return result == vchan::kSuccess;
}

// --- Sending ---------------------------------------------------------------------------------

bool SideChannelConnection::Send(ChannelCtx* context) {
  static const char fn[] = "SideChannelConnection::Send()";
  if (context == nullptr) {
    KYX_LOG(kLogDebug, fn, "channel(%s) NULL context given.\n", channelName_.c_str());
    return false;
  }
  if (!connected_.load()) {
    KYX_LOG(kLogError, fn, "channel(%s) send called when not connected.\n", channelName_.c_str());
    DropContext(context);
    return false;
  }
  RCPtr<ChannelMessage> message(
      new ChannelMessage(kMsgSend, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context))));
  // When the queue refuses the message, TakeContext gets the context out first, or the message's
  // destructor would delete it a second time.
  if (!queue_.Post(message)) {
    DropContext(message->TakeContext());
    return false;
  }
  return true;
}

void SideChannelConnection::DropContext(ChannelCtx* context) {
  if (context == nullptr) return;
  const uint32_t type = context->GetType();
  // Somebody may be waiting for a request or a one-way message, so it is turned into a reply with
  // a not-connected error and given to the owner's queue. Other contexts, and those the owner does
  // not take, are deleted.
  if ((type == kCtxTypeRequest || type == kCtxTypeOneWay) && owner_ != nullptr) {
    context->SetType(kCtxTypeReply);
    context->SetAborted(true, kRpcErrorNotConnected);
    if (owner_->SendToAsyncQueue(context)) return;
  }
  delete context;
}

void SideChannelConnection::SendChannel(ChannelCtx* context) {
  if (context == nullptr) return;
  // Checked again, because the connection may have been lost while the message stood in the queue.
  if (!connected_.load()) {
    DropContext(context);
    return;
  }
  RCPtr<UIntBuffer> frame = frames_->Build(context);
  if (frame == nullptr || !SendData(transport_.load(), frame)) {
    DropContext(context);
    return;
  }
  // A one-way message gets no answer from the peer, so the sent context itself goes back to the
  // owner as its completion. Other contexts are finished once the frame is out.
  if (context->GetType() == kCtxTypeOneWay && owner_ != nullptr) {
    context->SetType(kCtxTypeReply);
    if (owner_->SendToAsyncQueue(context)) return;
  }
  delete context;
}

// Returns true only when the transport has taken the whole buffer, in as many pieces as it needs.
// After false a part may already have gone out.
bool SideChannelConnection::SendData(uint32_t handle, const RCPtr<UIntBuffer>& buffer) {
  static const char fn[] = "SideChannelConnection::SendData()";
  if (buffer == nullptr) return false;
  const uint8_t* data = buffer->data();
  const uint64_t size = buffer->size();
  uint64_t taken = 0;
  uint32_t backoff = kSendBackoffStartMs;
  int32_t result = vchan::kSuccess;
  for (;;) {
    uint32_t sent = 0;
    // The transport counts in 32 bits, so a larger buffer goes out in several calls.
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(size - taken, UINT32_MAX));
    // The non-blocking send is also given a reference to the buffer that data points into, so the
    // bytes can be kept alive beyond this call.
    result = nonBlocking_ ? jex_vchan_nb_send(&table_, handle, data + taken, chunk,
                                              RCPtr<RCObject>(buffer.get()), &sent, 0xFFFFFFFFu)
                          : CallVChanSend(&table_, handle, data + taken, chunk, &sent, 0xFFFFFFFFu);
    // While the client proves the secret, connected_ is still false: the open event waits in the
    // queue that this same thread will read later. The flag keeps that from counting as a
    // disconnect.
    const bool handshaking = sendingSecret_.load();
    // Limited to the piece offered, so taken cannot run past size whatever count comes back.
    taken += std::min<uint64_t>(sent, chunk);
    // A frame the transport took whole has gone, whatever happened since.
    if (result == vchan::kSuccess && taken >= size) return true;
    if (!connected_.load() && !handshaking) {
      KYX_LOG(kLogWarn, fn, "Discard due to channel disconnect.\n");
      return false;
    }
    // The transport takes a while to report its open after it was asked
    // for it: during the proof a not-yet-open channel is waited for too.
    const bool retry = result == vchan::kFull || result == vchan::kTimeout ||
                       (handshaking && result == vchan::kInvalidState);
    if (result != vchan::kSuccess && !retry) {
      KYX_LOG(kLogError, fn, "channel(%s) error sending data [%d].\n", channelName_.c_str(),
              result);
      return false;
    }
    // A transport may report that it is full and still have taken the last bytes. The frame has
    // then gone and must not be sent again.
    if (taken >= size) return true;
    // With 60000 of 100000 bytes taken and a full result, the remaining 40000 are offered at once
    // and the pause starts over at 1 ms.
    if (sent != 0) {
      backoff = kSendBackoffStartMs;
      continue;
    }
    // Nothing taken: the window is closed. Back off rather than spin, and
    // give up when the connection is being closed.
    if (StopRequested() || transportClosed_.load()) return false;
    // Without a reader thread this thread also reads: a peer whose window
    // towards us is full while it waits for ours would otherwise wait for
    // ever, as would we.
    if (rxEvent_ == nullptr && queueThread_->IsCurrentThread()) ReadFrames();
    // On the queue thread the pause is a wait for the stop request, so Close does not have to sit
    // it out. Another thread has no such request and simply sleeps.
    if (queueThread_->IsCurrentThread()) {
      if (queueThread_->WaitForStop(backoff)) return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
    }
    backoff = std::min(backoff * 2, kSendBackoffMaxMs);
  }
}

// --- Receiving
// -------------------------------------------------------------------------------------

int32_t SideChannelConnection::Recv(uint32_t handle, void* buffer, uint32_t size, uint32_t* read) {
  return CallVChanRecv(&table_, handle, buffer, size, read, 0);
}

int32_t SideChannelConnection::RxBytes(uint32_t handle, uint32_t* count) {
  return CallVChanGetNumRxBytes(&table_, handle, count);
}

// Gives a buffer only when all the bytes asked for are there. With 3 of 8 bytes come, they stay in
// partial_ and null is returned; the next call has to ask for 8 again, reads the missing 5 and
// returns the whole. Null alone does not tell waiting from failure.
RCPtr<UIntBuffer> SideChannelConnection::ReadData(uint64_t size, bool* moreWaiting, bool* aborted) {
  static const char fn[] = "SideChannelConnection::ReadData()";
  bool more = false;
  if (aborted != nullptr) *aborted = false;
  // The queue thread and the event thread may both read, and they share the partial buffer and its
  // index.
  std::lock_guard<std::mutex> hold(readLock_);
  const uint32_t handle = transport_.load();
  uint32_t waiting = 0;
  int32_t query = RxBytes(handle, &waiting);
  if (query != vchan::kSuccess) waiting = 0;
  // The pure query. It leaves a partial read untouched.
  if (size == 0) {
    if (moreWaiting != nullptr) *moreWaiting = waiting != 0;
    return nullptr;
  }
  if (moreWaiting != nullptr) *moreWaiting = false;
  if (query != vchan::kSuccess) {
    KYX_LOG(kLogError, fn, "Failed to query data available: channel(%s) type(%s) result(%s).\n",
            channelName_.c_str(), TypeText(type_), PCoIPUtils_ResultToString(query));
    return nullptr;
  }
  if (size > UINT32_MAX) return nullptr;
  RCPtr<UIntBuffer> buffer;
  if (partial_ != nullptr) {
    // A read under way completes only with the size it was started for.
    if (size != partial_->size()) {
      KYX_LOG(kLogError, fn,
              "channel(%s) type(%s) called after partial read with larger size: original "
              "[%" PRIu64 "] new [%" PRIu64 "].\n",
              channelName_.c_str(), TypeText(type_), partial_->size(), size);
      return nullptr;
    }
    buffer = partial_;
  } else {
    buffer = RCPtr<UIntBuffer>(new UIntBuffer(size));
    partialIndex_ = 0;
  }
  KYX_LOG(kLogTrace, fn,
          "Reading into buf %p (size %" PRIu64 ", index %d), requesting %" PRIu64 " bytes.\n",
          static_cast<void*>(buffer->data()), buffer->size(), static_cast<int32_t>(partialIndex_),
          size - partialIndex_);
  uint32_t read = 0;
  const uint32_t missing = static_cast<uint32_t>(size - partialIndex_);
  int32_t result = Recv(handle, buffer->data() + partialIndex_, missing, &read);
  // An empty channel and a timeout are normal here: they leave read at what came, possibly 0.
  if (result == vchan::kSuccess || result == vchan::kEmpty || result == vchan::kTimeout) {
    read = std::min(read, missing);
    KYX_LOG(kLogTrace, fn,
            "channel(%s) type(%s) - amount requested (%" PRIu64
            "); amount read (%d); amount available (%d).\n",
            channelName_.c_str(), TypeText(type_), size, static_cast<int32_t>(read),
            static_cast<int32_t>(waiting));
    // Compared with the amount counted before the read: with 20 waiting and 8 read, more is true.
    more = waiting > read;
    if (moreWaiting != nullptr) *moreWaiting = more;
    partialIndex_ += read;
    if (partialIndex_ == 0) {
      // Nothing came: no read is under way.
      partial_ = nullptr;
      return nullptr;
    }
    if (partialIndex_ < size) {
      partial_ = buffer;
      return nullptr;
    }
    partial_ = nullptr;
    partialIndex_ = 0;
    return buffer;
  }
  KYX_LOG(kLogError, fn, "Error receiving data: channel(%s) type(%s) result(%d).\n",
          channelName_.c_str(), TypeText(type_), result);
  // Only an abort is singled out. The handshake loops end on it at once, while after other errors
  // they go on until another of their conditions ends them.
  if (aborted != nullptr) *aborted = result == vchan::kAbort;
  return nullptr;
}

void SideChannelConnection::ReadFrames() {
  // Until the secret is proven the waiting bytes belong to the handshake. Reading them as a frame
  // would take the 8-byte id or its echo away from it.
  if (!proven_.load()) return;
  while (frames_->ReadChannel(reader_.get(), sink_.get())) {
    // Looked at after each frame, because a bad frame clears proven_ through the sink during
    // ReadChannel.
    if (StopRequested() || !proven_.load()) break;
  }
}

// --- Transport events and threads ----------------------------------------------------------------

void SideChannelConnection::PCoIPVChanCallback(void* context, uint32_t handle, int32_t event,
                                               void*) {
  static const char fn[] = "SideChannelConnection::PCoIPVChanCallback()";
  const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
  // Runs on the transport's thread with the map's mutex held, so it only sets flags and posts.
  // Longer work here would hold up other connections' events and destructors.
  bool found = Callbacks().Visit(id, [&](SideChannelConnection* c) {
    KYX_LOG(kLogTrace, fn, "Event(%s) received.\n", PCoIPUtils_EventToString(event));
    uint32_t kind;
    switch (event) {
      case vchan::kEventOpened:
        kind = kMsgVchanOpen;
        break;
      case vchan::kEventOpenRejected:
        kind = kMsgVchanOpenRejected;
        // Set here and not by the queue thread, which may be inside the handshake or a stalled
        // send and not reading its queue. Those loops watch this flag and end because of it.
        c->transportClosed_.store(true);
        break;
      case vchan::kEventClosePending:
        kind = kMsgVchanClosePending;
        c->transportClosed_.store(true);
        break;
      case vchan::kEventClosed:
        kind = kMsgVchanClose;
        c->transportClosed_.store(true);
        break;
      case vchan::kEventRecvRdy:
        kind = kMsgRecv;
        break;
      default:
        KYX_LOG(kLogWarn, fn, "channel(%s) unhandled event type encountered [%d].\n",
                c->channelName_.c_str(), event);
        return;
    }
    c->queue_.Post(RCPtr<ChannelMessage>(new ChannelMessage(kind, handle)));
  });
  if (!found) KYX_LOG(kLogWarn, fn, "SideChannel is invalid \n");
}

bool SideChannelConnection::StopRequested() {
  // The answer depends on who asks: each of the two threads looks at its own stop request, without
  // waiting. Another thread has none and goes by whether the connection has left framed mode.
  return queueThread_->IsCurrentThread()   ? queueThread_->WaitForStop(0)
         : eventThread_->IsCurrentThread() ? eventThread_->WaitForStop(0)
                                           : streamDataState_.load() != kFramed;
}

bool SideChannelConnection::QueueProc(void* argument, QXThread*) {
  auto* c = static_cast<SideChannelConnection*>(argument);
  c->ProcessVChanEvents();
  KYX_LOG(kLogDebug, "SideChannelConnection::QueueProc()", "Queue Proc quit successfully\n");
  // False ends the thread, so the whole life of the queue is one call.
  return false;
}

void SideChannelConnection::DrainQueue() {
  for (;;) {
    RCPtr<ChannelMessage> message = queue_.Get();
    if (message == nullptr) {
      // A null message alone does not prove that the queue is empty, so it is asked before the
      // loop ends.
      if (queue_.IsEmpty()) return;
      continue;
    }
    // Requests still queued go back to the owner as aborted. Transport messages carry no context,
    // and DropContext ignores null.
    DropContext(message->TakeContext());
  }
}

void SideChannelConnection::ProcessVChanEvents() {
  static const char fn[] = "SideChannelConnection::ProcessVChanEvents()";
  FunctionTrace trace(kLogTrace, fn, nullptr, "Processing queue for side-channel(%s:0x%X)\n",
                      channelName_.c_str(), transport_.load());
  queue_.Start();
  const bool client = IsClientEnd();
  if (client) {
    KYX_LOG(kLogDebug, fn, "Client side have to wait for sharedsecret to be sent first\n");
    // Index 0 is the stop request and 1 the proof request. Events that arrive meanwhile stay in
    // the queue and are handled after the handshake.
    int woke = QXEvent::WaitForMultiple({&queueThread_->GetStopEvent(), &proofRequested_}, false,
                                        kQXInfinite, false);
    if (woke != 1 || StopRequested()) {
      // Signalled on this path too, or a caller waiting for the end of the handshake would not be
      // released.
      handshakeDone_.Set();
      DrainQueue();
      return;
    }
    const bool ok = RunClientHandshake();
    if (!ok) {
      FailHandshake();
      DrainQueue();
      return;
    }
  }
  while (!StopRequested() && queue_.IsRunning()) {
    RCPtr<ChannelMessage> message = queue_.Get();
    if (message == nullptr) continue;
    if (streamDataState_.load() != kFramed) {
      KYX_LOG(kLogDebug, fn, "Exit thread if we are in streamData mode\n");
      // This message came out of the queue before the switch was noticed, so its context is
      // settled here. DrainQueue does the same for the rest.
      DropContext(message->TakeContext());
      break;
    }
    KYX_LOG(kLogTrace, fn, "side-channel(%s:0x%X) type(%s) received event(%s).\n",
            channelName_.c_str(), transport_.load(), TypeText(type_),
            ChannelMessageTypeToString(message->kind));
    switch (message->kind) {
      case kMsgSend:
        SendChannel(message->TakeContext());
        break;
      case kMsgRecv:
        ReadFrames();
        break;
      case kMsgVchanOpen: {
        // The open event can come before the opener has stored the handle
        // (a host whose peer has opened already answers within the open):
        // the handshake's reads need it now.
        if (uint32_t none = 0; message->value != 0) {
          // Stores the handle only over 0, so one that the opener has already stored is kept.
          transport_.compare_exchange_strong(none, static_cast<uint32_t>(message->value));
        }
        connected_.store(true);
        connectionEvent_.store(true);
        // At the client end the handshake ran before this loop, so the proof is already there. The
        // agent end does its part below.
        bool ok = proven_.load();
        if (!client) {
          if (type_ == kSideChannelTcp && waitForSecret_.load()) {
            // The listener took the proof of a TCP side channel.
            waitForSecret_.store(false);
            ok = true;
            SharedSecret secret;
            GetSharedSecret(&secret);
            KeyFrames(frames_.get(), secret);
            WipeSecret(&secret);
            frames_->SetConnected(true);
            proven_.store(true);
          } else {
            ok = WaitForSharedSecret();
          }
        }
        if (!ok) {
          FailHandshake();
          DrainQueue();
          return;
        }
        frames_->SetConnected(true);
        if (owner_ != nullptr) owner_->OnSideChannelConnected(GetSideChannelHandle());
        // Only now: the object must hear that its side channel is up before
        // the first request read from it reaches its queue (requests for an
        // object that is not yet connected are discarded).
        StartEventThread();
        break;
      }
      case kMsgVchanOpenRejected:
      case kMsgVchanClose:
        connected_.store(false);
        connectionEvent_.store(true);
        frames_->SetConnected(false);
        // The thread keeps running after the failure is reported, and further sends are answered
        // as not connected until Close stops it.
        if (owner_ != nullptr) owner_->OnSideChannelFailed(GetSideChannelHandle());
        break;
      case kMsgVchanClosePending:
        // What arrived before the close is still read: the transport
        // reports the close itself once it has been.
        connected_.store(false);
        connectionEvent_.store(true);
        break;
      default:
        break;
    }
  }
  DrainQueue();
}

void SideChannelConnection::FailHandshake() {
  // The flags go first, so no other thread sends or reads while the transport is being closed. The
  // owner is told last, when the connection is already down.
  connected_.store(false);
  proven_.store(false);
  frames_->SetConnected(false);
  CloseTransport();
  if (owner_ != nullptr) owner_->OnSideChannelFailed(GetSideChannelHandle());
}

// Sends the 8-byte id bare, without a frame, and waits for the same 8 bytes to come back. It runs
// on the queue thread before the message loop, so no queued message can get between the id and its
// echo.
bool SideChannelConnection::RunClientHandshake() {
  static const char fn[] = "SideChannelConnection::SendSharedSecret()";
  SharedSecret secret;
  GetSharedSecret(&secret);
  RCPtr<UIntBuffer> id(new UIntBuffer(8));
  PutLE64(id->data(), secret.authId);
  // Lets SendData wait for a transport that is not open yet instead of failing on it.
  sendingSecret_.store(true);
  const bool sent = SendData(transport_.load(), id);
  sendingSecret_.store(false);
  connectionEvent_.store(false);
  WipeSecretBytes(id->data(), 8);
  const uint64_t start = platform::MonotonicMs();
  KYX_LOG(kLogDebug, fn, "Waiting for shared secret ACK...\n");
  RCPtr<UIntBuffer> ack;
  // The time to live is counted from the end of the send. If the send failed, the loop is skipped.
  while (sent && platform::MonotonicMs() - start < ttlMs_) {
    bool more = false;
    bool aborted = false;
    ack = ReadData(8, &more, &aborted);
    if (ack != nullptr) break;
    // More bytes are waiting, so the read goes on without a pause.
    if (more) continue;
    if (aborted || StopRequested() ||
        (!connected_.load() && (transportClosed_.load() || connectionEvent_.load()))) {
      KYX_LOG(kLogInfo, fn, "Exit sharedsecret handshaking due to disconnection\n");
      break;
    }
    // Serves as both the 50 ms pause between reads and the check for Close, which ends it early.
    if (queueThread_->WaitForStop(kClientPollMs)) {
      KYX_LOG(kLogInfo, fn, "Exit sharedsecret handshaking due to disconnection\n");
      break;
    }
  }
  const bool ok = ack != nullptr && AuthIdEquals(ack->data(), secret.authId);
  if (ack != nullptr) WipeSecretBytes(ack->data(), 8);
  // Set on success and on failure: it says that the handshake is over. ackEvent_ is the one that
  // is set on success alone.
  handshakeDone_.Set();
  KYX_LOG(kLogDebug, fn, "Shared secret ACK: %sreceived, signal event.\n", ok ? "" : "NOT ");
  if (ok) {
    // The keys come first and proven_ last, because proven_ opens ReadFrames, which needs keyed
    // frames.
    KeyFrames(frames_.get(), secret);
    frames_->SetConnected(true);
    proven_.store(true);
    if (ackEvent_ != nullptr) ackEvent_->Set();
  }
  WipeSecret(&secret);
  return ok;
}

bool SideChannelConnection::WaitForSharedSecret() {
  static const char fn[] = "SideChannelConnection::WaitForSharedSecret()";
  SharedSecret secret;
  uint64_t created;
  {
    // Secret and tick are copied together under the lock, so a secret generated meanwhile cannot
    // be paired with the older tick.
    std::lock_guard<std::mutex> hold(secretLock_);
    secret = secret_;
    created = creationTick_;
  }
  // Counted from the generation of the secret. With 180000 ms to live and 30000 gone, 150000
  // remain; after 200000 the result is -20000, which the signed type keeps negative so that the
  // check below refuses it.
  const int64_t remaining =
      static_cast<int64_t>(ttlMs_) - static_cast<int64_t>(platform::MonotonicMs() - created);
  RCPtr<UIntBuffer> id;
  if (!waitForSecret_.load() || remaining <= 0) {
    KYX_LOG(kLogDebug, fn, "Wait for shared secret timed out.\n");
  } else {
    KYX_LOG(kLogDebug, fn, "Waiting for secret(%u)\n", static_cast<uint32_t>(remaining));
    const uint64_t deadline = platform::MonotonicMs() + static_cast<uint64_t>(remaining);
    for (;;) {
      bool more = false;
      bool aborted = false;
      id = ReadData(8, &more, &aborted);
      if (id != nullptr || aborted || StopRequested() || transportClosed_.load()) break;
      // Bytes still waiting are read before any wait: the receive event
      // may have been consumed by the arrival they came with.
      if (more) continue;
      const uint64_t now = platform::MonotonicMs();
      if (now >= deadline) {
        KYX_LOG(kLogDebug, fn, "Wait for any secret data timed out.\n");
        break;
      }
      const uint32_t left = static_cast<uint32_t>(deadline - now);
      if (rxEvent_ != nullptr) {
        // Close sets the event, so a close ends this wait too.
        rxEvent_->Wait(left);
      } else if (queueThread_->WaitForStop(std::min(left, kAgentPollMs))) {
        break;
      }
    }
  }
  // A missing id, after a timeout or a close, fails like a wrong one.
  bool ok = id != nullptr && AuthIdEquals(id->data(), secret.authId);
  if (ok) {
    KYX_LOG(kLogDebug, fn, "Shared secret received: sending ACK...\n");
    // The acknowledgement is the received id itself, sent back before the frames are keyed, just
    // as bare as it came.
    ok = SendData(transport_.load(), id);
  } else {
    KYX_LOG(kLogDebug, fn, "Shared secret NOT received.\n");
  }
  if (id != nullptr) WipeSecretBytes(id->data(), 8);
  // A secret serves one wait, whatever its outcome. Another open is refused until
  // GenerateSharedSecret has been called again.
  waitForSecret_.store(false);
  if (ok) {
    // Keys first and proven_ last, as at the client end.
    KeyFrames(frames_.get(), secret);
    frames_->SetConnected(true);
    proven_.store(true);
  }
  WipeSecret(&secret);
  return ok;
}

bool SideChannelConnection::StartEventThread() {
  // False is no failure for the caller: without a receive event the queue thread reads on
  // receive-ready messages instead.
  if (rxEvent_ == nullptr) return false;
  return eventThread_->Start(EventProc, this, 0, false);
}

bool SideChannelConnection::EventProc(void* argument, QXThread*) {
  auto* c = static_cast<SideChannelConnection*>(argument);
  c->RunEventThread();
  return false;
}

void SideChannelConnection::RunEventThread() {
  static const char fn[] = "SideChannelConnection::EventProc()";
  KYX_LOG(kLogDebug, fn, "Event thread for channel(%s).\n", channelName_.c_str());
  // The plain pointer stays valid because Close waits for this thread before it releases the
  // event.
  QXEvent* rx = rxEvent_.get();
  // Frames the peer sent right after its proof may have arrived before this
  // thread began, their signal taken by the handshake's own wait: read what
  // waits first, or a peer that then waits for answers waits for ever.
  if (rx != nullptr && !eventThread_->WaitForStop(0) && streamDataState_.load() == kFramed) {
    ReadFrames();
  }
  while (rx != nullptr && !eventThread_->WaitForStop(0)) {
    int woke =
        QXEvent::WaitForMultiple({&eventThread_->GetStopEvent(), rx}, false, kQXInfinite, false);
    // Index 0 is the stop request. The mode is checked as well, because after a switch to stream
    // data the bytes belong to the application.
    if (woke == 0 || streamDataState_.load() != kFramed) break;
    // The stop request is looked at once more, because Close also signals the receive event to end
    // this wait.
    if (woke == 1 && !eventThread_->WaitForStop(0)) ReadFrames();
  }
  KYX_LOG(kLogDebug, fn, "EventProc Quit successfully\n");
}

// --- Stream data
// ------------------------------------------------------------------------------------

bool SideChannelConnection::SwitchToStreamDataMode() {
  static const char fn[] = "SideChannelConnection::SwitchToStreamDataMode()";
  // Set before anything is stopped, so a thread woken by the calls below already sees that framed
  // mode is over.
  streamDataState_.store(kSwitching);
  queue_.Stop(false);
  // Both threads are asked to stop before either is waited for, so they wind down side by side.
  queueThread_->Stop(0);
  eventThread_->Stop(0);
  // A thread that does not end in time is not killed: Close or the
  // destructor joins it.
  if (!queueThread_->Terminate(kSwitchWaitMs, 1)) {
    KYX_LOG(kLogError, fn, "Message Queue thread cannot be terminated.\n");
  }
  if (!eventThread_->Terminate(kSwitchWaitMs, 1)) {
    KYX_LOG(kLogError, fn, "Event thread cannot be terminated.\n");
  }
  {
    // The start of a frame the reader took can no longer reach anyone:
    // the application reads the socket from here on.
    std::lock_guard<std::mutex> hold(readLock_);
    if (partial_ != nullptr && partialIndex_ > 0) {
      KYX_LOG(kLogWarn, fn, "%llu bytes of a frame read before the switch are dropped.\n",
              static_cast<unsigned long long>(partialIndex_));
    }
    partial_ = nullptr;
    partialIndex_ = 0;
  }
  // The socket channel's own reader must stop too, or it would go on taking
  // the bytes the application now reads from the socket.
  if (const uint32_t handle = transport_.load(); type_ == kSideChannelTcp && handle != 0) {
    tcp_chan_switch_to_stream_data_mode(handle);
  }
  // Announced only after the readers have been told to stop and the partial frame is gone.
  streamDataState_.store(kStreamData);
  return true;
}

int32_t SideChannelConnection::GetSocketHandle() {
  // Only a TCP side channel has a socket to hand out. -1 stands for another type or a transport
  // that is not open.
  if (type_ != kSideChannelTcp) return -1;
  uint32_t handle = transport_.load();
  return handle != 0 ? tcp_chan_get_scoket_handle(handle) : -1;
}

bool SideChannelConnection::GetHeaderTailSize(uint32_t options, uint32_t payloadSize,
                                              uint32_t* headerSize, uint32_t* tailSize) {
  return frames_->GetHeaderTailSize(options, static_cast<int32_t>(payloadSize), headerSize,
                                    tailSize);
}

bool SideChannelConnection::GetHeaderTail(uint32_t options, uint32_t* requestId, uint32_t command,
                                          const RpcBlob* payload, uint8_t* header,
                                          int32_t headerSize, uint8_t* tail, int32_t tailSize) {
  return frames_->GetHeaderTail(options, requestId, command, payload, header, headerSize, tail,
                                tailSize);
}

uint32_t SideChannelConnection::GetMinimalSize() {
  return frames_->GetMinimalSize();
}

uint32_t SideChannelConnection::GetDataSize(const uint8_t* messageStart) {
  return frames_->GetDataSize(messageStart);
}

bool SideChannelConnection::GetDataInfo(const uint8_t* message, uint32_t* requestId, uint32_t* type,
                                        uint32_t* command, uint8_t* compressedOrEncrypted,
                                        RpcBlob* payload) {
  bool newBuffer = false;
  bool ok = frames_->GetDataInfo(message, requestId, type, command, &newBuffer, payload);
  // The flag is 1 when the frames put the payload into a new buffer. A caller who does not need it
  // may pass null.
  if (compressedOrEncrypted != nullptr) *compressedOrEncrypted = newBuffer ? 1 : 0;
  return ok;
}

bool SideChannelConnection::GetStreamData(uint32_t type, uint32_t options, uint32_t* requestId,
                                          uint32_t command, const RpcBlob* payload,
                                          RpcBlob* message, bool streamMode) {
  return frames_->GetStreamData(type, options, requestId, command, payload, message, streamMode);
}

RCPtr<SideChannelConnection> CreateSideChannelConnection(
    Channel* owner, const std::string& channelName, const std::string& sideChannelName,
    uint32_t type, uint32_t capabilities, const PCoIPVChanAPI* table,
    const RuvoConnectionInfo* ruvo, PollParamPtr pollParameter) {
  // An unknown type gives null instead of a connection, so the caller has to check the result.
  if (type != kSideChannelPcoip && type != kSideChannelTcp && type != kSideChannelRuvo) {
    KYX_LOG(kLogError, "CreateSideChannelConnection()", "Side channel type (%u) is unknown.\n",
            type);
    return nullptr;
  }
  return RCPtr<SideChannelConnection>(new SideChannelConnection(owner, channelName, sideChannelName,
                                                                type, capabilities, table, ruvo,
                                                                std::move(pollParameter)));
}

}  // namespace kyx
