// The per-session records of the single-session agent road.
//
// Each agent start-up for a session id creates one SessionChannelRecord,
// which owns that session's PCoIP table record and the application's
// ServerChannel; the exit deletes it. The process-wide table of records
// (MultiSessionChannel) also decides the process's runtime: the first
// record starts the thread library and the default poll implementation,
// deleting the last one shuts the poll implementation down. So one
// session's exit never takes the runtime from another live session.
#ifndef KYX_SERVICE_SESSION_RECORD_H_
#define KYX_SERVICE_SESSION_RECORD_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "channel/pcoip_vchan_api.h"
#include "service/server_channel.h"

namespace kyx {

// A JEX channel table filled by hand from the private service library
// (never loaded from a library of its own), with the route it came by.
struct JexVchanApi {
  JexVchanApi() { PCoIPVChanAPI::Reset(&table); }
  PCoIPVChanAPI table;
  uint8_t shim = 0;
  // Whether a table was filled in.
  bool available = false;
};

struct SessionChannelRecord {
  explicit SessionChannelRecord(uint32_t id) : sessionId(id) {}
  ~SessionChannelRecord();
  SessionChannelRecord(const SessionChannelRecord&) = delete;
  SessionChannelRecord& operator=(const SessionChannelRecord&) = delete;

  // Set when the PCoIP library reported that its framework for the session
  // is gone; the library is then not called when the record goes.
  std::atomic<bool> frameworkExited{false};
  const uint32_t sessionId;
  // Loaded by MultiSessionChannel::InitSessionAPI; null until then.
  std::unique_ptr<PCoIPVChanAPI> pcoip;
  JexVchanApi jex;
  // Whether this start-up holds a reference on the private service library
  // (its exit gives exactly that back).
  bool privReference = false;
  std::unique_ptr<ServerChannel> channel;
};

// The table of records. Every function may be called from any thread; the
// table lock is held only for table access (and, as the last record goes,
// for the shut-down of the poll implementation), never while a channel or
// a PCoIP record is destroyed.
namespace MultiSessionChannel {

// A new record for the session, entered in the table and returned (the
// table owns it). A record left from a start-up without exit is logged as
// an application defect, taken out and freed with its channel and PCoIP
// record. The first record of the process starts the runtime.
SessionChannelRecord* CreateNewChannel(uint32_t sessionId);
// The record of the session, or null. The pointer stays valid until that
// session's DeleteSessionChannel (the exit runs on the thread of the
// start-up, which is the only one that deletes it).
SessionChannelRecord* FindSessionChannel(uint32_t sessionId);
// Takes the record out and frees it with its channel and PCoIP record;
// nothing when absent (logged). When the table is then empty, shuts the
// poll implementation down.
void DeleteSessionChannel(uint32_t sessionId);
// Loads the PCoIP vchan library for the record's session (once); false,
// the record without a PCoIP table, when it cannot be loaded.
bool InitSessionAPI(SessionChannelRecord* record, bool shimRoute);
// The PCoIP library's exit notification (its own thread): marks the
// session's record, or every record for session 0.
void OnFrameworkExit(uint32_t sessionId);
// For tests: the number of records.
size_t RecordCount();

}  // namespace MultiSessionChannel

}  // namespace kyx

#endif  // KYX_SERVICE_SESSION_RECORD_H_
