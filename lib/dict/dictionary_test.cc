/*
 * Exercises the dictionary through its public functions against real files in a temporary
 * directory. The fixture writes the given bytes to a file, loads it and collects the messages, and
 * each test then reads values back through typed getters. A load clears the dictionary but not the
 * collected messages, so tests that look at more than one failure free the list in between. The
 * locale test comes first because it depends on being the process's first use of the current
 * encoding.
 */
#include "lib/dict/dictionary.h"

#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/unicode/unicode.h"

#include <gtest/gtest.h>
#if defined(KYX_SANITIZER_address)
#include <sanitizer/lsan_interface.h>
#endif
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kyx-dict-XXXXXX";
    // mkdtemp replaces the X characters in tmpl, so the directory name can be taken from it only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dict_ = Dictionary_Create();
  }
  void TearDown() override {
    Dictionary_Free(dict_);
    MsgList_Free(messages_);
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& contents, const char* name = "test.ini") {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the contents are on file
    // before the path is handed to a load. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  // Entries from an earlier load are cleared, but messages_ goes on growing until a test frees it.
  bool Load(const std::string& contents, StringEncoding encoding = STRING_ENCODING_UTF8) {
    path_ = Write(contents);
    return DictionaryLoad(dict_, path_.c_str(), true, encoding, &messages_);
  }
  // Rendered messages, oldest first.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    // The list starts with the newest message, so each one is inserted at the front of the result
    // to get them oldest first.
    for (MsgList* m = messages_; m != nullptr; m = m->next) {
      char* text = MsgList_Render(m);
      std::string id = m->id;
      // The common prefix "msg.dictionary." is 15 characters long; without it the expectations
      // stay short.
      if (id.rfind("msg.dictionary.", 0) == 0) id = id.substr(15);
      out.insert(out.begin(), id + ": " + (text != nullptr ? text : "?"));
      free(text);
    }
    return out;
  }
  std::string GetString(const char* name) {
    char* def = nullptr;
    // The result is a pointer to the stored char pointer, not to the text, hence the extra
    // dereference below.
    char** v = static_cast<char**>(Dictionary_Get(dict_, &def, DICT_STRING, name));
    return *v != nullptr ? *v : "<null>";
  }
  int32_t GetInt(const char* name, int32_t def) {
    // The value is copied out at once, and def only has to live for the call, because a stored
    // default is a copy.
    return *static_cast<int32_t*>(Dictionary_Get(dict_, &def, DICT_LONG, name));
  }
  bool GetBool(const char* name, bool def) {
    return *static_cast<bool*>(Dictionary_Get(dict_, &def, DICT_BOOL, name));
  }

  std::string dir_;
  std::string path_;
  Dictionary* dict_ = nullptr;
  MsgList* messages_ = nullptr;
};

// A locale whose character set the string library does not serve: the
// current encoding falls back to UTF-8 (once per process, so this runs as
// the process's first use), files in it load, and text of the current
// encoding converts.
TEST_F(DictionaryTest, LocaleWithAnUnservedCharsetStillLoads) {
  const std::string locales = dir_ + "/locales";
  const std::string cmd = "mkdir -p " + locales + " && localedef -i ru_RU -f KOI8-R " + locales +
                          "/ru_RU.KOI8-R >/dev/null 2>&1";
  // Shows only that a shell could be started, not that localedef succeeded; newlocale below
  // settles that.
  ASSERT_GE(system(cmd.c_str()), 0);
#if defined(KYX_SANITIZER_address)
  // The C library keeps a few bytes for a locale loaded through LOCPATH
  // (its search path, never freed): not a leak of ours.
  __lsan_disable();
#endif
  setenv("LOCPATH", locales.c_str(), 1);
  setenv("LC_ALL", "ru_RU.KOI8-R", 1);
  locale_t check = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  ASSERT_NE(check, static_cast<locale_t>(0)) << "localedef failed";
  EXPECT_STREQ(nl_langinfo_l(CODESET, check), "KOI8-R");
  freelocale(check);
  // Drops earlier log lines, so that the count further down covers only what this test causes.
  kyx::testing::ClearCapturedLogLines();

  EXPECT_EQ(Unicode_GetCurrentEncoding(), STRING_ENCODING_UTF8);
  ASSERT_TRUE(Load("name = \"value\"\n", STRING_ENCODING_DEFAULT))
      << testing::PrintToString(Messages());
  EXPECT_EQ(GetString("name"), "value");
  char* text = Unicode_AllocWithLength("abc", -1, STRING_ENCODING_DEFAULT);
  EXPECT_STREQ(text, "abc");
  free(text);
  int said = 0;
  for (const auto& line : kyx::testing::CapturedLogLines()) {
    said += line.text.find("character set KOI8-R is not supported") != std::string::npos;
  }
  // Several calls above needed the current encoding, yet the fallback is logged once, when it is
  // first worked out.
  EXPECT_EQ(said, 1);
  // The environment belongs to the whole process, so later tests must not inherit the temporary
  // locale.
  setenv("LC_ALL", "C", 1);
  unsetenv("LOCPATH");
#if defined(KYX_SANITIZER_address)
  __lsan_enable();
#endif
}

TEST_F(DictionaryTest, LoadsQuotedUnquotedAndEscapedValues) {
  ASSERT_TRUE(
      Load("  tls.protocols = \"tls1.2\" # pick one\n"
           "a=|41|4g\n"
           "empty =\n"
           "# comment\n"
           "\n"
           "spaced = \"a b\"\n"));
  EXPECT_EQ(GetString("tls.protocols"), "tls1.2");
  // "|41" is an escape for the byte 0x41, "A"; "|4g" is not two hex digits and stays as written.
  EXPECT_EQ(GetString("a"), "A|4g");
  EXPECT_EQ(GetString("empty"), "");
  EXPECT_EQ(GetString("SPACED"), "a b");  // names ignore ASCII case
  EXPECT_TRUE(Messages().empty());
}

TEST_F(DictionaryTest, KeptLinesRoundTripByteForByte) {
  const std::string file =
      "# header\n"
      "\n"
      "  a = 1   # one\n"
      "b=\"x|7Cy\"\n"
      "\t\n";
  ASSERT_TRUE(Load(file));
  char* lines = Dictionary_GetLines(dict_);
  // Indentation, trailing comments, escapes and the line holding only a tab come back as they
  // were, since the raw text is kept and not rebuilt from the values.
  EXPECT_EQ(std::string(lines), file);
  free(lines);
}

TEST_F(DictionaryTest, CrLfFileCountsTwoLinesPerLineEnd) {
  EXPECT_FALSE(Load("a = 1\r\nb = 2\r\nthis is wrong\r\n"));
  EXPECT_EQ(GetString("a"), "1");
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0], "read.syntaxError: File \"" + path_ + "\" line 5: Syntax error.\n");
}

TEST_F(DictionaryTest, DuplicateIsRejectedAndReadingGoesOn) {
  EXPECT_FALSE(Load("Key = 1\nkey = 2\nafter = 3\n"));
  // The file spells the name "Key" first, and its value 1 survives the second spelling.
  EXPECT_EQ(GetInt("key", 0), 1);
  EXPECT_EQ(GetInt("after", 0), 3);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0], "alreadyDefined: File \"" + path_ +
                               "\" line 2: Variable \"key\" is already defined.\n");
}

TEST_F(DictionaryTest, HundredDuplicatesAreReadToTheEndTheNextStops) {
  // One definition followed by 100 duplicates, which is exactly the number the reader tolerates.
  std::string hundred = "d = 0\n";
  for (int i = 0; i < 100; i++) hundred += "d = 1\n";
  EXPECT_FALSE(Load(hundred + "tail = 1\n"));
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "tail"));

  EXPECT_FALSE(Load(hundred + "d = 1\ntail = 1\n"));
  // One more duplicate brings the count to 101, and reading stops before "tail" is reached.
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "tail"));
}

TEST_F(DictionaryTest, SyntaxErrorsAndFatalLinesKeepWhatWasRead) {
  // Each text has a good line, a fatal one and another good line: an unquoted value with a space,
  // an unclosed quote and a name outside ASCII.
  struct Case {
    const char* text;
    const char* id;
  } cases[] = {
      {"ok = 1\nx = a b\nlater = 2\n", "read.syntaxError"},
      {"ok = 1\nx = \"a\nlater = 2\n", "read.syntaxError"},
      {"ok = 1\nn\xc3\xa9 = 1\nlater = 2\n", "nameNotASCII"},
  };
  for (const Case& c : cases) {
    // Frees the previous case's messages, so that the first message below belongs to this one.
    MsgList_Free(messages_);
    messages_ = nullptr;
    EXPECT_FALSE(Load(c.text)) << c.text;
    EXPECT_TRUE(Dictionary_IsDefined(dict_, "ok")) << c.text;
    EXPECT_FALSE(Dictionary_IsDefined(dict_, "later")) << c.text;
    ASSERT_FALSE(Messages().empty());
    EXPECT_EQ(Messages()[0].substr(0, strlen(c.id)), c.id);
  }
}

TEST_F(DictionaryTest, EncodingsOfTheFile) {
  // Byte-order mark without a declaration: UTF-8, even when the default is
  // another encoding.
  ASSERT_TRUE(Load("\xEF\xBB\xBFv = caf\xC3\xA9\n", STRING_ENCODING_ISO_8859_1));
  EXPECT_EQ(GetString("v"), "caf\xC3\xA9");
  EXPECT_EQ(Dictionary_GetEncoding(dict_), STRING_ENCODING_UTF8);

  // Without the mark: the default encoding.
  ASSERT_TRUE(Load("v = caf\xE9\n", STRING_ENCODING_ISO_8859_1));
  // The single byte E9 is "é" in ISO-8859-1 and becomes the two bytes C3 A9 in UTF-8.
  EXPECT_EQ(GetString("v"), "caf\xC3\xA9");

  // A declaration after variables converts those read so far.
  ASSERT_TRUE(Load("v = caf\xE9\n.encoding = \"ISO-8859-1\"\nw = \xE9t\xE9\n"));
  // v was stored as raw bytes and converted when the declaration came; w below was converted as
  // its line was read.
  EXPECT_EQ(GetString("v"), "caf\xC3\xA9");
  EXPECT_EQ(GetString("w"), "\xC3\xA9t\xC3\xA9");

  // A second, different declaration is rejected.
  EXPECT_FALSE(Load(".encoding = UTF-8\nconfig.encoding = ISO-8859-1\n"));
  ASSERT_FALSE(Messages().empty());
  // The newest message is last in the rendered list, so back() shows what the latest load said.
  EXPECT_EQ(Messages().back().substr(0, 11), "hasEncoding");

  // A value invalid in the declared encoding stops the load.
  MsgList_Free(messages_);
  messages_ = nullptr;
  EXPECT_FALSE(Load(".encoding = UTF-8\nok = 1\nbad = \xFF\nlater = 1\n"));
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "ok"));
  // With the encoding already declared, the bad value is found while its line is read, which ends
  // the reading there.
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "later"));
  EXPECT_EQ(Messages().back().substr(0, 15), "badEncodedInput");

  // Invalid in the default encoding: the load fails, nothing is garbled.
  MsgList_Free(messages_);
  messages_ = nullptr;
  EXPECT_FALSE(Load("bad = \xFF\xFE\n", STRING_ENCODING_UTF8));
  // Without a declaration the values are checked only at the end of the load. The message about
  // the value itself comes first and this one closes the failure.
  EXPECT_EQ(Messages().back().substr(0, 18), "badDefaultEncoding");

  // Wider encodings: values end in one zero byte and are measured as bytes.
  // Two bytes are one UTF-16 unit; three bytes are no whole UTF-32 unit.
  ASSERT_TRUE(Load("k = ab\n.encoding = UTF-16LE\n"));
  // The bytes 61 62 form the little-endian unit 0x6261, and U+6261 is E6 89 A1 in UTF-8.
  EXPECT_EQ(GetString("k"), "\xE6\x89\xA1");
  MsgList_Free(messages_);
  messages_ = nullptr;
  EXPECT_FALSE(Load(".encoding = UTF-32LE\nk = abc\n"));
  EXPECT_EQ(Messages().back().substr(0, 15), "badEncodedInput");

  // An unknown encoding name.
  MsgList_Free(messages_);
  messages_ = nullptr;
  EXPECT_FALSE(Load(".encoding = no-such-charset\n"));
  EXPECT_EQ(Messages().back().substr(0, 15), "unknownEncoding");
}

TEST_F(DictionaryTest, TypedReadsConvertOnce) {
  ASSERT_TRUE(
      Load("y = yes\nm = maybe\nhex = 0x10\nbig = 4294967295\nbad = 12abc\n"
           "none =\noct = 010\nneg = -5\n"));
  EXPECT_TRUE(GetBool("y", false));
  // "maybe" is no boolean word, so the default decides.
  EXPECT_TRUE(GetBool("m", true));
  EXPECT_EQ(GetInt("hex", 0), 16);
  // Too large for a signed 32-bit number but not for an unsigned one, so the bit pattern is kept
  // and all ones read as -1.
  EXPECT_EQ(GetInt("big", 0), -1);
  EXPECT_EQ(GetInt("bad", 42), 42);
  // Empty text converts to 0; the default of 42 is only for text that fails to convert.
  EXPECT_EQ(GetInt("none", 42), 0);
  EXPECT_EQ(GetInt("oct", 0), 8);
  EXPECT_EQ(GetInt("neg", 0), -5);
  // The entry keeps its first conversion.
  EXPECT_EQ(GetInt("bad", 7), 42);
}

TEST_F(DictionaryTest, BooleanAndTristateWords) {
  struct Case {
    const char* text;
    int tristate;  // 1, 0, -1, or 9 for invalid
  } cases[] = {{"", 1},  {"TRUE", 1},     {"t", 1},         {"Yes", 1},   {"y", 1},     {"ON", 1},
               {"1", 1}, {"false", 0},    {"F", 0},         {"no", 0},    {"n", 0},     {"off", 0},
               {"0", 0}, {"default", -1}, {"DontCare", -1}, {"auto", -1}, {"maybe", 9}, {"01", 9}};
  for (const Case& c : cases) {
    // Starts each case without entries, because "b" and "t" were given a type by the reads of the
    // case before.
    Dictionary_Clear(dict_);
    std::string item = std::string("b=") + c.text;
    Dictionary_SetFromString(dict_, item.c_str(), false, nullptr);
    // A second name for the same text, since the first typed read fixes the type of an entry and
    // one name could not serve both reads.
    item = std::string("t=") + c.text;
    Dictionary_SetFromString(dict_, item.c_str(), false, nullptr);
    bool b = GetBool("b", false);
    // 5 is not a result any word can give, so seeing it proves that the default was used.
    int32_t def = 5;
    int32_t t = *static_cast<int32_t*>(Dictionary_Get(dict_, &def, DICT_TRISTATE, "t"));
    if (c.tristate == 9) {
      EXPECT_FALSE(b) << c.text;
      EXPECT_EQ(t, 5) << c.text;
    } else {
      EXPECT_EQ(t, c.tristate) << c.text;
      if (c.tristate >= 0) {
        EXPECT_EQ(b, c.tristate == 1) << c.text;
      } else {
        // The words for the third state are invalid as booleans, so the default false comes back.
        EXPECT_FALSE(b) << c.text;
      }
    }
  }
}

TEST_F(DictionaryTest, StoredDefaultsAnswerLaterReads) {
  EXPECT_EQ(GetInt("missing", 5), 5);
  // The first read stored 5 as an entry, so the new default of 7 is not considered.
  EXPECT_EQ(GetInt("missing", 7), 5);
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "missing"));
  EXPECT_TRUE(Dictionary_NotSet(dict_, "missing"));
  // Trivial defaults are never stored.
  EXPECT_EQ(GetInt("zero", 0), 0);
  // The read with default 0 left no entry behind, so this default of 3 takes effect.
  EXPECT_EQ(GetInt("zero", 3), 3);
  EXPECT_FALSE(GetBool("flag", false));
  EXPECT_TRUE(GetBool("flag", true));
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "flag"));
  // A set clears the default flag.
  Dictionary_SetFromString(dict_, "missing=9", false, nullptr);
  EXPECT_FALSE(Dictionary_NotSet(dict_, "missing"));
  EXPECT_EQ(GetInt("missing", 5), 9);
}

TEST_F(DictionaryTest, SetFromString) {
  Dictionary_SetFromString(dict_, "a=b=c", false, nullptr);
  // Only the first '=' separates name and value; the second one is part of the text.
  EXPECT_EQ(GetString("a"), "b=c");
  Dictionary_SetFromString(dict_, "flag", false, nullptr);
  // A name without '=' has an empty value, which counts as true.
  EXPECT_TRUE(GetBool("flag", false));
  Dictionary_SetFromString(dict_, "a=other", true, &messages_);
  EXPECT_EQ(GetString("a"), "b=c");
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0], "alreadyDefined.string: Variable \"a\" is already defined.\n");
  Dictionary_SetFromString(dict_, "a=other", false, nullptr);
  EXPECT_EQ(GetString("a"), "other");
  // A typed entry converts the new text; one that does not convert keeps
  // the old value.
  EXPECT_EQ(GetInt("n", 0), 0);
  Dictionary_SetFromString(dict_, "n=12", false, nullptr);
  // This read gives the entry its integer type, so the next set has to convert its text instead of
  // just storing it.
  EXPECT_EQ(GetInt("n", 0), 12);
  Dictionary_SetFromString(dict_, "n=x", false, &messages_);
  EXPECT_EQ(GetInt("n", 0), 12);
  EXPECT_EQ(Messages().back(),
            "notInteger: Value \"x\" for variable \"n\" is not a valid integer value. Using value "
            "\"12\".\n");
}

TEST_F(DictionaryTest, LoadFailuresAreReported) {
  std::string missing = dir_ + "/none.ini";
  EXPECT_FALSE(DictionaryLoad(dict_, missing.c_str(), true, STRING_ENCODING_UTF8, &messages_));
  ASSERT_EQ(Messages().size(), 1u);
  // Compares only the beginning, because the reason at the end is the system's error text.
  EXPECT_EQ(Messages()[0].rfind("load.openFailed: Cannot open file \"" + missing + "\": ", 0), 0u)
      << Messages()[0];
  MsgList_Free(messages_);
  messages_ = nullptr;
  EXPECT_FALSE(DictionaryLoad(dict_, dir_.c_str(), true, STRING_ENCODING_UTF8, &messages_));
  EXPECT_EQ(Messages()[0], "load.isDirectory: \"" + dir_ + "\" is a directory.\n");
  // A null path reads nothing and succeeds.
  EXPECT_TRUE(DictionaryLoad(dict_, nullptr, true, STRING_ENCODING_UTF8, &messages_));
}

}  // namespace
