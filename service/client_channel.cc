/*
 * Answers a channel's configuration questions from the plugin argument map and decides when a side
 * channel may connect. Lookups build a key with FormKey and search args_, which never changes
 * after construction. Connecting waits for the peer's shared secret and, for PCoIP, for the
 * exchanged name, and then sends the secret unless the open is deferred.
 */
#include "service/client_channel.h"

#include <cstdio>

#include "backends/jex_vchan_table.h"
#include "foundation/log.h"

namespace kyx {
namespace {

// "VChan.<name>.<what>" formed into a buffer of `bufferSize` bytes: cut at
// bufferSize - 1 characters, as the keys always were.
std::string FormKey(size_t bufferSize, const std::string& name, const char* what) {
  std::string key = "VChan." + name + "." + what;
  // With a 32-byte buffer, "VChan." and ".args" take 11 of the 31 characters. A 20-character token
  // still fits whole, and a 21-character one loses the final "s". Tokens that share their first 25
  // characters and are longer than that end up with the same key.
  if (key.size() > bufferSize - 1) key.resize(bufferSize - 1);
  return key;
}

}  // namespace

ClientChannel::ClientChannel(const std::string& token, const PluginArgs& args)
    : Channel(token), args_(args) {}

// The connection's threads call this channel's overrides (its kind, its
// settings, side-channel connects): they end while it is still whole.
ClientChannel::~ClientChannel() {
  // This must run in this destructor and not in the base's: after this body args_ is destroyed and
  // virtual calls resolve to Channel.
  EndCallsIntoChannel();
}

bool ClientChannel::GetListenerInformation(const std::string& serviceName, std::string& listener) {
  FunctionTrace trace(kLogTrace, "ClientChannel::GetListenerInformation()", nullptr, "");
  return PluginArgs_Find(args_, FormKey(256, serviceName, "listener"), &listener);
}

bool ClientChannel::GetPluginArgs(const std::string& token, std::string& args) {
  return PluginArgs_Find(args_, FormKey(32, token, "args"), &args);
}

bool ClientChannel::IsFIPSModeEnabled() {
  std::string value;
  return PluginArgs_Find(args_, "EnableFIPSMode", &value) && value == "TRUE";
}

bool ClientChannel::GetRuvoListener(AuxFlowInfo* info) {
  if (GetSessionType() == 1) {
    // A null `info` skips the query and ends in the same "not available" message.
    if (info != nullptr && GetFlurnRuvoListener(info)) return true;
    KYX_LOG(kLogError, "ClientChannel::GetRuvoListener()",
            "Flurn RUVO listener is not available\n");
    return false;
  }
  KYX_LOG(kLogError, "ClientChannel::GetRuvoListener()", "RUVO only supported in Flurn sessions");
  return false;
}

bool ClientChannel::ConnectSideChannel(uint32_t sideChannelHandle) {
  static const char fn[] = "ClientChannel::ConnectSideChannel()";
  FunctionTrace trace(kLogTrace, fn, nullptr, "");
  if (!HasPeerSharedSecret()) {
    KYX_LOG(kLogDebug, fn,
            "No shared secret received. Waiting for shared secret before attempting connection.");
    // True means nothing failed; the connection is merely postponed.
    return true;
  }
  RCPtr<SideChannelConnection> sideChannel = GetSideChannelByHandle(sideChannelHandle);
  if (sideChannel != nullptr && sideChannel->GetType() == kSideChannelPcoip &&
      sideChannel->GetPcoipName().empty()) {
    KYX_LOG(kLogDebug, fn, "PCoIP sidechannel name exchange not done yet.");
    return true;
  }
  KYX_LOG(kLogDebug, fn, "Connecting side channel...");
  // An unknown handle passes the PCoIP test above and is turned down here, before the base class
  // is asked.
  if (sideChannel == nullptr || !Channel::ConnectSideChannel(sideChannelHandle)) return false;
  // A deferred open proves the secret itself once the peer's open arrives.
  if (sideChannel->GetType() == kSideChannelPcoip && sideChannel->IsDeferredOpen()) return true;
  SharedSecret secret;
  GetSharedSecret(&secret);
  // The result is kept in a variable so that the local copy of the secret is wiped before
  // returning, whether or not the send started.
  bool started = sideChannel->SendSharedSecret(&secret);
  WipeSecret(&secret);
  return started;
}

}  // namespace kyx
