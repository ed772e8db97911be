/*
 * Checks how the session id and folder chain follow the environment, and which folders
 * PrepareFolders creates, accepts or refuses. Each test gets a fresh temporary directory from the
 * fixture, which also clears both variables afterwards so that one test's settings do not reach
 * the next. Cases that need real files build them under that directory.
 */
#include "hosts/pcoip/session_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kyx::pcoip {
namespace {

class SessionDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and is
    // copied to base_ only afterwards.
    char tmpl[] = "/tmp/pcoip-dir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + base_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    unsetenv("KYX_PCOIP_SESSION_DIR");
    unsetenv("KYX_SESSION_ID");
  }
  std::string base_;
};

TEST_F(SessionDirTest, SessionIdComesFromTheEnvironment) {
  struct Case {
    const char* value;
    uint32_t expected;
  } cases[] = {{nullptr, 1}, {"", 1},   {"7", 7},          {"4294967295", 0xFFFFFFFFu},
               {"x1", 1},    {"-3", 1}, {"99999999999", 1}};
  // A null value stands for an unset variable. 4294967295 is the largest id accepted; 99999999999
  // is all digits but exceeds 32 bits, so it falls back to 1.
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("KYX_SESSION_ID");
    } else {
      setenv("KYX_SESSION_ID", c.value, 1);
    }
    EXPECT_EQ(ProcessSessionId(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(SessionDirTest, DefaultChainIsPerUserAndSession) {
  unsetenv("KYX_PCOIP_SESSION_DIR");
  std::string root = "/tmp/kyx-pcoip-" + std::to_string(getuid());
  EXPECT_EQ(SessionFolderChain(3), (std::vector<std::string>{root, root + "/session-3"}));
  setenv("KYX_PCOIP_SESSION_DIR", base_.c_str(), 1);
  EXPECT_EQ(SessionFolderChain(3), std::vector<std::string>{base_});
  EXPECT_EQ(BrokerSocketPath(base_), base_ + "/broker.sock");
  // The folder has 121 characters and "/broker.sock" adds 12; 133 exceeds the 108 bytes of
  // sun_path on Linux.
  EXPECT_EQ(BrokerSocketPath("/" + std::string(120, 'd')), "");
}

TEST_F(SessionDirTest, CreatesOwnerOnlyFolders) {
  std::string outer = base_ + "/outer", inner = outer + "/inner";
  std::string error;
  // Without the create flag missing folders are an error; the last call below shows that the same
  // flag accepts them once they exist.
  EXPECT_FALSE(PrepareFolders({outer, inner}, false, &error));
  ASSERT_TRUE(PrepareFolders({outer, inner}, true, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(inner.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(PrepareFolders({outer, inner}, false, &error)) << error;
}

TEST_F(SessionDirTest, RefusesUnsafeFolders) {
  std::string open_dir = base_ + "/open", link = base_ + "/link", file = base_ + "/file";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  // mkdir's mode is filtered by the umask, so chmod sets the group and other bits for certain.
  ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
  // The target is the fixture's own 0700 directory, so the link itself is the reason for refusal.
  ASSERT_EQ(symlink(base_.c_str(), link.c_str()), 0);
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {{open_dir, "open to other users"}, {link, "symbolic link"}, {file, "not a folder"}};
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(PrepareFolders({c.path}, true, &error)) << c.path;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  // Giving a folder to another user needs root, so other runs skip this case.
  if (geteuid() == 0) {
    std::string other = base_ + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(PrepareFolders({other}, true, &error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kyx::pcoip
