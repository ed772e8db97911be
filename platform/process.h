// Facts about the running process and its session; child processes.
#ifndef KYX_PLATFORM_PROCESS_H_
#define KYX_PLATFORM_PROCESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/waitable.h"

namespace kyx::platform {

uint32_t CurrentProcessId();

// The executable's file name without its folder ("pcoip-client").
std::string ExecutableName();

// The session the process belongs to: $KYX_SESSION_ID when it holds a
// decimal number below 2^32, otherwise 1.
uint32_t CurrentSessionId();

// The name of the user the process runs as (from the user database, else
// $USER, else the numeric id).
std::string CurrentUserName();

// The folder for temporary files, ending with '/': $TMPDIR when set and
// absolute, otherwise "/tmp/".
std::string TempFolder();

// A child process. Its handle becomes signalled when the child has exited.
// Destroying a ChildProcess whose child still runs kills it and reaps it.
class ChildProcess {
 public:
  // Starts `argv[0]` (an absolute path, not searched for) with `argv` and
  // the current environment plus `extra_env` ("NAME=value" entries, which
  // override; of repeated names the last counts). kErrorInvalidParameter for an empty or relative
  // argv[0].
  static ErrorCode Spawn(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env, ChildProcess* out);

  ChildProcess();
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return static_cast<bool>(handle_); }
  Handle handle() const { return handle_; }
  uint32_t pid() const { return pid_; }
  // Waits up to `timeout_ms` for the child to exit; true when it has.
  bool Wait(uint32_t timeout_ms = kInfinite);
  // Kills the child (no effect when it has exited).
  void Kill();
  // After the child has exited: its exit status (0-255), or 128 + the
  // signal that ended it. false while it runs.
  bool ExitCode(int* code) const;

 private:
  struct Control;
  std::shared_ptr<Control> control_;
  Handle handle_;
  uint32_t pid_ = 0;
};

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_PROCESS_H_
