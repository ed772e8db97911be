#include "lib/file/file_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/testing/helper_process.h"
#include "lib/file/testing/temp_env.h"
#include "lib/misc/testing/log_hooks_capture.h"

namespace {

using kyx::testing::HelperProcess;
using FileLockTest = kyx::testing::TempFolderTest;

int CountMembers(const std::string& lockDir) {
  char** names = nullptr;
  int n = File_ListDirectory(lockDir.c_str(), 0, &names);
  int members = 0;
  for (int i = 0; i < n; i++) {
    members += names[i][0] == 'M';
    free(names[i]);
  }
  free(names);
  return members;
}

bool HasLogLine(const std::string& part) {
  for (const auto& line : kyx::testing::CapturedLogLines()) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(FileLockTest, MemberRecordFormat) {
  std::string f = Path("file");
  int err = -1;
  FileLockToken* token = FileLock_Lock(f.c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(err, 0);
  char** names = nullptr;
  ASSERT_EQ(File_ListDirectory((f + ".lck").c_str(), 0, &names), 1);
  std::string member = names[0];
  free(names[0]);
  free(names);
  ASSERT_EQ(member.size(), 10u);
  EXPECT_EQ(member[0], 'M');
  std::ifstream in(f + ".lck/" + member, std::ios::binary);
  std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(record.size(), 512u);
  std::string text(record.c_str());
  EXPECT_EQ(record.find_first_not_of('\0', text.size()), std::string::npos);
  char* exec = FileLockGetExecutionID();
  std::string expectedStart = std::string(FileLockGetMachineID()) + " " + exec + " ";
  free(exec);
  EXPECT_EQ(text.rfind(expectedStart, 0), 0u) << text;
  EXPECT_NE(text.find(" X "), std::string::npos);
  EXPECT_NE(text.find(" lc=" + std::to_string(FileLockLocationChecksum((f + ".lck").c_str()))),
            std::string::npos);
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
  EXPECT_FALSE(File_Exists((f + ".lck").c_str()));
}

TEST_F(FileLockTest, SharedLockersHoldTogetherExclusiveWaits) {
  std::string f = Path("file");
  FileLockToken* a = FileLock_Lock(f.c_str(), true, 1000, nullptr, nullptr);
  FileLockToken* b = FileLock_Lock(f.c_str(), true, 1000, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  int err = 0;
  MsgList* messages = nullptr;
  EXPECT_EQ(FileLock_Lock(f.c_str(), false, 300, &err, &messages), nullptr);
  EXPECT_EQ(err, EAGAIN);
  ASSERT_NE(messages, nullptr);
  EXPECT_STREQ(messages->id, "msg.fileLock.win32");
  MsgList_Free(messages);
  EXPECT_EQ(CountMembers(f + ".lck"), 2);  // the timed-out locker left nothing
  EXPECT_TRUE(FileLock_Unlock(a, nullptr, nullptr));
  EXPECT_TRUE(FileLock_Unlock(b, nullptr, nullptr));
  FileLockToken* x = FileLock_Lock(f.c_str(), false, 1000, nullptr, nullptr);
  ASSERT_NE(x, nullptr);
  // A shared locker from another process waits for the exclusive one.
  HelperProcess reader({"lock", f, "S", "0"});
  usleep(300 * 1000);
  EXPECT_EQ(CountMembers(f + ".lck"), 2);
  EXPECT_TRUE(FileLock_Unlock(x, nullptr, nullptr));
  EXPECT_EQ(reader.ReadLine(), "locked");
  EXPECT_EQ(reader.Wait(), 0);
}

TEST_F(FileLockTest, NoWaitFailsAtOnceWithoutTimeoutLine) {
  std::string f = Path("file");
  FileLockToken* x = FileLock_Lock(f.c_str(), false, 0, nullptr, nullptr);
  ASSERT_NE(x, nullptr);
  kyx::testing::ClearCapturedLogLines();
  int err = 0;
  EXPECT_EQ(FileLock_Lock(f.c_str(), true, 0, &err, nullptr), nullptr);
  EXPECT_EQ(err, EAGAIN);
  EXPECT_FALSE(HasLogLine("timeout on"));
  EXPECT_TRUE(FileLock_Unlock(x, nullptr, nullptr));
}

TEST_F(FileLockTest, PlainFileInPlaceOfTheLockDirectory) {
  std::string f = Path("file");
  std::ofstream(f + ".lck") << "old";
  kyx::testing::ClearCapturedLogLines();
  int err = 0;
  EXPECT_EQ(FileLock_Lock(f.c_str(), false, 100, &err, nullptr), nullptr);
  EXPECT_EQ(err, EBUSY);
  EXPECT_TRUE(HasLogLine("exists; an old style lock file?"));
}

TEST_F(FileLockTest, LeftoversOfEndedLockersAreRemoved) {
  std::string f = Path("file");
  std::string dir = f + ".lck";
  ASSERT_TRUE(File_EnsureDirectory(dir.c_str()));
  // A member of a process that has ended (pid 1 with another start time
  // cannot be ours; a pid beyond the kernel's limit does not exist).
  char record[512] = {};
  snprintf(record, sizeof record, "%s 999999999-5(gone) 7 X 5 lc=1", FileLockGetMachineID());
  std::ofstream(dir + "/M00007.lck", std::ios::binary).write(record, sizeof record);
  // A member record of the wrong size, and a foreign file name.
  std::ofstream(dir + "/M00008.lck", std::ios::binary).write(record, 511);
  std::ofstream(dir + "/junk.txt") << "x";
  FileLockToken* x = FileLock_Lock(f.c_str(), false, 2000, nullptr, nullptr);
  ASSERT_NE(x, nullptr);
  EXPECT_FALSE(File_Exists((dir + "/M00007.lck").c_str()));
  EXPECT_FALSE(File_Exists((dir + "/M00008.lck").c_str()));
  EXPECT_FALSE(File_Exists((dir + "/junk.txt").c_str()));
  EXPECT_TRUE(FileLock_Unlock(x, nullptr, nullptr));
}

TEST_F(FileLockTest, PhysicalDriveLocksLiveInTheSafeTemporaryFolder) {
  setenv("TMPDIR", dir_.c_str(), 1);
  char* tmp = File_GetSafeTmpDir(true);
  ASSERT_NE(tmp, nullptr);
  std::string expected = std::string(tmp) + "/pd7.lck";
  free(tmp);
  FileLockToken* token = FileLock_Lock("\\\\.\\PhysicalDrive7", false, 0, nullptr, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(File_IsDirectory(expected.c_str()));
  EXPECT_TRUE(FileLock_Unlock(token, nullptr, nullptr));
  EXPECT_FALSE(File_Exists(expected.c_str()));
  unsetenv("TMPDIR");
}

TEST_F(FileLockTest, ExecutionAndMachineIds) {
  char* mine = FileLockGetExecutionID();
  EXPECT_TRUE(FileLockValidExecutionID(mine));
  int pid = 0;
  unsigned long long created = 0;
  ASSERT_EQ(sscanf(mine, "%d-%llu", &pid, &created), 2);
  EXPECT_EQ(pid, getpid());
  std::string reused = std::to_string(pid) + "-" + std::to_string(created + 1);
  EXPECT_FALSE(FileLockValidExecutionID(reused.c_str()));
  EXPECT_FALSE(FileLockValidExecutionID("999999999"));
  EXPECT_TRUE(FileLockValidExecutionID("not a number"));
  free(mine);
  EXPECT_TRUE(FileLockMachineIDMatch("uuid=a-b", "uuid=a-b"));
  EXPECT_FALSE(FileLockMachineIDMatch("uuid=a-b", "uuid=a-c"));
  EXPECT_FALSE(FileLockMachineIDMatch("old", "uuid=a"));
  EXPECT_TRUE(FileLockMachineIDMatch("old", "old"));
  // djb2 over the lower-cased path, bytes taken as signed.
  EXPECT_EQ(FileLockLocationChecksum("AB"), (5381u * 33 + 'a') * 33 + 'b');
  EXPECT_EQ(FileLockLocationChecksum("\xff"), 5381u * 33 - 1);
}

TEST_F(FileLockTest, EightProcessesContendOneKilledWhileHolding) {
  std::string f = Path("shared");
  std::string counter = Path("counter");
  HelperProcess victim({"lock", f, "X", "600000"});
  ASSERT_TRUE(victim.started());
  ASSERT_EQ(victim.ReadLine(), "locked");
  constexpr int kRounds = 5;
  std::vector<std::unique_ptr<HelperProcess>> workers;
  for (int i = 0; i < 7; i++) {
    workers.push_back(std::make_unique<HelperProcess>(
        std::vector<std::string>{"count", f, counter, std::to_string(kRounds)}));
  }
  usleep(500 * 1000);
  // Nobody got past the holder.
  EXPECT_FALSE(File_Exists(counter.c_str()));
  victim.Kill();
  victim.Wait();
  for (auto& w : workers) EXPECT_EQ(w->Wait(), 0);
  std::ifstream in(counter);
  long value = 0;
  in >> value;
  EXPECT_EQ(value, 7 * kRounds);
  EXPECT_FALSE(File_Exists((f + ".lck").c_str()));
}

}  // namespace
