/*
 * Appends log batches to a numbered file, moves on to the next number at the size limit, and
 * expires old files from a poll item. OpenOutput serves both the first open and Rotate: it raises
 * rollIndex_, builds the name, creates the file if needed and puts a QXFile in file_. WriteOutput
 * appends to that stream and EndBatch then flushes or rotates, so the size is judged between
 * batches. A failed rotation leaves file_ null until BeginBatch manages to reopen.
 * DeleteOldLogFiles copies its settings under the log mutex, walks the folder without it and keeps
 * its place in scan_ between passes.
 */
#include "foundation/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "foundation/string_utils.h"
#include "platform/clock.h"

namespace kyx {
namespace {

constexpr uint32_t kMaxFileSizeMBLimit = 1024;
constexpr uint32_t kMaxRollingFilesLimit = 1000;
constexpr uint32_t kFilesPerDeletionPass = 20;
constexpr uint32_t kNextPassMs = 1000;
constexpr uint32_t kRescanMs = 14400000;
// 24 * 3600 seconds of 10,000,000 units each.
constexpr uint64_t kFileTimeUnitsPerDay = 864000000000ull;
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;

constexpr const char kNewSessionBanner[] =
    "\n"
    "******************************************************************************\n"
    "************************   NEW LOG SESSION STARTING   ************************\n"
    "******************************************************************************\n"
    "\n";

// A time 1 s and 500 ns after the Unix epoch gives kUnixEpochFileTime + 10,000,000 + 5. A negative
// tv_sec wraps in the unsigned arithmetic and still comes out below the epoch value.
uint64_t FileTimeOf(const struct timespec& time) {
  return kUnixEpochFileTime + static_cast<uint64_t>(time.tv_sec) * 10000000ull +
         static_cast<uint64_t>(time.tv_nsec) / 100;
}

uint64_t NowFileTime() {
  return kUnixEpochFileTime + platform::UnixTimeMs() * 10000ull;
}

// The open(2) flags of a stdio mode.
int OpenFlagsOf(const char* mode) {
  // No mode yields O_CREAT, unlike fopen with "a" or "w": the file has to exist already, and
  // OpenOutput creates it first.
  bool plus = strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'a':
      return (plus ? O_RDWR : O_WRONLY) | O_APPEND;
    case 'w':
      return (plus ? O_RDWR : O_WRONLY) | O_TRUNC;
    default:
      return plus ? O_RDWR : O_RDONLY;
  }
}

// Log folders and files are only used by the account that runs the
// process; root may use a folder that the service created for it.
bool OwnedByCaller(const struct stat& status) {
  return status.st_uid == geteuid();
}

// A process of a system account (root and the daemon accounts) logs to the
// service's common folder, as the service accounts do.
bool IsServiceAccount() {
  return geteuid() < 1000;
}

// The text with the characters that fnmatch gives a meaning escaped, so that
// a base name (from the executable's name) matches only itself.
std::string EscapeGlob(const std::string& text) {
  // For example, a*b becomes a\*b.
  std::string escaped;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The deletion scan matches files of every process with this base name, so another process may
// delete a file first; a file already gone counts as success.
bool RemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

bool IsLogFileExpired(uint64_t lastWriteTime, uint32_t days, uint64_t now) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Dividing first shows whether the product below would overflow: the limit is 21,350,398 days,
  // so 4294967295 days returns here and keeps the file.
  if (days > kMax / kFileTimeUnitsPerDay) return false;
  uint64_t age = days * kFileTimeUnitsPerDay;
  if (lastWriteTime > kMax - age) return false;
  // The comparison is strict, so a file exactly `days` old is kept.
  return lastWriteTime + age < now;
}

// ---------------------------------------------------------------------------
// QXFile

namespace FileUtils {

QXFile::~QXFile() {
  Close();
}

bool QXFile::Open(const char* mode) {
  if (path_.empty()) {
    KYX_LOG(kLogDebug, "FileUtils::QXFile::Open()", "The abolute path of the file is not set.\n");
    return false;
  }
  struct stat status;
  if (lstat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    KYX_LOG(kLogDebug, "FileUtils::QXFile::Open()", "%s file does not exist.\n", path_.c_str());
    return false;
  }
  // An earlier stream survives the refusals above and is closed only once the path has passed
  // them. From here stream_ is null, so the check after fdopen covers a failed open as well.
  Close();
  int fd = open(path_.c_str(), OpenFlagsOf(mode) | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened;
  // The lstat above looked at the path, which may name another file by now. These checks look at
  // the descriptor that will really be written to.
  if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !OwnedByCaller(opened))) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    stream_ = fdopen(fd, mode);
    // fdopen takes over the descriptor only when it succeeds, so a failure must close it here.
    if (stream_ == nullptr) close(fd);
  }
  if (stream_ == nullptr) {
    KYX_LOG(kLogDebug, "FileUtils::QXFile::Open()", "Opening the file failed: %s", path_.c_str());
    return false;
  }
  return true;
}

bool QXFile::Close() {
  if (stream_ != nullptr) {
    fclose(stream_);
    stream_ = nullptr;
  }
  return true;
}

bool QXFile::Flush() {
  return stream_ != nullptr && fflush(stream_) == 0;
}

bool QXFile::GetSize(int64_t* size) {
  if (path_.empty() || size == nullptr) return false;
  if (stream_ != nullptr) {
    // ftell counts bytes still in the stdio buffer, so EndBatch can judge the size without
    // flushing first.
    long position = ftell(stream_);
    if (position < 0) return false;
    *size = position;
    return true;
  }
  struct stat status;
  if (stat(path_.c_str(), &status) != 0) return false;
  *size = status.st_size;
  return true;
}

bool QXFile::Write(const char* text) {
  if (stream_ == nullptr) return false;
  return fputs(text, stream_) >= 0;
}

bool QXFile::Write(const char* text, size_t length) {
  if (stream_ == nullptr) return false;
  return fwrite(text, 1, length, stream_) == length;
}

}  // namespace FileUtils

// ---------------------------------------------------------------------------
// The deletion scan

class FileWriter::DirectoryIterator : public RCObject {
 public:
  DirectoryIterator(const std::string& folder, const std::string& pattern)
      : folder_(folder), pattern_(pattern.empty() ? "*" : pattern) {}

  // The next regular file matching the pattern; false at the end (or when
  // the folder cannot be read).
  bool Next(std::string* path, uint64_t* lastWriteTime) {
    // The folder is opened at the first call. started_ tells "not yet opened" from "could not be
    // opened", so a failed opendir ends the scan and is not repeated.
    if (!started_) {
      started_ = true;
      dir_ = opendir(folder_.c_str());
    }
    if (dir_ == nullptr) return false;
    while (struct dirent* entry = readdir(dir_)) {
      if (fnmatch(pattern_.c_str(), entry->d_name, 0) != 0) continue;
      std::string candidate = StringUtils::JoinPath(folder_, entry->d_name);
      struct stat status;
      // lstat does not follow links, so a symbolic link is skipped whatever it points to. A file
      // that vanished since readdir is skipped too.
      if (lstat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
      *path = candidate;
      *lastWriteTime = FileTimeOf(status.st_mtim);
      return true;
    }
    return false;
  }

 protected:
  ~DirectoryIterator() override {
    if (dir_ != nullptr) closedir(dir_);
  }

 private:
  std::string folder_;
  std::string pattern_;
  bool started_ = false;
  DIR* dir_ = nullptr;
};

// ---------------------------------------------------------------------------
// FileWriter

FileWriter::FileWriter() : LogWriter(kLogWriterFile), deleteItem_(new PollDeleteOldFiles(this)) {
  SetBuffering(true);
}

FileWriter::~FileWriter() {
  // The item holds a plain pointer to this writer, so it must leave the poll thread before the
  // members are destroyed.
  deleteItem_->RemoveFromPollThread(true);
  file_ = nullptr;
}

bool FileWriter::SetConfig(const std::string& name, const std::string& value) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  if (name.empty() || value.empty()) return false;
  const char* key = name.c_str();
  if (strcasecmp(key, "filename") == 0) {
    // Rotate rebuilds an older file's name from the base and the folder to delete it, so both must
    // stay as they were when that file was opened.
    if (file_) return false;
    fileNameBase_ = value;
  } else if (strcasecmp(key, "folderPath") == 0) {
    if (file_) return false;
    folderPath_ = value;
  } else if (strcasecmp(key, "maxDaysKept") == 0) {
    // Text without a number gives 0, which turns deletion by age off.
    maxDaysKept_ = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 0));
  } else if (strcasecmp(key, "maxFileSizeMB") == 0) {
    uint32_t size = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 0));
    // 0 passes through and means no size limit.
    maxFileSizeMB_ = size > kMaxFileSizeMBLimit ? kMaxFileSizeMBLimit : size;
  } else if (strcasecmp(key, "maxRollingFiles") == 0) {
    uint32_t count = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 0));
    // 0 passes through: rotation then deletes nothing, and MakeFileName numbers every file.
    maxRollingFiles_ = count > kMaxRollingFilesLimit ? kMaxRollingFilesLimit : count;
  }
  return true;
}

bool FileWriter::GetConfig(const std::string& name, std::string& value) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  const char* key = name.c_str();
  // Room for the ten digits of 4294967295 and the terminator.
  char number[16];
  if (strcasecmp(key, "filename") == 0) {
    value = currentFileName_;
  } else if (strcasecmp(key, "folderPath") == 0) {
    value = folderPath_;
  } else if (strcasecmp(key, "maxDaysKept") == 0) {
    snprintf(number, sizeof(number), "%u", maxDaysKept_.load());
    value = number;
  } else if (strcasecmp(key, "maxFileSizeMB") == 0) {
    snprintf(number, sizeof(number), "%u", maxFileSizeMB_.load());
    value = number;
  } else if (strcasecmp(key, "maxRollingFiles") == 0) {
    snprintf(number, sizeof(number), "%u", maxRollingFiles_.load());
    value = number;
  }
  return true;
}

std::string FileWriter::BaseName() {
  std::string base = fileNameBase_;
  if (base.empty()) {
    RCPtr<Logger> logger = GetLogger();
    if (logger) base = logger->GetBaseName();
  }
  if (base.empty()) base = "default";
  return base;
}

std::string FileWriter::MakeFileName(uint32_t index) {
  std::string base = BaseName();
  char suffix[64];
  if (index == 0) {
    snprintf(suffix, sizeof(suffix), "*");
  } else {
    uint32_t rolling = maxRollingFiles_.load();
    int length = snprintf(suffix, sizeof(suffix), "%d", static_cast<int>(processId_));
    // With process id 1234, index 1 gives "1234" and index 2 gives "1234(2)". With maxRollingFiles
    // 0, index 1 gives "1234(0001)", as the width becomes 4.
    if (index >= 2 || rolling == 0) {
      snprintf(suffix + length, sizeof(suffix) - length, "(%0*d)", rolling == 0 ? 4 : 1,
               static_cast<int>(index));
    }
  }
  return "tarvex-" + base + "-" + suffix + ".log";
}

bool FileWriter::ChooseFolder() {
  std::string folder;
  bool found = IsServiceAccount() ? StringUtils::GetServiceLogFolder(&folder)
                                  : StringUtils::GetLogFolder(&folder);
  if (!found || folder.empty()) return false;
  // Kept as if it had been configured, so later rotations stay in this folder and GetConfig
  // reports it.
  folderPath_ = folder;
  return true;
}

bool FileWriter::OpenOutput() {
  if (folderPath_.empty() && !ChooseFolder()) return false;
  // rollIndex_ starts at 0, so the first file is number 1; MakeFileName reserves 0 for the
  // pattern.
  ++rollIndex_;
  currentFileName_ = MakeFileName(rollIndex_);
  fullPath_ = StringUtils::JoinPath(folderPath_, currentFileName_);
  struct stat status;
  bool existed = lstat(fullPath_.c_str(), &status) == 0;
  if (!existed) {
    // QXFile::Open accepts only an existing file, so a missing one is created here, readable by
    // its owner alone. O_EXCL never reuses a file or link that appeared since the lstat; on
    // EEXIST, the checks in QXFile::Open decide whether it can be used.
    int fd = open(fullPath_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
    } else if (errno != EEXIST) {
      --rollIndex_;  // the next attempt uses the same number
      return false;
    }
  }
  RCPtr<FileUtils::QXFile> file(new FileUtils::QXFile(fullPath_));
  if (!file->Open("a")) {
    --rollIndex_;
    return false;
  }
  file_ = file;
  // The name can exist already when a process id is reused or a second writer in this process has
  // the same base; the banner separates the sessions.
  if (existed) file_->Write(kNewSessionBanner);
  if (maxDaysKept_.load() != 0 && !IsClosing()) {
    RCPtr<QXPollThread> thread = LoggerManager::GetInstance().GetPollThread();
    // Each rotation comes through here as well, so the item is added only if it is not already
    // there.
    if (thread && !thread->HasItem(deleteItem_.get())) {
      thread->AddItem(deleteItem_.get(), nullptr, 0);
    }
  }
  return true;
}

bool FileWriter::WriteOutput(RCPtr<LogMessage> message) {
  if (!IsOpen() || !file_) return false;
  if (message && message->text() != nullptr) {
    return file_->Write(message->text(), message->length());
  }
  // A message without text leaves a fixed line in the log, so the loss stays visible.
  return file_->Write(kLogAllocationFailedText);
}

bool FileWriter::CloseOutput() {
  // Deletion passes end only when the writer itself is closing.
  if (IsClosing()) deleteItem_->RemoveFromPollThread(true);
  file_ = nullptr;
  return true;
}

void FileWriter::BeginBatch() {
  // A rotation whose open failed is retried before the next lines, so that
  // a passing failure (a full disk, a folder briefly unwritable) does not
  // end logging for the rest of the run.
  if (reopenPending_ && !file_ && !IsClosing()) {
    // The flag stays set while opening fails, so every later batch tries once more.
    if (OpenOutput()) reopenPending_ = false;
  }
}

void FileWriter::EndBatch() {
  if (!file_) return;
  uint32_t limit = maxFileSizeMB_.load();
  int64_t size = 0;
  // With the default of 15 the limit is 15,728,640 bytes. The check comes after the batch, so a
  // file can exceed it by part of one batch, and no batch is split. A size that cannot be read
  // counts as below the limit.
  if (limit != 0 && file_->GetSize(&size) && size >= static_cast<int64_t>(limit) * 1048576) {
    // No flush is needed: dropping the old file closes its stream, which writes out the buffer.
    Rotate();
    return;
  }
  file_->Flush();
}

void FileWriter::Rotate() {
  file_ = nullptr;  // CloseOutput without touching the deletion item
  if (!OpenOutput()) {
    reopenPending_ = true;
    return;
  }
  uint32_t index = rollIndex_;
  uint32_t rolling = maxRollingFiles_.load();
  // With maxRollingFiles 4, opening file 6 deletes file 2 and leaves 1, 3, 4, 5 and 6. Opening
  // file 5 would select file 1, which is kept. Testing index > rolling first keeps the unsigned
  // subtraction from wrapping. One deletion per rotation is enough because the index rises by one
  // each time.
  if (rolling != 0 && index > rolling && index - rolling != 1) {
    RemoveFile(StringUtils::JoinPath(folderPath_, MakeFileName(index - rolling)));
  }
}

bool FileWriter::DeleteOldLogFiles() {
  std::string folder;
  std::string pattern;
  std::string matcher;  // the pattern with the base name taken literally
  uint32_t days = 0;
  {
    // The names depend on settings guarded by this mutex. It is released before the folder is
    // read, so a slow scan does not hold up logging.
    std::lock_guard<QXMutex> hold(GetLogMutex());
    folder = folderPath_;
    pattern = MakeFileName(0);
    // A base of a*b gives tarvex-a\*b-*.log: only the last star is a wildcard, and it covers every
    // process id and index. The unescaped pattern is used just for the log line.
    matcher = EscapeGlob("tarvex-" + BaseName() + "-") + "*.log";
    days = maxDaysKept_.load();
  }
  if (days == 0) return false;
  KYX_LOG(kLogInfo, "FileWriter::DeleteOldLogFiles()", "Deleting \"%s\" older than %d days",
          StringUtils::JoinPath(folder, pattern).c_str(), static_cast<int>(days));
  uint64_t now = NowFileTime();
  // An unfinished scan continues with the folder and pattern it started with.
  if (!scan_) scan_ = new DirectoryIterator(folder, matcher);
  auto* scan = static_cast<DirectoryIterator*>(scan_.get());
  uint32_t counted = 0;
  std::string path;
  uint64_t lastWrite = 0;
  while (scan->Next(&path, &lastWrite)) {
    if (!IsLogFileExpired(lastWrite, days, now)) continue;
    // Failed deletions count too, so files that cannot be removed do not lengthen a pass.
    ++counted;
    if (RemoveFile(path)) {
      KYX_LOG(kLogInfo, "FileWriter::DeleteOldLogFiles()", "Deleted \"%s\"", path.c_str());
    } else {
      KYX_LOG(kLogWarn, "FileWriter::DeleteOldLogFiles()", "Failed to delete \"%s\"", path.c_str());
    }
    // scan_ is kept, so the next pass continues after this file. With exactly 20 old files this
    // returns true and the next pass finds nothing more.
    if (counted >= kFilesPerDeletionPass) return true;
  }
  // Dropping the finished scan makes the next call read the folder from the start.
  scan_ = nullptr;
  return false;
}

bool FileWriter::PollDeleteOldFiles::Poll(bool /*timedOut*/) {
  bool more = writer_->DeleteOldLogFiles();
  std::lock_guard<QXMutex> hold(GetLogMutex());
  // While a pass stops at its limit the next follows after one second; otherwise the folder is
  // scanned again after four hours.
  SetTimeoutMS(more ? kNextPassMs : kRescanMs, false);
  return true;
}

}  // namespace kyx
