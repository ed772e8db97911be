#include "lib/thread/vthread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/msg_catalog.h"
#include "lib/misc/testing/log_hooks_capture.h"

namespace {

class VThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { VThread_Init("kyxSeviceApp"); }
};

struct Seen {
  std::atomic<VThreadID> id{0};
  std::string name;
};

void RecordSelf(void* data) {
  auto* seen = static_cast<Seen*>(data);
  seen->name = VThread_CurName();
  seen->id = VThread_GetCurrentThreadId();
}

TEST_F(VThreadTest, InitNamesTheCallerOnceAndOnlyOnce) {
  // SetUp ran the first Init of this process on this thread (the main
  // thread of the test program), or an earlier test did.
  VThread_Init("somethingElse");
  EXPECT_STREQ("kyxSeviceApp", VThread_CurName());
}

TEST_F(VThreadTest, CreatorGetsTheIdTheThreadSees) {
  Seen seen;
  VThreadID id = 0;
  ASSERT_TRUE(VThread_CreateThread(RecordSelf, &seen, "worker", &id));
  EXPECT_NE(0u, id);
  VThread_DestroyThread(id);  // joins
  EXPECT_EQ(id, seen.id.load());
  EXPECT_EQ("worker", seen.name);
  bool found = false;
  for (const auto& line : kyx::testing::CapturedLogLines()) {
    if (line.text == "VTHREAD " + std::to_string(id) + " \"worker\"\n") found = true;
  }
  EXPECT_TRUE(found);
}

// How many of the stack sizes asked a thread did not run on. The C library
// may hand out a stack it kept from an ended thread, up to a few times the
// size asked, so each size is checked as a range.
int WrongStackSizes() {
  auto measure = [](void* data) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstacksize(&attr, static_cast<size_t*>(data));
    pthread_attr_destroy(&attr);
  };
  pthread_attr_t defaults;
  size_t defaultBytes = 0;
  if (pthread_getattr_default_np(&defaults) != 0) return 100;
  pthread_attr_getstacksize(&defaults, &defaultBytes);
  pthread_attr_destroy(&defaults);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    size_t asked;
    size_t atLeast;
    size_t below;
  };
  const Case cases[] = {
      {0, defaultBytes, 4 * defaultBytes},
      {kMiB, kMiB, defaultBytes},
      {kMiB + 1, kMiB + page, defaultBytes},
      {64 * kMiB, 64 * kMiB, 256 * kMiB},
  };
  int wrong = 0;
  for (const Case& c : cases) {
    size_t bytes = 0;
    VThreadID id = 0;
    if (!VThreadCreate(measure, &bytes, "stack", c.asked, &id)) return 100;
    VThread_DestroyThread(id);
    if (bytes < c.atLeast || bytes >= c.below) {
      fprintf(stderr, "asked %zu, ran on %zu\n", c.asked, bytes);
      ++wrong;
    }
  }
  return wrong;
}

// The stack a thread runs on is the size its creator named (in whole
// pages), smaller or larger than the system's default; 0 keeps the default.
// The threads run in a child process, so that their stacks are left neither
// in this one's cache nor in its address space for the tests that follow.
TEST_F(VThreadTest, ThreadsRunOnTheStackSizeAsked) {
  EXPECT_EXIT(_exit(WrongStackSizes()), ::testing::ExitedWithCode(0), "");
}

TEST_F(VThreadTest, NamesAreCutAndDefaulted) {
  struct Case {
    const char* given;
    std::string expected;  // empty: "vthread-<id>"
  };
  const std::string forty(40, 'n');
  // 30 ASCII bytes then a two-byte character: the cut must not split it.
  const std::string multibyte = std::string(30, 'm') + "\xC3\xA9" + "tail";
  const Case cases[] = {
      {"short", "short"},
      {forty.c_str(), std::string(31, 'n')},
      {multibyte.c_str(), std::string(30, 'm')},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    Seen seen;
    VThreadID id = 0;
    ASSERT_TRUE(VThread_CreateThread(RecordSelf, &seen, c.given, &id));
    VThread_DestroyThread(id);
    std::string expected = c.expected.empty() ? "vthread-" + std::to_string(id) : c.expected;
    EXPECT_EQ(expected, seen.name) << (c.given ? c.given : "(null)");
  }
}

TEST_F(VThreadTest, UnnamedHostThreadReportsHostAndItsId) {
  std::string name;
  VThreadID id = 0;
  std::thread host([&] {
    name = VThread_CurName();
    id = VThread_GetCurrentThreadId();
  });
  host.join();
  EXPECT_EQ("host-" + std::to_string(id), name);
}

TEST_F(VThreadTest, SetNameAndSetNameWithId) {
  std::string a, b;
  VThreadID id = 0;
  std::thread t([&] {
    VThread_SetName(std::string(50, 'a').c_str());
    a = VThread_CurName();
    VThread_SetNameWithId("pfx");
    b = VThread_CurName();
    id = VThread_GetCurrentThreadId();
  });
  t.join();
  EXPECT_EQ(std::string(31, 'a'), a);
  EXPECT_EQ("pfx-" + std::to_string(id), b);
}

void DestroySelf(void* data) {
  VThread_DestroyThread(VThread_GetCurrentThreadId());  // must not wait for itself
  static_cast<std::atomic<bool>*>(data)->store(true);
}

TEST_F(VThreadTest, DestroyingItselfDoesNotWait) {
  std::atomic<bool> done{false};
  VThreadID id = 0;
  ASSERT_TRUE(VThread_CreateThread(DestroySelf, &done, "self", &id));
  while (!done.load()) std::this_thread::yield();
  VThread_DestroyThread(id);  // already gone from the table: ignored
  VThread_DestroyThread(0xFFFFFFFFull);
}

void Count(void* data) {
  static_cast<std::atomic<int>*>(data)->fetch_add(1);
}

TEST_F(VThreadTest, ManyThreadsStartAndJoin) {
  std::atomic<int> count{0};
  std::vector<VThreadID> ids;
  std::vector<std::thread> creators;
  std::mutex idsLock;
  for (int c = 0; c < 4; ++c) {
    creators.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        VThreadID id = 0;
        ASSERT_TRUE(VThread_CreateThread(Count, &count, nullptr, &id));
        std::lock_guard<std::mutex> hold(idsLock);
        ids.push_back(id);
      }
    });
  }
  for (auto& t : creators) t.join();
  for (VThreadID id : ids) VThread_DestroyThread(id);
  EXPECT_EQ(40, count.load());
}

// Concurrent first calls neither crash nor race (TSan), and exactly one of
// them initialises: its thread, and no other, takes the name it passed. In a
// fresh process of its own (the threadsafe death-test style re-runs the
// program), since any earlier call would have initialised already.
TEST(VThreadInitTest, ConcurrentFirstCallsAreSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::atomic<int> named{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([i, &named] {
            const std::string name = "initApp" + std::to_string(i);
            VThread_Init(name.c_str());
            if (name == VThread_CurName()) named.fetch_add(1);
          });
        }
        for (auto& t : threads) t.join();
        VThread_Init("later");  // without effect
        exit(named.load() == 1 && std::string(VThread_CurName()) != "later" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A thread that cannot start leaves the catalogue message in the caller's
// list (and logs nothing); a thread that ends frees what it left in its own.
TEST_F(VThreadTest, FailedStartLeavesTheMessageForTheCaller) {
  EXPECT_EXIT(
      {
        // No room for another thread's stack in this child.
        struct rlimit limit {};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = 0;
        FILE* statm = fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (statm != nullptr && fscanf(statm, "%lu", &pages) == 1) {
          limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (1 << 20);
        }
        if (statm != nullptr) fclose(statm);
        setrlimit(RLIMIT_AS, &limit);
        VThreadID id = 99;
        bool started = VThread_CreateThread([](void*) {}, nullptr, "nostack", &id);
        MsgThreadState* state = MsgGetThreadState(false);
        bool listed = state != nullptr && state->head != nullptr &&
                      std::string(state->head->id) == "msg.vthreadWin32.createThreadFailed";
        _exit(!started && id == 0 && listed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VThreadTest, AnEndingThreadFreesItsMessages) {
  struct Left {
    bool hadList = false;
  } left;
  VThreadID id = 0;
  ASSERT_TRUE(VThread_CreateThread(
      [](void* data) {
        Msg_Append("@&!*@*@(msg.test.left)left behind\n");
        static_cast<Left*>(data)->hadList = MsgGetThreadState(false) != nullptr;
      },
      &left, "leaver", &id));
  VThread_DestroyThread(id);
  EXPECT_TRUE(left.hadList);
  // Nothing to assert on the ended thread's list itself: the leak checker of
  // the sanitizer builds sees it if it was not freed.
}

}  // namespace
