// The base of every log output: the line format, writing at once or through
// a queue that the logging poll thread flushes, and the count of lines that
// were not written.
//
// One line is at most 1023 characters plus a line feed:
//   [separator]<time stamp> <TTTT> [PPPP] L Function(): message\n
// where the separator "---------------------------------------\n" appears
// when the writing thread differs from the previous line's thread, the time
// stamp is "2024-03-05 14:07:09.042" (local) or "2024-03-05T13:07:09.042Z"
// (UTC), TTTT and PPPP are the thread and process ids as at least four
// upper-case hex digits and L the level letter ("AEWIDTVN"). Derived writers
// may replace the prefix (the syslog and proxy writers do).
//
// Buffering: a buffering writer appends each line to the fill slot of two
// queues (at most 15000 lines each) under the log mutex; its poll item swaps
// the slots every flush interval and writes the drained slot on the logging
// poll thread without the mutex, in one batch (BeginBatch .. EndBatch). A
// writer that does not buffer writes the line at once on the logging thread,
// under the log mutex. Lines refused (writer disabled, queue full, writer
// closing) are counted and reported after the next flush of their slot as
// "\n******* Dropped N messages *******\n\n".
//
// Threads: Write, SetConfig, GetConfig, SetBuffering, SetEnabled and
// FormatPrefix run under the log mutex. OpenOutput runs under it (from
// Init). WriteOutput, BeginBatch and EndBatch run on the poll thread without
// the mutex while buffering, under it on the logging thread otherwise; no two
// flushes of one writer ever run at once.
#ifndef KYX_FOUNDATION_LOG_WRITER_H_
#define KYX_FOUNDATION_LOG_WRITER_H_

#include <cstdint>
#include <deque>
#include <string>

#include "foundation/log_message.h"
#include "foundation/poll_thread.h"
#include "foundation/rc_object.h"

namespace kyx {

class Logger;

// The type code of a writer; a logger holds at most one writer per code and
// hands every line to its writers in code order.
enum LogWriterType : int {
  kLogWriterDebug = 0,
  kLogWriterFile = 1,
  kLogWriterProxy = 2,
  kLogWriterSocket = 3,
  kLogWriterStdOut = 4,
  kLogWriterStdErr = 5,
};

// The size of the buffer one line is built in (prefix and message).
inline constexpr int kLogLineBufferSize = 1024;

// The text written in place of a line whose heap copy failed.
inline constexpr const char kLogAllocationFailedText[] =
    "Failed to allocate memory for log message\n";

class LogWriter : public RCObject {
 public:
  explicit LogWriter(LogWriterType type);

  // Opens the output and puts the flush item on the logging poll thread.
  // True at once when the writer is open; false (writer stays closed) when
  // the output cannot be opened.
  bool Init();

  // Sets `closing` (later lines are dropped and counted), takes the flush
  // item off the poll thread (waiting for a running flush), writes out both
  // queues and closes the output. Returns CloseOutput's result.
  bool Close();

  // Takes one line, under the log mutex. True when it was queued or written,
  // false when it was dropped (and counted).
  bool Write(RCPtr<LogMessage> message);

  // Turning either flag off writes out everything queued first; turning one
  // on writes out the dropped counts gathered meanwhile. Under the log
  // mutex. Both return true.
  bool SetBuffering(bool buffering);
  bool SetEnabled(bool enabled);

  // Sets the flush interval and the flush item's time-out (timer not
  // restarted).
  bool SetFlushInterval(uint32_t ms);

  // Named settings of the derived writers (names compared without regard to
  // case). The base knows none: SetConfig false, GetConfig false.
  virtual bool SetConfig(const std::string& name, const std::string& value);
  virtual bool GetConfig(const std::string& name, std::string& value);

  // The prefix of a line into `buffer` (at most size - 1 characters); its
  // length is the result. Called under the log mutex.
  virtual int FormatPrefix(char* buffer, int size, const char* functionName, int level);

  LogWriterType GetType() const { return type_; }
  bool IsOpen() const { return open_; }
  // Writes every buffered line now, without waiting for the flush period:
  // the process or the library is ending. Caller holds the log mutex (so a
  // flush on the poll thread has finished); nothing for a closed writer.
  void WritePending();
  bool IsBuffering() const { return buffering_; }
  bool IsEnabled() const { return enabled_; }
  bool IsClosing() const { return closing_; }
  uint32_t GetFlushInterval() const { return flushIntervalMs_; }
  uint32_t GetMaxQueuedMessages() const { return maxQueuedMessages_; }

  // A new line for this writer, built in its recycled memory. Called under
  // the log mutex. Empty when no memory can be had.
  RCPtr<LogMessage> NewMessage(const char* text, size_t length) {
    return LogMessage::Create(text, length, &pool_);
  }

  // The owning logger (set by Logger::AddWriter; cleared at shut-down).
  void SetLogger(Logger* logger);
  RCPtr<Logger> GetLogger() const;

  // The flush item "LogWriter": every flush interval, while the writer is
  // enabled and buffering, swaps the queues and writes the drained one.
  class PollLogWriter : public QXPollItem {
   public:
    explicit PollLogWriter(LogWriter* writer) : QXPollItem("LogWriter"), writer_(writer) {}
    bool Poll(bool timedOut) override;

   private:
    LogWriter* writer_;  // owns this item
  };

 protected:
  // Takes the flush item off the poll thread if it is still there.
  ~LogWriter() override;

  // The output itself. OpenOutput and CloseOutput return whether they
  // succeeded; WriteOutput writes one line (a null text stands for the
  // allocation-failed text) and returns whether it reached the output.
  virtual bool OpenOutput() = 0;
  virtual bool WriteOutput(RCPtr<LogMessage> message) = 0;
  virtual bool CloseOutput() = 0;
  // Frame a line written at once or a flush batch.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}

  // The text of a line to write: its own, or the allocation-failed text.
  static const char* TextOf(const RCPtr<LogMessage>& message);

  const uint32_t processId_;

 private:
  struct QueueSlot {
    std::deque<RCPtr<LogMessage>> lines;
    uint32_t dropped = 0;
  };

  // The line time stamp (see the format above) into buffer[size].
  void FormatStamp(char* buffer, size_t size, bool utc);
  void FlushAll();
  void Flush(uint32_t index);
  uint32_t SwapQueues();
  void WriteDropped(uint32_t index);
  // Applies a change of either flag (the shared part of SetBuffering and
  // SetEnabled).
  void ChangeFlag(bool* flag, bool value);

  const LogWriterType type_;
  uint32_t maxQueuedMessages_ = 15000;
  uint32_t flushIntervalMs_ = 1000;
  uint32_t lastThreadId_ = 0;
  bool buffering_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool enabled_ = true;
  int lastPrefixLength_ = 0;
  // The time stamp to the second, cached for the lines of that second.
  int64_t stampSecond_ = -1;
  bool stampUtc_ = false;
  char stampBase_[40] = {};
  RCPtr<Logger> logger_;
  RCPtr<PollLogWriter> pollItem_;
  // Before the queues: destroyed after the lines in them.
  LogMessagePool pool_;
  QueueSlot queues_[2];
  uint32_t fillQueue_ = 0;
  uint32_t drainQueue_ = 1;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_LOG_WRITER_H_
