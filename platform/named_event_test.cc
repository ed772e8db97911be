#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/module.h"
#include "platform/process.h"
#include "platform/waitable.h"

namespace kyx::platform {
namespace {

using Status = WaitResult::Status;

std::string UniqueName(const std::string& what) {
  return what + "_" + std::to_string(getpid()) + "_ASOCK_RX_EVENT_NAME";
}

class NamedHandle {
 public:
  NamedHandle() = default;
  ~NamedHandle() {
    if (h) CloseHandle(h);
  }
  Handle h;
};

TEST(NamedEventTest, SameNameSameEvent) {
  const std::string name = UniqueName("RPC#same");
  NamedHandle a, b;
  bool existed = true;
  ASSERT_EQ(CreateNamedEvent(name, Event::Reset::kAuto, false, &a.h, &existed), kErrorSuccess);
  EXPECT_FALSE(existed);
  // A second create opens the same event and keeps its reset kind.
  ASSERT_EQ(CreateNamedEvent(name, Event::Reset::kManual, true, &b.h, &existed), kErrorSuccess);
  EXPECT_TRUE(existed);
  EXPECT_NE(a.h, b.h);
  EXPECT_EQ(WaitForOne(b.h, 0).status, Status::kTimeout);
  ASSERT_EQ(SetEvent(a.h), kErrorSuccess);
  EXPECT_EQ(WaitForOne(b.h, 0).status, Status::kSignaled);
  EXPECT_EQ(WaitForOne(a.h, 0).status, Status::kTimeout);  // auto reset: consumed
  EXPECT_EQ(PulseEvent(a.h), kErrorNotSupported);
}

TEST(NamedEventTest, GoneWhenTheLastHandleCloses) {
  const std::string name = UniqueName("gone");
  Handle h;
  EXPECT_EQ(OpenNamedEvent(name, &h), kErrorFileNotFound);
  ASSERT_EQ(CreateNamedEvent(name, Event::Reset::kManual, true, &h), kErrorSuccess);
  Handle again;
  ASSERT_EQ(OpenNamedEvent(name, &again), kErrorSuccess);
  EXPECT_EQ(WaitForOne(again, 0).status, Status::kSignaled);
  ASSERT_EQ(CloseHandle(h), kErrorSuccess);
  ASSERT_EQ(CloseHandle(again), kErrorSuccess);
  EXPECT_EQ(OpenNamedEvent(name, &h), kErrorFileNotFound);
  EXPECT_EQ(SetEvent(again), kErrorInvalidHandle);
}

TEST(NamedEventTest, NamesAreNeverPaths) {
  Handle h;
  EXPECT_EQ(CreateNamedEvent("", Event::Reset::kAuto, false, &h), kErrorInvalidParameter);
  EXPECT_EQ(CreateNamedEvent(std::string(101, 'x'), Event::Reset::kAuto, false, &h),
            kErrorInvalidParameter);
  NamedHandle odd;
  ASSERT_EQ(
      CreateNamedEvent("../../etc/" + UniqueName("x/y\\z"), Event::Reset::kAuto, false, &odd.h),
      kErrorSuccess);
  EXPECT_EQ(SetEvent(odd.h), kErrorSuccess);
}

TEST(NamedEventTest, SomeoneElsesObjectIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  const std::string name = UniqueName("planted");
  std::string hex;
  for (unsigned char c : name) {
    static const char* digits = "0123456789abcdef";
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  const std::string path = "/dev/shm/kyx-event-0-" + hex;
  { std::ofstream(path) << ""; }
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  Handle h;
  EXPECT_EQ(CreateNamedEvent(name, Event::Reset::kAuto, false, &h), kErrorAccessDenied);
  unlink(path.c_str());
}

// The receive-thread shape: a wait over a local event and a named event
// that another process sets.
TEST(NamedEventTest, ProcessesSignalEachOther) {
  const std::string ping = UniqueName("ping"), pong = UniqueName("pong");
  NamedHandle ping_h, pong_h;
  ASSERT_EQ(CreateNamedEvent(ping, Event::Reset::kAuto, false, &ping_h.h), kErrorSuccess);
  ASSERT_EQ(CreateNamedEvent(pong, Event::Reset::kAuto, false, &pong_h.h), kErrorSuccess);
  ChildProcess child;
  ASSERT_EQ(ChildProcess::Spawn({ExecutablePath(), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=NamedEventHelper.DISABLED_Echo"},
                                {"KYX_TEST_PING=" + ping, "KYX_TEST_PONG=" + pong}, &child),
            kErrorSuccess);
  Event local(Event::Reset::kManual);
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(SetEvent(ping_h.h), kErrorSuccess);
    const Handle handles[] = {local.handle(), pong_h.h, child.handle()};
    const WaitResult r = WaitForMultiple(handles, false, kInfinite);
    ASSERT_EQ(r.status, Status::kSignaled);
    ASSERT_EQ(r.index, 1u) << "round " << round;
  }
  ASSERT_TRUE(child.Wait());
  int code = -1;
  ASSERT_TRUE(child.ExitCode(&code));
  EXPECT_EQ(code, 0);
}

TEST(NamedEventHelper, DISABLED_Echo) {
  Handle ping, pong;
  ASSERT_EQ(OpenNamedEvent(getenv("KYX_TEST_PING"), &ping), kErrorSuccess);
  ASSERT_EQ(OpenNamedEvent(getenv("KYX_TEST_PONG"), &pong), kErrorSuccess);
  Event local(Event::Reset::kManual);
  for (int round = 0; round < 50; ++round) {
    const Handle handles[] = {local.handle(), ping};
    const WaitResult r = WaitForMultiple(handles, false, 30000);
    ASSERT_EQ(r.status, Status::kSignaled);
    ASSERT_EQ(r.index, 1u);
    ASSERT_EQ(SetEvent(pong), kErrorSuccess);
  }
  CloseHandle(ping);
  CloseHandle(pong);
}

}  // namespace
}  // namespace kyx::platform
