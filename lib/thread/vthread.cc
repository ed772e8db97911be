// The thread table and the start and end of the library's threads.

#include "lib/thread/vthread.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/misc/log_hooks.h"
#include "lib/misc/msg_catalog.h"
#include "lib/misc/panic.h"
#include "lib/user/userlock.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace {

// One known thread. Threads this library started own their platform thread
// (so that they can be joined); the initialising thread has none.
struct VThreadRecord {
  VThreadID id = 0;
  kyx::platform::Thread thread;
};

// The process-wide thread table: created once, never torn down (threads may
// still be ending while the process exits). Every access holds `lock`.
struct VThreadTable {
  MXUserRecLock* lock = nullptr;
  std::unordered_map<VThreadID, std::unique_ptr<VThreadRecord>> threads;
};

VThreadTable* gTable = nullptr;
std::once_flag gTableOnce;

VThreadTable* Table() {
  std::call_once(gTableOnce, [] {
    auto* table = new VThreadTable;
    table->lock = MXUser_CreateRecLock("vThreadHash", 0xFF000000);
    gTable = table;
  });
  return gTable;
}

// The calling thread's name; empty until set.
thread_local char tName[VTHREAD_NAME_MAX + 1];

// Copies at most `limit` bytes of text into out without splitting a UTF-8
// sequence, and terminates it.
void CopyCut(char* out, const char* text, size_t limit) {
  size_t n = strnlen(text, limit + 1);
  if (n > limit) {
    n = limit;
    // Back up over continuation bytes so the cut falls on a boundary.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(out, text, n);
  out[n] = '\0';
}

void SetSlot(const char* name) {
  CopyCut(tName, name, VTHREAD_NAME_MAX);
  kyx::platform::SetCurrentThreadName(tName);
}

void Register(std::unique_ptr<VThreadRecord> record) {
  VThreadTable* table = Table();
  MXUser_AcquireRecLock(table->lock);
  VThreadID id = record->id;
  table->threads[id] = std::move(record);
  MXUser_ReleaseRecLock(table->lock);
}

}  // namespace

void VThread_Init(const char* applicationName) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [applicationName] {
    Table();
    VThread_SetName(applicationName != nullptr ? applicationName : "");
    auto record = std::make_unique<VThreadRecord>();
    record->id = VThread_GetCurrentThreadId();
    Register(std::move(record));
  });
}

bool VThread_CreateThread(VThreadStartRoutine fn, void* data, const char* name, VThreadID* id) {
  return VThreadCreate(fn, data, name, 0, id);
}

bool VThreadCreate(VThreadStartRoutine fn, void* data, const char* name, size_t stackSize,
                   VThreadID* id) {
  VThreadTable* table = Table();
  char startName[VTHREAD_NAME_MAX + 1] = "";
  bool named = name != nullptr;
  if (named) CopyCut(startName, name, VTHREAD_NAME_MAX);

  MXUserSemaphore* started = MXUser_CreateSemaphore("VThreadCreate", 0xFF000000);
  auto record = std::make_unique<VThreadRecord>();
  VThreadRecord* recordPtr = record.get();
  std::string threadName = named ? startName : "vthread";

  auto body = [fn, data, named, startName = std::string(startName), id, started, recordPtr,
               table]() mutable {
    if (named) {
      VThread_SetName(startName.c_str());
    } else {
      VThread_SetNameWithId("vthread");
    }
    VThreadID self = VThread_GetCurrentThreadId();
    if (id != nullptr) *id = self;
    TOVA_Log("VTHREAD %" PRId64 " \"%s\"\n", static_cast<int64_t>(self), tName);
    MXUser_AcquireRecLock(table->lock);
    recordPtr->id = self;
    table->threads[self].reset(recordPtr);
    MXUser_ReleaseRecLock(table->lock);
    MXUser_UpSemaphore(started);  // the creator may go on, and frees the semaphore
    fn(data);
    Msg_Reset();  // what the thread left for a caller that will never look
    // The thread simply ends here; its record stays until
    // VThread_DestroyThread. The library never ends its host process.
  };

  // The record's platform thread is filled in under the table lock, so that
  // the new thread's registration and this assignment cannot interleave.
  kyx::platform::Thread thread;
  MXUser_AcquireRecLock(table->lock);
  kyx::platform::ErrorCode err =
      kyx::platform::Thread::Start(threadName, std::move(body), &thread, stackSize);
  if (err == kyx::platform::kErrorSuccess) {
    recordPtr->thread = std::move(thread);
    record.release();  // the new thread puts it into the table
  }
  MXUser_ReleaseRecLock(table->lock);

  if (err != kyx::platform::kErrorSuccess) {
    // For the caller to show; the library itself logs nothing here.
    Msg_Append("@&!*@*@(msg.vthreadWin32.createThreadFailed)Cannot start thread: %s\n",
               kyx::platform::ErrorText(err).c_str());
    if (id != nullptr) *id = 0;
    MXUser_DestroySemaphore(started);
    return false;
  }
  MXUserTimedDown(started);
  MXUser_DestroySemaphore(started);
  return true;
}

void VThread_DestroyThread(VThreadID id) {
  VThreadTable* table = Table();
  std::unique_ptr<VThreadRecord> record;
  MXUser_AcquireRecLock(table->lock);
  auto it = table->threads.find(id);
  if (it != table->threads.end()) {
    record = std::move(it->second);
    table->threads.erase(it);
  }
  MXUser_ReleaseRecLock(table->lock);
  if (record == nullptr) return;
  if (id != VThread_GetCurrentThreadId() && record->thread.started()) {
    VERIFY(record->thread.Join(kyx::platform::kInfinite));
  }
}

VThreadID VThread_GetCurrentThreadId() {
  return kyx::platform::CurrentThreadId();
}

const char* VThread_CurName() {
  if (tName[0] == '\0') {
    char buf[64];
    snprintf(buf, sizeof buf, "host-%" PRIu64, VThread_GetCurrentThreadId());
    CopyCut(tName, buf, 30);
  }
  return tName;
}

void VThread_SetName(const char* name) {
  SetSlot(name != nullptr ? name : "");
}

void VThread_SetNameWithId(const char* prefix) {
  char buf[128];
  snprintf(buf, sizeof buf, "%s-%" PRIu64, prefix != nullptr ? prefix : "",
           VThread_GetCurrentThreadId());
  SetSlot(buf);
}
