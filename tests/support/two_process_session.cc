/*
 * Runs one session from folder to teardown. Create fills root_ and env_, StartHost serves the
 * session folder beneath root_, and Spawn hands env_ plus the agent entries to a child, which
 * reports back through the status file. Close undoes this in reverse, host first, since the host's
 * folder lies inside the tree being removed.
 */
#include "tests/support/two_process_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/session_folder.h"

namespace kyx::testing {

namespace fs = std::filesystem;

TwoProcessSession::~TwoProcessSession() {
  Close();
}

void TwoProcessSession::Create(const std::string& prefix, const std::string& vchan_library,
                               uint32_t session) {
  session_ = session;
  ASSERT_TRUE(MakeSessionFolder(prefix, vchan_library, session, &root_, &env_))
      << "cannot make the session folder " << root_;
}

void TwoProcessSession::StartHost() {
  // host_ is set before Start, so after a failed start Close still finds the host and releases it.
  host_ = std::make_unique<pcoip::ClientHost>(session_, (root_ / "session").string());
  std::string error;
  ASSERT_TRUE(host_->Start(&error)) << error;
  host_->ConnectSession();
}

PCoIPVChanAPI TwoProcessSession::HostRecord() const {
  VChanInterface table;
  // The table is copied byte for byte into the loader's type, so a size mismatch has to stop the
  // build.
  static_assert(sizeof(table) == sizeof(*host_->Table()));
  std::memcpy(&table, host_->Table(), sizeof(table));
  return PCoIPVChanAPI::FromTable(table, session_);
}

platform::ErrorCode TwoProcessSession::Spawn(const std::vector<std::string>& argv,
                                             platform::ChildProcess* out) const {
  std::vector<std::string> env = env_;
  env.insert(env.end(), agent_env_.begin(), agent_env_.end());
  return platform::ChildProcess::Spawn(argv, env, out);
}

std::string TwoProcessSession::StatusLine() const {
  std::ifstream in(StatusPath());
  std::string line;
  std::getline(in, line);
  return line;
}

bool TwoProcessSession::WaitStatus(const std::string& text) const {
  for (int i = 0; i < 2000; ++i) {
    // The file is opened anew on each round, so one that is created or replaced while waiting is
    // seen.
    std::ifstream in(StatusPath());
    std::string line;
    if (std::getline(in, line) && line == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void TwoProcessSession::StopHost() {
  if (host_) host_->Stop();
  host_.reset();
}

void TwoProcessSession::Close() {
  StopHost();
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    // With root_ and env_ emptied, a second Close, such as the destructor's, finds nothing to
    // remove.
    root_.clear();
  }
  for (const std::string& e : env_) unsetenv(e.substr(0, e.find('=')).c_str());
  env_.clear();
  agent_env_.clear();
}

void WriteMachineString(const std::string& key, const std::string& name, const std::string& value) {
  ASSERT_TRUE(StoreMachineString(key, name, value)) << key << "\\" << name;
}

}  // namespace kyx::testing
