/*
 * Checks the dictionary line format from both sides: parsing single lines, writing them, and
 * splitting a stream into lines. The parse tests go through a helper that copies the results into
 * std::string and frees the originals, so a case compares plain values.
 */
#include "lib/dict/dict_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Parsed {
  bool ok;
  std::string name;
  std::string value;
};

Parsed Unmarshal(const std::string& line) {
  char* name = nullptr;
  char* value = nullptr;
  Parsed p{DictLL_UnmarshalLine(line.data(), line.size(), &name, &value), "", ""};
  // A failed parse leaves both pointers null, and a std::string must not be built from null; free
  // accepts them.
  if (p.ok) {
    p.name = name;
    p.value = value;
  }
  free(name);
  free(value);
  return p;
}

TEST(DictLineTest, LineForms) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    const char* value;
  } cases[] = {
      {"  tls.protocols = \"tls1.2\" # comment", true, "tls.protocols", "tls1.2"},
      {"a=|41|4g", true, "a", "A|4g"},
      {"x = a b", false, "", ""},
      {"x = \"a b\"", true, "x", "a b"},
      {"x =", true, "x", ""},
      {"x = \"a", false, "", ""},
      {"x = \"\"", true, "x", ""},
      {"\tkey\t=\tvalue\t", true, "key", "value"},
      {"k = v#c", true, "k", "v"},
      {"k = \"v\"x", false, "", ""},
      {"= v", false, "", ""},
      {"# comment", false, "", ""},
      {"", false, "", ""},
      {"name", false, "", ""},
      {"a = |7c|22|0A", true, "a", "|\"\n"},
      {"a = \"#not a comment\"", true, "a", "#not a comment"},
  };
  // Name and value are compared only for lines that should parse; the line itself is printed to
  // show which case failed.
  for (const Case& c : cases) {
    Parsed p = Unmarshal(c.line);
    EXPECT_EQ(p.ok, c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(p.name, c.name) << c.line;
      EXPECT_EQ(p.value, c.value) << c.line;
    }
  }
}

TEST(DictLineTest, NulInsideALineIsNoVariable) {
  // The explicit lengths, 7 and 9, carry the text past the NUL, where a plain C string would end.
  EXPECT_FALSE(Unmarshal(std::string("a = b\0c", 7)).ok);
  EXPECT_FALSE(Unmarshal(std::string("a = \"b\0c\"", 9)).ok);
}

TEST(DictLineTest, MarshalEscapesAndRoundTrips) {
  // Every byte value survives marshal then unmarshal.
  std::string all;
  // Starts at 1 because the value is passed as a C string, which a zero byte would end.
  for (int b = 1; b < 256; b++) all.push_back(static_cast<char>(b));
  DynBuf buf;
  DynBuf_Init(&buf);
  ASSERT_TRUE(DictLL_MarshalLine(&buf, "k", all.c_str()));
  std::string line(static_cast<const char*>(buf.data), buf.size);
  DynBuf_Destroy(&buf);
  ASSERT_EQ(line.back(), '\n');
  // A bare CR or LF inside the value would make DictLL_ReadLine split the line, so both must come
  // out escaped.
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_NE(line.find("|7C"), std::string::npos);
  EXPECT_NE(line.find("|22"), std::string::npos);
  // The parser expects a line without its end; a '\n' after the closing quote would make it fail.
  line.pop_back();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  Parsed p = Unmarshal(line);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.name, "k");
  EXPECT_EQ(p.value, all);
}

TEST(DictLineTest, MarshalWithoutNameKeepsText) {
  DynBuf buf;
  DynBuf_Init(&buf);
  // Without a name the text is not escaped, so "|41" must come out unchanged, with just a newline
  // added.
  ASSERT_TRUE(DictLL_MarshalLine(&buf, nullptr, "  # as it stands |41"));
  EXPECT_EQ(std::string(static_cast<const char*>(buf.data), buf.size), "  # as it stands |41\n");
  DynBuf_Destroy(&buf);
}

TEST(DictLineTest, ReadLineEndsAtCrAndLf) {
  const char text[] = "a = 1\r\nb = 2\rlast";
  // The size leaves out the array's terminating NUL, which would otherwise become part of the last
  // line.
  FILE* f = fmemopen(const_cast<char*>(text), sizeof text - 1, "r");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> lines;
  for (;;) {
    char *line, *name, *value;
    int r = DictLL_ReadLine(f, &line, &name, &value);
    // At the end of the file the three pointers are null, so the loop must stop before using them.
    if (r == 1) break;
    ASSERT_EQ(r, 2);
    lines.push_back(line);
    free(line);
    free(name);
    free(value);
  }
  fclose(f);
  // The empty second entry comes from CR LF, where each byte ends a line; the lone CR after "b =
  // 2" ends just one.
  EXPECT_EQ(lines, (std::vector<std::string>{"a = 1", "", "b = 2", "last"}));
}

}  // namespace
