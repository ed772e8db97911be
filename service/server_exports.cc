#include "service/server_exports.h"

#include <cstring>
#include <mutex>
#include <string>

#include "backends/priv_loader.h"
#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "foundation/service_logger.h"
#include "kyxServiceAgent.h"
#include "lib/misc/panic.h"
#include "lib/misc/preference.h"
#include "service/current_thread.h"
#include "service/prefs_reader.h"
#include "service/query_interface.h"
#include "service/session_record.h"

namespace kyx {
namespace {

// What the first start-up of the process sets up, once.
void SetUpProcessOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Panic_SetLogHooks(&PanicLogLine, &PanicShutdownLogging);
    Preference_Init();
    // The server socket-channel table comes with the socket channels; until
    // they join this build the agent's channels have none (TCP and RUVO
    // side channels are unavailable).
  });
}

bool CheckToken(const char* token) {
  const char* kName = "KYXService_ServerInitCommon()";
  if (token != nullptr) {
    GPOReader policy(true);
    const char* enabledName = KYXService_LookupEnabledToken(token);
    if (enabledName != nullptr && policy.IsTokenDisabled(enabledName)) {
      KYX_LOG(kLogInfo, kName, "App with token %s is disabled.", token);
      return false;
    }
    size_t length = std::strlen(token);
    if (length != 0 && (length <= kMaxTokenLength || std::strcmp(token, kLegacyToken) == 0)) {
      return true;
    }
  }
  KYX_LOG(kLogError, kName, "Error: invalid kyxservice token.");
  return false;
}

void ApplyPreferenceItems(const char* items) {
  if (items == nullptr) return;
  std::string text(items);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) Preference_SetFromString(text.substr(start, end - start).c_str(), true);
    start = end + 1;
  }
}

// The start-up exports hand the channel out as the pointer the tables
// take; inside it travels as the 64-bit handle.
template <class Start>
KYX_BOOL StartExport(const char* name, KYXService_Channel** channel, Start&& start);

template <class Body>
KYX_BOOL GuardedExport(const char* name, Body&& body) {
  // Nothing may leave a C export as an exception.
  try {
    return body() ? KYX_TRUE : KYX_FALSE;
  } catch (...) {
    KYX_LOG(kLogError, name, "exception caught");
    return KYX_FALSE;
  }
}

template <class Start>
KYX_BOOL StartExport(const char* name, KYXService_Channel** channel, Start&& start) {
  return GuardedExport(name, [&] {
    uint64_t handle = 0;
    if (!start(channel != nullptr ? &handle : nullptr)) return false;
    if (channel != nullptr) *channel = reinterpret_cast<KYXService_Channel*>(handle);
    return true;
  });
}

}  // namespace

bool KYXService_ServerInitCommon(const char* token, const char* preferenceItems,
                                 KYXService_QueryInterfaceInfo* qi) {
  InitServiceLogger(true);
  SetUpProcessOnce();
  if (!CheckToken(token)) {
    ShutdownLogger();
    return false;
  }
  ApplyPreferenceItems(preferenceItems);
  if (qi != nullptr) {
    qi->version = KYX_QUERY_INTERFACE_VERSION;
    qi->QueryInterface = &KYXService_QueryInterface;
  }
  return true;
}

bool KYXService_ServerInitInternal(uint32_t sessionId, const char* token,
                                   const char* preferenceItems, KYXService_QueryInterfaceInfo* qi,
                                   uint64_t* channelOut, bool shimRoute) {
  const char* kName = "KYXService_ServerInitInternal()";
  if (!KYXService_ServerInitCommon(token, preferenceItems, qi)) return false;
  SessionChannelRecord* record = MultiSessionChannel::CreateNewChannel(sessionId);
  if (record == nullptr) {
    KYX_LOG(kLogDebug, kName, "Create new sessionChannel failed, could be in JEX session");
    return false;
  }
  const int32_t printedSession = static_cast<int32_t>(sessionId);
  if (MultiSessionChannel::InitSessionAPI(record, shimRoute)) {
    KYX_LOG(kLogDebug, kName, "PCoIP API for session [%d] loaded.", printedSession);
  } else {
    KYX_LOG(kLogWarn, kName, "Loading PCoIP API for session [%d] Failed.", printedSession);
  }
  KYX_LOG(kLogDebug, kName, "Loading JEX vchan interface.");
  bool privLoaded = false;
  record->privReference = KyxservicePrivChanAPI::Load(&privLoaded, shimRoute, false);
  VChanInterfaceEx jexTable{};
  if (record->privReference && privLoaded && KyxservicePrivChanAPI::GetJexTable(&jexTable)) {
    record->jex.shim = shimRoute ? 1 : 0;
    record->jex.table.sessionAware = true;
    record->jex.table.vchanEx = jexTable;
    record->jex.table.sessionId = sessionId;
    record->jex.available = true;
  }
  const void* privSideChannel =
      record->privReference ? KyxservicePrivChanAPI::SideChannelInterface() : nullptr;

  auto channel = std::make_unique<ServerChannel>(token, sessionId);
  ServerChannel* raw = channel.get();
  record->channel = std::move(channel);
  raw->SessionChannel_Init(record->pcoip.get(), nullptr,
                           record->jex.available ? &record->jex.table : nullptr, sessionId,
                           privSideChannel, true, record->jex.shim != 0);
  if (QXEvent* decided = raw->GetSessionDecidedEvent(); decided != nullptr) {
    // A plain wait: the thread's messages are not pumped meanwhile.
    decided->Wait(kSessionDecideWaitMs);
  }
  int32_t sessionType = raw->GetSessionType();
  if (sessionType != -1) {
    KYX_LOG(kLogInfo, kName, "Kyxservice in %s session", sessionType == 1 ? "Flurn" : "PCoIP");
    raw->Init("", sessionType);
  } else {
    KYX_LOG(kLogInfo, kName, "Kyxservice in neither Flurn or PCoIP session");
  }
  raw->StartMonitorSession();
  if (!ThreadInitialize(raw)) {
    KYX_LOG(kLogDebug, kName, "unable to initialize the thread");
    return false;
  }
  if (channelOut != nullptr) {
    *channelOut = reinterpret_cast<uint64_t>(static_cast<Channel*>(raw));
  }
  return true;
}

bool KYXService_ServerExitInternal(uint32_t sessionId) {
  const char* kName = "KYXService_ServerExit2()";
  FunctionTrace trace(kLogTrace, kName, nullptr, " session :%d", static_cast<int32_t>(sessionId));
  SessionChannelRecord* record = MultiSessionChannel::FindSessionChannel(sessionId);
  if (record == nullptr) {
    KYX_LOG(kLogError, kName, "Cannot find sessionChannel for session[%d]",
            static_cast<int32_t>(sessionId));
    return false;
  }
  if (record->channel != nullptr) {
    record->channel->Stop();
    record->channel->ThreadUninitialize();
  }
  // A start-up that was refused the private library took no reference and
  // gives none back.
  bool privReference = record->privReference;
  MultiSessionChannel::DeleteSessionChannel(sessionId);
  if (privReference) KyxservicePrivChanAPI::Unload(nullptr);
  ShutdownLogger();
  return true;
}

}  // namespace kyx

using kyx::GuardedExport;
using kyx::StartExport;

extern "C" {

KYX_BOOL KYXService_ServerInit(const char* token, KYXService_QueryInterfaceInfo* qi,
                               KYXService_Channel** channel) {
  return StartExport("KYXService_ServerInit()", channel, [&](uint64_t* handle) {
    return kyx::KYXService_ServerInitInternal(kyx::kAllSessions, token, nullptr, qi, handle, false);
  });
}

KYX_BOOL KYXService_ServerInit2(uint32_t sessionId, const char* token,
                                KYXService_QueryInterfaceInfo* qi, KYXService_Channel** channel) {
  return StartExport("KYXService_ServerInit2()", channel, [&](uint64_t* handle) {
    return kyx::KYXService_ServerInitInternal(sessionId, token, nullptr, qi, handle, false);
  });
}

KYX_BOOL KYXService_ServerInitEx(const char* token, const char* preferenceItems,
                                 KYXService_QueryInterfaceInfo* qi, KYXService_Channel** channel) {
  return StartExport("KYXService_ServerInitEx()", channel, [&](uint64_t* handle) {
    return kyx::KYXService_ServerInitInternal(kyx::kAllSessions, token, preferenceItems, qi, handle,
                                              false);
  });
}

KYX_BOOL KYXService_ServerInitEx2(uint32_t sessionId, const char* token,
                                  const char* preferenceItems, KYXService_QueryInterfaceInfo* qi,
                                  KYXService_Channel** channel) {
  return StartExport("KYXService_ServerInitEx2()", channel, [&](uint64_t* handle) {
    return kyx::KYXService_ServerInitInternal(sessionId, token, preferenceItems, qi, handle, false);
  });
}

KYX_BOOL KYXService_ServerInitLP(const char* token, const char* preferenceItems,
                                 KYXService_QueryInterfaceInfo* qi, KYXService_Channel** channel) {
  return StartExport("KYXService_ServerInitLP()", channel, [&](uint64_t* handle) {
    return kyx::KYXService_ServerInitInternal(kyx::kAllSessions, token, preferenceItems, qi, handle,
                                              true);
  });
}

KYX_BOOL KYXService_ServerExit(void) {
  return GuardedExport("KYXService_ServerExit()",
                       [] { return kyx::KYXService_ServerExitInternal(kyx::kAllSessions); });
}

KYX_BOOL KYXService_ServerExit2(uint32_t sessionId) {
  return GuardedExport("KYXService_ServerExit2()",
                       [&] { return kyx::KYXService_ServerExitInternal(sessionId); });
}

}  // extern "C"
