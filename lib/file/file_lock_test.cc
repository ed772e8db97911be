#include "lib/file/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/file_internal.h"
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
  EXPECT_NE(text.find(" start="), std::string::npos) << text;
  EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
  EXPECT_FALSE(File_Exists((f + ".lck").c_str()));
}

// NFS emulates flock with byte-range locks: a shared hold needs a
// descriptor open for reading, an exclusive one a descriptor open for
// writing.
int NfsFlock(int fd, int operation) {
  const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
  if (((operation & LOCK_SH) != 0 && mode == O_WRONLY) ||
      ((operation & LOCK_EX) != 0 && mode == O_RDONLY)) {
    errno = EBADF;
    return -1;
  }
  return flock(fd, operation);
}
int NoLocks(int, int) {
  errno = ENOLCK;
  return -1;
}

int CountEntries(const std::string& lockDir, char kind) {
  char** names = nullptr;
  int n = File_ListDirectory(lockDir.c_str(), 0, &names);
  int found = 0;
  for (int i = 0; i < n; i++) {
    found += names[i][0] == kind;
    free(names[i]);
  }
  free(names);
  return found;
}

// Only another process's hold (EWOULDBLOCK) stops an open: where the file
// system refuses or lacks holds, locks still work and leave nothing behind.
TEST_F(FileLockTest, LocksWorkWhereShareHoldsAreRefused) {
  const struct {
    const char* what;
    kyx::file::FlockFunction flock;
  } cases[] = {{"NFS rules", &NfsFlock}, {"no locks", &NoLocks}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kyx::file::SetFlockForTesting(c.flock);
    std::string f = Path(std::string("file-") + (c.flock == &NoLocks ? "none" : "nfs"));
    int err = -1;
    FileLockToken* x = FileLock_Lock(f.c_str(), false, 0, &err, nullptr);
    ASSERT_NE(x, nullptr) << strerror(err);
    EXPECT_EQ(CountEntries(f + ".lck", 'E'), 0);
    EXPECT_EQ(CountMembers(f + ".lck"), 1);
    EXPECT_EQ(FileLock_Lock(f.c_str(), true, 0, &err, nullptr), nullptr) << "still exclusive";
    EXPECT_EQ(err, EAGAIN);
    EXPECT_TRUE(FileLock_Unlock(x, nullptr, nullptr));
    FileLockToken* a = FileLock_Lock(f.c_str(), true, 0, &err, nullptr);
    FileLockToken* b = FileLock_Lock(f.c_str(), true, 0, &err, nullptr);
    ASSERT_NE(a, nullptr) << strerror(err);
    ASSERT_NE(b, nullptr) << strerror(err);
    EXPECT_EQ(CountEntries(f + ".lck", 'E'), 0);
    EXPECT_TRUE(FileLock_Unlock(a, nullptr, nullptr));
    EXPECT_TRUE(FileLock_Unlock(b, nullptr, nullptr));
    EXPECT_FALSE(File_Exists((f + ".lck").c_str())) << "nothing left behind";
  }
  kyx::file::SetFlockForTesting(nullptr);
}

// Root may read the firmware's UUID, other users may not: both must still
// know each other's lock records as this machine's, so that a holder that
// died is cleared whoever finds it.
TEST_F(FileLockTest, EveryUserNamesTheMachineAlike) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
  const std::string nobody = "65534";
  const mode_t oldMask = umask(0);
  for (const std::string& d :
       {dir_, dir_ + "/registry", dir_ + "/registry/machine", dir_ + "/registry/user"}) {
    ASSERT_EQ(chmod(d.c_str(), 0755), 0) << d;
  }
  // An SMBIOS table with one type-1 record (UUID bytes 0x10..0x1f), readable
  // by root only, as the kernel gives it; the installation id for all.
  std::vector<uint8_t> table = {1, 27, 0, 0, 0, 0, 0, 0};
  for (uint8_t b = 0x10; b < 0x20; ++b) table.push_back(b);
  table.insert(table.end(), {0, 0, 0, 0, 0, 127, 4, 0, 0, 0, 0});
  const std::string smbios = Path("dmi"), product = Path("product_uuid"),
                    machineId = Path("machine-id");
  std::ofstream(smbios, std::ios::binary)
      .write(reinterpret_cast<const char*>(table.data()),
             static_cast<std::streamsize>(table.size()));
  ASSERT_EQ(chmod(smbios.c_str(), 0400), 0);
  std::ofstream(machineId) << "0123456789abcdef0123456789abcdef\n";
  ASSERT_EQ(mkdir(Path("shared").c_str(), 0777), 0);
  const std::string target = Path("shared/file");
  auto as = [&](const std::string& uid, std::vector<std::string> what) {
    std::vector<std::string> args = {"as", uid, smbios, product, machineId};
    args.insert(args.end(), what.begin(), what.end());
    return std::make_unique<HelperProcess>(args);
  };
  auto idOf = [&](const std::string& uid) {
    auto helper = as(uid, {"id"});
    std::string id = helper->ReadLine();
    EXPECT_EQ(helper->Wait(), 0);
    return id;
  };
  const std::string firmwareId = "uuid=10-11-12-13-14-15-16-17-18-19-1a-1b-1c-1d-1e-1f";

  // Before root has asked, another user names the machine by its
  // installation id; a holder of that kind that died is cleared by root.
  EXPECT_EQ(idOf(nobody), "uuid=0123456789abcdef0123456789abcdef");
  {
    auto holder = as(nobody, {"lock", target});
    ASSERT_EQ(holder->ReadLine(), "locked");
  }  // killed while holding
  {
    auto holder = as("-", {"lock", target});
    ASSERT_EQ(holder->ReadLine(), "locked") << "root cleared the dead holder";
  }  // root's holder dies too
  // Root's answer is kept where every user reads it: from now on they agree.
  EXPECT_EQ(idOf("-"), firmwareId);
  EXPECT_EQ(idOf(nobody), firmwareId);
  {
    auto taker = as(nobody, {"lock", target});
    EXPECT_EQ(taker->ReadLine(), "locked") << "the other user cleared root's dead holder";
  }
  umask(oldMask);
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

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ThisBootID() {
  std::string id = ReadText("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  return id;
}

uint64_t OwnStartTicks() {
  uint64_t ticks = 0;
  EXPECT_TRUE(kyx::file::ParseProcStartTicks(ReadText("/proc/self/stat"), &ticks));
  return ticks;
}

TEST(FileLockLivenessTest, StartMarkIgnoresTheWallClockBootTime) {
  // A command name with spaces and parentheses; start ticks 4242.
  std::string stat = "77 (a ) b) S 1 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 4242 1000 10";
  uint64_t ticks = 0;
  ASSERT_TRUE(kyx::file::ParseProcStartTicks(stat, &ticks));
  EXPECT_EQ(ticks, 4242u);
  EXPECT_FALSE(kyx::file::ParseProcStartTicks("77 (x) S 1", &ticks));
  EXPECT_FALSE(kyx::file::ParseProcStartTicks("garbage", &ticks));

  // The wall-clock form of one start moves with the boot time, which a clock
  // step changes; the mark does not depend on it.
  uint64_t before = kyx::file::CreationFileTime(4242, 1700000000, 100);
  uint64_t after = kyx::file::CreationFileTime(4242, 1700003600, 100);
  EXPECT_EQ(after - before, 3600ull * 10000000ull);
  EXPECT_EQ(before, (1700000000ull + 11644473600ull) * 10000000ull + 424200000ull);
  EXPECT_EQ(kyx::file::CreationFileTime(4242, 0, 100), 0u);

  const std::string boot = "0b1e2f1c-5d8a-4c49-9f6e-2a0d3c4b5e6f";
  std::string mark = kyx::file::FormatStartMark(ticks, boot);
  EXPECT_EQ(mark, "4242@" + boot);
  struct Case {
    std::string mark;
    uint64_t liveTicks;
    std::string liveBoot;
    bool same;
  } cases[] = {
      {mark, 4242, boot, true},
      {mark, 4243, boot, false},                                    // pid reused
      {mark, 4242, "11111111-2222-3333-4444-555555555555", false},  // earlier boot
      {mark, 4242, "", true},                                       // boot id unknown now
      {"4242", 4242, boot, true},
      {"4242", 9, boot, false},
      {"x@" + boot, 9, boot, true},  // not a mark: nothing to judge by
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kyx::file::StartMarkMatches(c.mark, c.liveTicks, c.liveBoot), c.same) << c.mark;
  }
}

TEST_F(FileLockTest, ExecutionIdOfALiveProcessIsStable) {
  char* first = FileLockGetExecutionID();
  char* second = FileLockGetExecutionID();
  EXPECT_STREQ(first, second);
  EXPECT_TRUE(FileLockValidExecutionID(first));
  free(first);
  free(second);
}

// A member record written by a live process that read the wall-clock boot
// time before the clock was stepped: its execution id's creation time no
// longer agrees with ours, but its start mark does, so the holder keeps the
// lock. A mark with other ticks (a reused process id) is discarded.
TEST_F(FileLockTest, LiveHolderSurvivesAClockStep) {
  std::string f = Path("file");
  std::string dir = f + ".lck";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  uint64_t ticks = OwnStartTicks();
  uint64_t btime = 0;
  {
    std::istringstream procStat(ReadText("/proc/stat"));
    std::string key;
    while (procStat >> key && key != "btime") {
    }
    procStat >> btime;
  }
  ASSERT_NE(btime, 0u);
  uint64_t stepped = kyx::file::CreationFileTime(ticks, btime - 3600, sysconf(_SC_CLK_TCK));
  std::string exec = std::to_string(getpid()) + "-" + std::to_string(stepped) + "(holder)";
  auto writeMember = [&](uint64_t markTicks) {
    char record[512] = {};
    snprintf(record, sizeof record, "%s %s 1 X %llu lc=%u start=%s", FileLockGetMachineID(),
             exec.c_str(), static_cast<unsigned long long>(stepped),
             FileLockLocationChecksum(dir.c_str()),
             kyx::file::FormatStartMark(markTicks, ThisBootID()).c_str());
    std::ofstream out(dir + "/M00001.lck", std::ios::binary);
    out.write(record, sizeof record);
  };

  writeMember(ticks);
  int err = 0;
  EXPECT_EQ(FileLock_Lock(f.c_str(), false, 0, &err, nullptr), nullptr);
  EXPECT_EQ(err, EAGAIN);
  EXPECT_TRUE(File_Exists((dir + "/M00001.lck").c_str()));

  writeMember(ticks + 1);
  FileLockToken* token = FileLock_Lock(f.c_str(), false, 0, &err, nullptr);
  ASSERT_NE(token, nullptr);
  EXPECT_FALSE(File_Exists((dir + "/M00001.lck").c_str()));
  EXPECT_TRUE(FileLock_Unlock(token, nullptr, nullptr));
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
