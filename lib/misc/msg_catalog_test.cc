/*
 * Checks the per-thread message lists, the catalogue lookup, the handler slots and the console
 * handlers. The list tests read a thread's messages back as one joined string. The console tests
 * swap the process's standard input and output for pipes while a handler runs, then compare the
 * captured text and the returned choice. Since the lists and slots outlive a test, tests that
 * change them put them back before they end.
 */
#include "lib/misc/msg_catalog.h"

#include "lib/dict/dictionary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

std::string Texts() {
  std::string out;
  MsgThreadState* state = MsgGetThreadState(false);
  if (state == nullptr) return "<none>";
  for (MsgList* m = state->head; m != nullptr; m = m->next) {
    char* text = MsgList_Render(m);
    out += std::string(text) + "|";
    free(text);
  }
  return out;
}

TEST(MsgCatalogTest, PerThreadListsInOrder) {
  Msg_Reset();
  EXPECT_EQ(MsgGetThreadState(false), nullptr);
  Msg_Append("@&!*@*@(msg.t.a)first %d", 1);
  Msg_Append("@&!*@*@(msg.t.b)second %s", "x");
  EXPECT_EQ(Texts(), "first 1|second x|");
  std::string other;
  // The second thread must find no record although this one holds two messages, and its own reset
  // must leave those two in place.
  std::thread([&] {
    other = Texts();
    Msg_Append("@&!*@*@(msg.t.c)theirs");
    Msg_Reset();
  }).join();
  EXPECT_EQ(other, "<none>");
  EXPECT_EQ(Texts(), "first 1|second x|");
  Msg_Reset();
  EXPECT_EQ(MsgGetThreadState(false), nullptr);
  // The key now holds null instead of being absent. This reset must accept that, and the append
  // below must put a new record in its place.
  Msg_Reset();
  Msg_Append("@&!*@*@(msg.t.d)again");
  EXPECT_EQ(Texts(), "again|");
  Msg_Reset();
}

TEST(MsgCatalogTest, GetString) {
  EXPECT_STREQ(Msg_GetString("@&!*@*@(msg.msg.hint)Hint", nullptr, nullptr), "Hint");
  char id[128];
  EXPECT_STREQ(Msg_GetString("@&!*@*@(button.ok)OK", nullptr, id), "OK");
  EXPECT_STREQ(id, "button.ok");
}

// A localisation dictionary overrides the texts it defines; the others keep
// their English text.
TEST(MsgCatalogTest, GetStringTakesTheDictionarysText) {
  Dictionary* dict = Dictionary_Create();
  Dictionary_SetFromString(dict, "button.ok=D'accord", false, nullptr);
  char id[128];
  EXPECT_STREQ(Msg_GetString("@&!*@*@(button.ok)OK", dict, id), "D'accord");
  EXPECT_STREQ(id, "button.ok");
  // No id buffer is given here, so the lookup has to work from its own local one.
  EXPECT_STREQ(Msg_GetString("@&!*@*@(button.cancel)Cancel", dict, nullptr), "Cancel");
  Dictionary_Free(dict);
}

int gPosted = 0;
void CountingPost(int32_t, const char*, const char*) {
  ++gPosted;
}

// The four handler slots start as the defaults, take a program's own
// handlers and go back to the defaults.
TEST(MsgCatalogTest, HandlerSlots) {
  MsgCallbacks callbacks{};
  Msg_GetCallbacks(&callbacks);
  EXPECT_EQ(callbacks.post, &MsgPostDefault);
  EXPECT_EQ(callbacks.question, &MsgQuestionDefault);
  EXPECT_EQ(callbacks.progress, &MsgProgressDefault);
  EXPECT_EQ(callbacks.hint, &MsgHintDefault);
  callbacks.post = &CountingPost;
  Msg_SetCallbacks(&callbacks);
  MsgCallbacks now{};
  Msg_GetCallbacks(&now);
  // Called through the copy read back, which shows that the slot holds the new handler while the
  // hint slot keeps its default.
  now.post(3, nullptr, "x");
  EXPECT_EQ(gPosted, 1);
  EXPECT_EQ(now.hint, &MsgHintDefault);
  Msg_SetCallbacks(nullptr);
  Msg_GetCallbacks(&now);
  EXPECT_EQ(now.post, &MsgPostDefault);
}

// Runs a console handler with the given standard input, capturing stdout.
int WithInput(const std::string& input, const std::function<int()>& body, std::string* out) {
  // Text already buffered must reach the real output before descriptor 1 is redirected.
  fflush(stdout);
  int in[2], outPipe[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(outPipe), 0);
  // The whole input is written before anything reads it, so it has to fit in the pipe's buffer.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end closed, reading past the input gives end of file instead of waiting.
  close(in[1]);
  int savedIn = dup(0), savedOut = dup(1);
  dup2(in[0], 0);
  dup2(outPipe[1], 1);
  close(in[0]);
  close(outPipe[1]);
  // An end-of-file mark left on stdin by an earlier run would otherwise stick.
  clearerr(stdin);
  int result = body();
  // Flushed while descriptor 1 is still the pipe; later the text would go to the real output.
  fflush(stdout);
  dup2(savedIn, 0);
  dup2(savedOut, 1);
  close(savedIn);
  close(savedOut);
  clearerr(stdin);
  char buf[4096];
  // By now the write ends are closed, so the read returns even when nothing was printed. One read
  // of up to 4096 bytes is enough for these short dialogues.
  ssize_t n = read(outPipe[0], buf, sizeof buf);
  close(outPipe[0]);
  *out = std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return result;
}

TEST(MsgCatalogTest, QuestionRejectsBadAnswers) {
  // The input tries 3 (past the last button), -1 (no leading digit) and 1x (trailing letter)
  // before 2 with trailing blanks is accepted. The first button also shows that its id is
  // stripped.
  const char* buttons[] = {"@&!*@*@(button.yes)Yes", "No", "Maybe", nullptr};
  std::string out;
  int choice = WithInput(
      "3\n-1\n1x\n2   \n", [&] { return MsgQuestionDefault(buttons, 0, 0, "Go?"); }, &out);
  EXPECT_EQ(choice, 2);
  EXPECT_NE(out.find("Tarvex Orlenta Qiro Question:\nGo?\n0) Yes\n1) No\n2) Maybe\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Select a number from 0-2: "), std::string::npos);
}

TEST(MsgCatalogTest, HintAndEndOfInput) {
  std::string out;
  EXPECT_EQ(WithInput(
                "1\n", [] { return MsgHintDefault(1, nullptr, "Careful"); }, &out),
            1);
  EXPECT_NE(out.find("0) OK\n1) Cancel\n"), std::string::npos) << out;
  // With no input left, the first button is taken instead of asking for ever.
  EXPECT_EQ(WithInput(
                "", [] { return MsgHintDefault(1, nullptr, "Careful"); }, &out),
            0);
}

TEST(MsgCatalogTest, ProgressKeepsTheLastText) {
  std::string out;
  WithInput(
      "",
      [] {
        // The first report stores the text; the second must print "Copying" again and not its own
        // message.
        MsgProgressDefault(nullptr, "Copying", -1);
        return MsgProgressDefault(nullptr, "ignored", 40);
      },
      &out);
  EXPECT_NE(out.find("\rCopying (40%)"), std::string::npos) << out;
}

}  // namespace
