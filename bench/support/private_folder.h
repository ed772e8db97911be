// A folder of the benchmark process's own for the registry roots and the
// common application-data folder, so that a benchmark never reads or writes
// the machine's settings.
#ifndef KYX_BENCH_SUPPORT_PRIVATE_FOLDER_H_
#define KYX_BENCH_SUPPORT_PRIVATE_FOLDER_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kyx::bench {

// The folder's path. The first call makes it and points KYX_COMMON_APPDATA_DIR,
// both registry roots and XDG_CONFIG_HOME at it; it is removed at exit. Call
// it before the first call into a library that reads its settings.
inline const std::string& PrivateFolder() {
  struct Folder {
    std::string path;
    Folder() {
      char pattern[] = "/tmp/kyx_bench_XXXXXX";
      if (mkdtemp(pattern) == nullptr) abort();
      path = pattern;
      for (const char* v : {"KYX_COMMON_APPDATA_DIR", "KYX_REGISTRY_MACHINE_ROOT",
                            "KYX_REGISTRY_USER_ROOT", "XDG_CONFIG_HOME"}) {
        setenv(v, path.c_str(), 1);
      }
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static Folder folder;
  return folder.path;
}

}  // namespace kyx::bench

#endif  // KYX_BENCH_SUPPORT_PRIVATE_FOLDER_H_
