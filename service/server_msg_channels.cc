// The message channels of a server (multi-session road).
#include <utility>
#include <vector>

#include "backends/jex_vchan_manager.h"
#include "foundation/log.h"
#include "foundation/session_utils.h"
#include "service/server_channel.h"

namespace kyx {

// The lock is held from the duplicate check to the insertion, so two threads opening the same name
// cannot both pass. The map gains the channel after the library has accepted it, which leaves the
// name free for another try when an open fails.
bool ServerChannel::OpenMsgChannel(uint64_t userData, const std::string& name,
                                   const _KYXService_MsgChannelSink* sink) {
  std::lock_guard<QXMutex> hold(msgChannelLock_);
  if (msgChannels_.count(name) != 0) {
    KYX_LOG(kLogError, "ServerChannel::OpenMsgChannel()", "Msgchannel %s already exist!",
            name.c_str());
    return false;
  }
  uint32_t windowsSession = 0;
  uint64_t protocolSession = 0;
  // A session number that is unknown and one registered with protocol session 0 are refused alike,
  // with the same message. A server registered with 0x5005 goes on and hands that value to the
  // channel.
  if (!SessionUtils::LookupUniqueSid(sessionId_, &windowsSession, &protocolSession) ||
      protocolSession == 0) {
    KYX_LOG(kLogDebug, "ServerChannel::OpenMsgChannel()", "MsgChannel is not supported in PCoIP.");
    return false;
  }
  RCPtr<JexMsgChannel> channel(
      new JexMsgChannel(userData, name, serverToken_, sessionId_, protocolSession, sink));
  if (!JexVchanManager::OpenMsgChannel(channel)) return false;
  msgChannels_.emplace(name, std::move(channel));
  return true;
}

// A non-null `only` narrows the take to that very object, so a caller holding an older channel
// cannot remove a newer one under the same name. The map's reference moves to the caller, who
// still has to close the channel with the library.
RCPtr<JexMsgChannel> ServerChannel::TakeMsgChannel(const std::string& name,
                                                   const JexMsgChannel* only) {
  std::lock_guard<QXMutex> hold(msgChannelLock_);
  auto entry = msgChannels_.find(name);
  if (entry == msgChannels_.end() || (only != nullptr && entry->second.get() != only)) {
    KYX_LOG(kLogError, "ServerChannel::CloseMsgChannel()", "Msgchannel %s does not exist!",
            name.c_str());
    return RCPtr<JexMsgChannel>();
  }
  // The reference is moved out first because erase destroys the entry it sits in.
  RCPtr<JexMsgChannel> channel = std::move(entry->second);
  msgChannels_.erase(entry);
  channel->MarkClosed();
  return channel;
}

bool ServerChannel::CloseMsgChannel(const std::string& name) {
  std::lock_guard<QXMutex> hold(msgChannelLock_);
  RCPtr<JexMsgChannel> channel = TakeMsgChannel(name);
  if (!channel) return false;
  JexVchanManager::CloseMsgChannel(channel);
  return true;
}

// The map is not consulted: `jexId` is looked up within this server's protocol session, whether or
// not this server opened that channel.
bool ServerChannel::GetMsgChannelInfo(uint64_t jexId, _KYXService_MsgChannelInfo* info) {
  uint64_t protocolSession = 0;
  if (!SessionUtils::LookupUniqueSid(sessionId_, nullptr, &protocolSession)) return false;
  return JexVchanManager::GetMsgChannelInfo(protocolSession, jexId, info);
}

void ServerChannel::CloseAllMsgChannels() {
  std::map<std::string, RCPtr<JexMsgChannel>> channels;
  {
    // Swapping the map out keeps the lock short, so the library calls below run without it and see
    // a private list.
    std::lock_guard<QXMutex> hold(msgChannelLock_);
    channels.swap(msgChannels_);
  }
  for (auto& [name, channel] : channels) {
    channel->MarkClosed();
    KYX_LOG(kLogDebug, "ServerChannel::CloseAllMsgChannels()", "Close msgchannel %s.",
            name.c_str());
    // The group handle is read before the close, so the choice below does not depend on what
    // closing does to the channel. Zero means there is nothing to remove.
    uint64_t group = channel->jexGroupHandle();
    JexVchanManager::CloseMsgChannel(channel);
    if (group != 0) JexVchanManager::RemoveMsgChannel(group);
  }
}

size_t ServerChannel::MsgChannelCount() {
  std::lock_guard<QXMutex> hold(msgChannelLock_);
  return msgChannels_.size();
}

}  // namespace kyx
