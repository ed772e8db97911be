/*
 * Takes finished log lines to a derived writer's output, either at once or through two queue slots
 * that trade roles. Write fills one slot under the log mutex; Poll swaps the slots under that
 * mutex and empties the drained one without it, so slow output does not hold up log calls. Refused
 * lines are counted in the slot being filled. Init puts the flush item on the poll thread, and
 * Close takes it off before draining both slots. FormatPrefix keeps the last thread, prefix width
 * and time stamp from line to line.
 */
#include "foundation/log_writer.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "foundation/string_utils.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace kyx {
namespace {

constexpr const char kThreadSeparator[] = "---------------------------------------\n";

// The length snprintf wrote into buffer[size], never more than size - 1.
int Clamp(int written, int size) {
  // snprintf returns the length the whole text needs, which may exceed the buffer: 1500 with a
  // size of 1024 gives 1023. A negative result, an error, counts as no text.
  if (written < 0) return 0;
  return written < size ? written : size - 1;
}

}  // namespace

LogWriter::LogWriter(LogWriterType type)
    : processId_(platform::CurrentProcessId()), type_(type), pollItem_(new PollLogWriter(this)) {
  pollItem_->SetTimeoutMS(flushIntervalMs_, true);
  // The item runs only while the writer is enabled and buffering: one
  // disable for each flag that is off.
  if (!buffering_) pollItem_->Disable(false);
  if (!enabled_) pollItem_->Disable(false);
}

LogWriter::~LogWriter() {
  if (pollItem_) pollItem_->RemoveFromPollThread(true);
}

const char* LogWriter::TextOf(const RCPtr<LogMessage>& message) {
  if (message && message->text() != nullptr) return message->text();
  return kLogAllocationFailedText;
}

RCPtr<Logger> LogWriter::GetLogger() const {
  return logger_;
}

void LogWriter::SetLogger(Logger* logger) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  logger_ = logger;
}

bool LogWriter::Init() {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  if (open_) return true;
  if (!OpenOutput()) return false;
  RCPtr<QXPollThread> thread = LoggerManager::GetInstance().GetPollThread();
  if (thread) thread->AddItem(pollItem_.get(), nullptr, flushIntervalMs_);
  open_ = true;
  return true;
}

bool LogWriter::Close() {
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    // Refusing new lines comes first, so the queues can only shrink from here on. The mutex is let
    // go before the wait below, because a running Poll may need it to finish. closing_ is not
    // cleared again.
    closing_ = true;
  }
  pollItem_->RemoveFromPollThread(true);
  FlushAll();
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    open_ = false;
  }
  return CloseOutput();
}

bool LogWriter::Write(RCPtr<LogMessage> message) {
  QueueSlot& slot = queues_[fillQueue_];
  if (!enabled_) {
    ++slot.dropped;
    return false;
  }
  // A closing writer drops every new line, buffered or not, so that no line
  // races the final flush.
  if (closing_ || (buffering_ && slot.lines.size() >= maxQueuedMessages_)) {
    ++slot.dropped;
    return false;
  }
  if (buffering_) {
    slot.lines.push_back(std::move(message));
    return true;
  }
  BeginBatch();
  WriteOutput(std::move(message));
  EndBatch();
  return true;
}

bool LogWriter::PollLogWriter::Poll(bool /*timedOut*/) {
  uint32_t index = 0;
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    if (!writer_->enabled_ || !writer_->buffering_) return true;
    index = writer_->SwapQueues();
  }
  writer_->Flush(index);
  return true;
}

uint32_t LogWriter::SwapQueues() {
  // Poll already holds this mutex when it calls here, so the mutex has to be re-entrant. The two
  // indices stay different: fill 0 and drain 1 become fill 1 and drain 0.
  std::lock_guard<QXMutex> hold(GetLogMutex());
  drainQueue_ = fillQueue_;
  fillQueue_ = 1 - fillQueue_;
  return drainQueue_;
}

void LogWriter::Flush(uint32_t index) {
  QueueSlot& slot = queues_[index];
  BeginBatch();
  while (!slot.lines.empty()) {
    RCPtr<LogMessage> message = std::move(slot.lines.front());
    slot.lines.pop_front();
    if (message) WriteOutput(std::move(message));
  }
  WriteDropped(index);
  EndBatch();
}

void LogWriter::WriteDropped(uint32_t index) {
  uint32_t dropped = queues_[index].dropped;
  queues_[index].dropped = 0;
  if (dropped == 0) return;
  char text[128];
  int length = Clamp(snprintf(text, sizeof(text), "\n%s Dropped %d messages %s\n\n", "*******",
                              static_cast<int>(dropped), "*******"),
                     sizeof(text));
  // The report goes straight to the output, so a full queue cannot refuse it. It is made with new
  // and not from the pool, because Take belongs to the holder of the log mutex and this may run on
  // the poll thread without it.
  WriteOutput(RCPtr<LogMessage>(new LogMessage(text, static_cast<size_t>(length))));
}

void LogWriter::FlushAll() {
  // The drain slot holds the older lines and goes first. With drain 1 and fill 0 the passes write
  // slot 1, then slot 0, and the second swap restores the start values.
  for (int pass = 0; pass < 2; ++pass) {
    Flush(drainQueue_);
    SwapQueues();
  }
}

void LogWriter::WritePending() {
  if (!open_ || closing_) return;
  // The poll thread drains outside the mutex: hold it off meanwhile.
  pollItem_->Disable(true);
  FlushAll();
  pollItem_->Enable();
}

void LogWriter::ChangeFlag(bool* flag, bool value) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  // Returning on an unchanged value keeps Disable and Enable in pairs: a second Disable for the
  // same flag would leave the item stopped after one Enable.
  if (*flag == value) return;
  if (*flag) {
    pollItem_->Disable(true);
    FlushAll();
  }
  *flag = value;
  if (value) {
    FlushAll();
    pollItem_->Enable();
  }
}

bool LogWriter::SetBuffering(bool buffering) {
  ChangeFlag(&buffering_, buffering);
  return true;
}

bool LogWriter::SetEnabled(bool enabled) {
  ChangeFlag(&enabled_, enabled);
  return true;
}

bool LogWriter::SetFlushInterval(uint32_t ms) {
  {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    flushIntervalMs_ = ms;
  }
  pollItem_->SetTimeoutMS(ms, false);
  return true;
}

bool LogWriter::SetConfig(const std::string& /*name*/, const std::string& /*value*/) {
  return false;
}

bool LogWriter::GetConfig(const std::string& /*name*/, std::string& /*value*/) {
  return false;
}

void LogWriter::FormatStamp(char* buffer, size_t size, bool utc) {
  // The date and time to the second change once a second: formatted then,
  // and reused with the milliseconds for every line in between.
  uint64_t nowMs = platform::UnixTimeMs();
  int64_t second = static_cast<int64_t>(nowMs / 1000);
  // The start value -1 matches no real second, so the first line formats the base. For
  // 1709647629042 the base comes from second 1709647629, and .042 is added below.
  if (second != stampSecond_ || utc != stampUtc_) {
    time_t clock = static_cast<time_t>(second);
    struct tm parts {};
    if (utc) {
      gmtime_r(&clock, &parts);
    } else {
      localtime_r(&clock, &parts);
    }
    snprintf(stampBase_, sizeof(stampBase_), "%04d-%02d-%02d%c%02d:%02d:%02d", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, utc ? 'T' : ' ', parts.tm_hour, parts.tm_min,
             parts.tm_sec);
    stampSecond_ = second;
    stampUtc_ = utc;
  }
  snprintf(buffer, size, "%s.%03d%s", stampBase_, static_cast<int>(nowMs % 1000), utc ? "Z" : "");
}

int LogWriter::FormatPrefix(char* buffer, int size, const char* functionName, int level) {
  if (buffer == nullptr || size < 1) return 0;
  if (functionName == nullptr || functionName[0] == '\0') {
    return Clamp(snprintf(buffer, static_cast<size_t>(size), "%*s", lastPrefixLength_, ""), size);
  }
  uint32_t threadId = platform::CurrentThreadId();
  // Id 0 means that no prefix has been written yet, so the first line gets no separator.
  const char* separator = (lastThreadId_ != 0 && threadId != lastThreadId_) ? kThreadSeparator : "";
  lastThreadId_ = threadId;
  bool utc = logger_ && !logger_->UsesLocalTime();
  char stamp[64];
  FormatStamp(stamp, sizeof(stamp), utc);
  int length =
      Clamp(snprintf(buffer, static_cast<size_t>(size), "%s%s <%04X> [%04X] %c %s: ", separator,
                     stamp, threadId, processId_, LogLevelLetter(level), functionName),
            size);
  // Continuation lines line up under the prefix as it shows on its own
  // line: a separator before it is not part of that width.
  int separatorLength = static_cast<int>(strlen(separator));
  lastPrefixLength_ = length > separatorLength ? length - separatorLength : 0;
  return length;
}

}  // namespace kyx
