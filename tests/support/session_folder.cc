/*
 * Builds a session's folder tree under /tmp and points this process and its agents at it.
 * MakeSessionFolder makes the folders first, sets the environment next and writes the registry
 * values last, through StoreMachineString and StoreMachineDword, because the environment names the
 * machine root those writes go to. A failing step ends the work and leaves the earlier steps in
 * place.
 */
#include "tests/support/session_folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <cstring>

#include "backends/pcoip_vchan_loader.h"
#include "platform/registry.h"
#include "platform/spin_wait.h"
#include "platform/utf16.h"

namespace kyx::testing {

namespace fs = std::filesystem;

bool MakeSessionFolder(const std::string& prefix, const std::string& vchan_library,
                       uint32_t session, fs::path* root, std::vector<std::string>* env) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X in the buffer itself, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return false;
  *root = pattern;
  std::error_code ec;
  // Each later step runs only while ec is clear: a filesystem call that succeeds clears ec and
  // would hide an earlier failure.
  fs::create_directories(*root / "machine", ec);
  if (!ec) fs::create_directories(*root / "user", ec);
  if (!ec) fs::create_directory(*root / "session", ec);
  // The mode is set explicitly because the one create_directory gives depends on the umask.
  if (!ec) fs::permissions(*root / "session", fs::perms::owner_all, fs::perm_options::replace, ec);
  if (!ec) fs::create_directories(*root / "agent" / kPCoIPArchFolder, ec);
  if (!ec) {
    // A symlink is made even when its target does not exist, and a relative vchan_library would
    // resolve from the link's own folder.
    fs::create_symlink(vchan_library, *root / "agent" / kPCoIPArchFolder / kPCoIPVChanLibrary, ec);
  }
  if (ec) return false;
  *env = {"KYX_REGISTRY_MACHINE_ROOT=" + (*root / "machine").string(),
          "KYX_REGISTRY_USER_ROOT=" + (*root / "user").string(),
          "KYX_PCOIP_SESSION_DIR=" + (*root / "session").string(),
          "KYX_SESSION_ID=" + std::to_string(session)};
  // setenv copies: the environment must not point into the caller's strings.
  for (const std::string& e : *env) {
    // The first '=' splits name from value: "KYX_SESSION_ID=7" has it at index 14, so the value
    // starts at 15.
    size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
  }
  if (!StoreMachineString(kPCoIPAgentKey, kPCoIPAgentValue,
                          (*root / "agent" / "agent.dll").string())) {
    return false;
  }
  // A run that chooses the waits' spinning (KYX_TEST_SPIN_MICROSECONDS, set
  // by CTest for the spin_off.* tests): the agents read it from the machine
  // root; this process may have read its setting already, so it is set.
  // The PCoIP host keeps a setting of its own (its environment).
  if (const char* spin = getenv("KYX_TEST_SPIN_MICROSECONDS"); spin != nullptr && *spin != '\0') {
    const uint32_t value = static_cast<uint32_t>(std::strtoul(spin, nullptr, 10));
    if (!StoreMachineDword(platform::kSpinSettingKey, platform::kSpinSettingValue, value)) {
      return false;
    }
    platform::SetSpinLimitMicroseconds(value);
    // The loop above has already run, so this late entry needs a setenv of its own.
    env->push_back("KYX_PCOIP_SPIN_MICROSECONDS=" + std::to_string(value));
    setenv("KYX_PCOIP_SPIN_MICROSECONDS", std::to_string(value).c_str(), 1);
  }
  return true;
}

bool StoreMachineDword(const std::string& key, const std::string& name, uint32_t value) {
  platform::RegistryKey handle;
  if (platform::RegistryKey::Create(platform::RegistryRoot::kMachine, key, platform::kKeyAllAccess,
                                    &handle) != platform::kErrorSuccess) {
    return false;
  }
  uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof(bytes));
  return handle.SetValue(name, platform::kRegDword, bytes) == platform::kErrorSuccess;
}

bool StoreMachineString(const std::string& key, const std::string& name, const std::string& value) {
  platform::RegistryKey handle;
  if (platform::RegistryKey::Create(platform::RegistryRoot::kMachine, key, platform::kKeyAllAccess,
                                    &handle) != platform::kErrorSuccess) {
    return false;
  }
  std::u16string wide;
  if (!platform::Utf8ToUtf16(value, &wide)) return false;
  // The buffer starts zeroed and has one unit more than the text, which leaves the terminator in
  // place: "ab" takes 6 bytes, an empty string 2.
  std::vector<uint8_t> bytes((wide.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), wide.data(), wide.size() * 2);
  return handle.SetValue(name, platform::kRegSz, bytes) == platform::kErrorSuccess;
}

}  // namespace kyx::testing
