/*
 * Keeps a ring of timestamped marks in a file that several processes map, so that all of them
 * write to one sequence. Create or Attach publishes the mapping in gRegion, and every other
 * function loads that pointer first and copes with null. A writer claims a number from the shared
 * counter, fills the slot it falls on and publishes it through the slot's sequence; Read waits for
 * that sequence before copying. Marking takes no lock, and the mutex only orders attaching within
 * one process.
 */
#include "platform/hop_trace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace kyx::platform::hop_trace {

namespace internal {

std::atomic<Region*> gRegion{nullptr};

// The time is taken before the index is claimed, so marks racing on different threads may have
// indexes in a slightly different order from their times. Index 4100 falls on slot 4 and is
// published as sequence 4101.
void Record(Region* region, uint32_t hop) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t index = region->next.fetch_add(1, std::memory_order_relaxed);
  Slot& slot = region->slots[index % kCapacity];
  slot.sequence.store(0, std::memory_order_relaxed);
  slot.hop.store(hop, std::memory_order_relaxed);
  slot.pid.store(static_cast<uint32_t>(getpid()), std::memory_order_relaxed);
  slot.ns.store(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec,
                std::memory_order_relaxed);
  // Index + 1 keeps entry 0 apart from an untouched slot, which holds 0. The release store pairs
  // with the acquire load in Read, which makes the fields written above visible there.
  slot.sequence.store(index + 1, std::memory_order_release);
}

void DetachForTest() {
  gRegion.store(nullptr);
}

}  // namespace internal

namespace {

using internal::Region;

std::mutex& AttachMutex() {
  static std::mutex mu;
  return mu;
}

// Maps `fd`'s record into this image; the descriptor is closed either way.
bool MapLocked(int fd) {
  void* memory = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (memory == MAP_FAILED) return false;
  // Lives until the process ends: marks may come from any thread at any
  // time, so it is never unmapped.
  internal::gRegion.store(static_cast<Region*>(memory), std::memory_order_release);
  return true;
}

}  // namespace

const char* HopName(uint32_t hop) {
  switch (hop) {
    case kCaller:
      return "caller";
    case kQueued:
      return "queued";
    case kSendThread:
      return "send_thread";
    case kLinkWrite:
      return "link_write";
    case kLinkRead:
      return "link_read";
    case kCallback:
      return "callback";
    case kFrameRead:
      return "frame_read";
    case kDelivered:
      return "delivered";
    case kOwnerThread:
      return "owner_thread";
    case kCallerDone:
      return "caller_done";
    default:
      return "unknown";
  }
}

bool Create(const std::string& path) {
  std::lock_guard<std::mutex> lock(AttachMutex());
  // Checked before opening, because O_TRUNC would otherwise empty a record that is in use.
  if (internal::gRegion.load() != nullptr) return false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The file must cover the whole Region, as touching mapped pages beyond its end raises SIGBUS.
  if (ftruncate(fd, static_cast<off_t>(sizeof(Region))) != 0) {
    close(fd);
    return false;
  }
  // A new file reads as zeros: every slot empty, marking off.
  return MapLocked(fd);
}

bool Attach(const std::string& path) {
  std::lock_guard<std::mutex> lock(AttachMutex());
  if (internal::gRegion.load() != nullptr) return true;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // Examines the opened descriptor, so the file checked is the one mapped. A shorter file would
  // fault on access.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) < sizeof(Region)) {
    close(fd);
    return false;
  }
  return MapLocked(fd);
}

void AttachFromEnvironment() {
  // The static initialiser runs once even when attaching fails, so a failure is silent and not
  // retried.
  static const bool attached = [] {
    const char* path = std::getenv("KYX_HOP_TRACE_FILE");
    return path != nullptr && *path != '\0' && Attach(path);
  }();
  (void)attached;
}

bool IsAttached() {
  return internal::gRegion.load(std::memory_order_acquire) != nullptr;
}

void SetEnabled(bool on) {
  Region* region = internal::gRegion.load(std::memory_order_acquire);
  if (region != nullptr) region->enabled.store(on ? 1 : 0, std::memory_order_release);
}

uint64_t Count() {
  Region* region = internal::gRegion.load(std::memory_order_acquire);
  return region == nullptr ? 0 : region->next.load(std::memory_order_acquire);
}

uint64_t Read(uint64_t from, std::vector<Entry>* out) {
  Region* region = internal::gRegion.load(std::memory_order_acquire);
  if (region == nullptr) return from;
  const uint64_t end = region->next.load(std::memory_order_acquire);
  // Skips what has been overwritten: from 0 with 6000 claimed, reading starts at 1904 and takes
  // 4096 entries.
  if (end > from + kCapacity) from = end - kCapacity;
  for (uint64_t index = from; index < end; ++index) {
    const internal::Slot& slot = region->slots[index % kCapacity];
    // A mark that claimed its slot a moment ago is still writing it.
    for (int tries = 0; slot.sequence.load(std::memory_order_acquire) != index + 1; ++tries) {
      // Gives up on a slot whose writer stalled or which a later lap has taken. The returned index
      // lets the caller resume there, and entries already appended stay in out.
      if (tries > 10000) return index;
      std::this_thread::yield();
    }
    out->push_back({slot.hop.load(std::memory_order_relaxed),
                    slot.pid.load(std::memory_order_relaxed),
                    slot.ns.load(std::memory_order_relaxed)});
  }
  return end;
}

}  // namespace kyx::platform::hop_trace
