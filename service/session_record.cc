#include "service/session_record.h"

#include <map>
#include <mutex>

#include "foundation/log.h"
#include "foundation/qx_mutex.h"
#include "lib/pollDefault/poll.h"
#include "lib/ssl/ssl_state.h"
#include "lib/thread/vthread.h"
#include "platform/process.h"

namespace kyx {
namespace {

constexpr char kThreadAppName[] = "kyxSeviceApp";

// The one table of the process, with its lock beside it. Never destroyed:
// an exit may run while static objects go.
struct RecordTable {
  QXMutex lock;
  std::map<uint32_t, std::unique_ptr<SessionChannelRecord>> records;
};

RecordTable& Table() {
  static auto* table = new RecordTable();
  return *table;
}

// The key of a session's record: all ones stands for this process's own
// session and is keyed by the session it resolves to, the one that the
// vendor's library is registered for and reports in its exit callback.
uint32_t RecordKey(uint32_t sessionId) {
  return sessionId == 0xFFFFFFFFu ? platform::CurrentSessionId() : sessionId;
}

}  // namespace

SessionChannelRecord::~SessionChannelRecord() {
  // The channel first: its connections use the PCoIP table.
  channel.reset();
  if (pcoip != nullptr) {
    PCoIPVChanAPI::Unload(pcoip.get(), frameworkExited.load());
    pcoip.reset();
  }
}

namespace MultiSessionChannel {

SessionChannelRecord* CreateNewChannel(uint32_t sessionId) {
  const char* kName = "MultiSessionChannel::CreateNewChannel()";
  RecordTable& t = Table();
  std::unique_ptr<SessionChannelRecord> displaced;
  SessionChannelRecord* created;
  {
    std::lock_guard<QXMutex> hold(t.lock);
    if (t.records.empty()) {
      VThread_Init(kThreadAppName);
      Poll_InstallDefault();
    }
    KYX_LOG(kLogInfo, kName, "Create new channel in [%d]", static_cast<int32_t>(sessionId));
    const uint32_t key = RecordKey(sessionId);
    auto existing = t.records.find(key);
    if (existing != t.records.end()) {
      KYX_LOG(kLogError, kName, "Previous SessionChannel [%d] not deleted(App defect)!",
              static_cast<int32_t>(sessionId));
      displaced = std::move(existing->second);
      t.records.erase(existing);
    }
    auto record = std::make_unique<SessionChannelRecord>(key);
    created = record.get();
    t.records.emplace(key, std::move(record));
  }
  // Freed outside the lock: its channel's threads may log and wait.
  displaced.reset();
  return created;
}

SessionChannelRecord* FindSessionChannel(uint32_t sessionId) {
  RecordTable& t = Table();
  std::lock_guard<QXMutex> hold(t.lock);
  auto entry = t.records.find(RecordKey(sessionId));
  return entry != t.records.end() ? entry->second.get() : nullptr;
}

void DeleteSessionChannel(uint32_t sessionId) {
  const char* kName = "MultiSessionChannel::DeleteSessionChannel()";
  RecordTable& t = Table();
  std::unique_ptr<SessionChannelRecord> record;
  {
    std::lock_guard<QXMutex> hold(t.lock);
    auto entry = t.records.find(RecordKey(sessionId));
    if (entry == t.records.end()) {
      KYX_LOG(kLogDebug, kName, "SessionChannel [%d] not existed", static_cast<int32_t>(sessionId));
      return;
    }
    record = std::move(entry->second);
    t.records.erase(entry);
  }
  record.reset();
  std::lock_guard<QXMutex> hold(t.lock);
  if (t.records.empty()) {
    KYX_LOG(kLogInfo, kName, "No kyxservice channel, shutdown zqh ");
    Poll_Exit();
    KYX_LOG(kLogInfo, kName, "Wait for all zqh threads exit done");
    SSL_Exit();
    KYX_LOG(kLogInfo, kName, "Unloaded SSL library.");
  }
}

bool InitSessionAPI(SessionChannelRecord* record, bool shimRoute) {
  const char* kName = "MultiSessionChannel::InitSessionAPI()";
  if (record == nullptr) return false;
  if (record->pcoip != nullptr) {
    KYX_LOG(kLogDebug, kName, "PCoIP session aware API already loaded");
    return true;
  }
  auto pcoip = std::make_unique<PCoIPVChanAPI>();
  PCoIPVChanAPI::Reset(pcoip.get());
  if (!PCoIPVChanAPI::Load(pcoip.get(), record->sessionId, &OnFrameworkExit, shimRoute, nullptr)) {
    KYX_LOG(kLogError, kName, "LoadPCoIPVChan() failed on session %d",
            static_cast<int32_t>(record->sessionId));
    return false;
  }
  record->pcoip = std::move(pcoip);
  return true;
}

void OnFrameworkExit(uint32_t sessionId) {
  KYX_LOG(kLogInfo, "MultiSessionChannel::OnFrameworkExit()", "Session %d Framework exit",
          static_cast<int32_t>(sessionId));
  RecordTable& t = Table();
  std::lock_guard<QXMutex> hold(t.lock);
  for (auto& [id, record] : t.records) {
    if (sessionId == 0 || id == sessionId) record->frameworkExited.store(true);
  }
}

size_t RecordCount() {
  RecordTable& t = Table();
  std::lock_guard<QXMutex> hold(t.lock);
  return t.records.size();
}

}  // namespace MultiSessionChannel
}  // namespace kyx
