#include "sidechannel/side_channel_connection.h"

#include <utility>

#include "channel/capability.h"
#include "foundation/log.h"

namespace kyx {

namespace {

const char* TypeText(uint32_t type) {
  switch (type) {
    case kSideChannelPcoip:
      return "PCOIP";
    case kSideChannelTcp:
      return "TCP";
    case kSideChannelRuvo:
      return "RUVO";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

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
      miniRpc_((capabilities & kCapMiniRpc) != 0),
      ruvo_(ruvo),
      pollParameter_(std::move(pollParameter)) {
  if (table != nullptr) {
    table_ = *table;
  } else {
    PCoIPVChanAPI::Reset(&table_);
  }
}

std::string SideChannelConnection::GetSideChannelName() const {
  std::lock_guard<std::mutex> hold(nameLock_);
  return sideChannelName_;
}

void SideChannelConnection::SetSideChannelName(const std::string& name) {
  std::lock_guard<std::mutex> hold(nameLock_);
  sideChannelName_ = name;
}

bool SideChannelConnection::ActualOpen(SideChannelConnection* connection, const char* name) {
  if (!IsValid(connection) || name == nullptr) return false;
  return connection->OpenDeferredNow(name);
}

RCPtr<SideChannelConnection> CreateSideChannelConnection(Channel*, const std::string&,
                                                         const std::string&, uint32_t type,
                                                         uint32_t, const PCoIPVChanAPI*,
                                                         const RuvoConnectionInfo*, PollParamPtr) {
  KYX_LOG(kLogError, "CreateSideChannelConnection()",
          "Side channel transport (%s) is not available.\n", TypeText(type));
  return nullptr;
}

}  // namespace kyx
