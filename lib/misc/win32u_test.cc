/*
 * Exercises both wrapper sets against the real system: files, links and pipes are created, and
 * results are compared together with errno and the captured log lines. Tests that need files build
 * them in a TempDir, which is removed when the test ends. Several tests change environment
 * variables for the whole process and do not restore them, so a test that depends on a variable
 * sets or clears it first. Checks that depend on root rights or on the host's groups choose their
 * expectation at run time.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/misc/w32util.h"
#include "lib/misc/win32u.h"

namespace {

// A fresh directory for one test. The destructor also runs when a failed ASSERT leaves the test
// early, so nothing stays behind for the next run.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kyx_win32u_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)!system(cmd.c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// rfind with start position 0 can match only at the beginning, which makes this a prefix test that
// does not search the rest of each line.
bool Logged(const std::string& start) {
  for (const auto& line : kyx::testing::CapturedLogLines()) {
    if (line.text.rfind(start, 0) == 0) return true;
  }
  return false;
}

TEST(Win32UTest, WrappersKeepTheWrappedCallsError) {
  TempDir dir;
  // errno is cleared before each call, so the value checked afterwards cannot be left over from an
  // earlier step. The three calls fail for known reasons: the directory exists, the parent is
  // missing, the file is missing.
  errno = 0;
  EXPECT_FALSE(Win32U_CreateDirectory(dir.path().c_str(), nullptr));
  EXPECT_EQ(EEXIST, errno);
  errno = 0;
  EXPECT_EQ(nullptr, Win32U_fopen((dir / "missing/file").c_str(), "r"));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(WIN32U_INVALID_FILE_ATTRIBUTES, Win32U_GetFileAttributes((dir / "nope").c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_TRUE(Logged("Win32U_GetFileAttributes: GetFileAttributesExW(\""));
}

TEST(Win32UTest, OverlongPathIsRefusedAndCreatesNothing) {
  TempDir dir;
  // 5000 letters exceed Linux's PATH_MAX of 4096, so the wrapper's own length check refuses the
  // path before fopen is reached. The short path in the same directory then shows that the
  // directory itself was usable.
  std::string longPath = dir.path() + "/" + std::string(5000, 'a');
  errno = 0;
  EXPECT_EQ(nullptr, Win32U_fopen(longPath.c_str(), "w"));
  EXPECT_EQ(ENAMETOOLONG, errno);
  FILE* ok = Win32U_fopen((dir / "short").c_str(), "w");
  ASSERT_NE(nullptr, ok);
  fclose(ok);
}

TEST(Win32UTest, FileAttributes) {
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0700));
  ASSERT_EQ(0, symlink((dir / "sub").c_str(), (dir / "link").c_str()));
  // O_CREAT with 0444 still yields a writable descriptor, because the mode applies to later opens;
  // the file is left without the owner's write bit.
  int fd = open((dir / "ro").c_str(), O_CREAT | O_WRONLY, 0444);
  ASSERT_GE(fd, 0);
  close(fd);
  fd = open((dir / "plain").c_str(), O_CREAT | O_WRONLY, 0644);
  close(fd);
  EXPECT_EQ(WIN32U_FILE_ATTRIBUTE_DIRECTORY, Win32U_GetFileAttributes((dir / "sub").c_str()));
  // Only the link bit is compared here, while the other three checks demand the exact value and so
  // also prove that no further bit is set.
  EXPECT_EQ(WIN32U_FILE_ATTRIBUTE_REPARSE_POINT,
            Win32U_GetFileAttributes((dir / "link").c_str()) & WIN32U_FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(WIN32U_FILE_ATTRIBUTE_READONLY, Win32U_GetFileAttributes((dir / "ro").c_str()));
  EXPECT_EQ(WIN32U_FILE_ATTRIBUTE_NORMAL, Win32U_GetFileAttributes((dir / "plain").c_str()));
}

TEST(Win32UTest, FormatMessageGivesTheSystemText) {
  char* text = Win32U_FormatMessage(WIN32U_FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, nullptr);
  ASSERT_NE(nullptr, text);
  EXPECT_NE(nullptr, strstr(text, "denied")) << text;
  free(text);
}

TEST(Win32UDeathTest, FormatMessageMisuseStops) {
  // The threadsafe style runs the test binary again for each death check instead of continuing in
  // a plain fork, which is more reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int args = 0;
  // Each call breaks one rule and keeps the others: a forbidden flag, the other forbidden flag,
  // non-null arguments, and a language outside the accepted 0, 0x400 and 0x409.
  EXPECT_DEATH(Win32U_FormatMessage(WIN32U_FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 0, nullptr),
               "VERIFY");
  EXPECT_DEATH(Win32U_FormatMessage(WIN32U_FORMAT_MESSAGE_FROM_STRING, nullptr, 5, 0, nullptr),
               "VERIFY");
  EXPECT_DEATH(Win32U_FormatMessage(0, nullptr, 5, 0, &args), "VERIFY");
  EXPECT_DEATH(Win32U_FormatMessage(0, nullptr, 5, 0x407, nullptr), "VERIFY");
}

TEST(Win32UTest, TempPathAndUserNameSizes) {
  // needed includes the terminator. With "/tmp/" it is 6, the copy returns 5, and the last
  // character, which must be the slash, sits at index 4.
  uint32_t needed = Win32U_GetTempPath(0, nullptr);
  ASSERT_GT(needed, 1u);
  std::string buf(needed, '\0');
  EXPECT_EQ(needed - 1, Win32U_GetTempPath(needed, buf.data()));
  EXPECT_EQ('/', buf[needed - 2]);

  uint32_t size = 0;
  errno = 0;
  EXPECT_FALSE(Win32U_GetUserName(nullptr, &size));
  EXPECT_EQ(ENOBUFS, errno);
  ASSERT_GT(size, 1u);
  std::string name(size, '\0');
  // A separate variable is passed because the call overwrites it; size keeps the queried value for
  // the comparison.
  uint32_t inOut = size;
  EXPECT_TRUE(Win32U_GetUserName(name.data(), &inOut));
  EXPECT_EQ(size, inOut);
}

TEST(W32UtilEnvTest, GetEnvIsCachedWhileUnchanged) {
  setenv("KYX_TEST_VAR", "one", 1);
  const char* a = Util_GetEnv("KYX_TEST_VAR");
  const char* b = Util_GetEnv("KYX_TEST_VAR");
  // Compares the pointers, not the texts: an unchanged variable must return the same cached
  // string.
  EXPECT_EQ(a, b);
  EXPECT_STREQ("one", a);
  setenv("KYX_TEST_VAR", "two", 1);
  const char* c = Util_GetEnv("KYX_TEST_VAR");
  EXPECT_STREQ("two", c);
  EXPECT_STREQ("one", a);  // still valid after one change
  unsetenv("KYX_TEST_VAR");
  EXPECT_EQ(nullptr, Util_GetEnv("KYX_TEST_VAR"));
}

TEST(W32UtilEnvTest, ExpandString) {
  // Clearing USER forces the fallback to the system's user name, which the first case expects;
  // UNDEFINED_NAME must be unset for its chunk to stay as it stands.
  unsetenv("USER");
  unsetenv("UNDEFINED_NAME");
  setenv("KYX_DIR", "/var/kyx", 1);
  struct Case {
    const char* text;
    std::string expected;
  };
  char* user = nullptr;
  {
    // The usual two steps: the first call only reports the size with terminator, the second fills
    // a buffer of exactly that size.
    uint32_t size = 0;
    Win32U_GetUserName(nullptr, &size);
    user = static_cast<char*>(malloc(size));
    Win32U_GetUserName(user, &size);
  }
  const Case cases[] = {
      {"$USER\\logs", std::string(user) + "\\logs"},
      {"a$", "a$"},
      {"x$UNDEFINED_NAME", "x$UNDEFINED_NAME"},
      {"$KYX_DIR/log-$PID.txt", "/var/kyx/log-" + std::to_string(getpid()) + ".txt"},
      {"~/plain", "~/plain"},
      {"no variables", "no variables"},
  };
  // The cases already hold their own std::string copies of the name, so the buffer can go before
  // the loop.
  free(user);
  for (const Case& c : cases) {
    char* out = Util_ExpandString(c.text);
    ASSERT_NE(nullptr, out) << c.text;
    EXPECT_EQ(c.expected, out) << c.text;
    free(out);
  }
  EXPECT_TRUE(Logged("Environment variable 'UNDEFINED_NAME' not defined in 'x$UNDEFINED_NAME'."));
  std::string many;
  // The two strings straddle the limit: 101 chunks must give null and 100 must still succeed,
  // whether or not A is set.
  for (int i = 0; i < 101; ++i) many += "$A";  // 101 chunks
  EXPECT_EQ(nullptr, Util_ExpandString(many.c_str()));
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "$A";
  char* ok = Util_ExpandString(hundred.c_str());
  EXPECT_NE(nullptr, ok);
  free(ok);
}

TEST(W32UtilSecurityTest, SafeDirectories) {
  TempDir dir;
  std::string safe = dir / "safe";
  // The doubled trailing slash must be dropped; the stat call then looks for the directory under
  // the plain name.
  ASSERT_TRUE(W32Util_MakeSafeDirectory((safe + "//").c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(safe.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(geteuid(), st.st_uid);
  errno = 0;
  EXPECT_FALSE(W32Util_MakeSafeDirectory(safe.c_str()));  // exists already
  EXPECT_EQ(EEXIST, errno);

  ASSERT_EQ(0, mkdir((dir / "open").c_str(), 0700));
  // chmod follows mkdir because the umask would trim the mode given to mkdir: 0777 under a umask
  // of 022 becomes 0755, which would pass as safe.
  ASSERT_EQ(0, chmod((dir / "open").c_str(), 0777));
  ASSERT_EQ(0, mkdir((dir / "groupw").c_str(), 0700));
  ASSERT_EQ(0, chmod((dir / "groupw").c_str(), 0770));
  ASSERT_EQ(0, symlink(safe.c_str(), (dir / "link").c_str()));
  int fd = open((dir / "file").c_str(), O_CREAT | O_WRONLY, 0600);
  close(fd);
  struct Case {
    std::string path;
    bool safe;
  };
  // Each refused path fails one condition: write access for others, write access for the group
  // alone, a link to an otherwise good directory, a plain file, and a path that does not exist.
  const Case cases[] = {
      {safe, true},
      {safe + "/", true},
      {dir / "open", false},
      {dir / "groupw", false},
      {dir / "link", false},
      {dir / "file", false},
      {dir / "missing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.safe, W32Util_IsDirectorySafe(c.path.c_str())) << c.path;
  // Giving a directory to another user needs root, so this part is skipped for ordinary users. The
  // mode stays 0700, which leaves the owner as the only reason for refusal.
  if (geteuid() == 0) {
    // A directory owned by another user is refused.
    ASSERT_EQ(0, mkdir((dir / "theirs").c_str(), 0700));
    ASSERT_EQ(0, chown((dir / "theirs").c_str(), 65534, 65534));
    EXPECT_FALSE(W32Util_IsDirectorySafe((dir / "theirs").c_str()));
  }
}

TEST(W32UtilSecurityTest, AdministratorsAndTheProductGroup) {
  bool member = false;
  char* error = nullptr;
  // Uid 0 is decided before the group is looked up, so this holds on every host, with or without
  // the product's group.
  EXPECT_TRUE(W32Util_IsAdminOrGroupMember(0, false, &error, &member));
  EXPECT_TRUE(member);
  EXPECT_EQ(nullptr, error);
  W32UtilSid* group = nullptr;
  // Whether the group exists depends on the host, so the result selects the expectation below. The
  // pointer is null after a failed lookup, which free() accepts.
  bool haveGroup = W32Util_GetTarvexGroupSid(&group);
  free(group);
  member = true;
  bool checked = W32Util_IsAdminOrGroupMember(65534, false, &error, &member);
  if (!haveGroup) {
    // Without the group the check cannot be made for a plain user.
    EXPECT_FALSE(checked);
    ASSERT_NE(nullptr, error);
    EXPECT_NE(nullptr, strstr(error, "Tarvex User Group"));
    free(error);
  } else {
    EXPECT_TRUE(checked);
  }
  W32UtilSid* me = nullptr;
  ASSERT_TRUE(W32Util_GetCurrentUserSid(&me));
  EXPECT_EQ(geteuid(), me->id);
  free(me);
}

TEST(W32UtilTest, ReadWithTimeoutOnASilentPipe) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  char buf[8];
  // Starts at 99 so that the later check for 0 proves the call resets the count even when it times
  // out.
  uint32_t got = 99;
  errno = 0;
  // The write end stays open, so the empty pipe is silent and not at end of file; closed, it would
  // make the read return at once with 0 bytes.
  EXPECT_FALSE(W32Util_ReadFileTimeout(p[0], buf, sizeof buf, &got, 50));
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_EQ(0u, got);
  uint32_t put = 0;
  EXPECT_TRUE(W32Util_WriteFileTimeout(p[1], "abc", 3, &put, 1000));
  EXPECT_EQ(3u, put);
  // Eight bytes are asked for and three are waiting: the short read counts as success and reports
  // 3.
  EXPECT_TRUE(W32Util_ReadFileTimeout(p[0], buf, sizeof buf, &got, 1000));
  EXPECT_EQ(3u, got);
  close(p[0]);
  close(p[1]);
}

TEST(W32UtilTest, AppDataPathAndModulePath) {
  TempDir dir;
  // Redirects the lookup to the temporary directory, so the test neither depends on nor touches
  // the real configuration folder.
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  char* path = W32Util_GetAppDataPath();
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(dir / "Tarvex", path);
  struct stat st;
  EXPECT_EQ(0, stat(path, &st));
  free(path);
  // Logged is compiled into the test binary, so the module holding its address must be the
  // executable that /proc/self/exe points to.
  char* exe = W32Util_GetModulePathFromAddress(reinterpret_cast<const void*>(&Logged));
  ASSERT_NE(nullptr, exe);
  char self[4096];
  // readlink adds no terminator, so one byte is held back for it; on failure the index becomes 0
  // and the string is empty.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  EXPECT_STREQ(self, exe);
  free(exe);
}

TEST(Win32UTest, LoadLibraryAndRegistryKeys) {
  errno = 0;
  EXPECT_FALSE(Win32U_LoadLibrary("/nonexistent/libnothing.so"));
  EXPECT_EQ(ENOENT, errno);
  // errno still holds ENOENT from the call before, so finding EINVAL afterwards shows that the
  // second failure set its own value.
  EXPECT_FALSE(Win32U_LoadLibrary("relative.so"));
  EXPECT_EQ(EINVAL, errno);

  TempDir dir;
  setenv("KYX_REGISTRY_USER_ROOT", (dir / "user").c_str(), 1);
  kyx::platform::RegistryKey key;
  // The order matters: opening must fail with 2 while the key is missing, the first create makes
  // it, the second finds it, and only then can opening succeed.
  EXPECT_EQ(2u, Win32U_RegOpenKeyEx(kyx::platform::RegistryRoot::kUser, "Software\\KyxTest",
                                    0xF003F, &key));
  uint32_t disposition = 0;
  ASSERT_EQ(0u, Win32U_RegCreateKeyEx(kyx::platform::RegistryRoot::kUser, "Software\\KyxTest",
                                      0xF003F, &key, &disposition));
  EXPECT_EQ(WIN32U_REG_CREATED_NEW_KEY, disposition);
  kyx::platform::RegistryKey again;
  ASSERT_EQ(0u, Win32U_RegCreateKeyEx(kyx::platform::RegistryRoot::kUser, "Software\\KyxTest",
                                      0xF003F, &again, &disposition));
  EXPECT_EQ(WIN32U_REG_OPENED_EXISTING_KEY, disposition);
  kyx::platform::RegistryKey opened;
  EXPECT_EQ(0u, Win32U_RegOpenKeyEx(kyx::platform::RegistryRoot::kUser, "Software\\KyxTest",
                                    0xF003F, &opened));
}

}  // namespace
