// The benchmark-process half of a two-process benchmark over the PCoIP host:
// the same private session as TwoProcessSession (folder, registry roots,
// session folder, the vendor's library where the machine root says), the
// client host serving it, and the listening socket of the raw comparison.
// Failures are returned, not asserted: benchmarks have no test framework.
#ifndef KYX_TESTS_SUPPORT_BENCH_SESSION_H_
#define KYX_TESTS_SUPPORT_BENCH_SESSION_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hosts/pcoip/client_host.h"
#include "platform/process.h"

namespace kyx::testing {

class BenchSession {
 public:
  BenchSession() = default;
  ~BenchSession();  // Stop()
  BenchSession(const BenchSession&) = delete;
  BenchSession& operator=(const BenchSession&) = delete;

  // Makes the session folder (tests/support/session_folder.h) with
  // `vchan_library` and session id `session`, listens on
  // root()/raw.sock and starts and connects the client host. False on any
  // failure (Stop cleans up what was made).
  bool Start(const std::string& prefix, const std::string& vchan_library, uint32_t session);

  // Starts the agent `argv` with the session's environment.
  bool Spawn(const std::vector<std::string>& argv, platform::ChildProcess* out) const;
  // Takes the agent's connection to the raw socket (the listener is closed
  // afterwards); -1 on failure. The caller closes it.
  int AcceptRaw();

  // Stops the host and removes the folder. Safe to call again.
  void Stop();

  pcoip::ClientHost* host() const { return host_.get(); }
  const std::filesystem::path& root() const { return root_; }
  std::string RawPath() const { return (root_ / "raw.sock").string(); }
  std::string StatusPath() const { return (root_ / "status").string(); }

 private:
  std::filesystem::path root_;
  std::vector<std::string> env_;
  std::unique_ptr<pcoip::ClientHost> host_;
  int listener_ = -1;
};

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_BENCH_SESSION_H_
