/*
 * Checks which source answers a key, how values are typed and defaulted, and what is logged when
 * files are broken or a read comes too early. The fixture points the product and user folders at a
 * fresh temporary tree, a test writes its ini files there, and a forked child reads them. The
 * parent never calls Preference_Init itself, so each child starts without a state. Results come
 * back as the exit code, with details on standard error.
 */
#include "lib/misc/preference.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/misc/testing/log_hooks_capture.h"
#include "platform/testing/registry_roots.h"

namespace {

// Each scenario runs in a child process: the preferences are built once per
// process.
class PreferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fast style forks at the EXPECT_EXIT line, so the child inherits the files, paths and
    // environment prepared here. The re-executing style would run SetUp again in the child and
    // build a second tree.
    GTEST_FLAG_SET(death_test_style, "fast");
    char tmpl[] = "/tmp/kyx-pref-XXXXXX";
    // mkdtemp writes the real name over the X's in place, so tmpl must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    product_ = dir_ + "/common/Tarvex/Tarvex Orlenta Qiro";
    user_ = dir_ + "/xdg/Tarvex";
    std::filesystem::create_directories(product_);
    std::filesystem::create_directories(user_);
    setenv("KYX_COMMON_APPDATA_DIR", (dir_ + "/common").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
    ASSERT_TRUE(kyx::testing::UseRegistryRootsIn(dir_ + "/registry"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string dir_, product_, user_;
};

// Reports the answer through the exit code: 0 when every check holds.
#define CHECK_OR_EXIT(cond)                                     \
  do {                                                          \
    if (!(cond)) {                                              \
      fprintf(stderr, "failed: %s line %d\n", #cond, __LINE__); \
      _exit(1);                                                 \
    }                                                           \
  } while (0)

std::string GetString(const char* key) {
  char* v = Preference_GetString("<default>", key);
  std::string s = v != nullptr ? v : "<null>";
  free(v);
  return s;
}

TEST_F(PreferenceTest, PrecedenceTable) {
  // Which sources define "k" (each with its own value) and who answers.
  struct Case {
    std::vector<std::string> sources;  // settings, item, prefs, userconfig, config
    bool disable;
    const char* expected;
  } cases[] = {
      {{"settings", "prefs"}, false, "settings"},
      {{"item", "prefs", "userconfig", "config"}, false, "item"},
      {{"settings", "item"}, false, "settings"},
      {{"prefs", "userconfig", "config"}, false, "prefs"},
      {{"userconfig", "config"}, false, "userconfig"},
      {{"config"}, false, "config"},
      {{"prefs", "userconfig", "config"}, true, "config"},
      {{"prefs", "userconfig"}, true, "<default>"},
      {{"item", "prefs"}, true, "item"},
      {{}, false, "<default>"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> files = {{"settings", product_ + "/settings.ini"},
                                                {"prefs", user_ + "/preferences.ini"},
                                                {"userconfig", user_ + "/config.ini"},
                                                {"config", product_ + "/config.ini"}};
    std::map<std::string, std::string> contents;
    bool item = false;
    for (const std::string& s : c.sources) {
      if (s == "item") {
        item = true;
      } else {
        // Each file's value is its own source name, so the answer tells who won: with settings and
        // prefs, settings.ini holds "k = settings" and the read gives "settings".
        contents[s] += "k = " + s + "\n";
      }
    }
    // This can create config.ini although the case lists no config source. With prefs and
    // userconfig it then holds just the switch, the user files stay unread and k gives
    // "<default>".
    if (c.disable) contents["config"] += "disableUserPreferences = TRUE\n";
    for (auto& [name, path] : files) {
      // The cases share one folder, so a file of the previous case must go first or it could
      // answer for a source this case leaves out.
      std::filesystem::remove(path);
      if (contents.count(name) != 0) WriteFile(path, contents[name]);
    }
    std::string expected = c.expected;
    // The item is set after Preference_Init, which Preference_SetFromString requires, and has no
    // spaces around '=' because items are not trimmed.
    EXPECT_EXIT(
        {
          Preference_Init();
          if (item) Preference_SetFromString("k=item", true);
          std::string got = GetString("k");
          if (got != expected) {
            fprintf(stderr, "got %s\n", got.c_str());
            _exit(1);
          }
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "case expecting " << c.expected;
  }
}

// The switch in the user's own config.ini has no effect, because only the product's dictionary is
// asked for it. So preferences.ini still loads and fromPrefs reads true.
TEST_F(PreferenceTest, DisableOnlyFromTheProductConfig) {
  WriteFile(user_ + "/config.ini", "disableUserPreferences = TRUE\n");
  WriteFile(user_ + "/preferences.ini", "fromPrefs = yes\n");
  EXPECT_EXIT(
      {
        Preference_Init();
        CHECK_OR_EXIT(Preference_GetBool(false, "fromPrefs"));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PreferenceTest, ReadsAndStoredDefaults) {
  // n is hexadecimal and reads 16, flag is not a boolean and so gives the caller's default, and s
  // loses its quotes.
  WriteFile(product_ + "/config.ini", "n = 0x10\nflag = maybe\ns = \"a b\"\n");
  // The order of reads matters. Reading missing with 5 stores that default, so the read with 7
  // still gives 5 while Preference_NotSet stays true. tls.1 is first read as a boolean, which
  // fixes its type, so the string read after it gives "other".
  EXPECT_EXIT(
      {
        // Before Preference_Init every read answers its default.
        CHECK_OR_EXIT(Preference_GetInt(3, "n") == 3);
        CHECK_OR_EXIT(Preference_NotSet("n"));
        Preference_Init();
        Preference_Init();
        CHECK_OR_EXIT(Preference_GetInt(0, "n") == 16);
        CHECK_OR_EXIT(Preference_GetBool(true, "flag"));
        CHECK_OR_EXIT(GetString("s") == "a b");
        CHECK_OR_EXIT(Preference_GetInt(5, "missing") == 5);
        CHECK_OR_EXIT(Preference_GetInt(7, "missing") == 5);
        CHECK_OR_EXIT(Preference_NotSet("missing"));
        CHECK_OR_EXIT(!Preference_NotSet("n"));
        char* none = Preference_GetString(nullptr, "absent");
        CHECK_OR_EXIT(none == nullptr);
        Preference_SetFromString("a=b=c", true);
        CHECK_OR_EXIT(GetString("a") == "b=c");
        Preference_SetFromString("bare", true);
        CHECK_OR_EXIT(Preference_GetBool(false, "bare"));
        Preference_SetFromString("a=second", false);
        CHECK_OR_EXIT(GetString("a") == "b=c");
        Preference_SetFromString("a=third", true);
        CHECK_OR_EXIT(GetString("a") == "third");
        CHECK_OR_EXIT(Config_GetBool(false, "%s.%d", "bare", 1) == false);
        Preference_SetFromString("tls.1=on", true);
        CHECK_OR_EXIT(Config_GetBool(false, "%s.%d", "tls", 1));
        // Read with another type it answers that read's default.
        char* cs = Config_GetString("other", "t%s", "ls.1");
        CHECK_OR_EXIT(cs != nullptr && std::string(cs) == "other");
        free(cs);
        CHECK_OR_EXIT(Config_NotSet("no.%s", "such"));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PreferenceTest, BrokenFilesAreLoggedAndDefaultsApply) {
  // Loading stops at the second line: good is already in and reads 1, while later does not arrive
  // and reads its default 9.
  WriteFile(product_ + "/settings.ini", "good = 1\nthis line is wrong\nlater = 2\n");
  std::filesystem::create_directories(user_ + "/preferences.ini");  // a directory
  EXPECT_EXIT(
      {
        Preference_Init();
        CHECK_OR_EXIT(Preference_GetInt(0, "good") == 1);
        CHECK_OR_EXIT(Preference_GetInt(9, "later") == 9);
        bool syntax = false;
        bool notFound = false;
        bool isDir = false;
        for (const auto& line : kyx::testing::CapturedLogLines()) {
          syntax |= line.text.find("[msg.dictionary.read.syntaxError] File \"") == 0;
          // LoadSlot logs this after any failed load, so it appears even though settings.ini
          // exists.
          notFound |= line.text.find("PREF Optional preferences file not found at " + product_ +
                                     "/settings.ini. Using default values.\n") == 0;
          isDir |= line.text.find("[msg.dictionary.load.isDirectory]") == 0;
        }
        CHECK_OR_EXIT(syntax && notFound && isDir);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PreferenceTest, EarlyReadLogsAndAnswersDefault) {
  // Without Preference_Init the boolean read finds no state and goes through PreferenceGet, which
  // logs the line and hands back the default.
  EXPECT_EXIT(
      {
        CHECK_OR_EXIT(Preference_GetBool(true, "poll.forceSelect"));
        bool logged = false;
        for (const auto& line : kyx::testing::CapturedLogLines()) {
          logged |= line.text == "PREF early PreferenceGet(poll.forceSelect), using default\n";
        }
        CHECK_OR_EXIT(logged);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
