// The test-process half of a two-process test over the PCoIP host: a
// private session (temporary folder, registry roots, session folder, the
// vendor's library installed where the machine root says), the client host
// serving it in this process, and agent programs started as children that
// see the same session.
#ifndef KYX_TESTS_SUPPORT_TWO_PROCESS_SESSION_H_
#define KYX_TESTS_SUPPORT_TWO_PROCESS_SESSION_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backends/pcoip_vchan_loader.h"
#include "hosts/pcoip/client_host.h"
#include "platform/process.h"

namespace kyx::testing {

// One session. Use from a gtest fixture: call Create and StartHost under
// ASSERT_NO_FATAL_FAILURE in SetUp, Close in TearDown once the fixture's
// own channels are gone. Not thread-safe; one at a time per process (it
// sets the process environment).
//
// The layout under root() is the session folder's
// (tests/support/session_folder.h), plus
//   status            the agents' status file (StatusPath)
class TwoProcessSession {
 public:
  TwoProcessSession() = default;
  ~TwoProcessSession();  // Close()
  TwoProcessSession(const TwoProcessSession&) = delete;
  TwoProcessSession& operator=(const TwoProcessSession&) = delete;

  // Makes the session folder "/tmp/<prefix>XXXXXX" with `vchan_library`
  // and session id `session` (MakeSessionFolder); the environment it sets
  // is also every agent's. Reports failures as fatal gtest failures.
  void Create(const std::string& prefix, const std::string& vchan_library, uint32_t session);

  // Starts the client host on the session folder and connects the session.
  // Fatal gtest failure when the host does not start.
  void StartHost();

  // The host's table as a loader record for this session. After StartHost.
  PCoIPVChanAPI HostRecord() const;

  pcoip::ClientHost* host() const { return host_.get(); }
  const std::filesystem::path& root() const { return root_; }
  uint32_t session() const { return session_; }

  // Adds an entry ("NAME=value") that agents started later get and this
  // process does not (for example a preload only the child needs).
  void AddAgentEnv(std::string entry) { agent_env_.push_back(std::move(entry)); }

  // Starts the agent `argv` (argv[0] absolute) with the session's
  // environment and the agent entries.
  platform::ErrorCode Spawn(const std::vector<std::string>& argv,
                            platform::ChildProcess* out) const;

  // The agents' status file, root()/status.
  std::filesystem::path StatusPath() const { return root_ / "status"; }
  // The status file's first line; empty when there is none yet.
  std::string StatusLine() const;
  // Polls (up to about 20 s) until the status file's first line is `text`.
  bool WaitStatus(const std::string& text) const;

  // Stops the host (no effect when it is not running).
  void StopHost();

  // StopHost, then removes the folder and takes the session's entries out
  // of the environment. Safe to call again.
  void Close();

 private:
  std::filesystem::path root_;
  uint32_t session_ = 0;
  std::vector<std::string> env_;        // also set in this process
  std::vector<std::string> agent_env_;  // for agents only
  std::unique_ptr<pcoip::ClientHost> host_;
};

// Stores `value` as a REG_SZ (UTF-16, terminated) named `name` under the
// machine root's `key`, creating the key. Fatal gtest failure on error.
void WriteMachineString(const std::string& key, const std::string& name, const std::string& value);

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_TWO_PROCESS_SESSION_H_
