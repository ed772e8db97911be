/*
 * Tests the process facts, clocks, child processes and module loading against the real system.
 * Expected values come from system calls, a shell command or fixed tables, and environment
 * variables are changed through a scoped helper that puts them back. The child tests run /bin/sh
 * and /bin/sleep, and the module tests load a small library whose path is set at build time. The
 * module tests depend on balanced loads and unloads, because the load count belongs to the whole
 * process.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/thread.h"
#include "platform/waitable.h"

namespace kyx::platform {
namespace {

// Returns what a command prints, without trailing line ends, so it can be compared with a plain
// name. If popen fails the result is empty.
std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof(buf), p)) out += buf;
  if (p) pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied, because the pointer from getenv may not survive the setenv below. A
  // null `value` removes the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Tells a variable that was unset from one that was set but empty, so the destructor restores
  // the right one of the two.
  bool had_;
  std::string old_;
};

TEST(ProcessTest, IdsNamesAndFolders) {
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(CurrentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
  // Ties this test to the name the build gives its executable.
  EXPECT_EQ(ExecutableName(), "platform_process_test");
  EXPECT_EQ(ExecutablePath()[0], '/');
  EXPECT_EQ(access(ExecutablePath().c_str(), X_OK), 0);
  EXPECT_EQ(CurrentUserName(), Shell("id -un"));
}

// The table covers unset and empty values, stray characters and a sign, and both sides of the
// 32-bit limit: 4294967295 is accepted, while 4294967296 falls back to 1. "0" is a valid session
// and must not be taken for a missing one.
TEST(ProcessTest, SessionIdFromTheEnvironment) {
  const struct {
    const char* value;
    uint32_t expected;
  } cases[] = {{nullptr, 1},
               {"", 1},
               {"7", 7},
               {"0", 0},
               {"12x", 1},
               {"-2", 1},
               {"4294967295", 4294967295u},
               {"4294967296", 1}};
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the original environment.
    ScopedEnv env("KYX_SESSION_ID", c.value);
    EXPECT_EQ(CurrentSessionId(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(ProcessTest, TempFolderEndsWithASlash) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {nullptr, "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/x/", "/x/"}, {"relative", "/tmp/"}};
  for (const auto& c : cases) {
    ScopedEnv env("TMPDIR", c.value);
    EXPECT_EQ(TempFolder(), c.expected);
  }
}

TEST(ClockTest, WallClockAgreesWithTheCLibrary) {
  const uint64_t ms = UnixTimeMs();
  const time_t now = time(nullptr);
  // time() counts whole seconds and is read after ms, so two seconds of slack are allowed on
  // either side.
  EXPECT_LE(static_cast<uint64_t>(now) * 1000 - 2000, ms);
  EXPECT_LE(ms, static_cast<uint64_t>(now) * 1000 + 2000);
  // With a fixed zone local time is UTC plus its offset.
  ScopedEnv tz("TZ", "UTC-3");
  // In POSIX zone strings a positive offset lies west of Greenwich, so "UTC-3" is three hours
  // ahead of UTC. tzset makes the C library take up the new value.
  tzset();
  CalendarTime utc, local;
  do {
    utc = UtcTime();
    local = LocalTime();
  } while (utc.minute != local.minute);  // not across a minute boundary
  // The remainder handles midnight: 22:00 UTC is 01:00 local time, and (22 + 3) % 24 = 1.
  EXPECT_EQ(local.hour, (utc.hour + 3) % 24);
  EXPECT_GE(utc.year, 2024);
  EXPECT_GE(utc.month, 1);
  EXPECT_LE(utc.month, 12);
  EXPECT_LE(utc.milliseconds, 999);
  EXPECT_LE(utc.day_of_week, 6);
}

TEST(ClockTest, MonotonicNeverGoesBack) {
  uint64_t last_ns = MonotonicNs(), last_ms = MonotonicMs();
  for (int i = 0; i < 10000; ++i) {
    const uint64_t ns = MonotonicNs(), ms = MonotonicMs();
    ASSERT_GE(ns, last_ns);
    ASSERT_GE(ms, last_ms);
    // Relies on ns being read before ms: a reading of 5999999 ns divides to 5, and the later
    // millisecond reading must be at least that.
    ASSERT_LE(ns / 1000000, ms);
    last_ns = ns;
    last_ms = ms;
  }
}

TEST(ChildProcessTest, ExitCodeAndHandle) {
  ChildProcess child;
  // The shell exits with 3 only if KYX_T is "bar", so the code also proves that the last of two
  // repeated entries reached the child. With "foo" the failed test would make it exit with 1.
  ASSERT_EQ(ChildProcess::Spawn({"/bin/sh", "-c", "test \"$KYX_T\" = bar && exit 3"},
                                {"KYX_T=foo", "KYX_T=bar"}, &child),
            kErrorSuccess);
  EXPECT_GT(child.pid(), 0u);
  // Never set, so the wait can end only through the child, at index 1.
  Event never(Event::Reset::kManual);
  const Handle handles[] = {never.handle(), child.handle()};
  const WaitResult r = WaitForMultiple(handles, false, kInfinite);
  EXPECT_EQ(r.status, WaitResult::Status::kSignaled);
  EXPECT_EQ(r.index, 1u);
  int code = -1;
  ASSERT_TRUE(child.ExitCode(&code));
  EXPECT_EQ(code, 3);
}

TEST(ChildProcessTest, KillAndErrors) {
  ChildProcess child;
  ASSERT_EQ(ChildProcess::Spawn({"/bin/sleep", "100"}, {}, &child), kErrorSuccess);
  int code = 0;
  EXPECT_FALSE(child.ExitCode(&code));
  // A zero timeout just polls, and the sleeping child has not exited.
  EXPECT_FALSE(child.Wait(0));
  child.Kill();
  // Kill does not wait for the end of the child, so the exit code is read only after this wait has
  // succeeded.
  ASSERT_TRUE(child.Wait());
  ASSERT_TRUE(child.ExitCode(&code));
  EXPECT_EQ(code, 128 + 9);
  ChildProcess bad;
  EXPECT_EQ(ChildProcess::Spawn({"sleep", "1"}, {}, &bad), kErrorInvalidParameter);
  EXPECT_EQ(ChildProcess::Spawn({}, {}, &bad), kErrorInvalidParameter);
  EXPECT_EQ(ChildProcess::Spawn({"/nonexistent/program"}, {}, &bad), kErrorFileNotFound);
  // None of the three failed calls may have put anything into `bad`.
  EXPECT_FALSE(bad.started());
  // Destroying a running child kills and reaps it.
  {
    ChildProcess scoped;
    ASSERT_EQ(ChildProcess::Spawn({"/bin/sleep", "100"}, {}, &scoped), kErrorSuccess);
  }
}

using ValueFn = int (*)();
using SetFlagFn = void (*)(int*);

// Loading the same path twice must give equal handles and run the attach hook once. The detach
// hook may run only when the second of the two unloads drops the last count.
TEST(ModuleTest, LoadFindCountAndHooks) {
  const std::string path = KYX_TEST_MODULE_PATH;
  ModuleHandle first, second;
  ASSERT_EQ(LoadModule(path, &first), kErrorSuccess);
  ASSERT_EQ(LoadModule(path, &second), kErrorSuccess);
  EXPECT_EQ(first, second);
  auto value = reinterpret_cast<ValueFn>(FindSymbol(first, "kyx_test_value"));
  auto attached = reinterpret_cast<ValueFn>(FindSymbol(first, "kyx_test_attached"));
  auto set_flag = reinterpret_cast<SetFlagFn>(FindSymbol(first, "kyx_test_set_detach_flag"));
  ASSERT_TRUE(value && attached && set_flag);
  EXPECT_EQ(value(), 42);
  EXPECT_EQ(attached(), 1);
  ErrorCode error = kErrorSuccess;
  EXPECT_EQ(FindSymbol(first, "no_such_symbol", &error), nullptr);
  EXPECT_EQ(error, kErrorProcNotFound);
  EXPECT_EQ(ModulePathOf(reinterpret_cast<const void*>(value)), path);
  // The library keeps this address and writes to it on unloading, so the variable has to live
  // until the last UnloadModule.
  int detached = 0;
  set_flag(&detached);
  ASSERT_EQ(UnloadModule(second), kErrorSuccess);
  EXPECT_EQ(detached, 0);  // one count left
  EXPECT_EQ(value(), 42);
  ASSERT_EQ(UnloadModule(first), kErrorSuccess);
  EXPECT_EQ(detached, 1);
}

TEST(ModuleTest, FindLoadedModuleMatchesOnlyLoadedLibraries) {
  ModuleHandle found;
  // The test library carries this shared-object name (see CMakeLists.txt).
  const std::string soname = "libkyx_platform_test_module.so.1";
  // Needs the library to be absent at this point, so every other test in this program must have
  // unloaded it.
  EXPECT_EQ(FindLoadedModule(soname, &found), kErrorModNotFound);  // never loads it
  ModuleHandle loaded;
  ASSERT_EQ(LoadModule(KYX_TEST_MODULE_PATH, &loaded), kErrorSuccess);
  ASSERT_EQ(FindLoadedModule(soname, &found), kErrorSuccess);
  EXPECT_EQ(found, loaded);
  EXPECT_NE(FindSymbol(found, "kyx_test_value"), nullptr);
  // A handle from FindLoadedModule is unloaded just like one from LoadModule, and the library is
  // expected to be gone only after both calls.
  ASSERT_EQ(UnloadModule(found), kErrorSuccess);
  ASSERT_EQ(UnloadModule(loaded), kErrorSuccess);
  EXPECT_EQ(FindLoadedModule(soname, &found), kErrorModNotFound);
  // A library of the C runtime is loaded in every program.
  ASSERT_EQ(FindLoadedModule("libc.so.6", &found), kErrorSuccess);
  EXPECT_EQ(UnloadModule(found), kErrorSuccess);
  EXPECT_EQ(FindLoadedModule("", &found), kErrorInvalidParameter);
  // The lookup takes a bare library name, so even an absolute path is refused as a parameter error
  // and not reported as a missing module.
  EXPECT_EQ(FindLoadedModule("/usr/lib/libc.so.6", &found), kErrorInvalidParameter);
}

TEST(ModuleTest, ErrorsAndPaths) {
  ModuleHandle m;
  std::string reason;
  EXPECT_EQ(LoadModule("libm.so.6", &m), kErrorInvalidParameter);  // never searched for
  EXPECT_EQ(LoadModule("", &m), kErrorInvalidParameter);
  // An absolute path gets past the parameter check, so here the load itself fails and must fill in
  // `reason`.
  EXPECT_EQ(LoadModule("/nonexistent/lib.so", &m, &reason), kErrorModNotFound);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(UnloadModule(ModuleHandle{}), kErrorInvalidHandle);
  ErrorCode error = kErrorSuccess;
  EXPECT_EQ(FindSymbol(ModuleHandle{}, "x", &error), nullptr);
  EXPECT_EQ(error, kErrorInvalidHandle);
  // The platform layer is linked into this program.
  EXPECT_EQ(CurrentModulePath(), ExecutablePath());
}

}  // namespace
}  // namespace kyx::platform
