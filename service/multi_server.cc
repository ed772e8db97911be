/*
 * Keeps one MultiServer per Windows session and in it a table of server channels, one entry per
 * connected protocol session. Connect and disconnect reports enter through the two callbacks at
 * the end, which find or create the session's MultiServer through the process-wide AllServer. A
 * connection that comes before the sink is registered is held as an empty entry and gets its
 * channel at registration. An ended channel whose thread may still run goes to the garbage
 * collector, along with a reference to the PCoIP library. Where both locks are held, AllServer's
 * is taken before a MultiServer's.
 */
#include "service/multi_server.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "channel/async_queue.h"
#include "foundation/log.h"
#include "foundation/session_utils.h"
#include "platform/process.h"

namespace kyx {
namespace {

const char* ProtocolName(uint32_t protocol) {
  return protocol == 1 ? "Flurn" : "PCoIP";
}

void* AsPointer(uint64_t value) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

// The process's one AllServer and the lock of its creation and release.
// Never destroyed: connect callbacks may run while static objects go.
struct AllServerRoot {
  // Guards the pointer, not the AllServer behind it. Callers get a counted reference, so an
  // instance in use outlives ReleaseInstance.
  QXMutex lock;
  RCPtr<AllServer> instance;
};

AllServerRoot& Root() {
  static auto* root = new AllServerRoot();
  return *root;
}

}  // namespace

// --- MultiServer ---

UserDataMap<MultiServer*>& MultiServer::HandleMap() {
  // The holder is allocated and not deleted, so a MultiServer that is destroyed late in the
  // process can still remove its handle.
  static auto* map = new RCPtr<UserDataMap<MultiServer*>>(new UserDataMap<MultiServer*>());
  return **map;
}

RCPtr<MultiServer> MultiServer::FindByHandle(uint64_t handle) {
  return HandleMap().Find(handle);
}

MultiServer::MultiServer(uint32_t windowsSessionId) : sessionId_(windowsSessionId) {
  handle_ = HandleMap().Add(this);
}

MultiServer::~MultiServer() {
  Stop();
  HandleMap().Remove(handle_);
}

// The Jex table is copied, while the socket record and the side channel are kept as pointers and
// must stay valid for channels created later. Channels that exist already are not changed.
void MultiServer::SetTables(bool shim, const PCoIPVChanAPI* sockets,
                            const VChanInterfaceEx* jexTable, const void* sideChannel) {
  std::lock_guard<QXMutex> hold(lock_);
  shim_ = shim;
  sockets_ = sockets;
  hasJex_ = jexTable != nullptr;
  jexTable_ = hasJex_ ? *jexTable : VChanInterfaceEx{};
  sideChannel_ = sideChannel;
}

uint32_t MultiServer::GetSessionId() {
  std::lock_guard<QXMutex> hold(lock_);
  return sessionId_;
}

bool MultiServer::Initialized() {
  std::lock_guard<QXMutex> hold(lock_);
  return initialized_;
}

// Loads the PCoIP library, registers the connect callback and stores both in this object as the
// last step under the lock. A failure before that leaves initialized_ false, so the call can be
// repeated. Once it has succeeded, a further call returns true and ignores its token.
bool MultiServer::OnMultiServerInit(const char* token, uint32_t windowsSessionId, bool shimRoute) {
  const char* kName = "MultiServer::OnMultiServerInit()";
  const int32_t printed = static_cast<int32_t>(windowsSessionId);
  uint32_t simulatedHandle = 0;
  {
    std::lock_guard<QXMutex> hold(lock_);
    if (initialized_) {
      KYX_LOG(kLogWarn, kName, "kyxService_MultiServerInit already called on %d.", printed);
      return true;
    }
    token_ = token != nullptr ? token : "";
    PCoIPVChanAPI record;
    PCoIPVChanAPI::Reset(&record);
    if (!PCoIPVChanAPI::Load(&record, windowsSessionId, &AllServer::OnPCoIPFrameworkExit, shimRoute,
                             nullptr)) {
      KYX_LOG(kLogError, kName, "Failed to load PCoIP API for session %d", printed);
      return false;
    }
    std::shared_ptr<PCoIPLibrary> library(new (std::nothrow) PCoIPLibrary);
    if (library == nullptr) {
      KYX_LOG(kLogError, kName, "Out of memory to alloc PCoIP APIs.");
      // No holder owns the record yet, so it is unloaded by hand here; from the next step on the
      // holder does that.
      PCoIPVChanAPI::Unload(&record, frameworkExited_.load());
      return false;
    }
    library->record = record;
    // MarkFrameworkExited reaches the holder through pcoip_, which is not set yet, so an exit that
    // came earlier is copied over. One that comes after this line waits for the lock and then
    // finds pcoip_ set.
    library->frameworkExited.store(frameworkExited_.load());
    // Process 4321 and session 2 give "RPC#@4321_0002". Two numbers of eleven characters would
    // still fit: 5 + 11 + 1 + 11 and the final zero make 29 bytes.
    char name[32];
    std::snprintf(name, sizeof(name), "RPC#@%04d_%04d",
                  static_cast<int32_t>(platform::CurrentProcessId()), printed);
    uint32_t handle = 0;
    // The context is the session number, not a pointer to this object. PCoIPConnectCB looks the
    // server up through AllServer, so a late event does not touch a deleted MultiServer.
    int32_t result = CallVChanRegisterConnectCback(&library->record, name, &PCoIPConnectCB,
                                                   AsPointer(windowsSessionId), &handle);
    if (result != 0 || handle == 0) {
      KYX_LOG(kLogError, kName, "Failed to register PCoIP connection callback.");
      return false;  // the library is unloaded with its holder
    }
    sessionId_ = windowsSessionId;
    initialized_ = true;
    connectHandle_ = handle;
    pcoip_ = std::move(library);
    // The session may have connected before the callback was registered, so the current state is
    // asked for once and reported below, after the lock is released.
    if (CallVChanGetConnectState(&pcoip_->record) == 1) {
      KYX_LOG(kLogDebug, kName, "PCoIP already connected, simulate a connect callback!");
      simulatedHandle = handle;
    }
  }
  // The report runs as the library's would, without this MultiServer's
  // lock: it takes the AllServer locks first.
  if (simulatedHandle != 0) {
    uint32_t state = vchan::kConnStateConnected;
    // The event finds its target in AllServer's map, so this object must be the entry for
    // windowsSessionId there; otherwise another MultiServer would get the connection.
    PCoIPConnectCB(AsPointer(windowsSessionId), simulatedHandle, vchan::kConnectEventConn, &state);
  }
  return true;
}

void MultiServer::MarkFrameworkExited() {
  // Set before waiting for the lock, so that an initialization which holds the lock can already
  // see the exit.
  frameworkExited_.store(true);
  std::lock_guard<QXMutex> hold(lock_);
  if (pcoip_ != nullptr) pcoip_->frameworkExited.store(true);
}

void MultiServer::Stop() {
  std::shared_ptr<PCoIPLibrary> library;
  uint32_t handle = 0;
  {
    std::lock_guard<QXMutex> hold(lock_);
    // The channels are retired before pcoip_ is moved away, because RetireLocked hands pcoip_ to
    // the collector. In the other order the collector would get an empty reference and the library
    // could be unloaded under channels that still use it.
    StopAllServersLocked();
    library = std::move(pcoip_);
    handle = connectHandle_;
    connectHandle_ = 0;
    userData_ = 0;
    sink_ = {};
  }
  if (library == nullptr) return;
  // Outside the lock: the unregistration waits for a connect callback that
  // runs, and that one may be waiting for the lock. A library whose
  // framework has gone is not called at all. The library itself is
  // unloaded once the stopped servers' channels are deleted too.
  if (handle != 0 && !library->frameworkExited.load()) {
    CallVChanUnregisterConnectCback(&library->record, handle);
  }
}

// Takes over the channel of one table entry and ends it. The caller holds lock_ and removes the
// entry from servers_ itself. An entry without a channel just loses its serialized id and its
// number. With deleteWhenNotRunning, a channel that has no thread is deleted on the spot; in the
// other cases its thread is asked to quit and the collector deletes the channel later.
void MultiServer::RetireLocked(uint32_t unique, std::unique_ptr<ServerChannel> channel,
                               bool deleteWhenNotRunning) {
  if (channel != nullptr) {
    const uint32_t threadId = channel->mainThread().GetThreadId();
    if (threadId == 0 && deleteWhenNotRunning) {
      KYX_LOG(kLogDebug, "MultiServer::OnServerDisconnected()", "Server mainThread not running.");
      channel.reset();
    } else {
      if (!channel->AsyncCmdOnThread(threadId, GetAsyncQueueQuitMessageId(), 0, 0) &&
          threadId != 0) {
        // The thread has not made itself the channel's dispatcher yet: its
        // stop event ends it as soon as its loop would begin.
        channel->mainThread().Stop(0);
      }
      // Ownership of the channel passes to the collector. The shared pcoip_ reference keeps the
      // library loaded until that channel is gone.
      ServerChannelGarbageCollector::Instance().AddServerChannel(unique, channel.release(), pcoip_);
    }
  }
  serializedIds_.erase(unique);
  // The number is this table's: a session that comes again gets a new one,
  // never the one the collector is still to delete a channel under.
  SessionUtils::RemoveUniqueSid(unique);
}

void MultiServer::StopAllServersLocked() {
  // RetireLocked does not touch servers_, so the loop stays valid; the emptied entries go
  // afterwards with clear().
  for (auto& [unique, channel] : servers_) RetireLocked(unique, std::move(channel), false);
  servers_.clear();
  serializedIds_.clear();
}

void MultiServer::StopAllServers() {
  std::lock_guard<QXMutex> hold(lock_);
  StopAllServersLocked();
}

bool MultiServer::StopAServer(uint32_t unique) {
  std::lock_guard<QXMutex> hold(lock_);
  // A session still held without a channel is found too, and stopping it returns true.
  auto entry = servers_.find(unique);
  if (entry == servers_.end()) {
    KYX_LOG(kLogError, "MultiServer::StopAServer()", "Cannot find server %d to stop.",
            static_cast<int32_t>(unique));
    return false;
  }
  RetireLocked(unique, std::move(entry->second), false);
  servers_.erase(entry);
  return true;
}

// Replaces the sink, then creates the channels of the sessions that connected earlier and were
// held. A null sink clears the stored one. Channels that already exist are skipped.
void MultiServer::RegisterServerCallback(uint64_t userData,
                                         const _KYXService_ServerNotifySink* sink) {
  const char* kName = "MultiServer::RegisterServerCallback()";
  std::lock_guard<QXMutex> hold(lock_);
  userData_ = userData;
  sink_ = sink != nullptr ? *sink : _KYXService_ServerNotifySink{};
  if (!CallbacksReadyLocked()) return;
  for (auto& [unique, channel] : servers_) {
    if (channel != nullptr) {
      KYX_LOG(kLogDebug, kName, "Session %d server not stop yet.", static_cast<int32_t>(unique));
      continue;
    }
    uint64_t protocolSession = 0;
    // The table stores no protocol, so it is derived from the protocol session: PCoIP connections
    // are reported with 0, and another value means protocol 1.
    if (!SessionUtils::LookupUniqueSid(unique, nullptr, &protocolSession)) {
      KYX_LOG(kLogError, kName, "cannt obtain platform and protocol IDs.");
      continue;
    }
    if (protocolSession != 0) {
      KYX_LOG(kLogDebug, kName, "Create flurn server %d jexId = %p.", static_cast<int32_t>(unique),
              AsPointer(protocolSession));
    } else {
      KYX_LOG(kLogDebug, kName, "Create PCoIP server %d jexId = %p.", static_cast<int32_t>(unique),
              AsPointer(0));
    }
    // If creation fails, the entry stays empty and the next registration tries it again.
    channel.reset(OnServerInstanceCreated(protocolSession != 0 ? 1 : 0, unique));
  }
}

// Clears the sink but stops no channel.
void MultiServer::UnregisterServerCallback() {
  std::lock_guard<QXMutex> hold(lock_);
  userData_ = 0;
  sink_ = {};
}

void MultiServer::OnServerConnected(uint32_t protocol, uint32_t windowsSessionId,
                                    uint64_t protocolSession, const char* serializedId) {
  const char* kName = "MultiServer::OnServerConnected()";
  std::lock_guard<QXMutex> hold(lock_);
  const uint32_t unique = SessionUtils::AddUniqueSid(windowsSessionId, protocolSession);
  KYX_LOG(kLogDebug, kName, "New %s server[%d] connected sid = %d, protocol sid = %p",
          ProtocolName(protocol), static_cast<int32_t>(unique),
          static_cast<int32_t>(windowsSessionId), AsPointer(protocolSession));
  // The id is stored before the check for an existing channel, so a repeated connect report still
  // updates it.
  if (serializedId != nullptr) {
    KYX_LOG(kLogDebug, kName, "Flurn serialized Id[%s] len = %d", serializedId,
            static_cast<int32_t>(std::strlen(serializedId)));
    serializedIds_[unique] = serializedId;
  } else if (protocol == 1) {
    KYX_LOG(kLogWarn, kName, "Flurn serialized Id is empty.");
    serializedIds_[unique] = "";
  }
  auto entry = servers_.find(unique);
  // An empty entry does not count as connected: the report goes on and tries to create the
  // channel.
  if (entry != servers_.end() && entry->second != nullptr) {
    KYX_LOG(kLogWarn, kName, "Server %d already connected.", static_cast<int32_t>(unique));
    return;
  }
  ServerChannel* server = nullptr;
  if (CallbacksReadyLocked()) {
    server = OnServerInstanceCreated(protocol, unique);
    if (server != nullptr) {
      KYX_LOG(kLogDebug, kName, "Create Server Instance[%p].", static_cast<void*>(server));
    } else {
      KYX_LOG(kLogError, kName, "Failed to create Server Instance.");
    }
  } else {
    KYX_LOG(kLogTrace, kName, "Hold till callbacks are registered ...");
  }
  // A null server is stored as well. The empty entry records that the session is connected, and
  // RegisterServerCallback looks for such entries.
  servers_[unique].reset(server);
}

// Builds and starts the channel of one session. The caller holds lock_ and owns the returned
// pointer; null means that there is no channel.
ServerChannel* MultiServer::OnServerInstanceCreated(uint32_t protocol, uint32_t unique) {
  const char* kName = "MultiServer::OnServerInstanceCreated()";
  std::unique_ptr<ServerChannel> channel(new (std::nothrow) ServerChannel(token_.c_str(), unique));
  if (channel == nullptr) {
    KYX_LOG(kLogError, kName, "Out of memory to alloc serverChannel.");
    return nullptr;
  }
  PCoIPVChanAPI jex;
  PCoIPVChanAPI::Reset(&jex);
  if (hasJex_) {
    jex.sessionAware = true;
    jex.vchanEx = jexTable_;
    // The record carries the unique number here, not the Windows session id.
    jex.sessionId = unique;
  }
  channel->SessionChannel_Init(pcoip_ != nullptr ? &pcoip_->record : nullptr, sockets_,
                               hasJex_ ? &jex : nullptr, unique, sideChannel_, false, shim_);
  channel->SetSessionType(static_cast<int32_t>(protocol));
  channel->SetServerSink(sink_, userData_);
  // The sink runs with lock_ held, so it must not wait for another thread that needs this
  // MultiServer. If it returns false the channel is kept, but its main thread is not started here.
  if (sink_.onServerConnected != nullptr &&
      !sink_.onServerConnected(userData_, protocol, channel->GetServerHandle())) {
    return channel.release();
  }
  // StartMainThread logs its failure.
  if (!channel->StartMainThread()) return nullptr;
  return channel.release();
}

void MultiServer::OnServerDisconnected(uint32_t protocol, uint32_t windowsSessionId,
                                       uint64_t protocolSession) {
  const char* kName = "MultiServer::OnServerDisconnected()";
  std::lock_guard<QXMutex> hold(lock_);
  // Looked up, never made: a session never reported connected has none.
  uint32_t unique = 0;
  const bool known = SessionUtils::FindUniqueSid(windowsSessionId, protocolSession, &unique);
  KYX_LOG(kLogDebug, kName, "%s server[%d] disconnected sid = %d, protocol sid = %p",
          ProtocolName(protocol), static_cast<int32_t>(unique),
          static_cast<int32_t>(windowsSessionId), AsPointer(protocolSession));
  // An unknown session and a known number without an entry both end in the branch below. For an
  // unknown one the log shows number 0.
  auto entry = known ? servers_.find(unique) : servers_.end();
  if (entry == servers_.end()) {
    if (known) serializedIds_.erase(unique);
    KYX_LOG(kLogError, kName, "Server %d is not tracked.", static_cast<int32_t>(unique));
    return;
  }
  // True lets a channel whose thread is not running be deleted at once instead of passing through
  // the collector.
  RetireLocked(unique, std::move(entry->second), true);
  servers_.erase(entry);
}

// Returns a copy made under the lock. An empty result means either an unknown number or a session
// that came without an id.
std::string MultiServer::GetSerializedId(uint32_t unique) {
  std::lock_guard<QXMutex> hold(lock_);
  auto entry = serializedIds_.find(unique);
  return entry != serializedIds_.end() ? entry->second : std::string();
}

// A snapshot that may be out of date on return. A handle of 0 marks a session that has no channel.
std::map<uint32_t, uint64_t> MultiServer::TrackedSessions() {
  std::lock_guard<QXMutex> hold(lock_);
  std::map<uint32_t, uint64_t> sessions;
  for (const auto& [unique, channel] : servers_) {
    sessions[unique] = channel != nullptr ? channel->GetServerHandle() : 0;
  }
  return sessions;
}

// --- AllServer ---

AllServer::~AllServer() {
  FunctionTrace trace(kLogInfo, "AllServer::~AllServer()", nullptr, "");
  std::map<uint32_t, RCPtr<MultiServer>> servers;
  {
    std::lock_guard<QXMutex> hold(lock_);
    // The map is emptied under the lock and the servers are stopped outside it, so this lock is
    // not held while each server takes its own.
    servers.swap(servers_);
  }
  for (auto& [session, server] : servers) {
    KYX_LOG(kLogInfo, "AllServer::~AllServer()", "Delete user server for session %d.",
            static_cast<int32_t>(session));
    server->StopAllServers();
  }
}

RCPtr<AllServer> AllServer::CreateAllServer() {
  AllServerRoot& root = Root();
  // Held across the check and the creation, so two callbacks that arrive together get the same
  // instance.
  std::lock_guard<QXMutex> hold(root.lock);
  if (root.instance == nullptr) {
    AllServer* created = new (std::nothrow) AllServer();
    if (created == nullptr) {
      KYX_LOG(kLogError, "AllServer::CreateAllServer()", "Out of memory to alloc AllServer.");
      return RCPtr<AllServer>();
    }
    root.instance = created;
  }
  return root.instance;
}

// Returns null when no instance exists; unlike CreateAllServer it makes none.
RCPtr<AllServer> AllServer::GetInstance() {
  AllServerRoot& root = Root();
  std::lock_guard<QXMutex> hold(root.lock);
  return root.instance;
}

void AllServer::ReleaseInstance() {
  RCPtr<AllServer> released;
  {
    AllServerRoot& root = Root();
    std::lock_guard<QXMutex> hold(root.lock);
    released = std::move(root.instance);
  }
  // The last reference may go here: its servers stop outside the lock.
}

// Finds or creates the session's server under one lock, so a session has one entry. A new server
// has not been through OnMultiServerInit. The returned reference stays usable after
// StopMultiServer has removed the entry.
RCPtr<MultiServer> AllServer::GetMultiServer(uint32_t windowsSessionId) {
  const char* kName = "AllServer::GetMultiServer()";
  std::lock_guard<QXMutex> hold(lock_);
  auto entry = servers_.find(windowsSessionId);
  if (entry != servers_.end()) {
    KYX_LOG(kLogInfo, kName, "The UserServer of Session %d existed.",
            static_cast<int32_t>(windowsSessionId));
    return entry->second;
  }
  MultiServer* created = new (std::nothrow) MultiServer(windowsSessionId);
  if (created == nullptr) {
    KYX_LOG(kLogError, kName, "Out of memory to alloc MultiServer");
    return RCPtr<MultiServer>();
  }
  RCPtr<MultiServer> server(created);
  servers_.emplace(windowsSessionId, server);
  return server;
}

bool AllServer::StopMultiServer(uint32_t windowsSessionId) {
  // Declared outside the locked block, so that a last reference is dropped after lock_ is
  // released. The destructor may wait for a running connect callback, and that callback may itself
  // be waiting for lock_ in GetMultiServer.
  RCPtr<MultiServer> server;
  {
    std::lock_guard<QXMutex> hold(lock_);
    auto entry = servers_.find(windowsSessionId);
    if (entry == servers_.end()) return false;
    server = std::move(entry->second);
    servers_.erase(entry);
  }
  server->StopAllServers();
  KYX_LOG(kLogInfo, "AllServer::StopMultiServer()", "Stop [%d]'s user server %p.",
          static_cast<int32_t>(windowsSessionId), static_cast<void*>(server.get()));
  return true;
}

bool AllServer::HasMultiServerOtherThan(uint32_t windowsSessionId) {
  std::lock_guard<QXMutex> hold(lock_);
  for (const auto& [session, server] : servers_) {
    if (session != windowsSessionId) return true;
  }
  return false;
}

void AllServer::OnPCoIPFrameworkExit(uint32_t windowsSessionId) {
  const char* kName = "AllServer::OnPCoIPFrameworkExit()";
  KYX_LOG(kLogInfo, kName, "Session %d Framework exit", static_cast<int32_t>(windowsSessionId));
  RCPtr<AllServer> all = GetInstance();
  if (all == nullptr) {
    KYX_LOG(kLogError, kName, "AllServer instance is out of memory.");
    return;
  }
  all->MarkFrameworkExited(windowsSessionId);
}

void AllServer::MarkFrameworkExited(uint32_t windowsSessionId) {
  std::lock_guard<QXMutex> hold(lock_);
  for (auto& [session, server] : servers_) {
    // Session 0 marks the servers of every session.
    if (windowsSessionId == 0 || session == windowsSessionId) server->MarkFrameworkExited();
  }
}

// --- The connect callbacks ---

void PCoIPConnectCB(void* context, uint32_t, int32_t event, void* eventData) {
  const char* kName = "PCoIPConnectCB()";
  // A library thread: nothing may leave as an exception.
  try {
    // Undoes AsPointer: the context pointer is the session number itself.
    const uint32_t session = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
    RCPtr<AllServer> all = AllServer::CreateAllServer();
    if (all == nullptr) {
      KYX_LOG(kLogError, kName, "AllServer instance is out of memory.");
      return;
    }
    // The server is fetched before the event is filtered, so even an ignored event creates one for
    // a new session. The reference keeps it alive during the call if another thread stops the
    // session.
    RCPtr<MultiServer> server = all->GetMultiServer(session);
    if (server == nullptr) {
      KYX_LOG(kLogError, kName, "MultiServer[%d] not existed for PCoIP Connection CB.",
              static_cast<int32_t>(session));
      return;
    }
    if (event != vchan::kConnectEventConn) {
      KYX_LOG(kLogDebug, kName, "Filter out %d event.", event);
      return;
    }
    if (eventData == nullptr) {
      KYX_LOG(kLogError, kName, "PCoIP connect event without data dropped.");
      return;
    }
    uint32_t state = 0;
    // Reads four bytes from untyped data without relying on its alignment; eventData must point to
    // at least that many.
    std::memcpy(&state, eventData, sizeof(state));
    const int32_t printed = static_cast<int32_t>(session);
    if (state == vchan::kConnStateConnected) {
      KYX_LOG(kLogDebug, kName, "PCoIP session %d connected", printed);
      // Protocol 0 and protocol session 0 stand for PCoIP. The disconnect below passes the same
      // pair, which is how it finds the number made here.
      server->OnServerConnected(0, session, 0, nullptr);
    } else if (state == vchan::kConnStateDisconnected) {
      KYX_LOG(kLogDebug, kName, "PCoIP session %d disconnected", printed);
      server->OnServerDisconnected(0, session, 0);
    } else {
      KYX_LOG(kLogDebug, kName, "Filter out %d state.", static_cast<int32_t>(state));
    }
  } catch (...) {
    KYX_LOG(kLogError, kName, "exception caught");
  }
}

// Passes reports on as protocol 1. A disconnect must name the same two sessions as its connect, or
// no entry is found; the serialized id is not used for it.
void JexConnectCB(uint32_t windowsSessionId, uint64_t jexSession, const char* serializedId,
                  bool connected) {
  const char* kName = "JexConnectCB()";
  try {
    RCPtr<AllServer> all = AllServer::CreateAllServer();
    if (all == nullptr) {
      KYX_LOG(kLogError, kName, "AllServer instance is out of memory.");
      return;
    }
    RCPtr<MultiServer> server = all->GetMultiServer(windowsSessionId);
    if (server == nullptr) {
      KYX_LOG(kLogError, kName, "MultiServer[%d] not existed.",
              static_cast<int32_t>(windowsSessionId));
      return;
    }
    if (connected) {
      server->OnServerConnected(1, windowsSessionId, jexSession, serializedId);
    } else {
      server->OnServerDisconnected(1, windowsSessionId, jexSession);
    }
  } catch (...) {
    KYX_LOG(kLogError, kName, "exception caught");
  }
}

}  // namespace kyx
