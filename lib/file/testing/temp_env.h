// A private folder for one test, with the registry roots pointed inside it
// so that nothing touches the machine's store.
#ifndef KYX_LIB_FILE_TESTING_TEMP_ENV_H_
#define KYX_LIB_FILE_TESTING_TEMP_ENV_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/testing/registry_roots.h"

namespace kyx::testing {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kyx-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(UseRegistryRootsIn(dir_ + "/registry"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

}  // namespace kyx::testing

#endif  // KYX_LIB_FILE_TESTING_TEMP_ENV_H_
