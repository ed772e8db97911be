/*
 * Answers questions about the running process from the system and the environment, and starts
 * child processes whose exit can be waited for like other handles. Spawn gives each child a reaper
 * thread, which blocks in waitpid, stores the status and marks a DoneObject as done. The handle in
 * ChildProcess refers to that object, so Wait goes through the common wait code. The mutex of
 * WaitCore guards the status and the done mark that Kill and ExitCode read.
 */
#include "platform/process.h"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/module.h"
#include "platform/wait_core.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kyx::platform {

using internal::DoneObject;
using internal::ObjectKind;
using internal::WaitCore;
using internal::WakeList;

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

std::string ExecutableName() {
  const std::string path = ExecutablePath();
  const size_t slash = path.find_last_of('/');
  // With no slash, npos + 1 would wrap to 0, but the test spells out that the whole path is
  // returned.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint32_t CurrentSessionId() {
  const char* v = std::getenv("KYX_SESSION_ID");
  if (!v || !*v) return 1;
  uint64_t x = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return 1;
    x = x * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so x is at most 4294967295 before the next multiplication and the
    // 64-bit value cannot overflow, however long the string is. "4294967296" passes the limit on
    // its last digit and gives 1.
    if (x > 0xFFFFFFFFull) return 1;
  }
  return static_cast<uint32_t>(x);
}

std::string CurrentUserName() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // pw_name points into buf, so the name is copied into the returned string before buf goes away.
  // An entry too large for buf makes the call fail and falls through to $USER.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found && pw.pw_name) {
    return pw.pw_name;
  }
  if (const char* user = std::getenv("USER"); user && *user) return user;
  return std::to_string(geteuid());
}

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && tmp[0] == '/' ? tmp : "/tmp";
  // back() is valid because dir is never empty: it starts with '/' in both cases.
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

// State shared between a ChildProcess and its reaper thread. It lives on the heap so that its
// address stays the same when the ChildProcess is moved.
struct ChildProcess::Control {
  pid_t pid = 0;
  std::shared_ptr<DoneObject> done;
  int status = 0;  // under WaitCore::mu once done
  std::thread reaper;
};

// On failure `out` is left untouched. On success it is assigned last, which kills and reaps a
// running child it held before.
ErrorCode ChildProcess::Spawn(const std::vector<std::string>& argv,
                              const std::vector<std::string>& extra_env, ChildProcess* out) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/' || out == nullptr) {
    return kErrorInvalidParameter;
  }
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the posix_spawn call. The cast is
  // needed only because its signature takes char* const[].
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The current environment, with `extra_env` replacing entries of the same
  // name.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra_env) {
      if (x.substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env_store.push_back(std::move(entry));
  }
  // Of repeated names in `extra_env` the last one counts.
  for (size_t i = 0; i < extra_env.size(); ++i) {
    // Given "KYX_T=foo" and "KYX_T=bar", the first finds a later entry with its name and is
    // dropped, so only "KYX_T=bar" is added.
    const std::string name = extra_env[i].substr(0, extra_env[i].find('='));
    bool later = false;
    for (size_t j = i + 1; j < extra_env.size(); ++j) {
      if (extra_env[j].substr(0, extra_env[j].find('=')) == name) later = true;
    }
    if (!later) env_store.push_back(extra_env[i]);
  }
  // Collected only once env_store is complete, since growing that vector could move the strings
  // and leave these pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data());
  // posix_spawn returns the error number itself, so rc is examined instead of errno.
  if (rc != 0) return rc == ENOENT ? kErrorFileNotFound : ErrorFromErrno(rc);
  auto control = std::make_shared<Control>();
  control->pid = pid;
  control->done = std::make_shared<DoneObject>(ObjectKind::kProcess);
  // Each child has a thread that reaps it and signals its handle.
  Control* raw = control.get();
  // The raw pointer stays valid because the destructor joins this thread before it lets go of the
  // Control.
  control->reaper = std::thread([raw] {
    int status = 0;
    while (waitpid(raw->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The lock is taken only after waitpid returns, so other waits are not held up for the life of
    // the child.
    auto& core = WaitCore::Get();
    WakeList wake;
    std::lock_guard<std::mutex> lock(core.mu);
    // Stored before the object is marked done and under the same mutex, so whoever sees done()
    // also sees the final status.
    raw->status = status;
    raw->done->MarkDone(&wake);
  });
  ChildProcess child;
  child.pid_ = static_cast<uint32_t>(pid);
  child.handle_ = WaitCore::Get().Insert(control->done);
  child.control_ = std::move(control);
  *out = std::move(child);
  return kErrorSuccess;
}

ChildProcess::ChildProcess() = default;

// Kill comes before join, as otherwise the join would last until the child ended by itself. The
// handle is closed after the thread has finished.
ChildProcess::~ChildProcess() {
  if (control_) {
    Kill();
    if (control_->reaper.joinable()) control_->reaper.join();
  }
  if (handle_) CloseHandle(handle_);
}

// The source ends up with a null control_ and an empty handle, so its destructor neither kills the
// child nor closes the handle.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : control_(std::move(other.control_)), handle_(other.handle_), pid_(other.pid_) {
  other.handle_ = Handle{};
  other.pid_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Takes over the child held so far, and its destructor kills and reaps that child at the end
    // of this block.
    ChildProcess old(std::move(*this));
    control_ = std::move(other.control_);
    handle_ = other.handle_;
    pid_ = other.pid_;
    other.handle_ = Handle{};
    other.pid_ = 0;
  }
  return *this;
}

// False means either that the time ran out or that no child was started.
bool ChildProcess::Wait(uint32_t timeout_ms) {
  if (!handle_) return false;
  return WaitForOne(handle_, timeout_ms).status == WaitResult::Status::kSignaled;
}

// Only sends the signal and does not wait, so ExitCode can still return false right afterwards.
void ChildProcess::Kill() {
  if (!control_) return;
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  // Until reaped the pid cannot be reused, so this never hits a stranger.
  if (!control_->done->done()) kill(control_->pid, SIGKILL);
}

bool ChildProcess::ExitCode(int* code) const {
  if (!control_) return false;
  std::lock_guard<std::mutex> lock(WaitCore::Get().mu);
  if (!control_->done->done()) return false;
  const int s = control_->status;
  // A child that ran "exit 3" gives 3, and one ended by SIGKILL gives 128 + 9 = 137. A null `code`
  // just asks whether the child has exited.
  if (code) *code = WIFEXITED(s) ? WEXITSTATUS(s) : WIFSIGNALED(s) ? 128 + WTERMSIG(s) : s;
  return true;
}

}  // namespace kyx::platform
