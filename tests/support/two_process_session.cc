#include "tests/support/two_process_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/registry.h"
#include "platform/utf16.h"

namespace kyx::testing {

namespace fs = std::filesystem;

TwoProcessSession::~TwoProcessSession() {
  Close();
}

void TwoProcessSession::Create(const std::string& prefix, const std::string& vchan_library,
                               uint32_t session) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  session_ = session;
  fs::create_directories(root_ / "machine");
  fs::create_directories(root_ / "user");
  fs::create_directory(root_ / "session");
  fs::permissions(root_ / "session", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(root_ / "agent" / kPCoIPArchFolder);
  fs::create_symlink(vchan_library, root_ / "agent" / kPCoIPArchFolder / kPCoIPVChanLibrary);
  env_ = {"KYX_REGISTRY_MACHINE_ROOT=" + (root_ / "machine").string(),
          "KYX_REGISTRY_USER_ROOT=" + (root_ / "user").string(),
          "KYX_PCOIP_SESSION_DIR=" + (root_ / "session").string(),
          "KYX_SESSION_ID=" + std::to_string(session)};
  // setenv copies: the environment must not point into this object.
  for (const std::string& e : env_) {
    size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
  }
  WriteMachineString(kPCoIPAgentKey, kPCoIPAgentValue, (root_ / "agent" / "agent.dll").string());
}

void TwoProcessSession::StartHost() {
  host_ = std::make_unique<pcoip::ClientHost>(session_, (root_ / "session").string());
  std::string error;
  ASSERT_TRUE(host_->Start(&error)) << error;
  host_->ConnectSession();
}

PCoIPVChanAPI TwoProcessSession::HostRecord() const {
  VChanInterface table;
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
    root_.clear();
  }
  for (const std::string& e : env_) unsetenv(e.substr(0, e.find('=')).c_str());
  env_.clear();
  agent_env_.clear();
}

void WriteMachineString(const std::string& key, const std::string& name, const std::string& value) {
  platform::RegistryKey handle;
  ASSERT_EQ(platform::RegistryKey::Create(platform::RegistryRoot::kMachine, key,
                                          platform::kKeyAllAccess, &handle),
            platform::kErrorSuccess);
  std::u16string wide;
  ASSERT_TRUE(platform::Utf8ToUtf16(value, &wide));
  std::vector<uint8_t> bytes((wide.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
  ASSERT_EQ(handle.SetValue(name, platform::kRegSz, bytes), platform::kErrorSuccess);
}

}  // namespace kyx::testing
