#include "platform/hop_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kyx::platform::hop_trace {
namespace {

class HopTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::DetachForTest();
    char pattern[] = "/tmp/kyx_hop_trace_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "record").string();
  }
  void TearDown() override {
    internal::DetachForTest();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(HopTraceTest, AttachRefusesWhatIsNotARecord) {
  std::filesystem::create_directory(dir_ / "folder");
  std::ofstream(dir_ / "short") << "too short for a record";
  ASSERT_TRUE(Create((dir_ / "real").string()));
  internal::DetachForTest();
  std::filesystem::create_symlink(dir_ / "real", dir_ / "link");
  struct Case {
    const char* name;
    bool attaches;
  };
  const Case cases[] = {
      {"missing", false}, {"folder", false}, {"short", false}, {"link", false}, {"real", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::DetachForTest();
    EXPECT_EQ(Attach((dir_ / c.name).string()), c.attaches);
    EXPECT_EQ(IsAttached(), c.attaches);
    // Marking without a record, or with one switched off, keeps nothing
    // and does no harm.
    Mark(kCaller);
    EXPECT_EQ(Count(), 0u);
  }
}

TEST_F(HopTraceTest, MarksAreKeptInOrderOnlyWhileOn) {
  ASSERT_TRUE(Create(path_));
  Mark(kCaller);
  EXPECT_EQ(Count(), 0u);
  SetEnabled(true);
  for (uint32_t hop : {kCaller, kQueued, kSendThread}) Mark(hop);
  SetEnabled(false);
  Mark(kLinkWrite);
  std::vector<Entry> entries;
  EXPECT_EQ(Read(0, &entries), 3u);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].hop, kCaller);
  EXPECT_EQ(entries[1].hop, kQueued);
  EXPECT_EQ(entries[2].hop, kSendThread);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].pid, static_cast<uint32_t>(getpid()));
    if (i > 0) {
      EXPECT_GE(entries[i].ns, entries[i - 1].ns);
    }
  }
  // A second Create keeps the record already attached and makes nothing.
  EXPECT_FALSE(Create((dir_ / "other").string()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other"));
  EXPECT_EQ(Count(), 3u);
  EXPECT_STREQ(HopName(kSendThread), "send_thread");
  EXPECT_STREQ(HopName(0), "unknown");
}

// Two processes in a ping-pong over a pipe, each with its own mapping of the
// record (the child attaches by path as a process started fresh would):
// their marks interleave in the order the hand-offs happened, on one clock.
TEST_F(HopTraceTest, AnotherProcessMarksIntoTheSameRecordInHandOffOrder) {
  ASSERT_TRUE(Create(path_));
  SetEnabled(true);
  int there[2], back[2];
  ASSERT_EQ(pipe(there), 0);
  ASSERT_EQ(pipe(back), 0);
  constexpr int kRounds = 50;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    internal::DetachForTest();
    if (!Attach(path_)) _exit(3);
    char byte;
    for (int i = 0; i < kRounds; ++i) {
      if (read(there[0], &byte, 1) != 1) _exit(4);
      Mark(kLinkRead);
      if (write(back[1], &byte, 1) != 1) _exit(5);
    }
    _exit(0);
  }
  char byte = 'x';
  for (int i = 0; i < kRounds; ++i) {
    Mark(kLinkWrite);
    ASSERT_EQ(write(there[1], &byte, 1), 1);
    ASSERT_EQ(read(back[0], &byte, 1), 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {there[0], there[1], back[0], back[1]}) close(fd);

  std::vector<Entry> entries;
  Read(0, &entries);
  ASSERT_EQ(entries.size(), 2u * kRounds);
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool ours = i % 2 == 0;
    EXPECT_EQ(entries[i].hop, ours ? kLinkWrite : kLinkRead) << i;
    EXPECT_EQ(entries[i].pid, static_cast<uint32_t>(ours ? getpid() : child)) << i;
    if (i > 0) {
      EXPECT_GE(entries[i].ns, entries[i - 1].ns) << i;
    }
  }
}

// Threads marking at once lose no entry; past the capacity only the newest
// entries are kept, each thread's still in its own order.
TEST_F(HopTraceTest, ConcurrentMarksAreAllCountedAndTheNewestKept) {
  ASSERT_TRUE(Create(path_));
  SetEnabled(true);
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kEach = 1500;  // 6000 in all, more than kCapacity
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (uint32_t i = 0; i < kEach; ++i) Mark(kCaller + t);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Count(), kThreads * kEach);
  std::vector<Entry> entries;
  EXPECT_EQ(Read(0, &entries), kThreads * kEach);
  ASSERT_EQ(entries.size(), kCapacity);
  int64_t last[kThreads] = {};
  for (const Entry& e : entries) {
    ASSERT_GE(e.hop, kCaller);
    ASSERT_LT(e.hop, kCaller + kThreads);
    EXPECT_GE(e.ns, last[e.hop - kCaller]);
    last[e.hop - kCaller] = e.ns;
  }
  // Reading on from where a read stopped takes only what came after.
  entries.clear();
  Mark(kCallerDone);
  EXPECT_EQ(Read(kThreads * kEach, &entries), kThreads * kEach + 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].hop, kCallerDone);
}

}  // namespace
}  // namespace kyx::platform::hop_trace
