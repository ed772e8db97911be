#include "platform/named_event.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/wait_core.h"

namespace kyx::platform {
namespace {

using internal::EventOperation;
using internal::ObjectKind;
using internal::WaitCore;
using internal::WakeList;

// The state every process maps: one small file per name and user, holding
// this record. `seq` is the futex word that wakes the other processes;
// `sleepers` counts the watchers of all processes that sleep on it, so that
// a set with nobody elsewhere waiting makes no system call. A process killed
// while counted leaves the count too high, which only costs wake-ups (until
// the event is made afresh).
//
// Who has the event open is not counted in the record: every handle holds a
// shared lock on the file's first byte (an open-file-description lock, which
// the kernel drops with the process however it ends). Opens and closes run
// under flock(LOCK_EX) of the file; inside it, a write lock on that byte that
// can be had at once means no other handle is open anywhere. So the last
// closer unlinks the file, and a file whose openers were all killed is seen
// as gone: the next open starts a fresh event, and the first open of a
// process removes the files of such events of its user.
struct SharedState {
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> manual;
  std::atomic<uint32_t> signaled;
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> sleepers;
};
static_assert(sizeof(SharedState) == 20);
// Files of the earlier layouts (with a count of handles, which a killed
// process left behind) carry another magic: they are never taken for live
// events of this one.
constexpr uint32_t kMagic = 0x4B594532;  // "KYE2"
constexpr size_t kMaxNameLength = 100;

std::string Folder() {
  struct stat st {};
  return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}

std::string FilePrefix() {
  return "kyx-event-" + std::to_string(geteuid()) + "-";
}

// The name, hex-encoded, so that it never acts as a path.
std::string FileFor(std::string_view name) {
  static const char* digits = "0123456789abcdef";
  std::string path = Folder() + "/" + FilePrefix();
  for (unsigned char c : name) {
    path.push_back(digits[c >> 4]);
    path.push_back(digits[c & 15]);
  }
  return path;
}

// The open-handle lock on byte 0 of an event file (F_RDLCK, F_WRLCK or
// F_UNLCK), never waiting. False when another handle's lock is in the way.
bool SetOpenLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Under flock(LOCK_EX): whether a handle other than `fd`'s is open. A free
// byte is left write-locked by `fd` (the caller goes on to unlink the file
// or to take the byte as its own handle's).
bool OthersOpen(int fd) {
  return !SetOpenLock(fd, F_WRLCK);
}

// Removes the files of this user's events that no handle holds any more
// (every opener killed). Only files of the current layout; each one is
// checked and unlinked under its flock, as the last closer does, so an
// open that raced the removal starts again with a new file.
void RemoveAbandonedFiles() {
  const std::string folder = Folder();
  const std::string prefix = FilePrefix();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const std::string path = folder + "/" + entry->d_name;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {
    }, now{};
    uint32_t magic = 0;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && S_ISREG(st.st_mode) &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (pread(fd, &magic, sizeof magic, 0) == sizeof magic && magic == kMagic &&
          stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
          !OthersOpen(fd)) {
        unlink(path.c_str());
      }
      flock(fd, LOCK_UN);
    }
    close(fd);
  }
  closedir(dir);
}

class NamedEventObject;

// What the handles of one event in this process share: their waiters are
// woken directly by a set through any of them, and one watcher thread
// carries the other processes' sets to them. The watcher sleeps on the
// shared word (and is counted in `sleepers`) only from the moment a wait
// here registers until a set finds nobody here waiting; a handle nobody
// waits on costs no thread at all. All but `state` under WaitCore::mu.
class EventShare {
 public:
  // Maps the file of `fd` once more, so that the share outlives the handle
  // that made it.
  using Key = std::pair<dev_t, ino_t>;
  static std::shared_ptr<EventShare> Make(int fd, Key key);
  EventShare(SharedState* state, Key key) : state(state), key_(key) {}
  ~EventShare();

  void Signal(WakeList* wake);
  void WaiterAdded(WakeList* wake);
  void WaiterLeft() { --waiters; }

  SharedState* const state;
  std::vector<NamedEventObject*> objects;

 private:
  void WakeLocal(WakeList* wake);
  void Watch();

  const Key key_;
  size_t waiters = 0;       // waits registered on any of `objects`
  bool subscribed = false;  // the watcher is counted in state->sleepers
  uint32_t seen = 0;        // sets up to this seq reached this process's waiters
  bool closing = false;
  std::shared_ptr<internal::Waiter> kick = std::make_shared<internal::Waiter>();
  std::thread watcher;
};

class NamedEventObject : public internal::WaitObject {
 public:
  NamedEventObject(int fd, std::string path, SharedState* state, std::shared_ptr<EventShare> share)
      : WaitObject(ObjectKind::kNamedEvent),
        fd_(fd),
        path_(std::move(path)),
        state_(state),
        share_(std::move(share)) {
    std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
    share_->objects.push_back(this);
  }

  ~NamedEventObject() override {
    {
      std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
      auto& objects = share_->objects;
      objects.erase(std::find(objects.begin(), objects.end(), this));
    }
    share_.reset();  // the last one stops the watcher
    flock(fd_, LOCK_EX);
    // Our own read lock turns into the write lock only when no other
    // handle holds the byte.
    if (!OthersOpen(fd_)) unlink(path_.c_str());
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
    if (!state_->manual.load()) share_->Signal(wake);
  }
  void OnWaiterAdded(WakeList* wake) override { share_->WaiterAdded(wake); }
  void OnWaiterLeft(const internal::Waiter*) override { share_->WaiterLeft(); }
  ErrorCode DoEventOperation(EventOperation op, WakeList* wake) override {
    switch (op) {
      case EventOperation::kSet:
        share_->Signal(wake);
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
  int fd_;
  std::string path_;
  SharedState* state_;
  std::shared_ptr<EventShare> share_;
};

// The shares of this process by file, each found again while it lives.
struct ShareTable {
  std::mutex mu;  // never taken with WaitCore::mu held, nor the other way
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<EventShare>> shares;
};
ShareTable& Shares() {
  static ShareTable* table = new ShareTable;
  return *table;
}

std::shared_ptr<EventShare> EventShare::Make(int fd, Key key) {
  void* map = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return nullptr;
  return std::make_shared<EventShare>(static_cast<SharedState*>(map), key);
}

EventShare::~EventShare() {
  {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.shares.find(key_);
    if (it != table.shares.end() && it->second.expired()) table.shares.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
    closing = true;
    if (subscribed) state->sleepers.fetch_sub(1);
    subscribed = false;
    kick->seq.fetch_add(1);
  }
  if (watcher.joinable()) {
    // It may sleep on either word; the other processes' watchers that this
    // also wakes find nothing new and sleep again.
    internal::FutexWake(&kick->seq, false, 1);
    internal::FutexWake(&state->seq, true, INT32_MAX);
    watcher.join();
  }
  munmap(state, sizeof(SharedState));
}

void EventShare::WakeLocal(WakeList* wake) {
  for (NamedEventObject* object : objects) object->WakeWaiters(wake);
}

void EventShare::Signal(WakeList* wake) {
  state->signaled.store(1);
  const uint32_t before = state->seq.fetch_add(1);
  // This process's waiters are woken here; the watcher need not carry it.
  if (subscribed && seen == before) seen = before + 1;
  if (state->sleepers.load() > (subscribed ? 1u : 0u)) {
    internal::FutexWake(&state->seq, true, INT32_MAX);
  }
  WakeLocal(wake);
}

// No set is lost between a waiter's check here and another process's set
// (all operations sequentially consistent): the waiter counts the watcher in
// `sleepers`, reads `seq` into `seen` and then checks `signaled`; a setter
// stores `signaled`, bumps `seq` and then reads `sleepers`. Either the bump
// comes before the read of `seq`, so the check sees the store, or it comes
// after, so `seq` differs from `seen` when the watcher sleeps and the setter
// sees the count and wakes it.
void EventShare::WaiterAdded(WakeList* wake) {
  ++waiters;
  if (subscribed) return;
  state->sleepers.fetch_add(1);
  seen = state->seq.load();
  subscribed = true;
  if (watcher.joinable()) {
    wake->Add(kick);
  } else {
    watcher = std::thread([this] { Watch(); });
  }
}

void EventShare::Watch() {
  auto& core = WaitCore::Get();
  std::unique_lock<std::mutex> lock(core.mu);
  while (!closing) {
    if (!subscribed) {
      const uint32_t kicks = kick->seq.load();
      lock.unlock();
      internal::FutexWait(&kick->seq, kicks, kInfinite, false);
      lock.lock();
      continue;
    }
    const uint32_t expected = seen;
    lock.unlock();
    internal::FutexWait(&state->seq, expected, kInfinite, true);
    lock.lock();
    if (closing || !subscribed) continue;
    const uint32_t now = state->seq.load();
    if (now == seen) continue;
    seen = now;
    if (waiters == 0) {
      // Nobody here waits: stop taking the other processes' sets until a
      // wait registers again.
      state->sleepers.fetch_sub(1);
      subscribed = false;
      continue;
    }
    WakeList wake;
    WakeLocal(&wake);
    lock.unlock();
    wake.WakeAll();
    lock.lock();
  }
}

ErrorCode OpenShared(std::string_view name, bool create, Event::Reset reset, bool initially_set,
                     Handle* out, bool* existed) {
  if (name.empty() || name.size() > kMaxNameLength || out == nullptr) {
    return kErrorInvalidParameter;
  }
  static std::once_flag sweep;
  std::call_once(sweep, &RemoveAbandonedFiles);
  const std::string path = FileFor(name);
  int fd = -1;
  ErrorCode rc = kErrorSuccess;
  struct stat st {};
  // The last closer unlinks the file under the lock; an open that got the
  // old file meanwhile starts again with the new one.
  for (;;) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return errno == ENOENT ? kErrorFileNotFound : ErrorFromErrno(errno);
    flock(fd, LOCK_EX);
    struct stat now {};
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
  // Other handles first: a write lock had here stays ours until it turns
  // into this handle's read lock below.
  const bool fresh = !OthersOpen(fd) || state->magic.load() != kMagic;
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
    state->sleepers.store(0);
    state->magic.store(kMagic);
  }
  // Turns a write lock of ours into the read lock at once; beside other
  // handles' read locks it is had at once too (no one else writes the byte
  // outside the flock we hold).
  if (!SetOpenLock(fd, F_RDLCK)) {
    const ErrorCode lockError = ErrorFromErrno(errno);
    munmap(map, sizeof(SharedState));
    flock(fd, LOCK_UN);
    close(fd);
    return lockError;
  }
  flock(fd, LOCK_UN);
  std::shared_ptr<EventShare> share;
  {
    ShareTable& table = Shares();
    std::lock_guard<std::mutex> lock(table.mu);
    const EventShare::Key key{st.st_dev, st.st_ino};
    auto& entry = table.shares[key];
    share = entry.lock();
    if (!share) {
      share = EventShare::Make(fd, key);
      if (share) {
        entry = share;
      } else {
        table.shares.erase(key);
      }
    }
  }
  if (!share) {
    flock(fd, LOCK_EX);
    if (!OthersOpen(fd)) unlink(path.c_str());
    flock(fd, LOCK_UN);
    munmap(map, sizeof(SharedState));
    close(fd);
    return kErrorNotEnoughMemory;
  }
  if (existed) *existed = !fresh;
  *out =
      WaitCore::Get().Insert(std::make_shared<NamedEventObject>(fd, path, state, std::move(share)));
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
