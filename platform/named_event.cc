#include "platform/named_event.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/wait_core.h"

namespace kyx::platform {
namespace {

using internal::EventOperation;
using internal::ObjectKind;
using internal::WaitCore;
using internal::WakeList;

// The state every process maps: one small file per name and user, holding
// this record. `seq` is the futex word that wakes the other processes.
struct SharedState {
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> manual;
  std::atomic<uint32_t> signaled;
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> refs;  // open handles in all processes
};
static_assert(sizeof(SharedState) == 20);
constexpr uint32_t kMagic = 0x4B594556;  // "KYEV"
constexpr size_t kMaxNameLength = 100;

// The name, hex-encoded, so that it never acts as a path.
std::string FileFor(std::string_view name) {
  static const char* digits = "0123456789abcdef";
  struct stat st {};
  std::string path = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  path += "/kyx-event-" + std::to_string(geteuid()) + "-";
  for (unsigned char c : name) {
    path.push_back(digits[c >> 4]);
    path.push_back(digits[c & 15]);
  }
  return path;
}

class NamedEventObject : public internal::WaitObject {
 public:
  NamedEventObject(int fd, std::string path, SharedState* state)
      : WaitObject(ObjectKind::kNamedEvent), fd_(fd), path_(std::move(path)), state_(state) {
    // The count is taken here, not in the watcher: a watcher that starts
    // late would otherwise take sets made meanwhile as already seen, and a
    // waiter that came before them would sleep on a set event for good.
    const uint32_t seen = state_->seq.load();
    watcher_ = std::thread([this, seen] { Watch(seen); });
  }

  ~NamedEventObject() override {
    closing_.store(true);
    state_->seq.fetch_add(1);
    internal::FutexWake(&state_->seq, true, INT32_MAX);
    watcher_.join();
    flock(fd_, LOCK_EX);
    if (state_->refs.fetch_sub(1) == 1) unlink(path_.c_str());
    flock(fd_, LOCK_UN);
    munmap(state_, sizeof(SharedState));
    close(fd_);
  }

  bool shared() const override { return true; }
  bool Ready(uint32_t, const internal::Waiter*) const override {
    return state_->signaled.load() != 0;
  }
  bool TryAcquire(uint32_t, const internal::Waiter*, bool* abandoned) override {
    *abandoned = false;
    if (state_->manual.load()) return state_->signaled.load() != 0;
    uint32_t expected = 1;
    return state_->signaled.compare_exchange_strong(expected, 0);
  }
  bool Acquire(uint32_t tid, const internal::Waiter* waiter) override {
    bool abandoned = false;
    TryAcquire(tid, waiter, &abandoned);
    return false;
  }
  void Undo(WakeList* wake) override {
    if (!state_->manual.load()) Signal(wake);
  }
  ErrorCode DoEventOperation(EventOperation op, WakeList* wake) override {
    switch (op) {
      case EventOperation::kSet:
        Signal(wake);
        return kErrorSuccess;
      case EventOperation::kReset:
        state_->signaled.store(0);
        return kErrorSuccess;
      case EventOperation::kPulse:
        // Releasing exactly the waiters of all processes present at this
        // moment would need a shared list of waiters; no user needs it.
        return kErrorNotSupported;
    }
    return kErrorInvalidParameter;
  }

 private:
  void Signal(WakeList* wake) {
    state_->signaled.store(1);
    state_->seq.fetch_add(1);
    internal::FutexWake(&state_->seq, true, INT32_MAX);
    WakeWaiters(wake);  // this process's waiters, without the watcher's detour
  }

  // Carries wake-ups from other processes to this process's waiters.
  void Watch(uint32_t seen) {
    for (;;) {
      // The closer sets closing_ before it bumps seq: either we see the flag
      // here, or the bump ends the wait.
      if (closing_.load()) return;
      internal::FutexWait(&state_->seq, seen, kInfinite, true);
      if (closing_.load()) return;
      const uint32_t now = state_->seq.load();
      if (now == seen) continue;
      seen = now;
      auto& core = WaitCore::Get();
      WakeList wake;
      std::lock_guard<std::mutex> lock(core.mu);
      WakeWaiters(&wake);
    }
  }

  int fd_;
  std::string path_;
  SharedState* state_;
  std::atomic<bool> closing_{false};
  std::thread watcher_;
};

ErrorCode OpenShared(std::string_view name, bool create, Event::Reset reset, bool initially_set,
                     Handle* out, bool* existed) {
  if (name.empty() || name.size() > kMaxNameLength || out == nullptr) {
    return kErrorInvalidParameter;
  }
  const std::string path = FileFor(name);
  int fd = -1;
  ErrorCode rc = kErrorSuccess;
  // The last closer unlinks the file under the lock; an open that got the
  // old file meanwhile starts again with the new one.
  for (;;) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return errno == ENOENT ? kErrorFileNotFound : ErrorFromErrno(errno);
    flock(fd, LOCK_EX);
    struct stat st {
    }, now{};
    if (fstat(fd, &st) != 0) {
      rc = ErrorFromErrno(errno);
    } else if (stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino ||
               now.st_dev != st.st_dev) {
      close(fd);
      continue;
    } else if (st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
      rc = kErrorAccessDenied;  // planted by someone else
    } else if (st.st_size < static_cast<off_t>(sizeof(SharedState)) &&
               ftruncate(fd, sizeof(SharedState)) != 0) {
      rc = ErrorFromErrno(errno);
    }
    break;
  }
  void* map = MAP_FAILED;
  if (rc == kErrorSuccess) {
    map = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) rc = ErrorFromErrno(errno);
  }
  if (rc != kErrorSuccess) {
    flock(fd, LOCK_UN);
    close(fd);
    return rc;
  }
  auto* state = static_cast<SharedState*>(map);
  const bool fresh = state->magic.load() != kMagic || state->refs.load() == 0;
  if (fresh) {
    if (!create) {
      // A file left without owners: the event no longer exists.
      munmap(map, sizeof(SharedState));
      flock(fd, LOCK_UN);
      close(fd);
      return kErrorFileNotFound;
    }
    state->manual.store(reset == Event::Reset::kManual ? 1 : 0);
    state->signaled.store(initially_set ? 1 : 0);
    state->seq.store(0);
    state->magic.store(kMagic);
  }
  state->refs.fetch_add(1);
  flock(fd, LOCK_UN);
  if (existed) *existed = !fresh;
  *out = WaitCore::Get().Insert(std::make_shared<NamedEventObject>(fd, path, state));
  return kErrorSuccess;
}

}  // namespace

ErrorCode CreateNamedEvent(std::string_view name, Event::Reset reset, bool initially_set,
                           Handle* out, bool* existed) {
  return OpenShared(name, true, reset, initially_set, out, existed);
}

ErrorCode OpenNamedEvent(std::string_view name, Handle* out) {
  return OpenShared(name, false, Event::Reset::kAuto, false, out, nullptr);
}

}  // namespace kyx::platform
