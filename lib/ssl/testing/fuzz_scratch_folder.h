// The settings folder of a fuzzer run: the library's registry roots, its
// common application-data folder and the user's configuration folder point
// at a scratch folder of the run's own, never at the machine's.
#ifndef KYX_LIB_SSL_TESTING_FUZZ_SCRATCH_FOLDER_H_
#define KYX_LIB_SSL_TESTING_FUZZ_SCRATCH_FOLDER_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kyx::testing {

// Makes a folder from the mkdtemp pattern `pattern` (ending in "XXXXXX"),
// points KYX_COMMON_APPDATA_DIR, both registry roots and XDG_CONFIG_HOME at
// it and removes it at exit; aborts when it cannot be made. Call once, from
// LLVMFuzzerInitialize, before the first call into the library. Returns the
// folder's path.
inline const std::string& MakeFuzzScratchFolder(const char* pattern) {
  static std::string folder;
  std::string name = pattern;
  if (mkdtemp(name.data()) == nullptr) abort();
  folder = name;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  for (const char* v : {"KYX_COMMON_APPDATA_DIR", "KYX_REGISTRY_MACHINE_ROOT",
                        "KYX_REGISTRY_USER_ROOT", "XDG_CONFIG_HOME"}) {
    setenv(v, folder.c_str(), 1);
  }
  return folder;
}

}  // namespace kyx::testing

#endif  // KYX_LIB_SSL_TESTING_FUZZ_SCRATCH_FOLDER_H_
