#include "tests/support/session_folder.h"

#include <stdlib.h>

#include <cstring>

#include "backends/pcoip_vchan_loader.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace kyx::testing {

namespace fs = std::filesystem;

bool MakeSessionFolder(const std::string& prefix, const std::string& vchan_library,
                       uint32_t session, fs::path* root, std::vector<std::string>* env) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  *root = pattern;
  std::error_code ec;
  fs::create_directories(*root / "machine", ec);
  if (!ec) fs::create_directories(*root / "user", ec);
  if (!ec) fs::create_directory(*root / "session", ec);
  if (!ec) fs::permissions(*root / "session", fs::perms::owner_all, fs::perm_options::replace, ec);
  if (!ec) fs::create_directories(*root / "agent" / kPCoIPArchFolder, ec);
  if (!ec) {
    fs::create_symlink(vchan_library, *root / "agent" / kPCoIPArchFolder / kPCoIPVChanLibrary, ec);
  }
  if (ec) return false;
  *env = {"KYX_REGISTRY_MACHINE_ROOT=" + (*root / "machine").string(),
          "KYX_REGISTRY_USER_ROOT=" + (*root / "user").string(),
          "KYX_PCOIP_SESSION_DIR=" + (*root / "session").string(),
          "KYX_SESSION_ID=" + std::to_string(session)};
  // setenv copies: the environment must not point into the caller's strings.
  for (const std::string& e : *env) {
    size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
  }
  return StoreMachineString(kPCoIPAgentKey, kPCoIPAgentValue,
                            (*root / "agent" / "agent.dll").string());
}

bool StoreMachineString(const std::string& key, const std::string& name, const std::string& value) {
  platform::RegistryKey handle;
  if (platform::RegistryKey::Create(platform::RegistryRoot::kMachine, key, platform::kKeyAllAccess,
                                    &handle) != platform::kErrorSuccess) {
    return false;
  }
  std::u16string wide;
  if (!platform::Utf8ToUtf16(value, &wide)) return false;
  std::vector<uint8_t> bytes((wide.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
  return handle.SetValue(name, platform::kRegSz, bytes) == platform::kErrorSuccess;
}

}  // namespace kyx::testing
