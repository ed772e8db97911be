/*
 * Runs the registry key interface against real store files: value round trips, size queries,
 * enumeration, deletion, change notification, concurrent writers, damaged files and access checks.
 * Each fixture test points two environment variables at a fresh temporary folder, so its roots
 * start empty and the store text can be read or damaged directly on disk. Where a second process
 * is needed, the test starts this same program again with a filter naming one disabled helper
 * case. The child shares the roots through its environment, and its exit code tells the parent
 * whether the helper's expectations held.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "platform/process.h"
#include "platform/waitable.h"

namespace kyx::platform {
namespace {

// No terminator is added, so the result suits binary values: "x" becomes the single byte 0x78.
std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Takes two digits per byte, so "6869" gives 0x68 0x69. The bound i + 1 < size leaves out an odd
// last digit and also copes with empty input, where size - 1 would wrap around.
std::vector<uint8_t> HexToBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// UTF-16LE bytes of `text` with a final zero, as Python's codec makes them.
std::vector<uint8_t> PythonUtf16(const std::string& text) {
  // The text reaches the shell between single quotes, so it must not contain one itself; double
  // quotes and backslashes pass through unchanged. The final zero is added inside Python because a
  // command argument cannot carry one. For "hi" the output is 680069000000, six bytes.
  const std::string cmd = std::string(KYX_PYTHON3) +
                          " -c \"import sys; sys.stdout.write((sys.argv[1] + '\\0')"
                          ".encode('utf-16-le').hex())\" '" +
                          text + "'";
  // If the pipe cannot be opened, hex stays empty and the caller gets no bytes. Long output
  // arrives in pieces of up to 255 characters, which the loop joins.
  FILE* p = popen(cmd.c_str(), "r");
  std::string hex;
  char buf[256];
  while (p && fgets(buf, sizeof(buf), p)) hex += buf;
  if (p) pclose(p);
  return HexToBytes(hex);
}

// A file that cannot be opened reads as an empty string, so a caller sees a failed text comparison
// and not an error. Binary mode keeps the bytes exact for the check that a store was left
// unchanged.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own machine and user roots.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kyxreg-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // Only the paths are set here. The folders do not exist yet, so the first Create in a test
    // also has to bring its root into being.
    machine_ = base_ + "/machine";
    user_ = base_ + "/user";
    setenv("KYX_REGISTRY_MACHINE_ROOT", machine_.c_str(), 1);
    setenv("KYX_REGISTRY_USER_ROOT", user_.c_str(), 1);
  }
  void TearDown() override {
    std::system(("rm -rf '" + base_ + "'").c_str());
    unsetenv("KYX_REGISTRY_MACHINE_ROOT");
    unsetenv("KYX_REGISTRY_USER_ROOT");
  }
  // Entries in NAME=value form that point a child at this test's roots, so that both processes
  // work on the same store files.
  std::vector<std::string> ChildEnv() const {
    return {"KYX_REGISTRY_MACHINE_ROOT=" + machine_, "KYX_REGISTRY_USER_ROOT=" + user_};
  }
  // Runs one of the helper cases below in a new process of this program.
  ErrorCode SpawnHelper(const std::string& name, std::vector<std::string> env,
                        ChildProcess* child) {
    // The caller's entries go after the fixture's. The unprivileged test passes a second
    // KYX_REGISTRY_USER_ROOT this way and depends on the later one taking effect.
    auto all = ChildEnv();
    all.insert(all.end(), env.begin(), env.end());
    // The filter alone is not enough: without the flag for disabled tests, gtest would skip the
    // chosen helper and the child would still exit with 0, which looks like success.
    return ChildProcess::Spawn({ExecutablePath(), "--gtest_also_run_disabled_tests",
                                "--gtest_filter=RegistryHelper.DISABLED_" + name},
                               all, child);
  }
  // Gives 0 when the helper's expectations all held, and -1 when the child could not be started.
  // Since code begins at -1, an exit code that was never filled in does not pass for success
  // either.
  int RunHelper(const std::string& name, std::vector<std::string> env = {}) {
    ChildProcess child;
    if (SpawnHelper(name, std::move(env), &child) != kErrorSuccess) return -1;
    child.Wait();
    int code = -1;
    child.ExitCode(&code);
    return code;
  }

  // Both roots lie below base_, so removing that one folder clears what a test wrote.
  std::string base_, machine_, user_;
};

// Writes through one key and reads through a second one opened with different letter case, so it
// checks lossless storage and case-blind path lookup together.
TEST_F(RegistryTest, EveryValueTypeRoundTripsByteForByte) {
  RegistryKey key;
  bool created = false;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kMachine, "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService",
                                kKeyAllAccess, &key, &created),
            kErrorSuccess);
  EXPECT_TRUE(created);
  struct Case {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> multi = PythonUtf16("first");
  for (uint8_t b : PythonUtf16("second")) multi.push_back(b);
  // Each string already ends in its own zero unit; these two bytes are the extra zero that ends
  // the list. The total is 12 bytes for "first", 14 for "second" and 2 here, 28 in all.
  multi.push_back(0);
  multi.push_back(0);
  // Besides data in its usual form, the list holds data that a typed text form cannot express:
  // three bytes of sz are not whole UTF-16 units, two bytes are too few for a dword, and type 42
  // has no name. The value name with a line break and quotes depends on escaping to stay on one
  // line of the file.
  const std::vector<Case> cases = {
      {"plain", kRegSz, PythonUtf16("h\xc3\xa9llo \xf0\x9f\x98\x80 \"quoted\" back\\slash")},
      {"", kRegSz, PythonUtf16("default value")},
      {"expand", kRegExpandSz, PythonUtf16("%TEMP%\\x")},
      {"blob", kRegBinary, {0x00, 0xFF, 0x10, 0x00, 0x0A}},
      {"emptyblob", kRegBinary, {}},
      {"dword", kRegDword, {0x04, 0x00, 0x00, 0x80}},
      {"qword", kRegQword, {1, 2, 3, 4, 5, 6, 7, 0xFF}},
      {"multi", kRegMultiSz, multi},
      {"emptymulti", kRegMultiSz, {0, 0}},
      // Bytes not in the usual form are kept exactly too.
      {"odd sz", kRegSz, {0x41, 0x00, 0x42}},
      {"sz without zero", kRegSz, {0x41, 0x00}},
      {"short dword", kRegDword, {1, 2}},
      {"line\nbreak=\"name\"", 42, {9, 8, 7}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(key.SetValue(c.name, c.type, c.data), kErrorSuccess) << c.name;
  }
  // A fresh open reads what the file holds.
  RegistryKey again;
  ASSERT_EQ(RegistryKey::Open(RegistryRoot::kMachine, "software\\TARVEX, INC.\\tarvex kyxservice",
                              kKeyRead, &again),
            kErrorSuccess);
  for (const auto& c : cases) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(again.QueryValue(c.name, &type, &data), kErrorSuccess) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
  // The file is readable by a person.
  const std::string text = ReadFile(machine_ + "/store.reg");
  // The key line keeps the spelling used at creation, although the second open used another.
  EXPECT_NE(text.find("[SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService]"), std::string::npos) << text;
  // The bytes 04 00 00 80 are little-endian, so the number in the text is 80000004.
  EXPECT_NE(text.find("\"dword\"=dword:80000004"), std::string::npos) << text;
  EXPECT_NE(text.find("@=sz:\"default value\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"multi\"=multi_sz:\"first\",\"second\""), std::string::npos) << text;
}

// Walks through the size protocol: a null buffer asks for the size, a buffer that is too small
// gets kErrorMoreData and the needed size, and a large enough one gets the data and its length.
TEST_F(RegistryTest, QueryFollowsTheMoreDataRule) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kUser, "Software\\X", kKeyAllAccess, &key),
            kErrorSuccess);
  const auto data = PythonUtf16("abc");  // 8 bytes
  ASSERT_EQ(key.SetValue("v", kRegSz, data), kErrorSuccess);
  uint32_t type = 0, size = 0;
  EXPECT_EQ(key.QueryValue("v", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, kRegSz);
  uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // size goes in as the buffer's capacity and comes out as the data's length, so it has to be set
  // again before each call. Here 4 goes in and 8 comes back.
  size = sizeof(small);
  EXPECT_EQ(key.QueryValue("v", nullptr, small, &size), kErrorMoreData);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(small[0], 0xEE);  // nothing copied
  uint8_t big[16];
  size = sizeof(big);
  // The value was set as "v"; asking for "V" shows that value names ignore case too.
  EXPECT_EQ(key.QueryValue("V", nullptr, big, &size), kErrorSuccess);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::vector<uint8_t>(big, big + 8), data);
  EXPECT_EQ(key.QueryValue("missing", &type, nullptr, &size), kErrorFileNotFound);
  // A buffer without a size has no known capacity, so the call is refused before any copy.
  EXPECT_EQ(key.QueryValue("v", nullptr, big, nullptr), kErrorInvalidParameter);
  RegistryKey none;
  EXPECT_EQ(none.QueryValue("v", &type, nullptr, &size), kErrorInvalidHandle);
  // Open does not create what is missing, unlike Create, which made every element of its path
  // above.
  EXPECT_EQ(RegistryKey::Open(RegistryRoot::kUser, "Software\\Nope", kKeyRead, &none),
            kErrorFileNotFound);
  // A read-only key refuses writes.
  RegistryKey ro;
  ASSERT_EQ(RegistryKey::Open(RegistryRoot::kUser, "Software\\X\\", kKeyRead, &ro), kErrorSuccess);
  EXPECT_EQ(ro.SetValue("w", kRegBinary, Bytes("x")), kErrorAccessDenied);
}

// Subkeys and values follow different orders: subkeys come back sorted by name, values in the
// order they were set. The second half removes keys and checks what a key still open on a deleted
// path reports.
TEST_F(RegistryTest, EnumerationOrderAndDeletion) {
  RegistryKey key, sub;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kMachine, "A", kKeyAllAccess, &key), kErrorSuccess);
  for (const char* name : {"beta", "Alpha", "gamma"}) {
    ASSERT_EQ(key.CreateSubKey(name, kKeyAllAccess, &sub), kErrorSuccess);
  }
  for (const char* name : {"z", "a", "m"}) {
    ASSERT_EQ(key.SetValue(name, kRegBinary, Bytes(name)), kErrorSuccess);
  }
  std::vector<std::string> keys, values;
  std::string name;
  // The loop stops at any result but success, so an early error would show up as a short list
  // below. The separate checks at index 3 confirm that the normal end is kErrorNoMoreItems.
  for (uint32_t i = 0; key.EnumKey(i, &name) == kErrorSuccess; ++i) keys.push_back(name);
  for (uint32_t i = 0; key.EnumValue(i, &name, nullptr, nullptr) == kErrorSuccess; ++i) {
    values.push_back(name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(key.EnumKey(3, &name), kErrorNoMoreItems);
  EXPECT_EQ(key.EnumValue(3, &name, nullptr, nullptr), kErrorNoMoreItems);

  // beta exists already, so only deep is new. sub now stands for deep, which lets the later checks
  // see what happens to an open key when a parent's tree is deleted.
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kMachine, "A\\beta\\deep", kKeyAllAccess, &sub),
            kErrorSuccess);
  // DeleteKey takes only a key without subkeys. DeleteTree is what removes beta together with
  // deep.
  EXPECT_EQ(key.DeleteKey("beta"), kErrorAccessDenied);  // has a subkey
  EXPECT_EQ(key.DeleteKey("gamma"), kErrorSuccess);
  EXPECT_EQ(key.DeleteKey("gamma"), kErrorFileNotFound);
  EXPECT_EQ(key.DeleteTree("BETA"), kErrorSuccess);
  // The open key below the deleted tree now reports its deletion.
  EXPECT_EQ(sub.SetValue("x", kRegBinary, Bytes("x")), kErrorKeyDeleted);
  EXPECT_EQ(sub.EnumKey(0, &name), kErrorKeyDeleted);
  EXPECT_EQ(key.DeleteValue("a"), kErrorSuccess);
  EXPECT_EQ(key.DeleteValue("a"), kErrorFileNotFound);
  keys.clear();
  for (uint32_t i = 0; key.EnumKey(i, &name) == kErrorSuccess; ++i) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha"}));
  // A control character is refused in a key name, while the round-trip test shows a line break
  // being accepted in a value name.
  EXPECT_EQ(key.CreateSubKey("bad\x01name", kKeyAllAccess, &sub), kErrorInvalidParameter);
}

// Covers the rules of a change request: what the filter and the subtree flag let through, that it
// fires once, and that closing the key cancels it.
TEST_F(RegistryTest, NotifyFiresOnceForTheWatchedKey) {
  RegistryKey key, child;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kMachine, "W", kKeyAllAccess, &key), kErrorSuccess);
  ASSERT_EQ(key.CreateSubKey("child", kKeyAllAccess, &child), kErrorSuccess);
  // With automatic reset, a successful wait clears the event, so each later step starts unsignaled
  // without an explicit reset.
  Event changed(Event::Reset::kAuto);
  // Without the subtree, a change in a subkey goes unnoticed.
  ASSERT_EQ(key.NotifyChange(false, kNotifyChangeLastSet, changed.handle()), kErrorSuccess);
  ASSERT_EQ(child.SetValue("x", kRegDword, std::vector<uint8_t>{1, 0, 0, 0}), kErrorSuccess);
  // The child's write does not use the request up. The same request is still pending and fires for
  // the logLevel write that follows.
  EXPECT_EQ(WaitForOne(changed.handle(), 0).status, WaitResult::Status::kTimeout);
  ASSERT_EQ(key.SetValue("logLevel", kRegDword, std::vector<uint8_t>{4, 0, 0, 0}), kErrorSuccess);
  EXPECT_EQ(WaitForOne(changed.handle(), 5000).status, WaitResult::Status::kSignaled);
  // Used up: a second change needs a new request.
  ASSERT_EQ(key.SetValue("logLevel", kRegDword, std::vector<uint8_t>{5, 0, 0, 0}), kErrorSuccess);
  EXPECT_EQ(WaitForOne(changed.handle(), 0).status, WaitResult::Status::kTimeout);
  // With the subtree, the subkey counts.
  ASSERT_EQ(key.NotifyChange(true, kNotifyChangeLastSet, changed.handle()), kErrorSuccess);
  ASSERT_EQ(child.SetValue("x", kRegDword, std::vector<uint8_t>{2, 0, 0, 0}), kErrorSuccess);
  EXPECT_EQ(WaitForOne(changed.handle(), 5000).status, WaitResult::Status::kSignaled);
  // Name changes: a new subkey.
  ASSERT_EQ(key.NotifyChange(false, kNotifyChangeName, changed.handle()), kErrorSuccess);
  ASSERT_EQ(key.SetValue("ignored", kRegDword, std::vector<uint8_t>{2, 0, 0, 0}), kErrorSuccess);
  // A value write is not a name change, so the request stays pending until the new subkey below
  // fires it.
  EXPECT_EQ(WaitForOne(changed.handle(), 0).status, WaitResult::Status::kTimeout);
  RegistryKey other;
  ASSERT_EQ(key.CreateSubKey("other", kKeyAllAccess, &other), kErrorSuccess);
  EXPECT_EQ(WaitForOne(changed.handle(), 5000).status, WaitResult::Status::kSignaled);
  // Closing the key cancels its requests.
  ASSERT_EQ(key.NotifyChange(false, kNotifyChangeLastSet, changed.handle()), kErrorSuccess);
  RegistryKey writer;
  // A second key on the same path is needed because key is closed before the write that must go
  // unnoticed.
  ASSERT_EQ(RegistryKey::Open(RegistryRoot::kMachine, "W", kKeyAllAccess, &writer), kErrorSuccess);
  key.Close();
  ASSERT_EQ(writer.SetValue("after", kRegDword, std::vector<uint8_t>{2, 0, 0, 0}), kErrorSuccess);
  EXPECT_EQ(WaitForOne(changed.handle(), 0).status, WaitResult::Status::kTimeout);
  EXPECT_EQ(writer.NotifyChange(false, kNotifyChangeLastSet, Handle{}), kErrorInvalidHandle);
}

TEST_F(RegistryTest, NotifySeesAChangeMadeByAnotherProcess) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kMachine, "SOFTWARE\\Watched", kKeyAllAccess, &key),
            kErrorSuccess);
  Event changed(Event::Reset::kManual);
  // The request is made before the child starts, so the child's write cannot slip in ahead of it.
  ASSERT_EQ(key.NotifyChange(false, kNotifyChangeLastSet, changed.handle()), kErrorSuccess);
  ASSERT_EQ(RunHelper("SetWatchedValue"), 0);
  // RunHelper returns only after the child has ended, so the write is already done. The wait
  // covers just the time this process needs to notice it.
  EXPECT_EQ(WaitForOne(changed.handle(), 30000).status, WaitResult::Status::kSignaled);
  uint32_t size = 0;
  // key was opened before the child's write, yet it finds the new value, so an open key does not
  // go on showing the store as it was at opening.
  EXPECT_EQ(key.QueryValue("fromChild", nullptr, nullptr, &size), kErrorSuccess);
}

// Values each writer process adds to one key. Every write reads, edits and
// rewrites (and syncs) the whole store under its lock, so the two writers
// interleave for most of their run; a few hundred each keep that true
// without making the test take minutes (1000 each took 20 s, and 200 s under
// TSan, past its time limit under load).
constexpr int kWritesEach = 200;

// The writers use separate names in one key, a0 to a199 and b0 to b199. A missing name therefore
// means that one process rewrote the store from a copy without the other's change.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kEach = kWritesEach;
  ChildProcess a, b;
  // Both children are started before either is waited for. RunHelper would not do here, since it
  // waits for the first and the writers would never overlap.
  ASSERT_EQ(SpawnHelper("WriteMany", {"KYX_TEST_WRITER=a"}, &a), kErrorSuccess);
  ASSERT_EQ(SpawnHelper("WriteMany", {"KYX_TEST_WRITER=b"}, &b), kErrorSuccess);
  ASSERT_TRUE(a.Wait());
  ASSERT_TRUE(b.Wait());
  int code = -1;
  ASSERT_TRUE(a.ExitCode(&code));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(b.ExitCode(&code));
  EXPECT_EQ(code, 0);
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(RegistryRoot::kMachine, "Many", kKeyRead, &key), kErrorSuccess);
  for (const char* writer : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) {
      std::vector<uint8_t> data;
      uint32_t type = 0;
      const std::string name = std::string(writer) + std::to_string(i);
      ASSERT_EQ(key.QueryValue(name, &type, &data), kErrorSuccess) << name;
      // The data repeats the name, so a value stored under the wrong name would show as well.
      EXPECT_EQ(data, Bytes(name));
    }
  }
}

// The same check within one process, where the four threads each hold their own key object on the
// same path.
TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. An ASSERT in here returns only
    // from the lambda, so a failing thread stops its own writes while the others finish, and the
    // count below comes out short.
    threads.emplace_back([t] {
      RegistryKey key;
      ASSERT_EQ(RegistryKey::Create(RegistryRoot::kUser, "Software\\Threads", kKeyAllAccess, &key),
                kErrorSuccess);
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_EQ(key.SetValue(name, kRegBinary, Bytes(name)), kErrorSuccess);
      }
    });
  }
  for (auto& t : threads) t.join();
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(RegistryRoot::kUser, "Software\\Threads", kKeyRead, &key),
            kErrorSuccess);
  // Null outputs are allowed, so the call serves as a plain existence test. count stops at the
  // first index that fails, which should be 4 * 50 = 200.
  uint32_t count = 0;
  while (key.EnumValue(count, nullptr, nullptr, nullptr) == kErrorSuccess) ++count;
  EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kEach));
}

TEST_F(RegistryTest, CorruptStoreGivesAClearErrorAndIsNotOverwritten) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kUser, "Software\\Y", kKeyAllAccess, &key),
            kErrorSuccess);
  const std::string file = user_ + "/store.reg";
  // The header and the key line are well formed; the fault is the dword data on the third line,
  // which is the line the problem text must name.
  const std::string broken = "KYXREG 1\n[Software]\n\"v\"=dword:nothex\n";
  {
    // The inner block closes the stream, so the text is on disk before the next registry call.
    // Writing in place also keeps the permission bits the store already had.
    std::ofstream out(file, std::ios::trunc);
    out << broken;
  }
  // A write has to parse the present store before it can produce a new one, so it fails just as
  // the query does, and the file comparison below shows that nothing was replaced.
  EXPECT_EQ(key.SetValue("v", kRegBinary, Bytes("x")), kErrorBadDb);
  uint32_t size = 0;
  EXPECT_EQ(key.QueryValue("v", nullptr, nullptr, &size), kErrorBadDb);
  RegistryKey other;
  EXPECT_EQ(RegistryKey::Create(RegistryRoot::kUser, "Software\\Z", kKeyAllAccess, &other),
            kErrorBadDb);
  EXPECT_EQ(ReadFile(file), broken);
  const std::string problem = DescribeStoreProblem(RegistryRoot::kUser);
  EXPECT_NE(problem.find(file), std::string::npos) << problem;
  EXPECT_NE(problem.find("line 3"), std::string::npos) << problem;
  EXPECT_EQ(DescribeStoreProblem(RegistryRoot::kMachine), "");
  // Not even a store.
  {
    std::ofstream out(file, std::ios::trunc);
    // The literal is split because \x takes in every hex digit that follows it, and the E would
    // become part of the escape.
    out << "\x7f"
           "ELF garbage";
  }
  EXPECT_EQ(RegistryKey::Open(RegistryRoot::kUser, "", kKeyRead, &other), kErrorBadDb);
}

// Mode 0666 lets group and others write. The content is still well formed, so the refusal comes
// from the permissions alone, and it applies even to opening for reading.
TEST_F(RegistryTest, StoreOthersCouldWriteIsRefused) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kUser, "Software\\Y", kKeyAllAccess, &key),
            kErrorSuccess);
  ASSERT_EQ(chmod((user_ + "/store.reg").c_str(), 0666), 0);
  RegistryKey other;
  EXPECT_EQ(RegistryKey::Open(RegistryRoot::kUser, "Software\\Y", kKeyRead, &other),
            kErrorAccessDenied);
}

// The folder from mkdtemp has mode 0700, so it must be opened to 0755 before the unprivileged
// child can reach the machine root inside it. The child then reads a store that this process owns
// as root.
TEST_F(RegistryTest, NonRootWritersAreRefusedTheMachineRootAndUserPolicies) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // Readable by everyone, writable by root only.
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  RegistryKey key;
  ASSERT_EQ(
      RegistryKey::Create(RegistryRoot::kMachine, "SOFTWARE\\Policies\\X", kKeyAllAccess, &key),
      kErrorSuccess);
  ASSERT_EQ(key.SetValue("v", kRegDword, std::vector<uint8_t>{1, 0, 0, 0}), kErrorSuccess);
  // The user root for the unprivileged child is its own folder.
  const std::string nobody_user = base_ + "/nobody";
  // The folder belongs to the ids the helper switches to, so the child can create its own user
  // store there.
  ASSERT_EQ(mkdir(nobody_user.c_str(), 0700), 0);
  ASSERT_EQ(chown(nobody_user.c_str(), 65534, 65534), 0);
  EXPECT_EQ(RunHelper("UnprivilegedWrites", {"KYX_REGISTRY_USER_ROOT=" + nobody_user}), 0);
  // Root itself may write the user's policies.
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kUser, "Software\\Policies\\P", kKeyAllAccess, &key),
            kErrorSuccess);
}

// ---- helper cases, run only in child processes ----

TEST(RegistryHelper, DISABLED_SetWatchedValue) {
  // Open and not Create: the parent must have made the key, and a missing one has to fail the
  // helper.
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(RegistryRoot::kMachine, "SOFTWARE\\Watched", kKeyAllAccess, &key),
            kErrorSuccess);
  ASSERT_EQ(key.SetValue("fromChild", kRegSz, PythonUtf16("hi")), kErrorSuccess);
}

// The parent chooses the name prefix through the environment. Both children call Create, so
// whichever comes first makes the key and the other opens it.
TEST(RegistryHelper, DISABLED_WriteMany) {
  const char* writer = std::getenv("KYX_TEST_WRITER");
  ASSERT_NE(writer, nullptr);
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kMachine, "Many", kKeyAllAccess, &key),
            kErrorSuccess);
  for (int i = 0; i < kWritesEach; ++i) {
    const std::string name = std::string(writer) + std::to_string(i);
    ASSERT_EQ(key.SetValue(name, kRegBinary, Bytes(name)), kErrorSuccess) << name;
  }
}

TEST(RegistryHelper, DISABLED_UnprivilegedWrites) {
  // The group has to change first, because after setuid the process no longer has the right to
  // change it.
  ASSERT_EQ(setgid(65534), 0);
  ASSERT_EQ(setuid(65534), 0);
  RegistryKey key;
  // Reading the machine root is fine; writing is not.
  ASSERT_EQ(RegistryKey::Open(RegistryRoot::kMachine, "SOFTWARE\\Policies\\X", kKeyAllAccess, &key),
            kErrorSuccess);
  uint32_t size = 0;
  EXPECT_EQ(key.QueryValue("v", nullptr, nullptr, &size), kErrorSuccess);
  // The key was opened with all access, so the refusal comes when the write is tried and not from
  // the rights asked for at opening.
  EXPECT_EQ(key.SetValue("v", kRegDword, std::vector<uint8_t>{2, 0, 0, 0}), kErrorAccessDenied);
  EXPECT_EQ(key.DeleteValue("v"), kErrorAccessDenied);
  RegistryKey other;
  EXPECT_EQ(RegistryKey::Create(RegistryRoot::kMachine, "SOFTWARE\\New", kKeyAllAccess, &other),
            kErrorAccessDenied);
  // The user's own store is writable, except its Policies subtree.
  ASSERT_EQ(RegistryKey::Create(RegistryRoot::kUser, "Software\\Mine", kKeyAllAccess, &other),
            kErrorSuccess);
  EXPECT_EQ(other.SetValue("v", kRegDword, std::vector<uint8_t>{2, 0, 0, 0}), kErrorSuccess);
  // The spelling differs from Software\Policies on purpose: the check must compare names without
  // regard to case.
  EXPECT_EQ(
      RegistryKey::Create(RegistryRoot::kUser, "software\\POLICIES\\X", kKeyAllAccess, &other),
      kErrorAccessDenied);
  RegistryKey soft;
  ASSERT_EQ(RegistryKey::Open(RegistryRoot::kUser, "Software", kKeyAllAccess, &soft),
            kErrorSuccess);
  // Nothing has created Policies in this user's store, yet the answer is access denied and not
  // file not found, so the check on the path comes before the lookup.
  EXPECT_EQ(soft.DeleteTree("Policies"), kErrorAccessDenied);
}

}  // namespace
}  // namespace kyx::platform
