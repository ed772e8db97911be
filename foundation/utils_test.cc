/*
 * Checks the foundation helpers against fixed expectations, largely with tables of inputs and
 * results. Where a helper depends on the environment or the disk, ScopedEnv points it at a TempDir
 * and puts the old setting back at the end of the scope, so tests leave nothing behind for each
 * other. The environment belongs to the whole process, so these tests must not run in parallel
 * threads. Time is driven by a fake tick source, and the plugin tests read captured log lines to
 * see which load attempts were made.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/file_utils.h"
#include "foundation/holder.h"
#include "foundation/log_capture_test_util.h"
#include "foundation/process_utils.h"
#include "foundation/qx_guid.h"
#include "foundation/qx_timer.h"
#include "foundation/registry_value.h"
#include "foundation/string_utils.h"
#include "platform/module.h"
#include "platform/registry.h"

namespace kyx {
namespace {

namespace fs = std::filesystem;

// A private folder for one test, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kyx-foundation-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so a test may leave links in
  // the folder.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // The old value is copied before the change because setenv may invalidate the pointer that
    // getenv returned. hadOld_ keeps an empty variable apart from one that was not set.
    if (old != nullptr) old_ = old, hadOld_ = true;
    // A null value means that the variable is absent inside the scope.
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Scopes on the same variable may nest: locals are destroyed in reverse order, so the inner one
  // restores the outer one's value first.
  ~ScopedEnv() {
    if (hadOld_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

TEST(StringUtilsTest, BoundedFormattingAlwaysTerminates) {
  char buffer[8];
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(StringUtils::SafeSprintf(buffer, sizeof(buffer), "%s", "abc"), 3);
  EXPECT_STREQ(buffer, "abc");
  // SafeSprintf returns the number of characters stored, not the number needed: 11 characters into
  // 8 bytes store 7 and the terminator.
  EXPECT_EQ(StringUtils::SafeSprintf(buffer, sizeof(buffer), "%s", "abcdefghijk"), 7);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(StringUtils::SafeSprintf(nullptr, 8, "x"), 0);
  EXPECT_EQ(StringUtils::SafeSprintf(buffer, 0, "x"), 0);

  // Filling with 'x' again makes sure that the zero found in the last byte comes from the cut call
  // and not from the earlier ones. Unlike SafeSprintf, Snprintf reports a cut with -1.
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(StringUtils::Snprintf(buffer, sizeof(buffer), "%d", 1234), 4);
  EXPECT_EQ(StringUtils::Snprintf(buffer, sizeof(buffer), "%s", "too long for it"), -1);
  EXPECT_EQ(buffer[7], '\0');  // cut, but terminated

  std::string big(20000, 'a');
  // Format has an upper limit, and longer text is cut without an error: 20000 characters come back
  // as 10239.
  EXPECT_EQ(StringUtils::Format("%s", big.c_str()).size(), 10239u);
  EXPECT_EQ(StringUtils::Format("%d-%s", 5, "x"), "5-x");
}

TEST(StringUtilsTest, CopyAppendCompare) {
  char small[6] = "ab";
  // The size is that of the whole buffer, not of the room left: 6 bytes hold "ab", three more
  // characters and the terminator.
  StringUtils::SafeStrcat(small, sizeof(small), "cdefgh");
  EXPECT_STREQ(small, "abcde");
  // With no terminator within the size, the last character gives way to one and nothing is
  // appended.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  StringUtils::SafeStrcat(unterminated, sizeof(unterminated), "x");
  EXPECT_STREQ(unterminated, "abc");

  char copy[4];
  // The count leaves out the terminator, so the target needs count + 1 bytes: 3 characters fill
  // all 4 bytes here, and a count of 0 still writes the terminator.
  StringUtils::SafeStrncpy(copy, "abcdef", 3);
  EXPECT_STREQ(copy, "abc");
  StringUtils::SafeStrncpy(copy, "abc", 0);
  EXPECT_STREQ(copy, "");

  EXPECT_TRUE(StringUtils::StartsWith("HKLM\\x", "hklm", false));
  EXPECT_FALSE(StringUtils::StartsWith("HKLM\\x", "hklm", true));
  EXPECT_FALSE(StringUtils::StartsWith(nullptr, "a", true));
  EXPECT_TRUE(StringUtils::EndsWith("C:\\Windows\\Temp\\", "windows\\temp\\", false));
  EXPECT_FALSE(StringUtils::EndsWith("ab", "abc", false));
  const char* hay = "Hello World";
  EXPECT_EQ(StringUtils::StrStrNoCase(hay, "WORLD"), hay + 6);
  // An empty search text matches at the start, as with strstr.
  EXPECT_EQ(StringUtils::StrStrNoCase(hay, ""), hay);
  EXPECT_EQ(StringUtils::StrStrNoCase("", "a"), nullptr);
  EXPECT_EQ(StringUtils::StrStrNoCase(hay, "xyz"), nullptr);
}

// A text with n separators gives n + 1 pieces, so the empty text gives one empty piece and ",,"
// gives three.
TEST(StringUtilsTest, SplitKeepsEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;
  } cases[] = {
      {"", {""}}, {"a", {"a"}}, {"a,b", {"a", "b"}}, {"a,", {"a", ""}}, {",,", {"", "", ""}}};
  for (const Case& c : cases) {
    // The piece put in beforehand shows that Split appends to the vector without clearing it, and
    // that its result counts the new pieces only.
    std::vector<std::string> parts{"before"};
    EXPECT_EQ(StringUtils::Split(c.text, ',', &parts), static_cast<int>(c.parts.size()));
    parts.erase(parts.begin());
    EXPECT_EQ(parts, c.parts) << c.text;
  }
}

// A bare file name has the directory ".", and a root keeps its separator ("/" or "C:\"). The base
// name loses only what follows the last dot, so "a.b.log" gives "a.b", and a dot in a folder name,
// as in "/my.dir/readme", does not count.
TEST(StringUtilsTest, PathPieces) {
  struct Case {
    const char* path;
    const char* directory;
    const char* fileName;
    const char* baseName;
  } cases[] = {
      {"file.txt", ".", "file.txt", "file"},
      {"/var/log/a.log", "/var/log", "a.log", "a"},
      {"/a.log", "/", "a.log", "a"},
      {"C:\\a.log", "C:\\", "a.log", "a"},
      {"C:\\dir\\a.b.log", "C:\\dir", "a.b.log", "a.b"},
      {"/my.dir/readme", "/my.dir", "readme", "readme"},
      {"dir/", "dir", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringUtils::GetDirectory(c.path), c.directory) << c.path;
    EXPECT_EQ(StringUtils::GetFileName(c.path), c.fileName) << c.path;
    EXPECT_EQ(StringUtils::GetBaseName(c.path), c.baseName) << c.path;
  }
  // JoinPath puts in a separator only where one is missing, and none after an empty folder, which
  // would turn a relative name into an absolute one.
  EXPECT_EQ(StringUtils::JoinPath("", "x"), "x");
  EXPECT_EQ(StringUtils::JoinPath("/tmp", "x"), "/tmp/x");
  EXPECT_EQ(StringUtils::JoinPath("/tmp/", "x"), "/tmp/x");
}

TEST(StringUtilsTest, WideToUtf8) {
  char* out = nullptr;
  // The four characters take one, two, three and four bytes in UTF-8; the last is a surrogate pair
  // in UTF-16. The caller owns the result and releases it with free.
  const char16_t text[] = u"a\u00e9\u20ac\U0001F600";
  ASSERT_EQ(StringUtils::WideToUtf8(text, &out), 0u);
  EXPECT_STREQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  free(out);
  // 0xD800 is the first half of a surrogate pair with no second half after it. The whole
  // conversion fails, and out stays null instead of receiving the part before the error.
  const char16_t broken[] = {u'a', 0xD800, u'b', 0};
  out = nullptr;
  EXPECT_EQ(StringUtils::WideToUtf8(broken, &out), 1113u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(StringUtils::WideToUtf8(nullptr, &out), 87u);
}

// The decimals decide both rounding and unit. 0.25 with 3 decimals is a whole number of
// milliseconds and gives "250ms", while 0.5 with 2 stays in seconds. Rounding comes before the
// split into minutes: 59.6 with 0 decimals becomes 60 and so "0:01:00", not "60s". 90000 seconds
// are 25 hours, hence one day and one hour.
TEST(FormatDurationTest, Table) {
  struct Case {
    double seconds;
    int decimals;
    const char* text;
  } cases[] = {
      {0.25, 3, "250ms"},        {1.5, 3, "1.500s"},
      {75.25, 3, "0:01:15.250"}, {90000, 3, "1 days 1:00:00.000"},
      {59.6, 0, "0:01:00"},      {0.3, 3, "300ms"},
      {0.000042, 6, "42us"},     {12.4, 0, "12s"},
      {0.5, 2, "0.50s"},         {3600, 0, "1:00:00"},
      {0.000000007, 9, "7ns"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.seconds, c.decimals), c.text) << c.seconds << " " << c.decimals;
  }
}

TEST(TimeTextTest, StampsAndZones) {
  std::string utc = StringUtils::GetTimeStamp(true);
  // Ten characters of date, 'T', eight of time, a dot, three digits and 'Z' make 24. Local time
  // has a space for the 'T' and no 'Z', which makes 23.
  ASSERT_EQ(utc.size(), 24u) << utc;
  EXPECT_EQ(utc[10], 'T');
  EXPECT_EQ(utc.back(), 'Z');
  EXPECT_EQ(utc[19], '.');
  std::string local = StringUtils::GetTimeStamp(false);
  ASSERT_EQ(local.size(), 23u) << local;
  EXPECT_EQ(local[10], ' ');
  char buffer[8];
  EXPECT_EQ(StringUtils::FormatTimeStamp(buffer, sizeof(buffer), true), 7);
  EXPECT_EQ(strlen(buffer), 7u);
  EXPECT_EQ(StringUtils::FormatTimeStamp(nullptr, 8, true), 0);

  // The offset is in minutes west of UTC, so its sign is the reverse of the printed one: -330
  // gives +5:30 and 480 gives -8. Zero minutes are left out.
  EXPECT_EQ(StringUtils::FormatTimeZoneText("IST", -330), "IST (UTC +5:30)");
  EXPECT_EQ(StringUtils::FormatTimeZoneText("PST", 480), "PST (UTC -8)");
  EXPECT_EQ(StringUtils::FormatTimeZoneText("", 0), "");
  {
    // A POSIX TZ value also counts westward, so "IST-5:30" lies east of UTC.
    ScopedEnv zone("TZ", "IST-5:30");
    tzset();
    EXPECT_EQ(StringUtils::GetTimeZoneText(), "IST (UTC +5:30)");
  }
  // The C library keeps its zone data until tzset runs, so it is called again once the scope above
  // has restored TZ.
  tzset();
}

// Writes values into a private machine and user store and reads them back
// through path strings.
class RegistryValueTest : public testing::Test {
 protected:
  // Both store roots point into the temporary folder, so the tests neither read nor change the
  // real stores.
  RegistryValueTest()
      : machine_("KYX_REGISTRY_MACHINE_ROOT", (dir_.path() + "/machine").c_str()),
        user_("KYX_REGISTRY_USER_ROOT", (dir_.path() + "/user").c_str()) {
    mkdir((dir_.path() + "/machine").c_str(), 0700);
    mkdir((dir_.path() + "/user").c_str(), 0700);
  }

  // ASSERT macros return from the function they stand in, which therefore has to be void. A
  // failure here ends Set but not the test that called it.
  void Set(platform::RegistryRoot root, const char* key, const char* name, uint32_t type,
           std::vector<uint8_t> data) {
    platform::RegistryKey opened;
    ASSERT_EQ(platform::RegistryKey::Create(root, key, platform::kKeyAllAccess, &opened),
              platform::kErrorSuccess);
    ASSERT_EQ(opened.SetValue(name, type, data), platform::kErrorSuccess);
  }
  // Gives the stored form of a string: low byte first, with a two-byte terminator. "DEBUG" becomes
  // 12 bytes.
  static std::vector<uint8_t> Utf16(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
  }

  // dir_ must stay the first member: the two below take their paths from it when they are built,
  // and it is destroyed after them, when the variables no longer point into it.
  TempDir dir_;
  ScopedEnv machine_;
  ScopedEnv user_;
};

TEST_F(RegistryValueTest, PathStringsAgainstTheStore) {
  using platform::RegistryRoot;
  Set(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN", "logLevel", platform::kRegSz,
      Utf16(u"DEBUG"));
  // The empty name is the key's default value, which a path reaches by ending in a separator.
  Set(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN", "", platform::kRegSz,
      Utf16(u"default"));
  // The bytes are 0xFFFFFFFE with the low byte first. A DWORD is read as signed, so the text is
  // "-2".
  Set(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN", "port", platform::kRegDword,
      {0xFE, 0xFF, 0xFF, 0xFF});
  // Both halves are 1, so the value is 2^32 + 1 = 4294967297, which shows that the high half is
  // not dropped.
  Set(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN", "big", platform::kRegQword,
      {1, 0, 0, 0, 1, 0, 0, 0});
  Set(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN", "blob", platform::kRegBinary,
      {0x0A, 0xFF});
  // A multi-string is a row of terminated strings closed by one more terminator. Reading it
  // through a path gives the first string only.
  std::vector<uint8_t> multi = Utf16(u"first");
  std::vector<uint8_t> second = Utf16(u"second");
  multi.insert(multi.end(), second.begin(), second.end());
  multi.push_back(0);
  multi.push_back(0);
  Set(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN", "multi", platform::kRegMultiSz,
      multi);
  // The reader returns expandable text as stored, with %USER% left in place.
  Set(RegistryRoot::kUser, "Software\\Tarvex", "who", platform::kRegExpandSz, Utf16(u"%USER%"));
  // Stored under the machine's Software\Classes and read below through HKEY_CLASSES_ROOT, which
  // has to lead to the same key.
  Set(RegistryRoot::kMachine, "Software\\Classes\\kind", "v", platform::kRegSz, Utf16(u"cls"));

  struct Case {
    const char* path;
    bool ok;
    const char* value;
  } cases[] = {
      {"HKLM\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\logLevel", true, "DEBUG"},
      {"hkey_local_machine/software/tarvex, inc./tarvex wzn/LOGLEVEL", true, "DEBUG"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\", true, "default"},
      {"HKLM\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\port", true, "-2"},
      {"HKLM\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\big", true, "4294967297"},
      {"HKLM\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\blob", true, "0a ff"},
      {"HKLM\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\multi", true, "first"},
      {"HKCU\\Software\\Tarvex\\who", true, "%USER%"},
      {"HKEY_CLASSES_ROOT\\kind\\v", true, "cls"},
      {"HKLM\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\missing", false, ""},
      {"HKLM\\SOFTWARE\\Nope\\logLevel", false, ""},
      {"HKCU\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\logLevel", false, ""},
      {"HKU\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\logLevel", false, ""},
      // Hive names match as whole words only.
      {"HK\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\logLevel", false, ""},
      {"\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\logLevel", false, ""},
      {"HKLMX\\SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\logLevel", false, ""},
      {"HKLM", false, ""},
  };
  for (const Case& c : cases) {
    // The preset text shows that a failed lookup leaves the output alone.
    std::string value = "untouched";
    EXPECT_EQ(StringUtils::RegistryValue(RegistryHive::kNone, c.path, false, &value), c.ok)
        << c.path;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.path;
      EXPECT_EQ(StringUtils::GetRegistryValue(c.path), c.value) << c.path;
      // The 32-bit view maps to the same store.
      EXPECT_EQ(StringUtils::GetRegistryValueWow64(c.path), c.value) << c.path;
      // A null output is allowed and turns the call into a test for existence.
      EXPECT_TRUE(StringUtils::RegistryValue(RegistryHive::kNone, c.path, true, nullptr));
    } else {
      EXPECT_EQ(value, "untouched") << c.path;
      // This form returns an empty string on failure, so its callers cannot tell a missing value
      // from an empty one.
      EXPECT_EQ(StringUtils::GetRegistryValue(c.path), "") << c.path;
    }
  }
  // With the hive passed as an argument, the path begins at the key and carries no hive name.
  EXPECT_EQ(StringUtils::GetRegistryValue(RegistryHive::kLocalMachine,
                                          "SOFTWARE\\Tarvex, Inc.\\Tarvex WZN\\logLevel"),
            "DEBUG");
}

// Long and short names match in any letter case. A mere beginning of a name, such as "HK" or
// "HKEY_LOCAL", gives kNone.
TEST(RegistryHiveTest, NamesAsWholeWords) {
  struct Case {
    const char* element;
    RegistryHive hive;
  } cases[] = {{"HKEY_LOCAL_MACHINE", RegistryHive::kLocalMachine},
               {"hklm", RegistryHive::kLocalMachine},
               {"HKEY_CURRENT_USER", RegistryHive::kCurrentUser},
               {"HkCu", RegistryHive::kCurrentUser},
               {"HKEY_CLASSES_ROOT", RegistryHive::kClassesRoot},
               {"HKCR", RegistryHive::kClassesRoot},
               {"HKEY_CURRENT_CONFIG", RegistryHive::kCurrentConfig},
               {"HKCC", RegistryHive::kCurrentConfig},
               {"HKEY_USERS", RegistryHive::kUsers},
               {"HKU", RegistryHive::kUsers},
               {"", RegistryHive::kNone},
               {"HK", RegistryHive::kNone},
               {"H", RegistryHive::kNone},
               {"HKEY_LOCAL", RegistryHive::kNone},
               {"x", RegistryHive::kNone}};
  for (const Case& c : cases) EXPECT_EQ(ParseRegistryHive(c.element), c.hive) << c.element;
}

class LogFolderTest : public testing::Test {
 protected:
  // Returns the folder for use in comparisons and leaves the success flag in ok_, which holds the
  // result of the latest call only.
  std::string Folder() {
    std::string folder;
    ok_ = StringUtils::GetLogFolder(&folder);
    return folder;
  }
  TempDir dir_;
  bool ok_ = false;
};

TEST_F(LogFolderTest, PerUserFolderSharedBySessions) {
  // The folder "2" plays a numbered per-session temporary folder. The log folder is expected
  // beside it, not in it, so that all sessions of a user share one.
  std::string session = dir_.path() + "/2";
  mkdir(session.c_str(), 0700);
  ScopedEnv user("USERNAME", "alice");
  std::string fromSession;
  std::string fromParent;
  {
    ScopedEnv temp("TMPDIR", (session + "/").c_str());
    fromSession = Folder();
    ASSERT_TRUE(ok_);
  }
  {
    ScopedEnv temp("TMPDIR", (dir_.path() + "/").c_str());
    fromParent = Folder();
    ASSERT_TRUE(ok_);
  }
  EXPECT_EQ(fromSession, dir_.path() + "/tarvex-alice/");
  EXPECT_EQ(fromSession, fromParent);
  struct stat info;
  ASSERT_EQ(stat(fromSession.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Neither the group nor others may have any permission on the folder.
  EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(LogFolderTest, UnusableUserNamesBecomeDefault) {
  ScopedEnv temp("TMPDIR", (dir_.path() + "/").c_str());
  // Used as they are, these names would add path elements or dots to the folder name. After the
  // first pass the default folder exists already, so the later ones also show that an existing
  // private folder is accepted.
  for (const char* name : {"..", "a/b", "a\\b", "."}) {
    ScopedEnv user("USERNAME", name);
    EXPECT_EQ(Folder(), dir_.path() + "/tarvex-default/") << name;
    EXPECT_TRUE(ok_);
  }
  // With both variables absent there is no user name at all, and the same default applies.
  ScopedEnv noUsername("USERNAME", nullptr);
  ScopedEnv noUser("USER", nullptr);
  EXPECT_EQ(Folder(), dir_.path() + "/tarvex-default/");
}

TEST_F(LogFolderTest, TemporaryFolderWithDotElementsIsRefused) {
  // The path goes up and back down into the same folder, so it is valid for the system, yet ".."
  // alone is enough for a refusal. The last check shows that the refusal comes before anything is
  // created.
  ScopedEnv temp("TMPDIR",
                 (dir_.path() + "/../" + fs::path(dir_.path()).filename().string() + "/").c_str());
  ScopedEnv user("USERNAME", "carol");
  Folder();
  EXPECT_FALSE(ok_);
  EXPECT_FALSE(fs::exists(dir_.path() + "/tarvex-carol"));
}

// Someone else may have put a link or an open folder under the name first.
TEST_F(LogFolderTest, ForeignOrSharedFolderIsRefused) {
  ScopedEnv temp("TMPDIR", (dir_.path() + "/").c_str());
  ScopedEnv user("USERNAME", "mallory");
  std::string target = dir_.path() + "/elsewhere";
  // The link's target is a private folder of the same user, so only the link itself can be the
  // reason for the refusal.
  mkdir(target.c_str(), 0700);
  ASSERT_EQ(symlink(target.c_str(), (dir_.path() + "/tarvex-mallory").c_str()), 0);
  Folder();
  EXPECT_FALSE(ok_);
  ScopedEnv user2("USERNAME", "bob");
  std::string open = dir_.path() + "/tarvex-bob";
  mkdir(open.c_str(), 0700);
  // chmod sets the mode exactly, whereas the mode given to mkdir is reduced by the process's
  // umask.
  chmod(open.c_str(), 0777);
  Folder();
  EXPECT_FALSE(ok_);
}

TEST(FileUtilsTest, CreateTruncateRemove) {
  TempDir dir;
  std::string path = dir.path() + "/f.log";
  EXPECT_FALSE(FileUtils::Exists(path));
  ASSERT_TRUE(FileUtils::CreateEmptyFile(path, false));
  EXPECT_TRUE(FileUtils::IsFile(path));
  FILE* f = fopen(path.c_str(), "w");
  fputs("12345", f);
  fclose(f);
  uint64_t size = 0;
  // Without truncation an existing file counts as success and keeps its five bytes; with true, as
  // below, it is emptied.
  ASSERT_TRUE(FileUtils::CreateEmptyFile(path, false));
  ASSERT_TRUE(FileUtils::GetFileSize(path, &size));
  EXPECT_EQ(size, 5u);
  ASSERT_TRUE(FileUtils::CreateEmptyFile(path, true));
  ASSERT_TRUE(FileUtils::GetFileSize(path, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(FileUtils::Exists(dir.path()));
  EXPECT_FALSE(FileUtils::IsFile(dir.path()));
  EXPECT_TRUE(FileUtils::RemoveFile(path));
  // Removing a file that is already gone also succeeds.
  EXPECT_TRUE(FileUtils::RemoveFile(path));
  EXPECT_FALSE(FileUtils::GetFileSize(path, nullptr));
}

// Ticks under the test's control.
class FakeTimer : public QXTimer {
 public:
  // At 10000 ticks per second one millisecond is 10 ticks. Time moves only when a test changes
  // now, so results can be compared exactly.
  int64_t now = 1000;
  int64_t frequency = 10000;

 protected:
  int64_t Now() override { return now; }
  int64_t Frequency() override { return frequency; }
};

TEST(QXTimerTest, PauseResumeRestartAndRounding) {
  FakeTimer timer;
  timer.Start(kTimerResetAndRun);
  timer.now += 10000;  // 1 s
  // The call returns the time up to this moment and then pauses, so reading and stopping are one
  // step.
  EXPECT_EQ(timer.ElapsedMs(kTimerPause), 1000);
  timer.now += 50000;  // 5 s paused
  EXPECT_EQ(timer.ElapsedMs(), 1000);
  EXPECT_EQ(timer.ElapsedMs(), 1000);
  timer.Elapsed(kTimerResume);
  timer.now += 10000;
  EXPECT_EQ(timer.ElapsedMs(), 2000);  // 7 s of wall time, 5 s paused
  EXPECT_DOUBLE_EQ(timer.ElapsedSeconds(), 2.0);

  timer.Elapsed(kTimerPause);
  // Restart sets the elapsed time to zero but keeps the paused state, so the 500 ticks that follow
  // do not count.
  timer.Elapsed(kTimerRestart);
  EXPECT_TRUE(timer.IsPaused());
  EXPECT_EQ(timer.Elapsed(), 0);
  timer.now += 500;
  EXPECT_EQ(timer.Elapsed(), 0);

  // Milliseconds are rounded to the nearest, with halves going up: 14996 ticks are 1.4996 ms and
  // give 1, 15000 are 1.5 ms and give 2.
  FakeTimer precise;
  precise.frequency = 10000000;  // 10 MHz
  precise.Start(kTimerResetAndRun);
  precise.now += 14996;  // 1.4996 ms
  EXPECT_EQ(precise.ElapsedMs(), 1);
  precise.now += 4;  // 1.5 ms
  EXPECT_EQ(precise.ElapsedMs(), 2);

  precise.Start(kTimerResetAndPause);
  precise.now += 100;
  EXPECT_EQ(precise.Elapsed(), 0);
  EXPECT_EQ(precise.Elapsed(99), 0);

  QXElapsedTimer real;
  real.Start(kTimerResetAndRun);
  // The real clock gives no exact value to compare with, only that time does not run backwards.
  EXPECT_GE(real.Elapsed(), 0);
}

TEST(HolderTest, ReleasesWhatItHolds) {
  // The holder takes over the memory from strdup and releases it itself.
  CharBuffer text(strdup("abc"));
  EXPECT_TRUE(text.IsValid());
  EXPECT_STREQ(text.Get(), "abc");
  MemoryBuffer block;
  ASSERT_TRUE(block.Allocate(64));
  EXPECT_EQ(block.Size(), 64u);
  EXPECT_TRUE(block.Release());
  EXPECT_FALSE(block.IsValid());
  EXPECT_EQ(block.Size(), 0u);
  // A move empties the source, so one holder at a time owns the memory.
  CharBuffer moved(std::move(text));
  EXPECT_FALSE(text.IsValid());
  // Detach hands ownership back to the caller, who then has to call free.
  char* detached = moved.Detach();
  free(detached);
}

TEST(QXguidTest, TextForm) {
  Guid guid{0xa500a600, 0x0004, 0x81e2, {0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x62}};
  QXguid text(guid);
  // Digits are upper case and leading zeros stay, as in 0004. The first two bytes of the array
  // form the fourth group and the other six the last.
  EXPECT_EQ(text.ToString(), "A500A600-0004-81E2-88C1-29A7D3A93A62");
}

TEST(ProcessUtilsTest, SessionVersionAndPaths) {
  // The second argument is the value to fall back on, and it comes back unchanged here.
  EXPECT_EQ(ProcessUtils::GetSessionID(false, 42), 42u);
  {
    ScopedEnv session("KYX_SESSION_ID", "7");
    EXPECT_EQ(ProcessUtils::GetSessionID(true), 7u);
  }
  EXPECT_FALSE(ProcessUtils::IsWow64());
  std::string self = ProcessUtils::GetModulePath(true);
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self[0], '/');
  EXPECT_EQ(ProcessUtils::GetModulePath(false), fs::canonical("/proc/self/exe").string());
  // The version comes from the file that holds this test, so the expected text has to follow the
  // version built into it. A file without one, such as /bin/sh, gives an empty string.
  EXPECT_EQ(ProcessUtils::GetProductVersion(self), "1.0.0 (1.0.0.0)");
  EXPECT_EQ(ProcessUtils::GetProductVersion(""), "");
  EXPECT_EQ(ProcessUtils::GetProductVersion("/bin/sh"), "");
  std::string os = ProcessUtils::GetOSDescription();
  EXPECT_NE(os.find(", Version "), std::string::npos) << os;
  EXPECT_EQ(os.substr(os.size() - 8), ", 64-bit") << os;
  EXPECT_EQ(ProcessUtils::GetOSDescription(), os);
}

TEST(ProcessUtilsTest, LoadPluginRefusesRelativeNames) {
  ScopedCaptureLogger capture(kLogVerbose);
  // The system's loader would find this bare name on its search path, so the failure shows that
  // the name is refused before the loader is asked.
  EXPECT_FALSE(ProcessUtils::LoadPlugin("libc.so.6", kLogError));
  EXPECT_FALSE(ProcessUtils::LoadPlugin(nullptr, kLogError));
  EXPECT_TRUE(capture->HasText("LoadLibrary(\"libc.so.6\") refused: not an absolute path\n"));
}

TEST(ProcessUtilsTest, LoadPluginOfAMissingFileLogsBothAttempts) {
  ScopedCaptureLogger capture(kLogVerbose);
  EXPECT_FALSE(ProcessUtils::LoadPlugin("/nonexistent/libnothing.so", kLogError));
  std::vector<CapturedLine> lines = capture->Lines();
  // ASSERT stops the test here, since the lines below index into the vector.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, kLogDebug);
  // rfind with position 0 tests for a beginning. The rest of the line is left unchecked because it
  // carries the system's error text. The first failure is logged at DEBUG since the second attempt
  // may still succeed; only the second uses the level passed in.
  EXPECT_EQ(lines[0].text.rfind("LoadLibrary(\"/nonexistent/libnothing.so\") failed; (", 0), 0u);
  EXPECT_EQ(lines[1].level, kLogError);
  EXPECT_EQ(lines[1].text.rfind("LoadLibraryEx(\"/nonexistent/libnothing.so\") failed; (", 0), 0u);
  EXPECT_EQ(lines[2].text.rfind("PATH=", 0), 0u);
}

#ifdef KYX_TEST_PLUGIN_PATH
// The plugin needs a library that only its own folder has: the first load
// fails with one line at DEBUG, the second, with that library loaded from
// beside it, succeeds.
TEST(ProcessUtilsTest, LoadPluginFindsDependenciesInItsOwnFolder) {
  ScopedCaptureLogger capture(kLogVerbose);
  platform::ModuleHandle plugin = ProcessUtils::LoadPlugin(KYX_TEST_PLUGIN_PATH, kLogError);
  ASSERT_TRUE(plugin);
  auto value = reinterpret_cast<int (*)()>(platform::FindSymbol(plugin, "KyxTestPluginValue"));
  ASSERT_NE(value, nullptr);
  // 43 is the dependency's 42 plus 1, so the call really went through both libraries.
  EXPECT_EQ(value(), 43);
  std::vector<CapturedLine> lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].level, kLogDebug);
  // The path macro has to be a string literal, as it is joined to its neighbours at compile time.
  EXPECT_EQ(lines[0].text.rfind("LoadLibrary(\"" KYX_TEST_PLUGIN_PATH "\") failed; (", 0), 0u)
      << lines[0].text;
  // Unloading comes last because value points into the plugin's code.
  EXPECT_EQ(platform::UnloadModule(plugin), platform::kErrorSuccess);
}
#endif

}  // namespace
}  // namespace kyx
