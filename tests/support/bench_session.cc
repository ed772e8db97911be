/*
 * Sets up and tears down what a benchmark shares with its agents. Start builds the folder, the
 * environment, the raw listener and the client host in that order; Spawn passes on that
 * environment, so it comes after Start. Stop undoes the work from whatever point Start reached.
 */
#include "tests/support/bench_session.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/hop_trace.h"
#include "tests/support/session_folder.h"

namespace kyx::testing {

namespace fs = std::filesystem;

BenchSession::~BenchSession() {
  Stop();
}

bool BenchSession::Start(const std::string& prefix, const std::string& vchan_library,
                         uint32_t session) {
  if (!MakeSessionFolder(prefix, vchan_library, session, &root_, &env_)) return false;
  // The benchmark's hop record: made by this process, mapped by the agents
  // and their host library through the environment.
  const std::string trace = (root_ / "hop_trace").string();
  // A failed Create does not fail Start; the agents just get no trace variable.
  if (platform::hop_trace::Create(trace)) env_.push_back("KYX_HOP_TRACE_FILE=" + trace);

  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, RawPath().c_str(), sizeof(addr.sun_path) - 1);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener_, 1) != 0) {
    // The descriptor stays in listener_, where Stop finds and closes it.
    return false;
  }

  host_ = std::make_unique<pcoip::ClientHost>(session, (root_ / "session").string());
  std::string error;
  if (!host_->Start(&error)) return false;
  host_->ConnectSession();
  return true;
}

bool BenchSession::Spawn(const std::vector<std::string>& argv, platform::ChildProcess* out) const {
  return platform::ChildProcess::Spawn(argv, env_, out) == platform::kErrorSuccess;
}

int BenchSession::AcceptRaw() {
  int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener_);
  // Keeps Stop from closing the same number again, which another descriptor may have by then.
  listener_ = -1;
  return fd;
}

void BenchSession::Stop() {
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
  // The host goes before the folder, since its session directory lies inside.
  if (host_) host_->Stop();
  host_.reset();
  if (!root_.empty()) {
    // With an error code remove_all reports failures without throwing, which matters because the
    // destructor calls Stop.
    std::error_code ec;
    fs::remove_all(root_, ec);
    root_.clear();
  }
}

}  // namespace kyx::testing
