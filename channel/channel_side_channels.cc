// The side channels of a Channel: creation by type, numbering, the maps,
// the shared secret, the side-channel commands of the peer, and the switch
// to raw stream data.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "foundation/log.h"
#include "platform/thread.h"

namespace kyx {

namespace {

// Every new side channel of any channel takes the next value.
std::atomic<uint32_t> gSideChannelCounter{1};

// Socket handle -> side channel in stream-data mode; static channel lock.
std::map<int32_t, RCPtr<SideChannelConnection>>& StreamSockets() {
  // Built at the first call and never destroyed, so a lookup made while the process exits still
  // finds a live map. The accessor does no locking itself: whoever uses the returned reference
  // must hold StaticLock() for as long as it touches the map.
  static auto* sockets = new std::map<int32_t, RCPtr<SideChannelConnection>>();
  return *sockets;
}

}  // namespace

// The new side channel is given this channel and its name_ along with the caller's arguments. A
// null result is a valid answer here: AddSideChannelConnection() turns it into false before a
// handle number is used up.
RCPtr<SideChannelConnection> Channel::MakeSideChannel(const std::string& sideChannelName,
                                                      uint32_t type, uint32_t capabilities,
                                                      const PCoIPVChanAPI* table,
                                                      const RuvoConnectionInfo* ruvo,
                                                      PollParamPtr pollParameter) {
  return CreateSideChannelConnection(this, name_, sideChannelName, type, capabilities, table, ruvo,
                                     std::move(pollParameter));
}

// The token is its own service name. Creation and the availability test both translate through
// this method, so they look up the same listener for the same token.
std::string Channel::ServiceNameForToken(const std::string& token) {
  return token;
}

// Reports no listener and leaves the output string untouched. With this answer
// AddSideChannelConnection() refuses the TCP type and IsSideChannelAvailable() reports it as
// unavailable.
bool Channel::GetListenerInformation(const std::string&, std::string&) {
  return false;
}

// Picks the API table that fits the type, creates the side channel, numbers it and enters it in
// the maps. Nothing is connected here: that is left to ConnectSideChannel() with the handle
// returned. Each failure comes before the numbering, so *sideChannelHandle is unchanged when the
// result is false.
bool Channel::AddSideChannelConnection(uint32_t objectHandle, uint32_t type,
                                       const std::string& name, uint32_t capabilities,
                                       uint32_t* sideChannelHandle, const RuvoConnectionInfo* ruvo,
                                       PollParamPtr pollParameter) {
  const char* fn = "Channel::AddSideChannelConnection()";
  // The caller's poll parameter reference goes on every path.
  PollParamPtr poll = std::move(pollParameter);
  if (type == kSideChannelRuvo && ruvo == nullptr) {
    KYX_LOG(kLogError, fn, "Need to setup ruvo connection first.\n");
    return false;
  }
  RCPtr<SideChannelConnection> sideChannel;
  switch (type) {
    case kSideChannelPcoip: {
      const PCoIPVChanAPI* table = SessionChannel_GetIf(kConnectionTypeVChan);
      if (table == nullptr) {
        KYX_LOG(kLogError, fn, "PCoIP side channel requested but not initialized.\n");
        return false;
      }
      // The AES and Salsa bits are cleared whatever the caller asked for, while its other
      // capability bits pass through. The TCP and RUVO cases hand the capabilities on unchanged.
      capabilities &= ~(kCapAes | kCapSalsa);
      sideChannel = MakeSideChannel(name, type, capabilities, table, nullptr, nullptr);
      break;
    }
    case kSideChannelTcp: {
      const PCoIPVChanAPI* table = SessionChannel_GetIf(kConnectionTypeAsock);
      if (table == nullptr) {
        KYX_LOG(kLogError, fn, "TCP side channel requested but not initialized.\n");
        return false;
      }
      // An explicit name wins over the channel's own token, which serves as the fallback for an
      // empty one.
      std::string token = name.empty() ? token_ : name;
      std::string listener;
      if (!GetListenerInformation(ServiceNameForToken(token), listener)) {
        KYX_LOG(kLogError, fn, "Failed to lookup listener information for token (%s).\n",
                name.c_str());
        return false;
      }
      // The side channel gets the listener information that was looked up as its name, not the
      // token the caller passed.
      sideChannel = MakeSideChannel(listener, type, capabilities, table, nullptr, nullptr);
      break;
    }
    case kSideChannelRuvo: {
      const PCoIPVChanAPI* table = SessionChannel_GetIf(kConnectionTypeAsock);
      if (table == nullptr) {
        KYX_LOG(kLogError, fn, "RUVO side channel requested but not initialized.\n");
        return false;
      }
      // This is the one type that receives the connection info and the poll parameter. The test
      // ahead of the switch has already ruled out a null ruvo.
      sideChannel = MakeSideChannel("Ruvo", type, capabilities, table, ruvo, std::move(poll));
      break;
    }
    default:
      return false;
  }
  if (sideChannel == nullptr) return false;
  uint32_t handle;
  {
    // The handle and the object handle are set before the side channel enters the map, so a thread
    // that finds it there never sees it unnumbered.
    std::lock_guard<QXMutex> hold(sideChannelLock_);
    // fetch_add() returns the value before the increment: the first side channel of the process
    // gets 1, the next one 2, even if it belongs to another channel. A handle therefore tells side
    // channels apart across channels as well.
    handle = gSideChannelCounter.fetch_add(1);
    if (sideChannelHandle != nullptr) *sideChannelHandle = handle;
    sideChannel->SetSideChannelHandle(handle);
    sideChannel->SetObjectHandle(objectHandle);
  }
  KYX_LOG(kLogInfo, fn, "Channel (%s) add sideChannel[%d] with type (%d)\n", name_.c_str(),
          static_cast<int32_t>(handle), static_cast<int32_t>(type));
  return AddToSideChannelMap(handle, sideChannel.get(), objectHandle);
}

// Enters the side channel by handle and then the route from object to handle. The two locks are
// taken one after the other, not nested: taking the channel lock inside the side-channel lock
// would reverse the lock order and could deadlock with OnSideChannelCommand(), which nests them
// the other way round.
bool Channel::AddToSideChannelMap(uint32_t handle, SideChannelConnection* sideChannel,
                                  uint32_t objectHandle) {
  FunctionTrace trace(kLogDebug, "Channel::AddToSideChannelMap()", nullptr,
                      "sideChannelHandle(%d)  channelObjectHandle(%d)",
                      static_cast<int32_t>(handle), static_cast<int32_t>(objectHandle));
  RCPtr<SideChannelConnection> replaced;
  {
    std::lock_guard<QXMutex> hold(sideChannelLock_);
    RCPtr<SideChannelConnection>& slot = sideChannels_[handle];
    replaced = std::move(slot);
    slot = sideChannel;
  }
  // The entry this one replaced goes after the lock.
  replaced = nullptr;
  std::lock_guard<QXMutex> hold(channelLock_);
  // An object has one route at a time. If object 7 has side channel 3 and then gets 4, the route
  // reads 4 and a search for handle 3 no longer leads to object 7.
  objectSideChannels_[objectHandle] = handle;
  // The peer may send the PCoIP name before a side channel for it exists, in which case
  // OnSideChannelCommand() parks it. It is handed over here once and then cleared, so that a later
  // side channel does not inherit it.
  if (sideChannel != nullptr && !pendingPcoipSideChanName_.empty()) {
    KYX_LOG(kLogDebug, "Channel::AddToSideChannelMap()",
            "PCoIp vchan name %s already get from peer \n", pendingPcoipSideChanName_.c_str());
    sideChannel->SetPcoipName(pendingPcoipSideChanName_);
    pendingPcoipSideChanName_.clear();
  }
  return true;
}

// Starts the connection of a side channel that was added earlier. It works on its own reference
// with no lock held, so a disconnect on another thread cannot free the object during Connect().
// True means that the start succeeded; the later outcome arrives through OnSideChannelConnected()
// or OnSideChannelFailed().
bool Channel::ConnectSideChannel(uint32_t handle) {
  const char* fn = "Channel::ConnectSideChannel()";
  FunctionTrace trace(kLogInfo, fn, nullptr, "sideChannelHandle(%d)", static_cast<int32_t>(handle));
  RCPtr<SideChannelConnection> sideChannel = GetSideChannelByHandle(handle);
  if (sideChannel == nullptr) {
    KYX_LOG(kLogError, fn, "channel(%s) handle [%d] not initialized!\n", name_.c_str(),
            static_cast<int32_t>(handle));
    return false;
  }
  KYX_LOG(kLogInfo, fn, "channel(%s) connecting handle [0x%X].\n", name_.c_str(), handle);
  // The comparisons bind before the conditional, so the event setting applies to session type 0
  // and to each type other than PCoIP. For example, session type 1 with a TCP side channel gets
  // kSideChannelCfgPrioMedEvent, while session type 1 with PCoIP gets kSideChannelCfgPrioMed.
  uint32_t config = GetSessionType() == 0 || sideChannel->GetType() != kSideChannelPcoip
                        ? kSideChannelCfgPrioMedEvent
                        : kSideChannelCfgPrioMed;
  sideChannel->SetOpenConfig(config);
  if (!sideChannel->Connect()) {
    KYX_LOG(kLogError, fn, "channel(%s) can't connect channel handle [0x%X].\n", name_.c_str(),
            handle);
    return false;
  }
  return true;
}

// Closes first and removes from the map afterwards. If Close() fails the entry stays, so the
// handle can still be looked up and disconnected again. kNoHandle counts as success because there
// is nothing to end, whereas an unknown handle is an error.
bool Channel::DisconnectSideChannel(uint32_t handle) {
  const char* fn = "Channel::DisconnectSideChannel()";
  if (handle == kNoHandle) return true;
  RCPtr<SideChannelConnection> sideChannel;
  {
    std::lock_guard<QXMutex> hold(sideChannelLock_);
    auto it = sideChannels_.find(handle);
    if (it != sideChannels_.end()) sideChannel = it->second;
  }
  if (sideChannel == nullptr) {
    KYX_LOG(kLogError, fn, "channel(%s) handle [%d] not initialized!\n", name_.c_str(),
            static_cast<int32_t>(handle));
    return false;
  }
  KYX_LOG(kLogInfo, fn, "channel(%s) disconnecting channel handle [0x%X].\n", name_.c_str(),
          handle);
  // Closing ends the side channel's threads, which may report back through
  // the channel lock: it runs without the side-channel lock (the lock order
  // puts the channel lock first).
  if (!sideChannel->Close()) {
    KYX_LOG(kLogError, fn, "channel(%s) error closing channel handle [0x%X].\n", name_.c_str(),
            handle);
    return false;
  }
  sideChannel->SetConnected(false);
  // Declared outside the locked block so that the map's reference is given up only after the
  // side-channel lock is released.
  RCPtr<SideChannelConnection> removed;
  {
    std::lock_guard<QXMutex> hold(sideChannelLock_);
    auto it = sideChannels_.find(handle);
    // The lock was free during Close(), so another thread may have erased or replaced the entry.
    // The pointer comparison makes sure that only the side channel closed here is removed, not a
    // successor under the same handle.
    if (it != sideChannels_.end() && it->second.get() == sideChannel.get()) {
      removed = std::move(it->second);
      sideChannels_.erase(it);
    }
  }
  return true;
}

// The caller gets a reference of its own, which keeps the side channel alive after the lock is
// released and even after its removal from the map. A missing entry and a null entry both give
// null and an error in the log.
RCPtr<SideChannelConnection> Channel::GetSideChannelByHandle(uint32_t handle) {
  std::lock_guard<QXMutex> hold(sideChannelLock_);
  auto it = sideChannels_.find(handle);
  if (it != sideChannels_.end() && it->second != nullptr) return it->second;
  KYX_LOG(kLogError, "Channel::GetSideChannelByHandle()",
          "Channel(%s) does not have sideChannel[%d]\n", name_.c_str(),
          static_cast<int32_t>(handle));
  return nullptr;
}

// Takes a socket handle, not a side-channel handle, and searches the map shared by all channels. A
// socket gets there through SwitchToStreamDataMode(); an unknown one gives null without a log
// line.
RCPtr<SideChannelConnection> Channel::FindSideChannelByHandle(int32_t socketHandle) {
  std::lock_guard<QXMutex> hold(StaticLock());
  auto it = StreamSockets().find(socketHandle);
  return it == StreamSockets().end() ? nullptr : it->second;
}

// Takes no lock, so the caller must already hold StaticLock(). Forgetting a socket that is not in
// the map does nothing.
void Channel::ForgetStreamSocket(int32_t socketHandle) {
  StreamSockets().erase(socketHandle);
}

// A snapshot in ascending order, the order of the map's keys. Side channels can come and go once
// the lock is released, so look each handle up again before using it.
std::vector<uint32_t> Channel::SideChannelHandles() {
  std::lock_guard<QXMutex> hold(sideChannelLock_);
  std::vector<uint32_t> handles;
  for (const auto& [handle, sideChannel] : sideChannels_) handles.push_back(handle);
  return handles;
}

// The route is guarded by the channel lock, not the side-channel lock. An object without a side
// channel gives kNoHandle, which SendViaSideChannel() and DisconnectSideChannel() both accept.
uint32_t Channel::ObjectSideChannel(uint32_t objectHandle) {
  std::lock_guard<QXMutex> hold(channelLock_);
  auto it = objectSideChannels_.find(objectHandle);
  return it == objectSideChannels_.end() ? kNoHandle : it->second;
}

// Judges the session and the peer without creating anything. The API table is not checked here, so
// AddSideChannelConnection() can still fail for a type reported as available.
bool Channel::IsSideChannelAvailable(uint32_t type) {
  FunctionTrace trace(kLogTrace, "Channel::IsSideChannelAvailable()", nullptr,
                      "PeerVersion(%d)  type(%d)", GetPeerVersion(), static_cast<int32_t>(type));
  bool available = false;
  switch (type) {
    case kSideChannelPcoip: {
      int32_t capability = GetPeerCapability();  // -1 without a main connection
      // The capability bit is a negative one: when it is set, the peer does without side channels.
      // An unknown capability counts as unavailable too.
      available = capability != -1 && (capability & kCapNoSideChannel) == 0;
      break;
    }
    case kSideChannelTcp: {
      std::string listener;
      available = GetListenerInformation(ServiceNameForToken(token_), listener);
      break;
    }
    case kSideChannelRuvo:
      // Both conditions must hold: session type 1 with peer version 3 passes, but version 2, or
      // another session type with version 3, does not.
      available = GetSessionType() == 1 && GetPeerVersion() >= 3;
      break;
    default:
      break;
  }
  trace.SetExitMessage(kLogDebug, "type(%d) %s", static_cast<int32_t>(type),
                       available ? "TRUE" : "FALSE");
  return available;
}

// A zero authId stands for "no secret yet". The key, IV and HMAC key are not consulted, so a
// secret stored with authId 0 counts as absent.
bool Channel::HasPeerSharedSecret() {
  std::lock_guard<QXMutex> hold(channelLock_);
  return sharedSecret_.authId != 0;
}

// Copies the whole structure under the lock, so the fields all come from one secret even while
// another thread replaces it. A null target is ignored.
void Channel::GetSharedSecret(SharedSecret* out) {
  if (out == nullptr) return;
  std::lock_guard<QXMutex> hold(channelLock_);
  *out = sharedSecret_;
}

// Replaces every field at once, key and IV included, so nothing of the former secret is left in
// the stored copy.
void Channel::SetSharedSecret(const SharedSecret& secret) {
  std::lock_guard<QXMutex> hold(channelLock_);
  sharedSecret_ = secret;
}

// Goes backwards from side channel to object by a linear search of the routes, then from the
// object to its queue. It takes no lock: the caller must hold the channel lock and keep it while
// using the result, because SwitchToStreamDataMode() clears the queue routes under that lock and
// destroys the queues afterwards. On failure the result is null and so is *object.
AsyncQueue* Channel::FindChannelObjBySideChannelHandle(uint32_t handle, ChannelObj** object) {
  const char* fn = "Channel::FindChannelObjBySideChannelHandle()";
  if (object != nullptr) *object = nullptr;
  auto entry = std::find_if(objectSideChannels_.begin(), objectSideChannels_.end(),
                            [&](const auto& e) { return e.second == handle; });
  if (entry == objectSideChannels_.end()) {
    KYX_LOG(kLogError, fn, "Cannot find side channel[%d].\n", static_cast<int32_t>(handle));
    return nullptr;
  }
  auto queue = objectQueues_.find(entry->first);
  if (queue == objectQueues_.end()) {
    KYX_LOG(kLogError, fn, "Did not find messageQUeue for channel obj(0x%X).\n", entry->first);
    return nullptr;
  }
  if (object != nullptr) *object = queue->second->FindObject(entry->first);
  return queue->second;
}

void Channel::OnSideChannelConnected(uint32_t handle) {
  FunctionTrace trace(kLogInfo, "Channel::OnSideChannelConnected()", nullptr, "hSideChannel(%d)",
                      static_cast<int32_t>(handle));
  // Declared before the lock guard and therefore destroyed after it, so the deferral ends once the
  // channel lock is released. Swapping the two lines would end it with the lock still held.
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channelLock_);
  // Not compared with end() here: the lookup below repeats the same search under the same lock and
  // returns null if there is no match. Past the null check the iterator is valid.
  auto entry = std::find_if(objectSideChannels_.begin(), objectSideChannels_.end(),
                            [&](const auto& e) { return e.second == handle; });
  AsyncQueue* queue = FindChannelObjBySideChannelHandle(handle, nullptr);
  if (queue == nullptr) {
    KYX_LOG(kLogError, "Channel::OnSideChannelConnected()", " %s: channel obj NOT found.\n",
            "Channel::OnSideChannelConnected");
    return;
  }
  KYX_LOG(kLogInfo, "Channel::OnSideChannelConnected()", " Notify sidechannel %d connected .\n",
          static_cast<int32_t>(handle));
  // The news is posted to the object's queue and not delivered by a direct call, since this method
  // holds the channel lock.
  queue->PostObjectStateChanged(entry->first, kObjStateSideChannelConnected);
}

// The counterpart of OnSideChannelConnected(): the object hears of the failure as a disconnected
// state. It takes the channel lock itself, and OnSideChannelCommand() calls it after its own locks
// are released.
void Channel::OnSideChannelFailed(uint32_t handle) {
  OwnerPostDeferral defer;
  std::lock_guard<QXMutex> hold(channelLock_);
  KYX_LOG(kLogError, "Channel::OnSideChannelFailed()", "Side channel connection failed(%u).",
          handle);
  auto entry = std::find_if(objectSideChannels_.begin(), objectSideChannels_.end(),
                            [&](const auto& e) { return e.second == handle; });
  AsyncQueue* queue = FindChannelObjBySideChannelHandle(handle, nullptr);
  if (queue != nullptr) queue->PostObjectStateChanged(entry->first, kObjStateDisconnected);
}

void Channel::OnRuvoAsockConnected(uint32_t handle) {
  FunctionTrace trace(kLogTrace, "Channel::OnRuvoAsockConnected()", nullptr, "hSideChannel(%d)",
                      static_cast<int32_t>(handle));
  std::lock_guard<QXMutex> hold(channelLock_);
  // The event is passed to the main connection's queue with the side-channel handle as its
  // argument. Without a main connection it is dropped.
  if (mMainChannel != nullptr)
    mMainChannel->PushToChannelQueue(kConnCmdRuvoAsockConnected, handle, 0);
}

// Marks each side channel as not connected and empties the map in one step, so that later lookups
// find nothing. Close() is not called here; the map's references are simply given up.
void Channel::ReleaseSideChannels() {
  std::map<uint32_t, RCPtr<SideChannelConnection>> dropped;
  {
    std::lock_guard<QXMutex> hold(sideChannelLock_);
    for (auto& [handle, sideChannel] : sideChannels_) {
      if (sideChannel != nullptr) sideChannel->SetConnected(false);
    }
    dropped.swap(sideChannels_);
  }
  // The side channels' own threads may report back while they end: the
  // references go without the lock.
  dropped.clear();
}

// False means that no side channel took the context, because the handle is kNoHandle, unknown or
// without an object. True means that it was handed to Send(), whose own result is not looked at.
// The lock is released before sending, so a slow send does not block the other users of the map.
bool Channel::SendViaSideChannel(ChannelCtx* context, uint32_t handle) {
  if (handle == kNoHandle) return false;
  RCPtr<SideChannelConnection> sideChannel;
  {
    std::lock_guard<QXMutex> hold(sideChannelLock_);
    auto it = sideChannels_.find(handle);
    if (it == sideChannels_.end() || it->second == nullptr) return false;
    sideChannel = it->second;
  }
  KYX_LOG(kLogTrace, "Channel::Send()", "Send context via sidechannel[%d]\n",
          static_cast<int32_t>(handle));
  sideChannel->Send(context);
  return true;
}

// --- The peer's side-channel commands ---------------------------------------

namespace {

// Copies the first bytes of a blob parameter into `out`; other types leave
// it unchanged.
void CopyBlob(ChannelCtx* context, int32_t index, uint8_t* out, size_t size) {
  Variant* value = context->GetParam(index);
  if (value == nullptr || value->type != KYX_VT_BLOB || value->value.blob.data == nullptr) return;
  // The smaller size decides. For a 32-byte target, a 40-byte blob is cut to its first 32 bytes,
  // and a 10-byte blob fills 10 and leaves the other 22 as the caller had them.
  std::memcpy(out, value->value.blob.data, std::min<size_t>(value->value.blob.size, size));
}

// The two words of the secret travel as unsigned 64-bit values. Any other
// type is refused: a string or a blob holds a pointer of the receiving
// process in that place, which would become the secret sent back later.
bool ReadSecretWord(ChannelCtx* context, int32_t index, uint64_t* out) {
  // When it returns false, *out is untouched.
  Variant* value = context->GetParam(index);
  if (value == nullptr || value->type != KYX_VT_UI8) return false;
  *out = value->value.ui8;
  return true;
}

}  // namespace

// Each command first checks which end this is and the form of its parameters, and only then
// changes state under the locks. Handles that are ready to connect are collected in toConnect and
// started after the switch, when the locks are free. A refused command returns at once and
// connects nothing.
void Channel::OnSideChannelCommand(ChannelCtx* context, int32_t command) {
  uint32_t count = context->GetParamCount();
  std::vector<uint32_t> toConnect;
  switch (command) {
    case kCmdExchangeSecret: {
      const char* fn = "Channel::PeerExchangeSecret()";
      // The agent makes the secrets; one sent to it by its peer is not its
      // own and is not taken.
      if (GetChannelKind() != 3) {
        KYX_LOG(kLogWarn, fn, "Shared secret from the peer ignored on this end.\n");
        return;
      }
      // There are two valid forms: authId and HMAC key alone, or these followed by key and IV.
      // Three parameters are refused, so a key never comes without its IV.
      if (count != 2 && count != 4) {
        KYX_LOG(kLogError, fn, "Invalid shared secret parameter count (%d).\n",
                static_cast<int32_t>(count));
        return;
      }
      uint64_t authId = 0;
      uint64_t hmacKey = 0;
      // Both words are read into locals before the stored secret is touched, so a wrong type in
      // the second one leaves the former secret whole.
      if (!ReadSecretWord(context, 0, &authId) || !ReadSecretWord(context, 1, &hmacKey)) {
        KYX_LOG(kLogError, fn, "Invalid shared secret parameter type (%d, %d).\n",
                static_cast<int32_t>(context->GetParam(0)->type),
                static_cast<int32_t>(context->GetParam(1)->type));
        return;
      }
      {
        // Held over all the fields, so that GetSharedSecret() cannot copy a new authId together
        // with an old key.
        std::lock_guard<QXMutex> hold(channelLock_);
        sharedSecret_.authId = authId;
        sharedSecret_.hmacKey = hmacKey;
        // Without key and IV the copy holds none: a stale key of an earlier
        // secret must not key this one's ciphers.
        WipeSecretBytes(sharedSecret_.key, sizeof sharedSecret_.key);
        WipeSecretBytes(sharedSecret_.iv, sizeof sharedSecret_.iv);
        if (count == 4) {
          // The wipe above matters in this form too: a short blob, or a parameter that is no blob,
          // would otherwise leave bytes of the former key in place.
          CopyBlob(context, 2, sharedSecret_.key, sizeof(sharedSecret_.key));
          CopyBlob(context, 3, sharedSecret_.iv, sizeof(sharedSecret_.iv));
        }
      }
      {
        // The secret starts the side channels other than PCoIP; those wait for their name instead.
        // The handles are only collected, because ConnectSideChannel() takes this same lock to
        // look them up.
        std::lock_guard<QXMutex> hold(sideChannelLock_);
        for (const auto& [handle, sideChannel] : sideChannels_) {
          if (sideChannel == nullptr) {
            KYX_LOG(kLogError, fn, "channel handle [%d] not initialized!\n",
                    static_cast<int32_t>(handle));
          } else if (sideChannel->GetType() != kSideChannelPcoip) {
            toConnect.push_back(handle);
          }
        }
      }
      break;
    }
    case kCmdSendPcoipSideChanName: {
      const char* fn = "Channel::PeerSendPCoIPSideChanName()";
      if (GetChannelKind() != 3) {
        KYX_LOG(kLogWarn, fn, "PCoIP side channel name from the peer ignored on this end.\n");
        return;
      }
      if (count != 1) {
        KYX_LOG(kLogError, fn, "Invalid parameter count (%d).\n", static_cast<int32_t>(count));
        return;
      }
      Variant* value = context->GetParam(0);
      std::string name = value != nullptr && value->type == KYX_VT_STRING && value->value.str
                             ? value->value.str
                             : "";
      KYX_LOG(kLogDebug, fn, "PCoIP Side Channel Name is: %s\n", name.c_str());
      {
        // Both locks are held, channel lock first, so that searching the map and parking the name
        // are one step for AddToSideChannelMap(). A side channel entered before this point is
        // found and named here; one entered later finds the parked name. With a gap between the
        // two steps, a new side channel could miss both.
        std::lock_guard<QXMutex> holdChannel(channelLock_);
        std::lock_guard<QXMutex> hold(sideChannelLock_);
        for (const auto& [handle, sideChannel] : sideChannels_) {
          if (sideChannel == nullptr) {
            KYX_LOG(kLogError, fn, "channel handle [%d] not initialized!\n",
                    static_cast<int32_t>(handle));
          } else if (sideChannel->GetType() == kSideChannelPcoip) {
            sideChannel->SetPcoipName(name);
            toConnect.push_back(handle);
          }
        }
        if (toConnect.empty()) pendingPcoipSideChanName_ = name;
      }
      break;
    }
    // The two commands share one form, an object name and a number, but each is meant for one end:
    // kind 3 takes the request and kind 2 the reply.
    case kCmdRuvoRequest:
    case kCmdRuvoReply: {
      // The objects negotiate RUVO themselves; the channel only routes.
      bool request = command == kCmdRuvoRequest;
      const char* fn =
          request ? "Channel::PeerRuvoSidechannelRequest()" : "Channel::PeerRuvoSidechannelReply()";
      // The agent listens and asks, the client connects and answers: a
      // request reaching an agent, or a reply reaching a client, is not
      // part of any negotiation of this end.
      if (request ? GetChannelKind() != 3 : GetChannelKind() != 2) {
        KYX_LOG(kLogWarn, fn, "%s from the peer ignored on this end.\n",
                request ? "RUVO request" : "RUVO reply");
        return;
      }
      Variant* nameValue = context->GetParam(0);
      Variant* numberValue = context->GetParam(1);
      // The parameters are fetched before the count is known to be right, so each pointer is
      // tested for null before its type is read. Extra parameters are refused as well as missing
      // ones.
      if (count != 2 || nameValue == nullptr || nameValue->type != KYX_VT_STRING ||
          nameValue->value.str == nullptr || numberValue == nullptr ||
          numberValue->type != KYX_VT_I4) {
        KYX_LOG(kLogError, fn, "Invalid RUVO parameters (count %d).\n",
                static_cast<int32_t>(count));
        return;
      }
      std::string name = nameValue->value.str;
      int32_t number = numberValue->value.i4;
      std::lock_guard<QXMutex> hold(channelLock_);
      if (request) {
        KYX_LOG(kLogInfo, fn, "Handle Ruvo connection for [%s]\n", name.c_str());
      } else {
        KYX_LOG(kLogInfo, fn, "Handle Ruvo connection for [%s] result[%d]\n", name.c_str(), number);
      }
      // Objects are found by name because handles are local to each end. A name unknown here is
      // logged and the command dropped.
      auto named = name2ChannelObj_.find(name);
      if (named == name2ChannelObj_.end() || named->second == nullptr) {
        KYX_LOG(kLogError, fn, "No [%s] in Name2channelObjMap", name.c_str());
        return;
      }
      // The object lives while it is in the map (under the channel lock);
      // its owner thread runs the handler.
      named->second->QueuePeerRuvoCommand(command, number);
      // Leaves without going through the connect loop: a routed command collects no handles.
      return;
    }
    default:
      return;
  }
  // In ascending handle order, without the side-channel lock. A side
  // channel that cannot even start (over TCP: nothing listens where the
  // client was told to connect) has failed: its object must hear it now
  // rather than wait for a handshake that never begins.
  for (uint32_t handle : toConnect) {
    // A failure does not end the loop: with handles 2 and 5, side channel 5 is still tried if 2
    // cannot start. Both calls take their locks themselves, so none may be held here.
    if (!ConnectSideChannel(handle)) OnSideChannelFailed(handle);
  }
}

// --- Raw stream data ----------------------------------------------------------

bool Channel::SwitchToStreamDataMode(const char* objectName, uint32_t* socketHandle) {
  // Works in three stages: under the channel lock it picks the object's side channel and records
  // its socket, without the lock it ends the monitor and the main connection, and under the lock
  // again it takes the message queues away. streamDataMode_ goes from 0 to 1 at the start and to 2
  // at the end.
  const char* fn = "Channel::SwitchToStreamDataMode()";
  std::string name = objectName != nullptr ? objectName : "";
  std::unique_lock<QXMutex> hold(channelLock_);
  if (streamDataMode_ != 0) {
    KYX_LOG(kLogDebug, fn, "Already switch to streamData mode [%s]\n", name.c_str());
    return false;
  }
  // Set before the channel lock is released further down, so a second call that arrives during the
  // shutdown is turned away by the check above.
  streamDataMode_ = 1;
  auto entryIt = objectEntries_.find(name);
  if (entryIt == objectEntries_.end()) {
    KYX_LOG(kLogDebug, fn, "[%s] could not be found \n", name.c_str());
    return false;
  }
  // A plain pointer into the entry map, valid only while the channel lock is held. Its last use
  // comes before the unlock.
  ChannelObjEntry* entry = entryIt->second.get();
  KYX_LOG(kLogTrace, fn, "[%s] objHandle local = %d remote = %d\n", name.c_str(),
          static_cast<int32_t>(entry->localHandle), static_cast<int32_t>(entry->peerHandle));
  auto scIt = objectSideChannels_.find(entry->localHandle);
  if (scIt == objectSideChannels_.end()) {
    KYX_LOG(kLogError, fn, "[%s] does not have side channel\n", name.c_str());
    return false;
  }
  uint32_t found = scIt->second;
  KYX_LOG(kLogTrace, fn, "Found sidechannel %d Handle for %s\n", static_cast<int32_t>(found),
          name.c_str());
  {
    // Locks nest here in the order channel, side channel, static; other code that needs several
    // must follow it. Each side channel is switched to stream data, but only the object's own goes
    // on to have its socket recorded.
    std::lock_guard<QXMutex> holdSide(sideChannelLock_);
    for (const auto& [handle, sideChannel] : sideChannels_) {
      if (sideChannel == nullptr) continue;
      sideChannel->SwitchToStreamDataMode();
      if (handle != found) continue;
      int32_t socket = sideChannel->GetSocketHandle();
      KYX_LOG(kLogTrace, fn, "Socket Handle = %d \n", socket);
      // A side channel without a socket leaves streamSocket_, the map and *socketHandle as they
      // were.
      if (socket == -1) continue;
      std::lock_guard<QXMutex> holdStatic(StaticLock());
      // The channel keeps one stream socket. The former one leaves the shared map first, or
      // FindSideChannelByHandle() would go on finding a socket this channel no longer tracks.
      if (streamSocket_ != -1) {
        KYX_LOG(kLogDebug, fn, "More than one tcp sidechannel? Discard old one.\n");
        StreamSockets().erase(streamSocket_);
      }
      sideChannel->SetObjectHandle(entry->localHandle);
      streamSocket_ = socket;
      if (socketHandle != nullptr) *socketHandle = static_cast<uint32_t>(socket);
      // From here on FindSideChannelByHandle() finds the side channel by its socket. The map holds
      // a reference of its own, so the side channel outlives its removal from sideChannels_ until
      // the socket is forgotten.
      StreamSockets()[socket] = sideChannel;
    }
  }
  bool monitorRuns = sessionDecided_ != nullptr && monitorStarted_.load();
  StopMonitor();
  // The connection's threads and the monitor may need the channel lock
  // while they end.
  ChannelConnection* connection = mMainChannel.get();
  hold.unlock();
  if (monitorRuns) monitorThread_.Terminate(1000, 1);
  if (connection != nullptr) connection->Shutdown();
  hold.lock();
  // Takes over the queues under the lock so that they can be destroyed after it is released.
  std::map<uint32_t, std::unique_ptr<AsyncQueue>> queues;
  {
    std::lock_guard<QXMutex> holdStatic(StaticLock());
    UnmapThread(platform::CurrentThreadId());
    mainThreadId_ = kNoHandle;
  }
  // The objects lose their queues with them: no route may point there.
  queues.swap(threadQueues_);
  objectQueues_.clear();
  streamDataMode_ = 2;
  hold.unlock();
  // The caller may be a handler of one of them, inside its Poll: that one
  // goes when the Poll returns.
  for (auto& [thread, queue] : queues) AsyncQueue::Destroy(std::move(queue));
  // True needs a caller who passed a place for the socket. When no socket was found that place
  // still holds its earlier value, so callers must set it to kNoHandle beforehand for the result
  // to mean anything.
  return socketHandle != nullptr && *socketHandle != kNoHandle;
}

}  // namespace kyx
