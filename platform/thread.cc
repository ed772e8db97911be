#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/wait_core.h"

namespace kyx::platform {

using internal::DoneObject;
using internal::ObjectKind;
using internal::WaitCore;
using internal::WakeList;

uint32_t CurrentThreadId() {
  return internal::CurrentThreadState().tid;
}

namespace {

// The kernel keeps this many bytes of a thread's name.
constexpr size_t kKernelNameBytes = 15;

// The full names given to the threads of this process, by thread id.
struct ThreadNames {
  std::mutex mu;
  std::unordered_map<uint32_t, std::string> names;  // guarded by mu
};
ThreadNames& Names() {
  static ThreadNames* names = new ThreadNames;  // threads may end at exit
  return *names;
}

// Forgets the calling thread's full name when it ends, so that a later
// thread with the same id does not inherit it.
struct NameHolder {
  uint32_t tid = 0;
  ~NameHolder() {
    if (tid == 0) return;
    std::lock_guard<std::mutex> lock(Names().mu);
    Names().names.erase(tid);
  }
};

void Remember(uint32_t thread_id, std::string_view name) {
  std::lock_guard<std::mutex> lock(Names().mu);
  Names().names[thread_id] = std::string(name);
}

std::string KernelName(uint32_t thread_id) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%u/comm", thread_id);
  std::ifstream comm(path);
  std::string name;
  if (!comm || !std::getline(comm, name)) return "";
  return name;
}

}  // namespace

void SetCurrentThreadName(std::string_view name) {
  std::string short_name(name.substr(0, kKernelNameBytes));
  pthread_setname_np(pthread_self(), short_name.c_str());
  thread_local NameHolder holder;
  holder.tid = CurrentThreadId();
  Remember(holder.tid, name);
}

bool SetThreadName(uint32_t thread_id, std::string_view name) {
  if (thread_id == CurrentThreadId()) {
    SetCurrentThreadName(name);
    return true;
  }
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%u/comm", thread_id);
  std::ofstream comm(path);
  if (!comm) return false;
  comm << name.substr(0, kKernelNameBytes);
  if (!comm.flush()) return false;
  Remember(thread_id, name);
  return true;
}

std::string GetThreadName(uint32_t thread_id) {
  std::string kernel = KernelName(thread_id);
  if (kernel.empty()) return "";
  std::lock_guard<std::mutex> lock(Names().mu);
  auto it = Names().names.find(thread_id);
  // A name given to an earlier thread of the same id (named from outside)
  // no longer matches what the kernel shows.
  if (it == Names().names.end() || it->second.substr(0, kKernelNameBytes) != kernel) {
    return kernel;
  }
  return it->second;
}

struct Thread::Control {
  pthread_t thread{};
  bool joinable = false;
  std::shared_ptr<DoneObject> done;
};

namespace {

// The start routine of every thread made here: runs the body it is given
// and frees it on the new thread.
void* RunThreadBody(void* argument) noexcept {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

// The stack a caller asked for, as the system takes it: at least the
// system's minimum, in whole pages.
size_t UsableStackBytes(size_t requested) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t pageBytes = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t bytes = std::max(requested, static_cast<size_t>(PTHREAD_STACK_MIN));
  if (bytes > SIZE_MAX - pageBytes) return 0;
  return (bytes + pageBytes - 1) / pageBytes * pageBytes;
}

}  // namespace

ErrorCode Thread::Start(std::string name, std::function<void()> body, Thread* out,
                        size_t stack_bytes) {
  if (!body || out == nullptr) return kErrorInvalidParameter;
  if (out->started() && !out->Join(0)) return kErrorInvalidParameter;
  auto control = std::make_shared<Control>();
  control->done = std::make_shared<DoneObject>(ObjectKind::kThread);
  // The new thread reports its id through these before running `body`, so
  // that the caller learns it before Start returns.
  auto started = std::make_shared<Semaphore>(0, 1);
  auto tid = std::make_shared<uint32_t>(0);
  Handle started_handle = started->handle();
  auto run =
      std::make_unique<std::function<void()>>([name = std::move(name), body = std::move(body),
                                               done = control->done, started, tid]() mutable {
        *tid = CurrentThreadId();
        SetCurrentThreadName(name);
        started->Post();
        body();
        body = nullptr;  // the body's captures die on this thread
        // Windows, queue and mutexes go before the handle is signalled.
        internal::CurrentThreadState().Cleanup();
        auto& core = WaitCore::Get();
        WakeList wake;
        std::lock_guard<std::mutex> lock(core.mu);
        done->MarkDone(&wake);
      });
  int rc;
  if (stack_bytes == 0) {
    rc = pthread_create(&control->thread, nullptr, &RunThreadBody, run.get());
  } else {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return kErrorNotEnoughMemory;
    const size_t usable = UsableStackBytes(stack_bytes);
    rc = usable == 0 ? EINVAL : pthread_attr_setstacksize(&attr, usable);
    if (rc == 0) rc = pthread_create(&control->thread, &attr, &RunThreadBody, run.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) return rc == EINVAL ? kErrorInvalidParameter : kErrorNotEnoughMemory;
  run.release();  // the new thread frees it
  control->joinable = true;
  WaitForOne(started_handle, kInfinite);
  Thread result;
  result.id_ = *tid;
  result.handle_ = WaitCore::Get().Insert(control->done);
  result.control_ = std::move(control);
  *out = std::move(result);
  return kErrorSuccess;
}

Thread::Thread() = default;

Thread::~Thread() {
  if (handle_) CloseHandle(handle_);
  if (control_ && control_->joinable) {
    bool ended;
    {
      std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
      ended = control_->done->done();
    }
    if (ended && !pthread_equal(control_->thread, pthread_self())) {
      pthread_join(control_->thread, nullptr);
    } else {
      pthread_detach(control_->thread);
    }
    control_->joinable = false;
  }
}

Thread::Thread(Thread&& other) noexcept
    : control_(std::move(other.control_)), handle_(other.handle_), id_(other.id_) {
  other.handle_ = Handle{};
  other.id_ = 0;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Thread old(std::move(*this));
    control_ = std::move(other.control_);
    handle_ = other.handle_;
    id_ = other.id_;
    other.handle_ = Handle{};
    other.id_ = 0;
  }
  return *this;
}

bool Thread::Join(uint32_t timeout_ms) {
  if (!handle_ || id_ == CurrentThreadId()) return false;
  const WaitResult r = WaitForOne(handle_, timeout_ms);
  if (r.status != WaitResult::Status::kSignaled) return false;
  if (control_->joinable) {
    pthread_join(control_->thread, nullptr);
    control_->joinable = false;
  }
  return true;
}

}  // namespace kyx::platform
