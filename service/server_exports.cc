/*
 * Implements the C exports that start and stop the agent side, on two roads that share the token
 * check, logging and one-time set-up in KYXService_ServerInitCommon. The single-session exports
 * build a session record holding the tables and a ServerChannel, and the exit takes it down again.
 * The multi-session exports load the private library, get a MultiServer from the AllServer and
 * return its handle. What those start-ups took is counted in gOwedStartUps under the multi-server
 * lock, and an exit gives it back once no other session is served. The exports turn exceptions
 * into KYX_FALSE.
 */
#include "service/server_exports.h"

#include <cstring>
#include <mutex>
#include <string>

#include "backends/jex_loader.h"
#include "backends/priv_loader.h"
#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "foundation/service_logger.h"
#include "kyxServiceAgent.h"
#include "lib/misc/panic.h"
#include "lib/misc/preference.h"
#include "lib/pollDefault/poll.h"
#include "lib/thread/vthread.h"
#include "platform/module.h"
#include "platform/process.h"
#include "service/asock_chan_loader.h"
#include "service/current_thread.h"
#include "service/multi_server.h"
#include "service/prefs_reader.h"
#include "service/query_interface.h"
#include "service/server_interface.h"
#include "service/session_record.h"

namespace kyx {
namespace {

// The agent's socket-channel record: filled by the first start-up of the
// process and read-only afterwards (every start-up fills it with the same
// bytes); put into the empty state when the library is loaded and when it
// goes.
PCoIPVChanAPI& SocketRecord() {
  // Allocated and never freed, so the hook that runs when the library goes still finds it,
  // whatever the order in which static objects are destroyed.
  static PCoIPVChanAPI* record = [] {
    auto* r = new PCoIPVChanAPI();
    PCoIPVChanAPI::Reset(r);
    return r;
  }();
  return *record;
}

void ResetSocketRecord() {
  PCoIPVChanAPI::Reset(&SocketRecord());
}

platform::ModuleHooks gSocketRecordHooks(&ResetSocketRecord, &ResetSocketRecord);

// What the first start-up of the process sets up, once.
void SetUpProcessOnce() {
  static std::once_flag once;
  // Concurrent start-ups wait here until the first has finished. If the set-up throws, it does not
  // count as done and the next start-up tries again.
  std::call_once(once, [] {
    Panic_SetLogHooks(&PanicLogLine, &PanicShutdownLogging);
    Preference_Init();
    PCoIPUtils_LoadASockChan(true, &SocketRecord());
  });
}

// Null and empty tokens are refused, and so is one longer than kMaxTokenLength unless it equals
// kLegacyToken exactly. The policy is asked first, and just for tokens that the lookup knows; a
// token it disables is refused whatever its length.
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

// Splits at ';' and skips empty items. "a=1;;b=2" sets "a=1" from positions 0 to 2, finds nothing
// at 4, sets "b=2" from 5 to 7, and ends as start becomes 9, past the length of 8.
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
    // A caller that passes no channel pointer gets no handle, and the start-up sees null. The
    // caller's pointer is written on success alone, so after a failure it keeps its old value.
    if (!start(channel != nullptr ? &handle : nullptr)) return false;
    if (channel != nullptr) *channel = reinterpret_cast<KYXService_Channel*>(handle);
    return true;
  });
}

}  // namespace

const PCoIPVChanAPI* SocketChanApi() {
  return &SocketRecord();
}

// On success the caller owes one ShutdownLogger; on a refused token it is called here. Preferences
// are applied and qi is filled only after the token has passed, so a refused caller changes
// neither.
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

// Builds the session's record step by step: PCoIP table, private library, channel, session type,
// monitor, and last the calling thread. A library that does not load is no failure; the channel
// then starts without that table.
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
  // Two answers: the return value says whether a reference was taken, which the exit must give
  // back, and privLoaded whether the library can be used. The table below needs both.
  record->privReference = KyxservicePrivChanAPI::Load(&privLoaded, shimRoute, false);
  VChanInterfaceEx jexTable{};
  // If one of these fails, jex.available is not set here and the channel is given a null table
  // below.
  if (record->privReference && privLoaded && KyxservicePrivChanAPI::GetJexTable(&jexTable)) {
    record->jex.shim = shimRoute ? 1 : 0;
    record->jex.table.sessionAware = true;
    record->jex.table.vchanEx = jexTable;
    record->jex.table.sessionId = sessionId;
    record->jex.available = true;
  }
  const void* privSideChannel =
      record->privReference ? KyxservicePrivChanAPI::SideChannelInterface() : nullptr;

  // The socket-channel record was filled by the common start-up above;
  // other sessions' channels read it without a lock.
  auto channel = std::make_unique<ServerChannel>(token, sessionId);
  // The record takes ownership in the next step; this plain pointer serves the rest of the
  // function and is valid as long as the record keeps the channel.
  ServerChannel* raw = channel.get();
  record->channel = std::move(channel);
  raw->SessionChannel_Init(record->pcoip.get(), &SocketRecord(),
                           record->jex.available ? &record->jex.table : nullptr, sessionId,
                           privSideChannel, true, record->jex.shim != 0);
  // Waits at most kSessionDecideWaitMs for the session type to be settled. The start-up goes on
  // after a timeout as well.
  if (QXEvent* decided = raw->GetSessionDecidedEvent(); decided != nullptr) {
    // A plain wait: the thread's messages are not pumped meanwhile.
    decided->Wait(kSessionDecideWaitMs);
  }
  int32_t sessionType = raw->GetSessionType();
  // -1 means not decided yet, 1 is Flurn and any other value counts as PCoIP. An undecided channel
  // is not initialised here, but the session monitor is started all the same.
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
  // The handle is the address of the Channel base, not of the ServerChannel, so code that turns it
  // back into a pointer must cast to Channel.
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
    // The channel is stopped and the thread released while the record still owns the channel;
    // deleting the record comes after.
    record->channel->Stop();
    record->channel->ThreadUninitialize();
  }
  // A start-up that was refused the private library took no reference and
  // gives none back.
  bool privReference = record->privReference;
  // The record goes before the library: its tables and the channel's side-channel interface come
  // from there. That is also why the flag was copied out first.
  MultiSessionChannel::DeleteSessionChannel(sessionId);
  if (privReference) KyxservicePrivChanAPI::Unload(nullptr);
  // Gives back the logging user that the common start-up took.
  ShutdownLogger();
  return true;
}

// --- The multi-session road ---

namespace {

constexpr char kThreadAppName[] = "kyxSeviceApp";

// Serialises KYXService_MultiServerInit and KYXService_MultiServerExit.
QXMutex& MultiServerLock() {
  static auto* lock = new QXMutex();
  return *lock;
}

// Successful multi-session start-ups whose logging user and private-library
// reference no exit has given back yet (multi-server lock).
int gOwedStartUps = 0;

// What an exit gives back.
struct Owed {
  // A logging user, given back with ShutdownLogger.
  bool logging = false;
  // A reference to the private library, given back with Unload.
  bool privLibrary = false;
};

// Null options, a wrong magic or version 0 mean that the library is not kept. The magic is tested
// before the later fields are trusted to mean anything.
bool KeepsPrivLibrary(const _KYXService_MultiServerExitOptions* options) {
  return options != nullptr && options->magic == KYX_MULTI_SERVER_EXIT_MAGIC &&
         options->version >= 1 && options->keepPrivLibrary != 0;
}

// The exit's steps. `failedStartUp` is what a start-up that failed after
// its checks hands back; null for the export, which gives back what one
// earlier successful start-up took, if any.
bool MultiServerExit(uint64_t handle, const _KYXService_MultiServerExitOptions* options,
                     const Owed* failedStartUp) {
  const char* kName = "KYXService_MultiServerExit()";
  uint32_t sessionId = 0;
  // The reference keeps the server alive to the end of this function, even after AllServer has let
  // go of it.
  RCPtr<MultiServer> server = MultiServer::FindByHandle(handle);
  if (server != nullptr) {
    sessionId = server->GetSessionId();
    // Done before the lock is taken, so a slow stop does not hold up another session's start-up or
    // exit.
    server->Stop();
  } else {
    KYX_LOG(kLogError, kName, "Invalid MultiServer handle.");
  }
  std::lock_guard<QXMutex> hold(MultiServerLock());
  RCPtr<AllServer> all = AllServer::GetInstance();
  if (all != nullptr) {
    // sessionId is still 0 when the handle was unknown; then there is no server to take out, but
    // the rest of the exit runs.
    if (sessionId != 0) all->StopMultiServer(sessionId);
    if (all->HasMultiServerOtherThan(sessionId)) {
      // Another session's start-up still runs: the road stays, and what a
      // successful start-up took is given back by a later exit.
      if (failedStartUp != nullptr) {
        // A failed start-up was never counted in gOwedStartUps, so no later exit would give back
        // its share; it has to happen here.
        if (failedStartUp->privLibrary) KyxservicePrivChanAPI::Unload(nullptr);
        if (failedStartUp->logging) ShutdownLogger();
      }
      return server != nullptr;
    }
  }
  Owed owed;
  if (failedStartUp != nullptr) {
    owed = *failedStartUp;
  } else if (gOwedStartUps > 0) {
    --gOwedStartUps;
    owed = {true, true};
  }
  AllServer::ReleaseInstance();
  // The local reference must go as well, or AllServer would live on past its release. Both come
  // before the collector's stop, whose final pass deletes the channels handed to it.
  all = nullptr;
  ServerChannelGarbageCollector::Instance().Stop();
  KYX_LOG(kLogInfo, kName, "Garbage collector exit.");
  // This path returns early: neither the library reference nor the logging user is given back.
  if (KeepsPrivLibrary(options)) {
    KYX_LOG(kLogInfo, kName, "Not unload Priv API as user requested.");
    return server != nullptr;
  }
  if (owed.privLibrary) KyxservicePrivChanAPI::Unload(nullptr);
  // Other users may still hold the library. The poll loop ends only when the last reference is
  // gone, which matches the start-up, where it is installed only while the library is not loaded.
  if (!KyxservicePrivChanAPI::IsLoaded()) {
    // Reports the hub made while the road went down found no AllServer
    // and made one; with the library gone nothing reports any more.
    AllServer::ReleaseInstance();
    if (owed.logging) {
      Poll_Exit();
      KYX_LOG(kLogInfo, kName, "Exit Poll loop");
    }
  }
  if (owed.logging) ShutdownLogger();
  return server != nullptr;
}

}  // namespace

bool KYXService_MultiServerInitInternal(uint32_t sessionId, const char* token,
                                        const char* preferenceItems,
                                        KYXService_QueryInterfaceInfo* qi, uint64_t* handleOut) {
  const char* kName = "KYXService_MultiServerInit()";
  // Set first, so that the caller reads 0 after any failure, an exception included.
  if (handleOut != nullptr) *handleOut = 0;
  std::unique_lock<QXMutex> hold(MultiServerLock());
  if (!KYXService_ServerInitCommon(token, preferenceItems, qi)) return false;
  // If the library is already loaded, threads and poll loop are taken to be set up and are left
  // alone.
  if (!KyxservicePrivChanAPI::IsLoaded()) {
    VThread_Init(kThreadAppName);
    Poll_InstallDefault();
  }
  // The hub reports its Flurn sessions from its initialisation on.
  SetJexConnectHook(&JexConnectCB);
  // Installed before Load, like the connect hook, so that they are in place when the library
  // starts up.
  InstallMsgChannelHooks();
  bool loaded = false;
  // Records what this start-up has taken so far, for the failure paths: the logging user from the
  // common start-up, and the library reference only once Load has succeeded.
  Owed failed{true, false};
  if (!KyxservicePrivChanAPI::Load(&loaded, false, true)) {
    KYX_LOG(kLogError, kName, "Unable to load Flurn API (ServerInit mismatched?).");
    // MultiServerExit takes the same lock itself, so it is released before each of these calls.
    // Handle 0 stands for no server: the exit logs it as invalid and then gives back what failed
    // lists.
    hold.unlock();
    MultiServerExit(0, nullptr, &failed);
    return false;
  }
  failed.privLibrary = true;
  if (sessionId == kAllSessions) {
    // A request for all sessions is served as the session this process runs in. If the platform
    // cannot name one, the start-up fails.
    sessionId = platform::CurrentSessionId();
    if (sessionId == kAllSessions) {
      KYX_LOG(kLogError, kName, "Cannot obtain platform session Id.");
      hold.unlock();
      MultiServerExit(0, nullptr, &failed);
      return false;
    }
  }
  RCPtr<AllServer> all = AllServer::CreateAllServer();
  RCPtr<MultiServer> server = all != nullptr ? all->GetMultiServer(sessionId) : nullptr;
  if (server == nullptr) {
    KYX_LOG(kLogError, kName, "Could not obtail UserServer.");
    hold.unlock();
    MultiServerExit(0, nullptr, &failed);
    return false;
  }
  // Counted before the lock is released, so that an exit running right after it already finds this
  // start-up's share.
  ++gOwedStartUps;
  hold.unlock();
  VChanInterfaceEx jexTable{};
  // loaded can be false although Load took its reference; the server then gets neither the JEX
  // table nor the side-channel interface.
  const bool hasJex = loaded && KyxservicePrivChanAPI::GetJexTable(&jexTable);
  // The socket-channel record was filled by the common start-up above.
  server->SetTables(false, &SocketRecord(), hasJex ? &jexTable : nullptr,
                    loaded ? KyxservicePrivChanAPI::SideChannelInterface() : nullptr);
  // A session without the PCoIP library is served through the hub alone.
  server->OnMultiServerInit(token, sessionId, false);
  if (handleOut != nullptr) *handleOut = server->GetHandle();
  return true;
}

bool KYXService_MultiServerExitInternal(uint64_t handle,
                                        const _KYXService_MultiServerExitOptions* options) {
  return MultiServerExit(handle, options, nullptr);
}

}  // namespace kyx

using kyx::GuardedExport;
using kyx::StartExport;

extern "C" {

// Starts for all sessions without preferences; null items are simply skipped.
// KYXService_ServerExit uses the same session value and so finds this record again.
KYX_BOOL KYXService_ServerInit(const char* token, KYXService_QueryInterfaceInfo* qi,
                               KYXService_Channel** channel) {
  return StartExport("KYXService_ServerInit()", channel, [&](uint64_t* handle) {
    return kyx::KYXService_ServerInitInternal(kyx::kAllSessions, token, nullptr, qi, handle, false);
  });
}

// The session given here must be passed to KYXService_ServerExit2 later, because the record is
// looked up by it.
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

// Differs from KYXService_ServerInitEx only in the last argument, shimRoute, which reaches the
// loading of both libraries and is stored in the record's jex part.
KYX_BOOL KYXService_ServerInitLP(const char* token, const char* preferenceItems,
                                 KYXService_QueryInterfaceInfo* qi, KYXService_Channel** channel) {
  return StartExport("KYXService_ServerInitLP()", channel, [&](uint64_t* handle) {
    return kyx::KYXService_ServerInitInternal(kyx::kAllSessions, token, preferenceItems, qi, handle,
                                              true);
  });
}

// Ends what the start-ups without a session argument began; those with one need
// KYXService_ServerExit2.
KYX_BOOL KYXService_ServerExit(void) {
  return GuardedExport("KYXService_ServerExit()",
                       [] { return kyx::KYXService_ServerExitInternal(kyx::kAllSessions); });
}

KYX_BOOL KYXService_ServerExit2(uint32_t sessionId) {
  return GuardedExport("KYXService_ServerExit2()",
                       [&] { return kyx::KYXService_ServerExitInternal(sessionId); });
}

// Needs no StartExport, since the handle is already a 64-bit number here and the start-up writes
// it directly.
KYX_BOOL KYXService_MultiServerInit(uint32_t sessionId, const char* token,
                                    const char* preferenceItems, KYXService_QueryInterfaceInfo* qi,
                                    uint64_t* multiServer) {
  return GuardedExport("KYXService_MultiServerInit()", [&] {
    return kyx::KYXService_MultiServerInitInternal(sessionId, token, preferenceItems, qi,
                                                   multiServer);
  });
}

// Returns KYX_FALSE for an unknown handle, yet the shared clean-up runs all the same and may give
// back what an earlier start-up took.
KYX_BOOL KYXService_MultiServerExit(uint64_t multiServer,
                                    const _KYXService_MultiServerExitOptions* options) {
  return GuardedExport("KYXService_MultiServerExit()", [&] {
    return kyx::KYXService_MultiServerExitInternal(multiServer, options);
  });
}

}  // extern "C"
