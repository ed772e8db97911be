/*
 * Adapts the application's calls to the multi-session server: entries take opaque 64-bit handles,
 * look up the server, MultiServer or message channel behind them, and answer a refusal with false,
 * zero or null. The table of entries is handed to the query interface at load time. Stopping and
 * serialized ids go from a server handle to its unique session id, then to the Windows session and
 * that session's MultiServer. Message-channel events run the other way: JexMsgChannelOnEvent
 * passes them to the AllServer, and the OnQueue functions call the application's sink.
 */
#include "service/server_interface.h"

#include <cstring>
#include <string>

#include "backends/jex_msg_channel.h"
#include "backends/jex_vchan_manager.h"
#include "backends/jex_vchan_table.h"
#include "channel/async_queue.h"
#include "foundation/log.h"
#include "foundation/session_utils.h"
#include "foundation/string_utils.h"
#include "service/multi_server.h"
#include "service/query_interface.h"
#include "service/server_channel.h"

namespace kyx {

namespace {

// Used for %p in log lines, nothing more. The step through uintptr_t brings the value to pointer
// width before the reinterpret_cast.
void* AsPointer(uint64_t value) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

// Whether the multi-session road runs; refusals log at WARN.
bool MultiServerRuns(const char* name) {
  // The answer holds just for this moment. An exit may follow at once, so StopBase and
  // SerializedIdString take their own AllServer reference later and test it again.
  if (AllServer::GetInstance() != nullptr) return true;
  KYX_LOG(kLogWarn, name, "Please call KYXService_MultiServerInit first.");
  return false;
}

bool InMultiServerMode(const char* name) {
  if (AllServer::GetInstance() != nullptr) return true;
  KYX_LOG(kLogWarn, name, "KYXService not in MultiServer mode.");
  return false;
}

// Keeps C++ exceptions from crossing into the application: whatever body throws becomes the value
// failed. Result is deduced from failed, so a null pointer has to be passed with its type, as
// Server_GetChannel does.
template <class Body, class Result>
Result CatchAll(const char* name, Result failed, Body&& body) {
  try {
    return body();
  } catch (...) {
    KYX_LOG(kLogDebug, name, "exception caught");
    return failed;
  }
}

// Runs visit(server) while the server cannot be deleted; false when the
// handle names none.
template <class Visitor>
bool WithServer(uint64_t handle, Visitor&& visit) {
  // The reference is good only inside visit, so callers copy what they need into captured locals
  // that start out as failure.
  return ServerChannel::HandleMap().Visit(handle, [&](ServerChannel* server) { visit(*server); });
}

bool ServerSession(uint64_t handle, uint32_t* unique) {
  return WithServer(handle, [&](ServerChannel& server) { *unique = server.GetSessionId(); });
}

// The server is looked up just long enough to read its session id. The stop runs outside the
// visit, which would otherwise hold off the deletion of the very server being stopped.
KYX_BOOL StopBase(uint64_t handle, bool all) {
  const char* kName = "Server_StopBase()";
  return CatchAll(kName, KYX_FALSE, [&]() -> KYX_BOOL {
    uint32_t unique = 0;
    if (!ServerSession(handle, &unique)) return KYX_FALSE;
    uint32_t windowsSession = 0;
    if (!SessionUtils::LookupUniqueSid(unique, &windowsSession, nullptr)) {
      KYX_LOG(kLogWarn, kName, "Failed to obtain platform SID for %d.",
              static_cast<int32_t>(unique));
      return KYX_FALSE;
    }
    RCPtr<AllServer> allServer = AllServer::GetInstance();
    if (allServer == nullptr) {
      KYX_LOG(kLogWarn, kName, "Already called KYXService_MultiServerExit.");
      return KYX_FALSE;
    }
    RCPtr<MultiServer> multi = allServer->GetMultiServer(windowsSession);
    if (multi == nullptr) {
      KYX_LOG(kLogWarn, kName, "Failed to obtain servers[%d %d].", static_cast<int32_t>(unique),
              static_cast<int32_t>(windowsSession));
      return KYX_FALSE;
    }
    // With all set, one server's handle stands for its whole Windows session: the handle of one of
    // three servers in session 9 addresses all three, and the result is KYX_TRUE without a further
    // check.
    if (all) {
      multi->StopAllServers();
      return KYX_TRUE;
    }
    return multi->StopAServer(unique) ? KYX_TRUE : KYX_FALSE;
  });
}

// Refusals, exceptions and sessions without an id all come back as the empty string, so the size
// and copy entries need a single test.
std::string SerializedIdString(uint64_t handle) {
  const char* kName = "Server_GetUniqueSerializedIdString()";
  return CatchAll(kName, std::string(), [&]() -> std::string {
    if (!InMultiServerMode(kName)) return std::string();
    uint32_t unique = 0;
    if (!ServerSession(handle, &unique)) {
      KYX_LOG(kLogWarn, kName, "Invalid server Handle[%p].", AsPointer(handle));
      return std::string();
    }
    uint32_t windowsSession = 0;
    uint64_t protocolSession = 0;
    if (!SessionUtils::LookupUniqueSid(unique, &windowsSession, &protocolSession)) {
      KYX_LOG(kLogWarn, kName, "Failed to obtain platform SID for %d.",
              static_cast<int32_t>(unique));
      return std::string();
    }
    if (protocolSession == 0) return std::string();  // a PCoIP session has none
    RCPtr<AllServer> allServer = AllServer::GetInstance();
    if (allServer == nullptr) {
      KYX_LOG(kLogWarn, kName, "KYXService is already de-referenced.");
      return std::string();
    }
    RCPtr<MultiServer> multi = allServer->GetMultiServer(windowsSession);
    if (multi == nullptr) {
      KYX_LOG(kLogWarn, kName, "Failed to obtain servers[%d %d].", static_cast<int32_t>(unique),
              static_cast<int32_t>(windowsSession));
      return std::string();
    }
    std::string id = multi->GetSerializedId(unique);
    KYX_LOG(kLogDebug, kName, "Flurn UniqueSerializedID[%s]", id.c_str());
    return id;
  });
}

// Fills slots 13 and 15, so that a call to a reserved slot is a refusal and not a jump through a
// null pointer.
KYX_BOOL ReturnFalse() {
  return KYX_FALSE;
}

// The servers' queue events 16 and 18, on the server's main thread.
void OnQueueMsgChannelOpened(uint64_t handle) {
  // The event carries a handle, not a reference, and the channel may have been closed while the
  // event waited in the queue; hence the lookup and state checks at this end. The RCPtr keeps the
  // channel alive during the callback.
  RCPtr<JexMsgChannel> channel = JexMsgChannel::FindByHandle(handle);
  // A failed open is not reported as an open channel.
  if (!channel || channel->closed() || !channel->opened()) return;
  if (channel->sink().onMsgChannelOpened != nullptr) {
    channel->sink().onMsgChannelOpened(channel->userData(), handle);
  }
}

void OnQueueMsgChannelData(uint64_t handle, uint64_t source, uint64_t destination, void* data,
                           uint64_t size) {
  RCPtr<JexMsgChannel> channel = JexMsgChannel::FindByHandle(handle);
  if (!channel || channel->closed()) return;
  if (channel->sink().onMsgChannelData != nullptr) {
    channel->sink().onMsgChannelData(channel->userData(), source, destination, data, size);
  }
}

// Filled by position, version first, so the order must match the structure in
// kyxServerInterface.h. Unregister, StopServer, StopAllServers and CloseMsgChannel share one
// signature: swapping two of them would compile and call the wrong function.
const KYXService_ServerInterface_V1 kTable = {
    1,
    Server_RegisterServerNotifySink,
    Server_UnregisterServerNotifySink,
    Server_StartServer,
    Server_StopServer,
    Server_StopAllServers,
    Server_GetChannel,
    Server_GetUniqueSerializedIdSize,
    Server_GetUniqueSerializedId,
    Server_IsUniqueSerializedIdOwner,
    Server_OpenMsgChannel,
    Server_GetMsgChannelInfo,
    Server_CloseMsgChannel,
    ReturnFalse,
    Server_SendMsgToGroup,
    ReturnFalse,
};

// The table joins the query chain when the library loads.
__attribute__((constructor)) void RegisterServerTable() {
  // Hands over a pointer, so kTable needs static storage; its initializer is constant, so it is
  // complete whatever the order of load-time constructors.
  KYXService_SetServerInterfaceTable(&kTable);
}

}  // namespace

const KYXService_ServerInterface_V1& ServerInterfaceTable() {
  return kTable;
}

void InstallMsgChannelHooks() {
  MsgChannelHooks hooks;
  hooks.opened = OnQueueMsgChannelOpened;
  hooks.data = OnQueueMsgChannelData;
  SetMsgChannelHooks(hooks);
  // Comes after the queue callbacks are set, so an event that arrives at once finds them in place.
  SetJexMsgChannelEventHook(JexMsgChannelOnEvent);
}

void JexMsgChannelOnEvent(uint32_t uniqueSession, uint32_t event, uint64_t arg1, uint64_t arg2) {
  RCPtr<AllServer> allServer = AllServer::GetInstance();
  if (allServer == nullptr) {
    KYX_LOG(kLogWarn, "JexMsgChannelOnEvent()", "No multiServer is running");
    // With no server to take the event, its payload has to be released here or it would leak.
    FreeAsyncEventPayload(event, arg1, arg2);
    return;
  }
  // A channel comes back when its library close is still to be done. The AllServer reference is
  // dropped first, so this frame does not hold the server through a close that waits for
  // callbacks.
  RCPtr<JexMsgChannel> closed = allServer->SendMsgToChannel(uniqueSession, event, arg1, arg2);
  allServer = RCPtr<AllServer>();
  if (closed) JexVchanManager::CloseMsgChannel(closed);
}

KYX_BOOL Server_RegisterServerNotifySink(uint64_t userData,
                                         const struct _KYXService_ServerNotifySink* sink,
                                         uint64_t multiServer, uint64_t* sinkHandle) {
  const char* kName = "Server_RegisterServerNotifySink()";
  if (!MultiServerRuns(kName)) return KYX_FALSE;
  RCPtr<MultiServer> multi = MultiServer::FindByHandle(multiServer);
  if (multi == nullptr) {
    KYX_LOG(kLogError, kName, "Invalid MultiServer handle.");
    return KYX_FALSE;
  }
  multi->RegisterServerCallback(userData, sink);
  // The registration is already made at this point, so a null sinkHandle costs a warning but not
  // the success. The handle given out is the MultiServer's own, which is why unregistering looks
  // up a MultiServer.
  if (sinkHandle != nullptr) {
    *sinkHandle = multiServer;
  } else {
    KYX_LOG(kLogWarn, kName, "Invalid parameter of Sink.");
  }
  return KYX_TRUE;
}

KYX_BOOL Server_UnregisterServerNotifySink(uint64_t sinkHandle) {
  const char* kName = "Server_UnregisterServerNotifySink()";
  if (!MultiServerRuns(kName)) return KYX_FALSE;
  RCPtr<MultiServer> multi = MultiServer::FindByHandle(sinkHandle);
  if (multi == nullptr) {
    KYX_LOG(kLogError, kName, "Invalid sink handle.");
    return KYX_FALSE;
  }
  multi->UnregisterServerCallback();
  return KYX_TRUE;
}

KYX_BOOL Server_StartServer(uint64_t, uint64_t server) {
  const char* kName = "Server_StartServer()";
  if (!MultiServerRuns(kName)) return KYX_FALSE;
  return CatchAll(kName, KYX_FALSE, [&]() -> KYX_BOOL {
    bool started = false;
    // Starting inside the visit keeps the server from being deleted meanwhile. An unknown handle
    // returns without a log line here, while a failed start is logged.
    if (!WithServer(server, [&](ServerChannel& s) { started = s.StartMainThread(); })) {
      return KYX_FALSE;
    }
    if (!started) {
      KYX_LOG(kLogError, kName, "Failed to start server.");
      return KYX_FALSE;
    }
    return KYX_TRUE;
  });
}

KYX_BOOL Server_StopServer(uint64_t server) {
  if (!MultiServerRuns("Server_StopServer()")) return KYX_FALSE;
  return StopBase(server, false);
}

KYX_BOOL Server_StopAllServers(uint64_t server) {
  if (!MultiServerRuns("Server_StopAllServers()")) return KYX_FALSE;
  return StopBase(server, true);
}

KYXService_Channel* Server_GetChannel(uint64_t server) {
  if (AllServer::GetInstance() == nullptr) return nullptr;
  return CatchAll("Server_GetChannel()", static_cast<KYXService_Channel*>(nullptr),
                  [&]() -> KYXService_Channel* {
                    KYXService_Channel* channel = nullptr;
                    WithServer(server, [&](ServerChannel& s) {
                      // The static_cast comes first so that the pointer moves to the Channel base
                      // if that lies at another address within ServerChannel; reinterpret_cast
                      // alone would keep the unadjusted address.
                      channel = reinterpret_cast<KYXService_Channel*>(static_cast<Channel*>(&s));
                    });
                    return channel;
                  });
}

uint32_t Server_GetUniqueSerializedIdSize(uint64_t server) {
  if (!InMultiServerMode("Server_GetUniqueSerializedIdSize()")) return 0;
  std::string id = SerializedIdString(server);
  // Counts the terminator: "serial-a" has 8 characters and gives 9. An empty id gives 0, not 1, so
  // that 0 means there is no id.
  return id.empty() ? 0 : static_cast<uint32_t>(id.size() + 1);
}

KYX_BOOL Server_GetUniqueSerializedId(uint64_t server, int32_t bufferSize, char* buffer) {
  const char* kName = "Server_GetUniqueSerializedId()";
  if (!InMultiServerMode(kName)) return KYX_FALSE;
  std::string id = SerializedIdString(server);
  // The strict comparison leaves room for the terminator: 8 characters need a bufferSize of at
  // least 9. Testing bufferSize > 0 first keeps a negative size from becoming a huge size_t.
  if (!id.empty() && buffer != nullptr && bufferSize > 0 &&
      id.size() < static_cast<size_t>(bufferSize)) {
    StringUtils::SafeStrncpy(buffer, id.c_str(), bufferSize - 1);
    return KYX_TRUE;
  }
  // Reached for a missing id and a null buffer too; without an id the line asks for 0 + 1 = 1
  // byte.
  KYX_LOG(kLogError, kName, "Buffer need to be at least %d bytes.",
          static_cast<int32_t>(id.size() + 1));
  return KYX_FALSE;
}

KYX_BOOL Server_IsUniqueSerializedIdOwner(uint64_t server, const char* serializedId) {
  const char* kName = "Server_IsUniqueSerializedIdOwner()";
  if (!InMultiServerMode(kName)) return KYX_FALSE;
  return CatchAll(kName, KYX_FALSE, [&]() -> KYX_BOOL {
    uint32_t unique = 0;
    if (!ServerSession(server, &unique)) {
      KYX_LOG(kLogWarn, kName, "Invalid server Handle[%p].", AsPointer(server));
      return KYX_FALSE;
    }
    uint32_t windowsSession = 0;
    uint64_t protocolSession = 0;
    if (!SessionUtils::LookupUniqueSid(unique, &windowsSession, &protocolSession)) {
      KYX_LOG(kLogWarn, kName, "Failed to obtain servers[%d %d].", static_cast<int32_t>(unique),
              static_cast<int32_t>(windowsSession));
      return KYX_FALSE;
    }
    // A PCoIP session, whose protocol id is 0, owns no serialized id, so the comparison is reached
    // only with a string and a nonzero session.
    if (serializedId == nullptr || protocolSession == 0) return KYX_FALSE;
    return CompareSerializedIdToJexSessionId(protocolSession, serializedId) ? KYX_TRUE : KYX_FALSE;
  });
}

KYX_BOOL Server_OpenMsgChannel(uint64_t userData, uint64_t server, const char* name,
                               const _KYXService_MsgChannelSink* sink) {
  const char* kName = "Server_OpenMsgChannel()";
  if (!MultiServerRuns(kName)) return KYX_FALSE;
  return CatchAll(kName, KYX_FALSE, [&]() -> KYX_BOOL {
    if (name == nullptr) {
      KYX_LOG(kLogError, kName, "Invalid parameter.");
      return KYX_FALSE;
    }
    bool opened = false;
    // Two kinds of failure end in KYX_FALSE: an unknown handle, and a server that refuses, such as
    // a PCoIP one or one that already has a channel of that name.
    if (!WithServer(server,
                    [&](ServerChannel& s) { opened = s.OpenMsgChannel(userData, name, sink); })) {
      return KYX_FALSE;
    }
    return opened ? KYX_TRUE : KYX_FALSE;
  });
}

KYX_BOOL Server_GetMsgChannelInfo(uint64_t server, uint64_t member,
                                  _KYXService_MsgChannelInfo* info) {
  const char* kName = "Server_GetMsgChannelInfo()";
  if (!MultiServerRuns(kName)) return KYX_FALSE;
  return CatchAll(kName, KYX_FALSE, [&]() -> KYX_BOOL {
    bool found = false;
    bool answered = false;
    found = WithServer(server, [&](ServerChannel& s) {
      // The member is either another member's handle or the server's own channel. The first maps
      // straight to a library id; 0 means no mapping, and then the channel's jexGroupHandle is
      // mapped instead, so an application can ask about itself with the handle its callback
      // received.
      uint64_t target = JexVchanManager::GetMsgChannelHandle(member);
      if (target == 0) {
        KYX_LOG(kLogDebug, kName, "Get self[%p] MsgChannel information.", AsPointer(member));
        RCPtr<JexMsgChannel> own = JexMsgChannel::FindByHandle(member);
        if (own) target = JexVchanManager::GetMsgChannelHandle(own->jexGroupHandle());
      }
      KYX_LOG(kLogDebug, kName, "Get MsgChannel[%p] information.", AsPointer(target));
      answered = s.GetMsgChannelInfo(target, info);
    });
    return found && answered ? KYX_TRUE : KYX_FALSE;
  });
}

KYX_BOOL Server_CloseMsgChannel(uint64_t msgChannel) {
  const char* kName = "Server_CloseMsgChannel()";
  if (!MultiServerRuns(kName)) return KYX_FALSE;
  RCPtr<JexMsgChannel> channel = JexMsgChannel::FindByHandle(msgChannel);
  if (!channel || channel->closed()) {
    KYX_LOG(kLogWarn, kName, "MsgChannel already deleted.");
    return KYX_FALSE;
  }
  // Copied out because the reference is given up before the close. The event carries just the
  // handle and is handled on this thread, so the close is not queued.
  uint32_t session = channel->session();
  channel = RCPtr<JexMsgChannel>();
  JexMsgChannelOnEvent(session, kMsgChannelClose, msgChannel, 0);
  return KYX_TRUE;
}

KYX_BOOL Server_SendMsgToGroup(uint64_t msgChannel, uint64_t destination, const void* data,
                               uint32_t size) {
  const char* kName = "Server_SendMsgToGroup()";
  if (!MultiServerRuns(kName)) return KYX_FALSE;
  RCPtr<JexMsgChannel> channel = JexMsgChannel::FindByHandle(msgChannel);
  if (!channel || channel->closed()) {
    KYX_LOG(kLogWarn, kName, "MsgChannel already deleted.");
    return KYX_FALSE;
  }
  // An empty message may have a null pointer; a null pointer with a size may not.
  if (data == nullptr && size != 0) {
    KYX_LOG(kLogError, kName, "Invalid parameter.");
    return KYX_FALSE;
  }
  // The application knows members by handle, the library by id, so the destination is mapped back
  // first. The all-members value reaches the library as ~0.
  return JexVchanManager::SendMsgToGroup(channel, JexVchanManager::GetMsgChannelHandle(destination),
                                         data, size)
             ? KYX_TRUE
             : KYX_FALSE;
}

}  // namespace kyx
