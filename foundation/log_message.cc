/*
 * Builds reference-counted log lines and recycles their memory. Create lays out header, LogMessage
 * and text in one block, taken from a pool or from the heap, and operator delete reads the header
 * to send the block back where it came from. The pool keeps two lists per size class: Give pushes
 * onto the atomic returned_ list from any thread, while Take works on the plain ready_ list, so
 * calls to Take must not overlap. A pool must outlive the messages made from it.
 */
#include "foundation/log_message.h"

#include <cstring>
#include <new>

namespace kyx {
namespace {

// In front of every LogMessage: the pool of its block (null: the heap) and
// the block's size class.
struct alignas(std::max_align_t) BlockHeader {
  LogMessagePool* pool;
  uint32_t sizeClass;
};

BlockHeader* HeaderOf(void* object) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(object) - sizeof(BlockHeader));
}

// Copies the line into storage (room for length + 2) and returns its
// length with the line feed.
size_t CopyLine(char* storage, const char* text, size_t length) {
  // "abc" is stored as "abc\n" with length 4, "abc\n" stays at 4, and an empty line becomes "\n".
  bool addLineFeed = length == 0 || text[length - 1] != '\n';
  if (length > 0) memcpy(storage, text, length);
  if (addLineFeed) storage[length] = '\n';
  size_t total = length + (addLineFeed ? 1 : 0);
  storage[total] = '\0';
  return total;
}

}  // namespace

// Writes a header with a null pool, so operator delete handles these messages like those from
// Create.
void* LogMessage::operator new(size_t size) {
  void* block = ::operator new(sizeof(BlockHeader) + size);
  auto* header = static_cast<BlockHeader*>(block);
  header->pool = nullptr;
  header->sizeClass = 0;
  return header + 1;
}

// Create has already filled the header in front of this address.
void* LogMessage::operator new(size_t /*size*/, void* where) noexcept {
  return where;
}

void LogMessage::operator delete(void* object) noexcept {
  if (object == nullptr) return;
  // The header lies outside the object, so it is still intact after the destructor has run.
  BlockHeader* header = HeaderOf(object);
  if (header->pool != nullptr) {
    header->pool->Give(header, header->sizeClass);
  } else {
    ::operator delete(header);
  }
}

void LogMessage::operator delete(void* object, void* /*where*/) noexcept {
  LogMessage::operator delete(object);
}

LogMessage::LogMessage(const char* text, size_t length) {
  char* storage = new (std::nothrow) char[length + 2];
  if (storage == nullptr) return;
  length_ = CopyLine(storage, text, length);
  text_ = storage;
  ownsText_ = true;
}

// The text lies in the message's own block and goes with it, so ownsText_ is not set here.
LogMessage::LogMessage(const char* text, size_t length, char* storage, Inline) : text_(storage) {
  length_ = CopyLine(storage, text, length);
}

LogMessage::~LogMessage() {
  if (ownsText_) delete[] text_;
}

RCPtr<LogMessage> LogMessage::Create(const char* text, size_t length, LogMessagePool* pool) {
  // The extra 2 bytes are for an added line feed and the terminator.
  size_t bytes = sizeof(BlockHeader) + sizeof(LogMessage) + length + 2;
  void* block = nullptr;
  uint32_t sizeClass = 0;
  if (pool != nullptr) block = pool->Take(bytes, &sizeClass);
  if (block == nullptr) {
    // The header must name the heap now, or the block would be given to a pool it did not come
    // from.
    pool = nullptr;
    block = ::operator new(bytes, std::nothrow);
    if (block == nullptr) return RCPtr<LogMessage>();
  }
  auto* header = static_cast<BlockHeader*>(block);
  header->pool = pool;
  header->sizeClass = sizeClass;
  void* object = header + 1;
  char* storage = static_cast<char*>(object) + sizeof(LogMessage);
  return RCPtr<LogMessage>(new (object) LogMessage(text, length, storage, Inline{}));
}

// Frees only blocks waiting on the two lists; those of live messages are on neither.
LogMessagePool::~LogMessagePool() {
  for (uint32_t c = 0; c < kClasses; ++c) {
    FreeBlock* lists[2] = {ready_[c], returned_[c].exchange(nullptr)};
    for (FreeBlock* block : lists) {
      while (block != nullptr) {
        // Read before the block that holds the link is freed.
        FreeBlock* next = block->next;
        ::operator delete(block);
        block = next;
      }
    }
  }
}

void* LogMessagePool::Take(size_t bytes, uint32_t* sizeClass) {
  uint32_t c = 0;
  while (c < kClasses && kClassBytes[c] < bytes) ++c;
  if (c == kClasses) return nullptr;  // larger than any line: the heap
  *sizeClass = c;
  // Takes the whole returned list in one exchange, which avoids popping single entries against
  // concurrent pushes. The acquire pairs with the release in Give, so the links are visible.
  if (ready_[c] == nullptr) ready_[c] = returned_[c].exchange(nullptr, std::memory_order_acquire);
  if (FreeBlock* block = ready_[c]) {
    ready_[c] = block->next;
    kept_[c].fetch_sub(1, std::memory_order_relaxed);
    return block;
  }
  // Allocates the full class size, not just bytes, so the block fits any later message of its
  // class.
  return ::operator new(kClassBytes[c], std::nothrow);
}

void LogMessagePool::Give(void* block, uint32_t sizeClass) noexcept {
  if (sizeClass >= kClasses ||
      kept_[sizeClass].fetch_add(1, std::memory_order_relaxed) >= kMaxKept[sizeClass]) {
    // Undoes the count taken above. With a limit of 4 and 4 kept, fetch_add returns 4, the count
    // goes back and the block is freed.
    if (sizeClass < kClasses) kept_[sizeClass].fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(block);
    return;
  }
  auto* entry = static_cast<FreeBlock*>(block);
  FreeBlock* head = returned_[sizeClass].load(std::memory_order_relaxed);
  do {
    // Set again on each pass, because a failed exchange loads the new head.
    entry->next = head;
  } while (!returned_[sizeClass].compare_exchange_weak(head, entry, std::memory_order_release,
                                                       std::memory_order_relaxed));
}

}  // namespace kyx
