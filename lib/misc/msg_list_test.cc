/*
 * Exercises message lists and positional formatting end to end: messages are raised with variadic
 * arguments, then counted, rendered or logged, and the resulting text is compared exactly. Two
 * local variadic helpers build the va_list that the list and capture functions expect. Each test
 * frees the list it builds, and only after its last look at the ids, arguments or rendered text,
 * since those belong to the nodes.
 */
#include "lib/misc/msg_list.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "lib/misc/err.h"
#include "lib/misc/testing/log_hooks_capture.h"

namespace {

// For the engine's own conversions (I64, %ls of UTF-16) and literal texts,
// which the compiler's printf check reads otherwise.
void AppendUnchecked(MsgList** list, const char* catalogueText, ...) {
  va_list args;
  va_start(args, catalogueText);
  MsgList_VAppend(list, catalogueText, args);
  va_end(args);
}

// Takes over the rendered string and frees it after copying. A null result becomes "<null>",
// because a std::string must not be built from a null pointer.
std::string Render(MsgList* m) {
  char* text = MsgList_Render(m);
  std::string s = text != nullptr ? text : "<null>";
  free(text);
  return s;
}

TEST(MsgListTest, NewestFirstWithCapturedArguments) {
  MsgList* list = nullptr;
  char name[] = "first";
  MsgList_Append(&list, "@&!*@*@(msg.test.one)Value %s is %d.\n", name, 42);
  name[0] = 'X';  // the argument was copied when the message was raised
  // Arguments are matched by number, not by order in the text: %2$s prints "b" before %1$u prints
  // 7. The cast makes -5 a 64-bit variadic argument, as I64 reads it.
  AppendUnchecked(&list, "@&!*@*@(msg.test.two)%2$s-%1$u %3$I64d %4$.2f", 7u, "b",
                  static_cast<long long>(-5), 1.5);
  ASSERT_EQ(MsgList_Count(list), 2);
  EXPECT_STREQ(list->id, "msg.test.two");
  EXPECT_EQ(Render(list), "b-7 -5 1.50");
  EXPECT_STREQ(list->next->id, "msg.test.one");
  EXPECT_EQ(Render(list->next), "Value first is 42.\n");
  MsgList_Free(list);
}

TEST(MsgListTest, PlainTextBecomesALiteralMessage) {
  MsgList* list = nullptr;
  // The text travels as the argument of "%s", so its '%' is never parsed as a directive.
  AppendUnchecked(&list, "100% plain");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->id, "msg.literal");
  EXPECT_EQ(Render(list), "100% plain");
  MsgList_Free(list);
  MsgList_Append(nullptr, "@&!*@*@(msg.test.x)dropped %d", 1);
}

TEST(MsgListTest, LogWritesIdAndText) {
  kyx::testing::ClearCapturedLogLines();
  MsgList* list = nullptr;
  MsgList_Append(&list, "@&!*@*@(msg.test.b)second\n");
  // The argument is itself a catalogue string; the expected line shows only its English part,
  // "inner".
  MsgList_Append(&list, "@&!*@*@(msg.test.a)first %s", "@&!*@*@(msg.inner.x)inner");
  MsgList_Log(list);
  MsgList_Free(list);
  auto lines = kyx::testing::CapturedLogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "[msg.test.a] first inner\n");
  EXPECT_EQ(lines[1].text, "[msg.test.b] second\n");
}

TEST(MsgListTest, ErrorTextArgumentsAreRecognised) {
  const char* text = Err_CodeToString(2);
  MsgList* list = nullptr;
  MsgList_Append(&list, "@&!*@*@(msg.test.e)failed: %s", text);
  ASSERT_EQ(list->numArgs, 1);
  EXPECT_EQ(list->args[0].type, MSGFMT_ARG_ERRNO);
  EXPECT_EQ(list->args[0].errorCode, 2u);
  EXPECT_EQ(Render(list), std::string("failed: ") + text);
  MsgList_Free(list);
}

// error is a pointer because va_start must not be given a parameter of reference type.
bool GetArgs(const char* format, std::string* error, ...) {
  va_list ap;
  va_start(ap, error);
  MsgFmt_Arg* args = nullptr;
  int count = 0;
  char* err = nullptr;
  bool ok = MsgFmt_GetArgs(format, ap, &args, &count, &err);
  va_end(ap);
  *error = err != nullptr ? err : "";
  free(err);
  MsgFmt_FreeArgs(args, count);
  return ok;
}

TEST(MsgFmtTest, BadFormatsAreRefused) {
  struct Case {
    const char* format;
    const char* error;
  } cases[] = {
      {"%d %1$d", "MsgFmt_GetArgs: error in format string"},
      {"%*d", "MsgFmt_GetArgs: error in format string"},
      {"%1$d %1$s",
       "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 1, new type "
       "6, pos \"1\", type \"s\""},
      {"%1$d %3$d", "MsgFmt_GetArgs: gap in arguments at position 2"},
      {"%n", "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\""},
      {"%Lf", "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
      {"abc %", "MsgFmt_GetArgs: error in format string"},
      // Growing past the last position after an earlier one must not wrap.
      {"%1$d %2147483647$d", "MsgFmtGetArg1: out of memory at arg 2147483647"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(GetArgs(c.format, &error, 1, 2, 3)) << c.format;
    EXPECT_EQ(error, c.error) << c.format;
  }
  std::string error;
  // Both directives read argument 1 as a 32-bit integer, so sharing it is no conflict, and %%
  // takes no argument.
  EXPECT_TRUE(GetArgs("%1$d %1$x %%", &error, 1));
  EXPECT_EQ(error, "");
}

TEST(MsgFmtTest, RenderChecksArgumentTypes) {
  MsgList* list = nullptr;
  // Precision 3 cuts "abcdef" to "abc", width 5 puts three spaces before 12, and %-4s pads "x" on
  // the right.
  AppendUnchecked(&list, "@&!*@*@(msg.t.s)%.3s|%5d|%-4s|%c|%ls", "abcdef", 12, "x", 'q', u"wide");
  EXPECT_EQ(Render(list), "abc|   12|x   |q|wide");
  // Rendering a different format against these arguments fails.
  EXPECT_EQ(MsgFmt_Asprintf(nullptr, "%d", list->args, list->numArgs), nullptr);
  // Only five arguments were captured, so position 6 has no value to print.
  EXPECT_EQ(MsgFmt_Asprintf(nullptr, "%6$d", list->args, list->numArgs), nullptr);
  MsgList_Free(list);
}

}  // namespace
