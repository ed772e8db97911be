/*
 * Locks a file among processes and machines through a directory beside it, in the manner of
 * Lamport's bakery algorithm. A locker reserves a random name with a D directory, finds the
 * highest number among the member records, writes its own record with the next number to an E
 * file, renames that to an M file and drops the D directory. It then waits until nobody is still
 * choosing and the conflicting members ahead of it have gone. Records of local processes that have
 * ended are removed on the way. Unlocking deletes the M file named in the token.
 */
#include "lib/file/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/file.h"
#include "lib/file/file_internal.h"
#include "lib/file/file_io.h"
#include "lib/misc/base64.h"
#include "lib/misc/err.h"
#include "lib/misc/host_uuid.h"
#include "lib/misc/hostinfo.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "platform/error.h"
#include "platform/process.h"

// The token owns both paths and FileLock_Unlock frees them, except when lockFilePath points at
// kImplicitMarker, which is static storage.
struct FileLockToken {
  char signature[4];  // "FLCK"
  uint32_t portable;  // 1: a lock directory
  char* pathName;
  char* lockFilePath;  // the member file, or kImplicitMarker
};

namespace {

// The writer pads its record to this size and MemberValues deletes a record of another size, so
// processes sharing a lock directory have to agree on it.
constexpr size_t kRecordSize = 512;
constexpr uint32_t kFileOpWait = 2000;
// Recognised by address, not by text: FileLock_Unlock compares pointers to learn that there is no
// member file to delete.
char kImplicitMarker[] = "[implicit read lock]";

// A D entry that Scanner is waiting out. The age is the sum of the 200 ms pauses, not clock time,
// and seen is set again by each scan that still finds the entry.
struct Watched {
  std::string name;
  uint32_t age;
  bool seen;
};

struct LockValues {
  std::string machineID;
  std::string executionID;
  std::string payload;  // "S" or "X"
  std::string memberName;
  uint32_t number = 0;
  std::string locationChecksum;  // empty when the record has none
  std::string startMark;         // "start" of the record; empty when none
};

// The wait limit is measured from startMs, which is taken before the entry directory is made.
// Scanner's wait for D entries does not look at maxWait, so even a request with a limit of 0 can
// pause while another locker picks its number.
struct Context {
  LockValues self;
  bool exclusive = false;
  uint64_t startMs = 0;
  uint32_t maxWait = 0;
  std::vector<Watched> watch;
};

uint64_t NowMs() {
  return Hostinfo_NanosecondClock() / 1000000;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process's start in clock ticks since boot (0 when it cannot be read).
uint64_t ProcessStartTicks(int pid) {
  uint64_t ticks = 0;
  if (!kyx::file::ParseProcStartTicks(ReadSmallFile("/proc/" + std::to_string(pid) + "/stat"),
                                      &ticks)) {
    return 0;
  }
  return ticks;
}

// This boot's id; it cannot change while the process runs.
const std::string& BootID() {
  static const std::string id = [] {
    std::string text = ReadSmallFile("/proc/sys/kernel/random/boot_id");
    // The trailing line break has to go: the id ends up in a record whose fields are split at
    // spaces, and StartMarkMatches compares it byte for byte.
    size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
  }();
  return id;
}

// Process start time as a Windows file time (0 when it cannot be read).
// The wall-clock boot time moves whenever the clock is stepped, so this
// value names a process only within one process's view; liveness is judged
// from the start mark instead (see MemberAlive).
uint64_t ProcessCreationTime(int pid) {
  uint64_t ticks = ProcessStartTicks(pid);
  if (ticks == 0) return 0;
  // Read once, so that later calls for the same process give the same value even if the clock is
  // stepped in between.
  static const uint64_t bootTime = [] {
    std::istringstream s(ReadSmallFile("/proc/stat"));
    std::string key;
    uint64_t value = 0;
    while (s >> key) {
      if (key == "btime") {
        s >> value;
        break;
      }
    }
    return value;
  }();
  return kyx::file::CreationFileTime(ticks, bootTime, sysconf(_SC_CLK_TCK));
}

// The start mark this process writes into its member records.
std::string OwnStartMark() {
  uint64_t ticks = ProcessStartTicks(static_cast<int>(getpid()));
  return ticks == 0 ? std::string() : kyx::file::FormatStartMark(ticks, BootID());
}

// Both ids are set once and never freed, so returned pointers stay valid while the process runs.
// Threads may race to compute them: the first exchange wins, and a loser frees its copy and
// returns the winner's, which the failed exchange leaves in expected.
std::atomic<char*> gMachineID{nullptr};
std::atomic<char*> gGuidMachineID{nullptr};

// A machine id in the "uuid=" form of `text` (spaces become '-').
std::string UuidMachineID(const char* text) {
  std::string id = std::string("uuid=") + text;
  // A space inside the id would split it into two fields of the member record.
  for (char& c : id) {
    if (isspace(static_cast<unsigned char>(c))) c = '-';
  }
  return id;
}

// The id that a process of this machine writes when it may not read the
// firmware's UUID and root has not yet left its answer where every user
// reads it: "uuid=" with the installation's machine GUID ("" when none).
const char* GuidMachineID() {
  char* id = gGuidMachineID.load(std::memory_order_acquire);
  if (id != nullptr) return id;
  char* guid = UUID_GetMachineGUID();
  char* mine = Util_SafeStrdup(guid[0] != '\0' ? UuidMachineID(guid).c_str() : "");
  free(guid);
  char* expected = nullptr;
  if (!gGuidMachineID.compare_exchange_strong(expected, mine)) {
    free(mine);
    return expected;
  }
  return mine;
}

// A record of this machine, whichever of its names the writer used.
bool MachineIsLocal(const std::string& id) {
  if (FileLockMachineIDMatch(FileLockGetMachineID(), id.c_str())) return true;
  const char* guid = GuidMachineID();
  return guid[0] != '\0' && id == guid;
}

std::string ErrText(int err) {
  return strerror(err);
}

// Deletes a file of the lock directory; ENOENT counts as success.
int RemoveLockingFile(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  int err = FileDeletionRetry(path.c_str(), false, kFileOpWait);
  // Several lockers can clean the same directory at once, so a file that another one has just
  // deleted is as good as deleted here.
  if (err == ENOENT) err = 0;
  if (err != 0) {
    TOVA_Warning("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile", path.c_str(),
                 ErrText(err).c_str());
  }
  return err;
}

bool ValidName(const std::string& name) {
  // A valid name looks like M00042.lck. ScanDirectory deletes what fails this test, so names built
  // by NameOf must pass it; their numbers come from 16 bits, at most 65535, and fit the five
  // digits.
  if (name.size() != 10 || (name[0] != 'M' && name[0] != 'D' && name[0] != 'E')) return false;
  for (int i = 1; i <= 5; i++) {
    if (!isdigit(static_cast<unsigned char>(name[static_cast<size_t>(i)]))) return false;
  }
  return name.compare(6, 4, ".lck") == 0;
}

std::string NameOf(char letter, uint32_t number) {
  char buf[16];
  snprintf(buf, sizeof buf, "%c%05u.lck", letter, number);
  return buf;
}

// Reads a member record. 0 with *values, ENOENT when it is gone (or was
// problematic and removed), another errno on failure.
int MemberValues(const std::string& dir, const std::string& name, LockValues* values) {
  std::string path = dir + "/" + name;
  FileIODescriptor fd;
  FileIOResult r = FileIOCreateRetry(&fd, path.c_str(), FILEIO_OPEN_READ | FILEIO_OPEN_SHARE_DELETE,
                                     FILEIO_OPEN, 0444, kFileOpWait);
  if (r != FILEIO_OK) {
    int err = r == FILEIO_NOT_FOUND ? ENOENT : (errno != 0 ? errno : EIO);
    if (err != ENOENT) {
      TOVA_Warning("FILE: %s open failure on '%s': %s\n", "FileLockMemberValues", path.c_str(),
                   ErrText(err).c_str());
    }
    return err;
  }
  // One byte more than a record and zeroed, so the text is terminated even when the record has no
  // zero byte of its own.
  char buffer[kRecordSize + 1] = {};
  bool problematic = false;
  int64_t size = FileIO_GetSize(&fd);
  if (size != static_cast<int64_t>(kRecordSize)) {
    TOVA_Warning("FILE: %s file '%s': size %" PRIu64 ", required size %" PRId64 "\n",
                 "FileLockMemberValues", path.c_str(), static_cast<uint64_t>(size),
                 static_cast<int64_t>(kRecordSize));
    problematic = true;
  } else {
    size_t got = 0;
    r = FileIO_Read(&fd, buffer, kRecordSize, &got);
    if (r != FILEIO_OK) {
      int err = r == FILEIO_END_OF_FILE ? EIO : (errno != 0 ? errno : EIO);
      if (r == FILEIO_END_OF_FILE) {
        TOVA_Warning("FILE: %s read length issue on '%s': %" PRId64 " and %" PRId64 "\n",
                     "FileLockMemberValues", path.c_str(), static_cast<int64_t>(got),
                     static_cast<int64_t>(kRecordSize));
      } else {
        TOVA_Warning("FILE: %s read failure on '%s': %s\n", "FileLockMemberValues", path.c_str(),
                     ErrText(err).c_str());
      }
      FileIO_Close(&fd);
      return err;
    }
  }
  FileIO_Close(&fd);

  std::vector<std::string> argv;
  if (!problematic) {
    std::string text(buffer);
    for (int pass = 0; pass < 2; pass++) {
      argv.clear();
      size_t i = 0;
      while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string::npos) j = text.size();
        if (j > i) argv.push_back(text.substr(i, j - i));
        i = j + 1;
      }
      // An old-style record keeps process id and creation time apart.
      if (pass == 0 && argv.size() == 6 && argv[1].find_first_of("-()") == std::string::npos) {
        // For example, "m 812 7 X 9900 lc=5" becomes "m 812-9900 7 X 9900 lc=5". The second pass
        // splits the new text and skips this step, so the rewrite happens once at most.
        text = argv[0] + " " + argv[1] + "-" + argv[4] + " " + argv[2] + " " + argv[3] + " " +
               argv[4] + " " + argv[5];
        continue;
      }
      break;
    }
    // Five fields are fixed: machine id, execution id, number, payload and creation time. Up to
    // eleven key=value fields may follow. Unknown keys are skipped, but a field without a key or a
    // value condemns the record.
    problematic = argv.size() < 5 || argv.size() > 16;
    if (!problematic) {
      const std::string& number = argv[2];
      problematic = number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
                    (argv[3] != "S" && argv[3] != "X");
    }
    std::string lc, start;
    for (size_t k = 5; !problematic && k < argv.size(); k++) {
      size_t eq = argv[k].find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == argv[k].size()) {
        problematic = true;
      } else if (argv[k].compare(0, eq, "lc") == 0) {
        lc = argv[k].substr(eq + 1);
      } else if (argv[k].compare(0, eq, "start") == 0) {
        start = argv[k].substr(eq + 1);
      }
    }
    if (!problematic) {
      values->machineID = argv[0];
      values->executionID = argv[1];
      values->number = static_cast<uint32_t>(strtoul(argv[2].c_str(), nullptr, 10));
      values->payload = argv[3];
      values->memberName = name;
      values->locationChecksum = lc;
      values->startMark = start;
      return 0;
    }
  }
  TOVA_Log("FILE: %s removing problematic lock file '%s'\n", "FileLockMemberValues", path.c_str());
  if (!argv.empty()) {
    TOVA_Log("FILE: %s '%s' contents are:\n", "FileLockMemberValues", path.c_str());
    for (size_t k = 0; k < argv.size(); k++) {
      TOVA_Log("FILE: %s %s argv[%u]: '%s'\n", "FileLockMemberValues", path.c_str(),
               static_cast<unsigned>(k), argv[k].c_str());
    }
  }
  // A removed record is reported as ENOENT, like one that vanished by itself, so that
  // ScanDirectory goes on to the next member instead of failing the lock.
  int err = FileDeletionRetry(path.c_str(), false, kFileOpWait);
  return err == 0 ? ENOENT : err;
}

// Whether the member's locker (on this machine) may still be running. A
// record with a start mark is judged by the kernel's boot-relative start
// ticks, which a clock step leaves alone; one without (written by an older
// locker) by its execution id.
bool MemberAlive(const LockValues& member) {
  int pid = 0;
  if (member.startMark.empty() || sscanf(member.executionID.c_str(), "%d", &pid) != 1 || pid <= 0) {
    return FileLockValidExecutionID(member.executionID.c_str());
  }
  // Doubt counts as alive: if the process cannot be queried or its start time cannot be read, the
  // record stays, because removing that of a running locker could let two conflicting holders in.
  int exists = Hostinfo_QueryProcessExistence(pid);
  if (exists == 0) return false;
  if (exists != 1) return true;
  uint64_t ticks = ProcessStartTicks(pid);
  if (ticks == 0) return true;
  return kyx::file::StartMarkMatches(member.startMark, ticks, BootID());
}

using ScanFn = int (*)(const std::string& dir, const std::string& name, const LockValues& member,
                       Context* ctx);

// Collects D directories on the watch list in wait mode and hands M files to the callback. While
// the watch list has entries no member is judged, because a locker still choosing may turn out to
// be ahead. E files are passed over. A non-zero callback result ends the scan and is returned.
int ScanDirectory(const std::string& dir, ScanFn callback, Context* ctx, bool waitMode) {
  char** names = nullptr;
  int count = File_ListDirectory(dir.c_str(), kFileOpWait, &names);
  if (count < 0) {
    TOVA_Log("FILE: %s: Could not read the directory '%s': %d\n", "FileLockScanDirectory",
             dir.c_str(), errno);
    return EIO;
  }
  std::vector<std::string> members;
  int err = 0;
  for (int i = 0; i < count; i++) {
    std::string name = names[i];
    free(names[i]);
    // After an error the loop runs on without work, so that the remaining names are still freed.
    if (err != 0) continue;
    if (!ValidName(name)) {
      TOVA_Log("FILE: %s discarding %s from %s'; invalid file name.\n", "FileLockScanDirectory",
               name.c_str(), dir.c_str());
      err = RemoveLockingFile(dir, name);
      continue;
    }
    if (name[0] == 'D') {
      if (waitMode) {
        bool found = false;
        for (Watched& w : ctx->watch) {
          if (w.name == name) {
            w.seen = true;
            found = true;
          }
        }
        if (!found) ctx->watch.push_back({name, 0, true});
      }
      continue;
    }
    if (name[0] == 'M') members.push_back(name);
  }
  free(names);
  if (err != 0) return err;
  if (!ctx->watch.empty()) return 0;
  for (const std::string& name : members) {
    // This locker's own record is taken from memory. The match is by file name, so another lock
    // held by the same process counts as a competitor like any other.
    if (name == ctx->self.memberName) {
      int r = callback(dir, name, ctx->self, ctx);
      if (r != 0) return r;
      continue;
    }
    LockValues member;
    int r = MemberValues(dir, name, &member);
    if (r == ENOENT) continue;
    if (r != 0) return r;
    // Process ids mean something on this machine alone, so records from elsewhere are kept as they
    // are. A record with this process's execution id but another checksum was written for a
    // different lock path, hence the second reason.
    if (MachineIsLocal(member.machineID)) {
      const char* why = nullptr;
      if (!MemberAlive(member)) {
        why = "invalid executionID";
      } else if (member.executionID == ctx->self.executionID &&
                 member.locationChecksum != ctx->self.locationChecksum) {
        why = "lock file has been moved.";
      }
      if (why != nullptr) {
        TOVA_Log("FILE: %s discarding %s from %s': %s\n", "FileLockScanDirectory", name.c_str(),
                 dir.c_str(), why);
        r = RemoveLockingFile(dir, name);
        if (r != 0) return r;
        continue;
      }
    }
    r = callback(dir, name, member, ctx);
    if (r != 0) return r;
  }
  return 0;
}

// Repeats the scan until a pass has no D entry to wait for; the callbacks run in that pass.
// Without waitMode nothing goes on the watch list, so one pass is enough.
int Scanner(const std::string& dir, ScanFn callback, Context* ctx, bool waitMode) {
  ctx->watch.clear();
  int err = ScanDirectory(dir, callback, ctx, waitMode);
  while (err == 0 && !ctx->watch.empty()) {
    std::vector<Watched> kept;
    for (Watched& w : ctx->watch) {
      // An entry starts at age 0 and gains 200 per pass, so it is kept up to age 8000, which makes
      // 41 pauses or about 8.2 seconds, and discarded at 8200. One that the last scan did not see
      // has gone by itself and just leaves the list.
      if (w.seen && w.age <= 8000) {
        w.seen = false;
        w.age += 200;
        kept.push_back(w);
      } else if (w.seen) {
        // Its locker died while choosing a number.
        TOVA_Log("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner", w.name.c_str(),
                 dir.c_str());
        std::string e = w.name, m = w.name;
        e[0] = 'E';
        m[0] = 'M';
        // The D directory goes last: while it exists its number stays taken, so no new locker can
        // create files that these deletions would hit. An M file can be there if the locker ended
        // between its rename and the removal of D.
        RemoveLockingFile(dir, e);
        RemoveLockingFile(dir, m);
        FileRemoveDirectoryRetry((dir + "/" + w.name).c_str(), kFileOpWait);
      }
    }
    ctx->watch = kept;
    Hostinfo_SleepMicroseconds(200 * 1000);
    err = ScanDirectory(dir, callback, ctx, waitMode);
  }
  ctx->watch.clear();
  return err;
}

// Leaves the highest member number in ctx->self.number. LockIntrinsic starts from 0 and adds one
// afterwards, so members 3 and 7 give 8, and an empty directory gives 1.
int NumberScan(const std::string&, const std::string&, const LockValues& member, Context* ctx) {
  if (member.number > ctx->self.number) ctx->self.number = member.number;
  return 0;
}

int LockSleeper(Context* ctx) {
  // A limit of 0 means no waiting at all. Otherwise the pause bounds grow with the time already
  // waited: 50 and 100 at first, 500 and 1000 after 10 seconds, 1000 and 2000 from 20 seconds on.
  // The limit is checked before a pause, so the wait can overrun it by one pause.
  if (ctx->maxWait == 0) return EAGAIN;
  uint64_t waited = NowMs() - ctx->startMs;
  if (ctx->maxWait != FILELOCK_INFINITE_WAIT && waited >= ctx->maxWait) return EAGAIN;
  if (waited <= 2000) {
    FileSleeper(50, 100);
  } else if (waited < 20000) {
    FileSleeper(static_cast<uint32_t>(waited / 20), static_cast<uint32_t>(waited / 10));
  } else {
    FileSleeper(1000, 2000);
  }
  return 0;
}

int WaitForPossession(const std::string& dir, const std::string& name, const LockValues& member,
                      Context* ctx) {
  // Lockers that scan at the same time can get equal numbers, and then the name decides: with
  // number 4 each, M00007.lck precedes M00012.lck. All lockers must use the same order, or two
  // could each think itself first.
  bool precedes = member.number < ctx->self.number ||
                  (member.number == ctx->self.number && member.memberName < ctx->self.memberName);
  // Two shared locks do not conflict; one exclusive side is enough for a wait. The locker's own
  // member also returns here, since it does not precede itself.
  if (!precedes || (member.payload != "X" && ctx->self.payload != "X")) return 0;
  std::string path = dir + "/" + name;
  bool local = MachineIsLocal(member.machineID);
  int err;
  for (;;) {
    err = LockSleeper(ctx);
    if (err != 0) break;
    // The record is not read again: the member is in the way as long as its file exists, and
    // ENOENT means that it has been released or cleaned up.
    err = FileAttributesRetry(path.c_str(), kFileOpWait, nullptr);
    if (err == ENOENT) {
      err = 0;
      break;
    }
    if (err != 0) break;
    if (local && !MemberAlive(member)) {
      TOVA_Log("FILE: %s discarding file '%s'; invalid executionID.\n", "FileLockWaitForPossession",
               path.c_str());
      // The result is not needed, since the next turn looks for the file again and ends the wait
      // once it is gone.
      FileDeletionRetry(path.c_str(), false, kFileOpWait);
    }
  }
  if (err == EAGAIN && ctx->maxWait != 0) {
    if (local) {
      TOVA_Log("FILE: %s timeout on '%s' due to a local process '%s'\n",
               "FileLockWaitForPossession", path.c_str(), member.executionID.c_str());
    } else {
      TOVA_Log("FILE: %s timeout on '%s' due to another machine '%s'\n",
               "FileLockWaitForPossession", path.c_str(), member.machineID.c_str());
    }
  }
  return err;
}

// Creates the entry directory; its number goes to *number.
int CreateEntryDirectory(const std::string& dir, uint32_t* number) {
  uint64_t start = NowMs();
  for (;;) {
    FileData data;
    int err = FileAttributesRetry(dir.c_str(), kFileOpWait, &data);
    if (err == ENOENT) {
      err = FileCreateDirectoryRetry(dir.c_str(), 0777, kFileOpWait);
      // EEXIST means that another locker made the directory first, which serves just as well.
      if (err != 0 && err != EEXIST) {
        TOVA_Warning("FILE: %s creation failure on '%s': %s\n", "FileLockCreateEntryDirectory",
                     dir.c_str(), ErrText(err).c_str());
        return err;
      }
    } else if (err != 0) {
      TOVA_Warning("FILE: %s stat failure on '%s': %s\n", "FileLockCreateEntryDirectory",
                   dir.c_str(), ErrText(err).c_str());
      return err;
    } else if (data.fileType != FILE_TYPE_DIRECTORY) {
      TOVA_Log("FILE: %s: '%s' exists; an old style lock file?\n", "FileLockCreateEntryDirectory",
               dir.c_str());
      return EBUSY;
    }
    *number = (FileSimpleRandom() >> 8) & 0xFFFF;
    std::string entry = dir + "/" + NameOf('D', *number);
    std::string member = dir + "/" + NameOf('M', *number);
    // Creating a directory succeeds for one locker and fails with EEXIST for the others, so it
    // reserves the number. ENOENT means that the lock directory went away in between; the next
    // turn makes it again.
    err = FileCreateDirectoryRetry(entry.c_str(), 0777, kFileOpWait);
    if (err == 0) {
      // A locker drops its D directory once its M file is in place, so a free D name does not
      // prove that the number is free. If the M file exists, D is given back and another number is
      // drawn.
      if (!File_Exists(member.c_str())) return 0;
      err = FileRemoveDirectoryRetry(entry.c_str(), kFileOpWait);
      if (err != 0) {
        TOVA_Warning("FILE: %s unable to remove '%s': %s\n", "FileLockCreateEntryDirectory",
                     entry.c_str(), ErrText(err).c_str());
        return err;
      }
    } else if (err != EEXIST && err != ENOENT) {
      TOVA_Warning("FILE: %s creation failure on '%s': %s\n", "FileLockCreateEntryDirectory",
                   entry.c_str(), ErrText(err).c_str());
      return err;
    }
    if (NowMs() - start > 8000) {
      TOVA_Warning("FILE: %s lack of progress on '%s'\n", "FileLockCreateEntryDirectory",
                   dir.c_str());
      return EBUSY;
    }
  }
}

// Takes over member without copying it, so a caller passes either a heap string or
// kImplicitMarker.
FileLockToken* NewToken(const char* path, char* member) {
  auto* token = static_cast<FileLockToken*>(Util_SafeCalloc(1, sizeof(FileLockToken)));
  memcpy(token->signature, "FLCK", 4);
  token->portable = 1;
  token->pathName = Util_SafeStrdup(path);
  token->lockFilePath = member;
  return token;
}

// Returns null on failure with the reason in *err. Null with *err 0 means that the lock was not
// obtained within the limit; FileLock_Lock turns that into EAGAIN.
FileLockToken* LockIntrinsic(const char* path, bool exclusive, uint32_t maxWait, int* err) {
  std::string dir = std::string(path) + ".lck";
  Context ctx;
  ctx.self.machineID = FileLockGetMachineID();
  char* executionID = FileLockGetExecutionID();
  ctx.self.executionID = executionID;
  free(executionID);
  ctx.self.payload = exclusive ? "X" : "S";
  ctx.self.locationChecksum = std::to_string(FileLockLocationChecksum(dir.c_str()));
  ctx.exclusive = exclusive;
  ctx.startMs = NowMs();
  ctx.maxWait = maxWait;

  uint32_t number = 0;
  *err = CreateEntryDirectory(dir, &number);
  if (*err != 0) {
    // A reader that may not write beside the file still gets a token, but no record is left, so
    // other lockers cannot see this lock. An exclusive request gets the error instead.
    if ((*err == EACCES || *err == EROFS) && !exclusive) {
      TOVA_Log("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsicPortable", "S",
               path);
      *err = 0;
      return NewToken(path, kImplicitMarker);
    }
    return nullptr;
  }
  std::string entryDir = dir + "/" + NameOf('D', number);
  std::string entryFile = dir + "/" + NameOf('E', number);
  std::string memberFile = dir + "/" + NameOf('M', number);
  ctx.self.memberName = NameOf('M', number);

  // Undoes a failed attempt, files before directories, so that the number stays reserved until its
  // files are gone. The results are ignored, as the caller already has an error to report.
  auto cleanUp = [&](bool member) {
    FileDeletionRetry(entryFile.c_str(), false, kFileOpWait);
    if (member) FileDeletionRetry(memberFile.c_str(), false, kFileOpWait);
    FileRemoveDirectoryRetry(entryDir.c_str(), kFileOpWait);
    FileRemoveDirectoryRetry(dir.c_str(), kFileOpWait);
  };

  FileIODescriptor fd;
  FileIOResult r =
      FileIOCreateRetry(&fd, entryFile.c_str(), FILEIO_OPEN_WRITE | FILEIO_OPEN_SHARE_DELETE,
                        FILEIO_OPEN_CREATE_SAFE, 0644, kFileOpWait);
  if (r != FILEIO_OK) {
    *err = errno != 0 ? errno : EIO;
    // The entry is this locker's own (its number was taken with D<number>):
    // an open that failed after creating it leaves no empty entry behind.
    FileDeletionRetry(entryFile.c_str(), false, kFileOpWait);
    FileRemoveDirectoryRetry(entryDir.c_str(), kFileOpWait);
    FileRemoveDirectoryRetry(dir.c_str(), kFileOpWait);
    return nullptr;
  }
  ctx.self.number = 0;
  *err = Scanner(dir, NumberScan, &ctx, false);
  if (*err != 0) {
    FileIO_Close(&fd);
    cleanUp(false);
    return nullptr;
  }
  ctx.self.number++;

  char record[kRecordSize] = {};
  int used =
      snprintf(record, sizeof record, "%s %s %u %s %" PRIu64 " lc=%s", ctx.self.machineID.c_str(),
               ctx.self.executionID.c_str(), ctx.self.number, ctx.self.payload.c_str(),
               ProcessCreationTime(static_cast<int>(getpid())), ctx.self.locationChecksum.c_str());
  // The start mark goes in a key-value field, which readers that do not
  // know it skip; it is left out whole rather than cut short.
  std::string mark = OwnStartMark();
  if (!mark.empty() && used > 0) {
    std::string field = " start=" + mark;
    // snprintf returns the length it wanted, so a record that overflowed the buffer fails this
    // test too. The strict comparison keeps at least one zero byte at the end: with 460 bytes
    // used, a field of 51 fits and one of 52 does not.
    if (static_cast<size_t>(used) + field.size() < sizeof record) {
      memcpy(record + used, field.data(), field.size());
    }
  }
  size_t written = 0;
  r = FileIO_Write(&fd, record, kRecordSize, &written);
  if (r != FILEIO_OK || written != kRecordSize) {
    *err = r == FILEIO_OK ? EIO : (errno != 0 ? errno : EIO);
    if (r == FILEIO_OK) {
      TOVA_Warning("FILE: %s write length issue on '%s': %" PRId64 " and %" PRId64 "\n",
                   "FileLockCreateMemberFile", entryFile.c_str(), static_cast<int64_t>(written),
                   static_cast<int64_t>(kRecordSize));
    } else {
      TOVA_Warning("FILE: %s write of '%s' failed: %s\n", "FileLockCreateMemberFile",
                   entryFile.c_str(), ErrText(*err).c_str());
    }
    FileIO_Close(&fd);
    cleanUp(true);
    return nullptr;
  }
  // The record is complete and closed before it gets its M name, so a scan does not meet a
  // half-written member.
  if (FileIO_Close(&fd) != FILEIO_OK) {
    *err = errno != 0 ? errno : EIO;
    TOVA_Warning("FILE: %s close of '%s' failed: %s\n", "FileLockCreateMemberFile",
                 entryFile.c_str(), ErrText(*err).c_str());
    cleanUp(true);
    return nullptr;
  }
  *err = File_RenameRetry(entryFile.c_str(), memberFile.c_str(), 0);
  if (*err != 0) {
    TOVA_Warning("FILE: %s FileRename of '%s' to '%s' failed: %s\n", "FileLockCreateMemberFile",
                 entryFile.c_str(), memberFile.c_str(), ErrText(*err).c_str());
    cleanUp(true);
    return nullptr;
  }
  // Dropped after the rename, not before. Other lockers hold back while they see D and compare
  // numbers once they see M; in the reverse order a scan could find neither, miss this locker and
  // take a conflicting lock.
  FileRemoveDirectoryRetry(entryDir.c_str(), kFileOpWait);

  *err = Scanner(dir, WaitForPossession, &ctx, true);
  if (*err != 0) {
    // A member file left behind by a live process that gave up would make
    // every later locker wait for a lock nobody holds.
    FileDeletionRetry(memberFile.c_str(), false, kFileOpWait);
    FileRemoveDirectoryRetry(dir.c_str(), kFileOpWait);
    if (*err == EAGAIN) *err = 0;
    return nullptr;
  }
  return NewToken(path, Util_SafeStrdup(memberFile.c_str()));
}

void AddLockMessage(MsgList** messages, int err) {
  if (messages == nullptr) return;
  // EAGAIN gets its code here, while other errno values go through ErrorFromErrno. The message
  // shows both the code and the errno.
  uint32_t code = err == EAGAIN ? 33 : kyx::platform::ErrorFromErrno(err);
  MsgList_Append(messages,
                 "@&!*@*@(msg.fileLock.win32)A file locking error (%d [errno %d]) has occurred: %s",
                 static_cast<int>(code), err, Err_CodeToString(code));
}

}  // namespace

// Multiplies by 33 and adds each byte, wrapping at 32 bits. ASCII capitals are folded first, so
// "A" and "a" both give 5381 * 33 + 97 = 177670. Bytes from 0x80 up count as negative on every
// platform because of the signed char cast.
uint32_t FileLockLocationChecksum(const char* path) {
  uint32_t h = 5381;
  for (const char* p = path; *p != '\0'; p++) {
    char c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return h;
}

// Builds the process id, creation time and program name into one word; the caller frees it.
// Process 812 running "/opt/my tool" gets "812-", the time and "(my_tool)". White space is
// replaced because records are split at spaces.
char* FileLockGetExecutionID() {
  int pid = static_cast<int>(getpid());
  uint64_t created = ProcessCreationTime(pid);
  std::string exe = kyx::platform::ExecutableName();
  size_t slash = exe.find_last_of('/');
  if (slash != std::string::npos) exe = exe.substr(slash + 1);
  for (char& c : exe) {
    if (isspace(static_cast<unsigned char>(c))) c = '_';
  }
  char buf[512];
  if (exe.empty()) {
    snprintf(buf, sizeof buf, "%d-%" PRIu64, pid, created);
  } else {
    snprintf(buf, sizeof buf, "%d-%" PRIu64 "(%.400s)", pid, created, exe.c_str());
  }
  return Util_SafeStrdup(buf);
}

// Answers false when the process is gone or when its id now belongs to one with another creation
// time. An id that cannot be parsed, or a process that cannot be examined, counts as valid, so
// that its lock is not removed by mistake.
bool FileLockValidExecutionID(const char* executionID) {
  int pid = 0;
  unsigned long long created = 0;
  bool haveTime = false;
  if (sscanf(executionID, "%d-%llu", &pid, &created) == 2) {
    haveTime = true;
  } else if (sscanf(executionID, "%d", &pid) != 1) {
    return true;
  }
  if (pid <= 0) return true;
  int exists = Hostinfo_QueryProcessExistence(pid);
  if (exists == 0) return false;
  if (exists != 1 || !haveTime) return true;
  uint64_t now = ProcessCreationTime(pid);
  if (now == 0) return true;
  return now == created;
}

const char* FileLockGetMachineID() {
  char* id = gMachineID.load(std::memory_order_acquire);
  if (id != nullptr) return id;
  char* uuid = UUID_GetHostUUID();
  std::string text;
  if (uuid[0] != '\0') {
    text = UuidMachineID(uuid);
  } else {
    // No host UUID: the old-style id, so that two such machines still differ.
    uint32_t hostNameHash = 0;
    uint64_t hardwareID = 0;
    Hostinfo_MachineID(&hostNameHash, &hardwareID);
    // Twelve bytes give 16 base64 characters without padding. FileLockMachineIDMatch builds the
    // same form, slashes replaced included, and the two must stay alike for old-style ids to
    // match.
    uint8_t raw[12];
    memcpy(raw, &hostNameHash, 4);
    memcpy(raw + 4, &hardwareID, 8);
    char encoded[32];
    Base64_Encode(raw, sizeof raw, encoded, sizeof encoded, nullptr);
    text = encoded;
    for (char& c : text) {
      if (c == '/') c = '-';
    }
  }
  free(uuid);
  char* mine = Util_SafeStrdup(text.c_str());
  char* expected = nullptr;
  if (!gMachineID.compare_exchange_strong(expected, mine)) {
    free(mine);
    return expected;
  }
  return mine;
}

// The arguments are not interchangeable: a "uuid=" host id can match an old-style peer id, because
// this machine's old form can be computed here, but an old-style host id does not match a "uuid="
// peer.
bool FileLockMachineIDMatch(const char* hostMachineID, const char* otherMachineID) {
  bool hostUuid = strncmp(hostMachineID, "uuid=", 5) == 0;
  bool otherUuid = strncmp(otherMachineID, "uuid=", 5) == 0;
  if (hostUuid) {
    if (otherUuid) return strcmp(hostMachineID + 5, otherMachineID + 5) == 0;
    // A peer that writes old-style ids: compare with ours in that form.
    uint32_t hostNameHash = 0;
    uint64_t hardwareID = 0;
    Hostinfo_MachineID(&hostNameHash, &hardwareID);
    uint8_t raw[12];
    memcpy(raw, &hostNameHash, 4);
    memcpy(raw + 4, &hardwareID, 8);
    char encoded[32];
    Base64_Encode(raw, sizeof raw, encoded, sizeof encoded, nullptr);
    for (char* c = encoded; *c != '\0'; c++) {
      if (*c == '/') *c = '-';
    }
    return strcmp(encoded, otherMachineID) == 0;
  }
  if (otherUuid) return false;
  return strcmp(hostMachineID, otherMachineID) == 0;
}

// Turns the path into the name to lock, so that LockIntrinsic adds .lck to a full path. A physical
// drive has no folder of its own: "\\.\PhysicalDrive2" is locked as pd2 in the temporary
// directory. A null path, or one that cannot be resolved, ends as EINVAL.
FileLockToken* FileLock_Lock(const char* path, bool readOnly, uint32_t msecMaxWaitTime, int* err,
                             MsgList** messages) {
  int localErr = 0;
  char* normalised = nullptr;
  if (path != nullptr && strncasecmp(path, "\\\\.\\PhysicalDrive", 17) == 0) {
    char* tmp = File_GetSafeTmpDir(true);
    if (tmp != nullptr) {
      normalised = Util_SafeStrdup((std::string(tmp) + "/pd" + (path + 17)).c_str());
      free(tmp);
    }
  } else if (path != nullptr) {
    normalised = File_FullPath(path);
  }
  FileLockToken* token = nullptr;
  if (normalised == nullptr) {
    localErr = EINVAL;
  } else {
    token = LockIntrinsic(normalised, !readOnly, msecMaxWaitTime, &localErr);
    free(normalised);
    if (token == nullptr && localErr == 0) localErr = EAGAIN;
  }
  if (token == nullptr) {
    AddLockMessage(messages, localErr);
    if (err != nullptr) *err = localErr;
    // Set last, since the calls before it may change errno.
    errno = localErr;
    return nullptr;
  }
  if (err != nullptr) *err = 0;
  return token;
}

// Uses up the token whether or not the member file could be deleted, so a caller must not unlock
// it again after a failure. An implicit read lock has no file to delete and succeeds.
bool FileLock_Unlock(FileLockToken* token, int* err, MsgList** messages) {
  VERIFY(token != nullptr && memcmp(token->signature, "FLCK", 4) == 0);
  int result = 0;
  if (token->lockFilePath != kImplicitMarker) {
    // The member goes before its directory: its disappearance is what lockers in WaitForPossession
    // look for.
    result = FileDeletionRetry(token->lockFilePath, false, kFileOpWait);
    std::string dir = std::string(token->pathName) + ".lck";
    FileRemoveDirectoryRetry(dir.c_str(), kFileOpWait);
    free(token->lockFilePath);
  }
  free(token->pathName);
  memset(token->signature, 0, sizeof token->signature);
  free(token);
  if (err != nullptr) *err = result;
  if (result != 0) {
    AddLockMessage(messages, result);
    return false;
  }
  return true;
}

namespace kyx::file {

bool ParseProcStartTicks(const std::string& statText, uint64_t* ticks) {
  // The command name may hold spaces and parentheses; fields resume after
  // its last ')'.
  size_t close = statText.rfind(')');
  // The two characters skipped are the parenthesis and the space after it; the check keeps substr
  // from throwing on a text cut short there.
  if (close == std::string::npos || close + 2 > statText.size()) return false;
  std::istringstream fields(statText.substr(close + 2));
  std::string field;
  // Fields after the name start at number 3; the start time is number 22.
  for (int i = 3; i <= 22; i++) {
    if (!(fields >> field)) return false;
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return false;
  *ticks = strtoull(field.c_str(), nullptr, 10);
  return true;
}

// Returns 0, read by callers as unknown, if the boot time or tick rate is missing. At 100 ticks a
// second one tick is 100000 units of 100 ns, so 250 ticks add 25000000, or 2.5 seconds.
uint64_t CreationFileTime(uint64_t ticks, uint64_t bootTime, long hz) {
  if (hz <= 0 || bootTime == 0) return 0;
  uint64_t hundredNs = ticks * (10000000ull / static_cast<uint64_t>(hz));
  return (bootTime + 11644473600ull) * 10000000ull + hundredNs;
}

// Ticks 4711 with boot id "abc" give "4711@abc"; without a boot id the mark is "4711" and
// StartMarkMatches goes by the ticks alone.
std::string FormatStartMark(uint64_t ticks, const std::string& bootID) {
  std::string mark = std::to_string(ticks);
  if (!bootID.empty()) mark += "@" + bootID;
  return mark;
}

bool StartMarkMatches(const std::string& mark, uint64_t liveTicks, const std::string& liveBootID) {
  size_t at = mark.find('@');
  std::string ticks = mark.substr(0, at);
  // Twenty digits are enough for the largest 64-bit value.
  if (ticks.empty() || ticks.size() > 20 ||
      ticks.find_first_not_of("0123456789") != std::string::npos) {
    return true;  // not a mark this code wrote: nothing to judge by
  }
  if (at != std::string::npos && !liveBootID.empty() &&
      mark.compare(at + 1, std::string::npos, liveBootID) != 0) {
    return false;  // written during an earlier boot: every such locker has ended
  }
  // In the same boot, differing ticks mean that the process id was reused: a mark of 4711 against
  // a live process started at 9000 is no match.
  return strtoull(ticks.c_str(), nullptr, 10) == liveTicks;
}

}  // namespace kyx::file
