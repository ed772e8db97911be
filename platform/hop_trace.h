// Timestamps of a message's hand-offs between threads and processes, for the
// benchmarks: each place where a message moves on to another thread (or out
// of the process) marks the moment in a record that every process of a
// benchmark maps, so that one round trip can be taken apart hop by hop.
//
// The record is a file that the benchmark makes (Create) and its other
// processes map (Attach, or AttachFromEnvironment with the file named by
// KYX_HOP_TRACE_FILE). Each image that marks holds its own mapping: a shared
// library with its own copy of this code attaches on its own. Marks are kept
// only while the record is switched on (SetEnabled, seen by every process at
// once); otherwise, and in a process that never attached, a mark is two
// loads and a branch. The clock is CLOCK_MONOTONIC, one clock for every
// process of the machine.
#ifndef KYX_PLATFORM_HOP_TRACE_H_
#define KYX_PLATFORM_HOP_TRACE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kyx::platform::hop_trace {

// The places that mark, in the order a message passes them.
enum Hop : uint32_t {
  kCaller = 1,   // the owner's thread hands a context to the connection
  kQueued,       // the context is encoded and queued for the sending thread
  kSendThread,   // the sending thread has taken the frame
  kLinkWrite,    // the host writes the bytes to the link
  kLinkRead,     // the peer host's reader has read them from the link
  kCallback,     // the host's callback thread raises receive-ready
  kFrameRead,    // the connection thread has read a whole frame
  kDelivered,    // the connection thread hands the decoded context on
  kOwnerThread,  // the owning thread runs the context
  kCallerDone,   // the caller has seen the reply
};

// A short name for a hop ("send_thread"), for counters.
const char* HopName(uint32_t hop);

struct Entry {
  uint32_t hop = 0;
  uint32_t pid = 0;
  int64_t ns = 0;  // CLOCK_MONOTONIC
};

inline constexpr uint32_t kCapacity = 4096;  // entries kept, the oldest overwritten

namespace internal {

struct Slot {
  std::atomic<uint64_t> sequence;  // index + 1 once the entry is written
  std::atomic<uint32_t> hop;
  std::atomic<uint32_t> pid;
  std::atomic<int64_t> ns;
};

struct Region {
  std::atomic<uint32_t> enabled;
  std::atomic<uint64_t> next;  // entries claimed so far
  Slot slots[kCapacity];
};

// This image's mapping, null until attached.
extern std::atomic<Region*> gRegion;

void Record(Region* region, uint32_t hop);

// Forgets this image's mapping (left mapped), so that a test can attach as a
// fresh process would. Only while nothing marks.
void DetachForTest();

}  // namespace internal

// Marks `hop` now, when this image is attached and the record is on.
inline void Mark(uint32_t hop) {
  internal::Region* region = internal::gRegion.load(std::memory_order_acquire);
  if (region != nullptr && region->enabled.load(std::memory_order_relaxed) != 0) {
    internal::Record(region, hop);
  }
}

// Makes (or empties) the record file at `path` and attaches this image to
// it; it starts switched off. False when the file cannot be made, or when
// this image is attached already (nothing is made then).
bool Create(const std::string& path);
// Attaches this image to the record at `path` made by Create. Attaching
// again (to any file) keeps the first mapping and returns true.
bool Attach(const std::string& path);
// Attaches to the file named by KYX_HOP_TRACE_FILE when it is set; the
// variable is read once per image, on the first call (call it where a
// getenv cannot race a setenv: before the image's threads start).
void AttachFromEnvironment();

// Whether this image has a record.
bool IsAttached();

// Switches marking on or off for every process attached to the record.
void SetEnabled(bool on);
// The number of entries claimed so far.
uint64_t Count();
// Appends the entries from index `from` up to Count() (at most kCapacity
// back) to `out`, waiting briefly for any still being written; returns the
// index after the last one taken.
uint64_t Read(uint64_t from, std::vector<Entry>* out);

}  // namespace kyx::platform::hop_trace

#endif  // KYX_PLATFORM_HOP_TRACE_H_
