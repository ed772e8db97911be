// The private session folder that two-process tests and benchmarks share
// with their agents.
#ifndef KYX_TESTS_SUPPORT_SESSION_FOLDER_H_
#define KYX_TESTS_SUPPORT_SESSION_FOLDER_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kyx::testing {

// Makes a fresh folder "/tmp/<prefix>XXXXXX" holding
//   machine/, user/   the registry roots (KYX_REGISTRY_MACHINE_ROOT, ..._USER_ROOT)
//   session/          the host's socket folder (KYX_PCOIP_SESSION_DIR), mode 0700
//   agent/x64/libpcoip_vchan.so  a link to `vchan_library`; the machine
//                     root's agent key names agent/agent.dll
// points this process's environment at it with session id `session`, and
// gives the folder and the environment entries (for the agents) back. When
// KYX_TEST_SPIN_MICROSECONDS is set, its value becomes the machine root's
// spinning bound (platform/spin_wait.h) and this process's. False
// on any failure; *root is then set when the folder was made.
bool MakeSessionFolder(const std::string& prefix, const std::string& vchan_library,
                       uint32_t session, std::filesystem::path* root,
                       std::vector<std::string>* env);

// Writes the REG_SZ value `name` of the machine-root key `key`; false on
// failure.
bool StoreMachineString(const std::string& key, const std::string& name, const std::string& value);
// The same for a REG_DWORD value.
bool StoreMachineDword(const std::string& key, const std::string& name, uint32_t value);

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_SESSION_FOLDER_H_
