// One complete log line, as handed to each writer, and the recycled memory
// the lines of one writer are built in.
#ifndef KYX_FOUNDATION_LOG_MESSAGE_H_
#define KYX_FOUNDATION_LOG_MESSAGE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/rc_object.h"

namespace kyx {

class LogMessagePool;

// An owned, zero-terminated copy of one line (prefix and message) that always
// ends in a line feed; text() is null when the copy could not be allocated.
// One LogMessage is made per writer and per line.
class LogMessage : public RCObject {
 public:
  // Copies `length` bytes of `text` and adds a line feed when the text is
  // empty or does not end in one. Never throws: on allocation failure text()
  // is null.
  LogMessage(const char* text, size_t length);

  // The same line in one block with the object, taken from `pool` (null: the
  // heap); an empty pointer when no block can be had. A line from a pool
  // must be released before the pool is destroyed.
  static RCPtr<LogMessage> Create(const char* text, size_t length, LogMessagePool* pool = nullptr);

  const char* text() const { return text_; }
  size_t length() const { return length_; }

  // Every LogMessage sits behind a small header that names its pool.
  static void* operator new(size_t size);
  static void* operator new(size_t size, void* where) noexcept;
  static void operator delete(void* object) noexcept;
  static void operator delete(void* object, void* where) noexcept;

 protected:
  ~LogMessage() override;

 private:
  struct Inline {};
  LogMessage(const char* text, size_t length, char* storage, Inline);

  char* text_ = nullptr;
  size_t length_ = 0;
  bool ownsText_ = false;
};

// Blocks for the lines of one writer, recycled: a line freed on the
// flushing thread returns its block here (lock-free), and the logging thread
// takes blocks back without touching the heap, so that lines handed from one
// thread to another do not make the two contend for the allocator.
//
// Threads: Take only by one thread at a time (the log call, under the log
// mutex); Give from any thread. At most a bounded number of blocks is kept;
// the rest go back to the heap.
class LogMessagePool {
 public:
  LogMessagePool() = default;
  ~LogMessagePool();
  LogMessagePool(const LogMessagePool&) = delete;
  LogMessagePool& operator=(const LogMessagePool&) = delete;

  // A block of at least `bytes` (a message of up to a full line); null when
  // the heap has none.
  void* Take(size_t bytes, uint32_t* sizeClass);
  void Give(void* block, uint32_t sizeClass) noexcept;

  static constexpr uint32_t kClasses = 2;
  static constexpr size_t kClassBytes[kClasses] = {320, 1280};
  static constexpr int kMaxKept[kClasses] = {4096, 512};

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  // Blocks given back, pushed by any thread.
  std::atomic<FreeBlock*> returned_[kClasses] = {};
  std::atomic<int> kept_[kClasses] = {};
  // Blocks taken over from returned_, used by the taking thread alone.
  FreeBlock* ready_[kClasses] = {};
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_LOG_MESSAGE_H_
