/*
 * Adds to ChannelConnection a thread that waits on a receive event named by the back end and reads
 * as soon as it fires. Connect picks between this thread and the base class's receive-ready
 * events, settles the flags to match, and then runs the base connect. The thread's id, its stop
 * event and the receive event are shared fields under `fieldsLock_`; callers copy them out under
 * the lock and release it before starting or stopping a thread, because those methods take the
 * same lock. A receive thread must be joined before its events are closed or the connection is
 * destroyed.
 */
#include "channel/win32_channel_connection.h"

#include <cstring>
#include <memory>
#include <utility>

#include "channel/vchan_interface.h"
#include "foundation/log.h"
#include "platform/named_event.h"

namespace kyx {

// One record per receive thread; the thread takes its values and frees it.
struct Win32ChannelConnection::RecvThreadParam {
  platform::Handle stopEvent;
  platform::Handle recvEvent;
  Win32ChannelConnection* connection;
  uint32_t connectionType;
};

// The caller owns the returned object; the result is null when its memory cannot be allocated.
Win32ChannelConnection* CreateWin32ChannelConnection(ChannelConnectionOwner* owner,
                                                     const char* name, uint32_t connectionType,
                                                     std::function<bool()> inStreamDataMode) {
  return new (std::nothrow)
      Win32ChannelConnection(owner, name, connectionType, std::move(inStreamDataMode));
}

Win32ChannelConnection::Win32ChannelConnection(ChannelConnectionOwner* owner, const char* name,
                                               uint32_t connectionType,
                                               std::function<bool()> inStreamDataMode)
    : ChannelConnection(owner, name, connectionType),
      inStreamDataMode_(std::move(inStreamDataMode)) {}

// The receive thread uses this object through a plain pointer, so it must be joined before any
// member goes away.
Win32ChannelConnection::~Win32ChannelConnection() {
  uint32_t id;
  platform::Handle stop;
  {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    id = recvThreadId_;
    stop = stopEvent_;
  }
  if (id != 0) StopRecvThread(&id, &stop);
  std::lock_guard<std::mutex> hold(fieldsLock_);
  recvThreadId_ = 0;
  stopEvent_ = {};
  // Closed only now, because the thread was waiting on this handle until it was joined.
  if (recvEvent_) platform::CloseHandle(recvEvent_);
  recvEvent_ = {};
}

bool Win32ChannelConnection::Connect(const std::string& name, uint32_t flags, uint32_t version) {
  const char* fn = "Win32ChannelConnection::Connect()";
  const PCoIPVChanAPI* table = GetInterface();
  if (table == nullptr) return false;
  // Holds at most 31 characters of the name; the zeroed last byte keeps it terminated. This
  // shortened copy serves the event lookup and its log line, while the base connect gets the full
  // name.
  char channelName[32] = {};
  std::strncpy(channelName, name.c_str(), sizeof(channelName) - 1);

  if (version == 0) {
    KYX_LOG(kLogDebug, fn, "Falling back to non event path\n");
    // Swaps one receive bit for the other and keeps the rest: 0x12 becomes 0x0A.
    flags = (flags & ~vchan::kCfgRecvEvent) | vchan::kCfgGenRecvRdy;
  }
  platform::Handle oldEvent;
  bool threadRuns = false;
  if ((flags & vchan::kCfgRecvEvent) != 0) {
    char eventName[vchan::kRxEventNameSize] = {};
    int32_t result = CallVChanGetRxEventName(table, channelName, eventName);
    platform::Handle event;
    if (result != 0) {
      KYX_LOG(kLogError, fn, "Attention: pcoip_vchan_get_rx_event_name return %d\n", result);
    } else {
      eventName[sizeof(eventName) - 1] = '\0';
      KYX_LOG(kLogDebug, fn, "Creating receive event '%s' for channel '%s'\n", eventName,
              channelName);
      // Automatic reset lets the receive thread go straight back to waiting after a read, with no
      // reset call of its own.
      platform::ErrorCode error =
          platform::CreateNamedEvent(eventName, platform::Event::Reset::kAuto, false, &event);
      if (error != platform::kErrorSuccess) {
        KYX_LOG_ERROR_CODE(error, kLogError, fn, "Cannot create receive event '%s'\n", eventName);
        event = {};
      }
    }
    if (!event) {
      flags = (flags & ~vchan::kCfgRecvEvent) | vchan::kCfgGenRecvRdy;
    } else {
      // These start as the previous thread's values and come back as the new one's. The lock is
      // dropped in between because StartRecvThread takes it too, and std::mutex cannot be locked
      // twice by one thread.
      uint32_t id;
      platform::Handle stop;
      {
        std::lock_guard<std::mutex> hold(fieldsLock_);
        oldEvent = recvEvent_;
        recvEvent_ = event;
        recvEventName_ = eventName;
        id = recvThreadId_;
        stop = stopEvent_;
      }
      // StartRecvThread stops the previous thread once the new one runs.
      threadRuns = StartRecvThread(kConnectionTypeVChan, event, &id, &stop);
      std::lock_guard<std::mutex> hold(fieldsLock_);
      recvThreadId_ = id;
      stopEvent_ = stop;
    }
  }
  if (!threadRuns) {
    // The receive-ready road reads on the connection thread: a receive
    // thread left from an earlier connect must not read beside it.
    uint32_t id;
    platform::Handle stop;
    {
      std::lock_guard<std::mutex> hold(fieldsLock_);
      id = recvThreadId_;
      stop = stopEvent_;
      // Clearing the fields in the same locked step that copies them leaves this call as the only
      // one to stop that thread and close its stop event.
      recvThreadId_ = 0;
      stopEvent_ = {};
    }
    if (id != 0) StopRecvThread(&id, &stop);
    // Reached with the bit still set when the event was created but its thread could not be
    // started.
    if ((flags & vchan::kCfgRecvEvent) != 0) {
      flags = (flags & ~vchan::kCfgRecvEvent) | vchan::kCfgGenRecvRdy;
    }
  }
  // The old event's thread has ended by now.
  if (oldEvent) platform::CloseHandle(oldEvent);
  return ChannelConnection::Connect(name, flags, version);
}

// On entry the two fields describe the thread to replace, on return the new one. The old thread is
// stopped even when starting the new one fails, so a failure leaves no receive thread running.
bool Win32ChannelConnection::StartRecvThread(uint32_t connectionType, platform::Handle recvEvent,
                                             uint32_t* threadId, platform::Handle* stopEvent) {
  const char* fn = "Win32ChannelConnection::StartRecvThread()";
  FunctionTrace trace(kLogTrace, fn, nullptr, "");
  if (threadId == nullptr || stopEvent == nullptr) {
    KYX_LOG(kLogError, fn, "NULL parameter.\n");
    return false;
  }
  uint32_t oldId = *threadId;
  platform::Handle oldStop = *stopEvent;

  // Manual reset keeps the stop signal set, so a thread that is busy reading still finds it at its
  // next wait.
  platform::Event stop(platform::Event::Reset::kManual, false);
  uint32_t newId = 0;
  platform::Handle newStop;
  if (!stop.valid()) {
    KYX_LOG(kLogError, fn, "Failed to create stop event for receive thread.\n");
  } else {
    // Takes the handle out of the local event object, which would otherwise close it at the end of
    // this function while the thread waits on it. StopRecvThread closes it later.
    newStop = stop.Release();
    auto param = std::make_unique<RecvThreadParam>(
        RecvThreadParam{newStop, recvEvent, this, connectionType});
    KYX_LOG(kLogDebug, fn, "Creating receive thread for [%s] type [%d] RecvEvent [%p].\n",
            GetName().c_str(), static_cast<int32_t>(connectionType),
            reinterpret_cast<void*>(static_cast<uintptr_t>(recvEvent.value)));
    RecvThreadParam* raw = param.get();
    platform::Thread thread;
    platform::ErrorCode error = platform::Thread::Start(
        "RecvThread", [raw] { RecvThreadProc(raw); }, &thread);
    if (error != platform::kErrorSuccess) {
      KYX_LOG_ERROR_CODE(error, kLogError, fn, "Failed to create receive thread.\n");
    } else {
      // Done only after a successful start, so the record has one owner at any time. The thread
      // may already have freed it, so `raw` must not be used from here on.
      param.release();  // the thread frees it
      newId = thread.id();
      std::lock_guard<std::mutex> hold(fieldsLock_);
      // The entry stays until StopRecvThread removes and joins it, even if the thread ends by
      // itself earlier.
      threads_.emplace(newId, std::move(thread));
    }
    // A record that no thread took is freed here by `param`.
  }
  *threadId = newId;
  *stopEvent = newStop;

  if (oldId != 0 || oldStop) {
    KYX_LOG(kLogInfo, fn, "Reconnect cleanup: thread (%d) event(%p) \n",
            static_cast<int32_t>(oldId),
            reinterpret_cast<void*>(static_cast<uintptr_t>(oldStop.value)));
    StopRecvThread(&oldId, &oldStop);
  }
  if (newId == 0) {
    // No thread ever waited on this stop event, so it can be closed directly.
    if (newStop) platform::CloseHandle(newStop);
    *threadId = 0;
    *stopEvent = {};
    return false;
  }
  return true;
}

void Win32ChannelConnection::ResumeReading() {
  {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    // Both are checked because `recvEvent_` can outlast its thread: Stop clears the id but leaves
    // the event open. Setting the event makes the receive thread do the read, and the signal stays
    // pending if that thread is busy.
    if (recvThreadId_ != 0 && recvEvent_) {
      platform::SetEvent(recvEvent_);
      return;
    }
  }
  ChannelConnection::ResumeReading();
}

uint32_t Win32ChannelConnection::RecvThreadProc(RecvThreadParam* record) {
  const char* fn = "RecvThreadProc()";
  uint32_t self = platform::CurrentThreadId();
  KYX_LOG(kLogInfo, fn, "Receive thread [0x%x] starting\n", self);
  // Takes ownership of the record at once, so it is freed on every path.
  std::unique_ptr<RecvThreadParam> param(record);
  // The stop event must stay at index 0, which the loop below treats as the order to end.
  const platform::Handle handles[2] = {param->stopEvent, param->recvEvent};
  Win32ChannelConnection* connection = param->connection;
  param.reset();

  for (;;) {
    platform::WaitResult result = platform::WaitForMultiple(handles, false, platform::kInfinite);
    if (result.status != platform::WaitResult::Status::kSignaled || result.index == 0) break;
    // An empty function is tested first, since calling one throws. The check comes before the
    // read, so data that arrives in stream mode is left alone.
    if (connection->inStreamDataMode_ && connection->inStreamDataMode_()) break;
    connection->OnDataRecvReady();
  }
  KYX_LOG(kLogInfo, fn, "Receive thread %d ending\n", static_cast<int32_t>(self));
  return 0;
}

// Must run on a thread other than the one being stopped, as it joins it.
bool Win32ChannelConnection::StopRecvThread(uint32_t* threadId, platform::Handle* stopEvent) {
  const char* fn = "Win32ChannelConnection::StopRecvThread()";
  FunctionTrace trace(kLogTrace, fn, nullptr, "");
  bool result = false;
  platform::Thread thread;
  bool found = false;
  if (threadId != nullptr && *threadId != 0) {
    KYX_LOG(kLogDebug, fn, "Retreiving handle for thread id [0x%X].\n", *threadId);
    std::lock_guard<std::mutex> hold(fieldsLock_);
    auto it = threads_.find(*threadId);
    if (it != threads_.end()) {
      // Moved out under the lock and joined after it is released, so a wait of up to 30 seconds or
      // longer does not hold up ResumeReading. A second call with the same id finds no entry and
      // returns false.
      thread = std::move(it->second);
      threads_.erase(it);
      found = true;
    }
  }
  if (found) {
    KYX_LOG(kLogDebug, fn, "Stopping receive thread [0x%x].\n", *threadId);
    if (stopEvent != nullptr && *stopEvent) platform::SetEvent(*stopEvent);
    if (stopEvent != nullptr && *stopEvent && thread.Join(kRecvThreadStopWaitMs)) {
      result = true;
    } else {
      // Ending a thread from outside could leave the receive frame or a
      // lock of the back end half-used: wait for it instead.
      KYX_LOG(kLogError, fn, "Receive thread [0x%x] did not end in time, waiting.\n", *threadId);
      if (stopEvent != nullptr && *stopEvent) platform::SetEvent(*stopEvent);
      thread.Join();
    }
  } else {
    KYX_LOG(kLogError, fn, "Failed to retreive handle for thread id.\n");
  }
  if (threadId != nullptr) *threadId = 0;
  if (stopEvent != nullptr) {
    // Comes after the join, so the thread never waits on a closed handle.
    if (*stopEvent) platform::CloseHandle(*stopEvent);
    *stopEvent = {};
  }
  return result;
}

// The receive thread goes first, so it no longer calls into the base connection while that stops.
// Without a receive thread, StopRecvThread gets id 0, logs an error and returns false, which is
// ignored here.
void Win32ChannelConnection::Stop() {
  uint32_t id;
  platform::Handle stop;
  {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    id = recvThreadId_;
    stop = stopEvent_;
    recvThreadId_ = 0;
    stopEvent_ = {};
  }
  StopRecvThread(&id, &stop);
  ChannelConnection::Stop();
}

// Returns true whatever the base call and StopRecvThread report.
bool Win32ChannelConnection::Shutdown() {
  ChannelConnection::Shutdown();
  uint32_t id;
  platform::Handle stop;
  {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    id = recvThreadId_;
    stop = stopEvent_;
    recvThreadId_ = 0;
    stopEvent_ = {};
  }
  StopRecvThread(&id, &stop);
  return true;
}

// The id stays non-zero after a thread that ended by itself, until the connection is stopped or
// connected again.
uint32_t Win32ChannelConnection::RecvThreadId() {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  return recvThreadId_;
}

std::string Win32ChannelConnection::RecvEventName() {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  return recvEventName_;
}

}  // namespace kyx
