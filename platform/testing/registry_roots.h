// Registry roots of a test's own, so that no test reads or writes the
// machine's store: both roots are folders inside a folder the test owns.
#ifndef KYX_PLATFORM_TESTING_REGISTRY_ROOTS_H_
#define KYX_PLATFORM_TESTING_REGISTRY_ROOTS_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kyx::testing {

// Makes `folder`/machine and `folder`/user (and `folder` itself when it is
// missing) and points KYX_REGISTRY_MACHINE_ROOT and KYX_REGISTRY_USER_ROOT
// at them. False when a folder could not be made.
inline bool UseRegistryRootsIn(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder + "/machine", error);
  if (error) return false;
  std::filesystem::create_directories(folder + "/user", error);
  if (error) return false;
  setenv("KYX_REGISTRY_MACHINE_ROOT", (folder + "/machine").c_str(), 1);
  setenv("KYX_REGISTRY_USER_ROOT", (folder + "/user").c_str(), 1);
  return true;
}

// Takes both roots out of the environment (the folders stay for their
// owner to remove).
inline void DropRegistryRoots() {
  unsetenv("KYX_REGISTRY_MACHINE_ROOT");
  unsetenv("KYX_REGISTRY_USER_ROOT");
}

}  // namespace kyx::testing

#endif  // KYX_PLATFORM_TESTING_REGISTRY_ROOTS_H_
