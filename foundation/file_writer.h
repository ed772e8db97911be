// The file writer: numbered log files in a log folder, rotated at a size
// limit, a bounded number of rolling files kept, old files deleted.
//
// File names are "tarvex-<base>-<pid>.log", then "tarvex-<base>-<pid>(2).log",
// (3) and so on; with maxRollingFiles 0 every name carries a four-digit
// index, "(0001)". <base> is the "filename" setting, else the logger's base
// name, else "default". After each batch a file of maxFileSizeMB or more is
// closed and the next one opened; file 1 (with the start-up lines) and the
// maxRollingFiles newest files are kept. Files of this base older than
// maxDaysKept days are deleted by a poll item, at most 20 per pass.
//
// The folder is the "folderPath" setting or, when empty, the service log
// folder for a service account and the per-user log folder otherwise
// (StringUtils::GetLogFolder). A log file is never opened through a symbolic
// link, and one that another user owns is refused.
//
// Threads: as every LogWriter (log_writer.h). SetConfig and GetConfig run
// under the log mutex; the folder and base name cannot change while a file
// is open.
#ifndef KYX_FOUNDATION_FILE_WRITER_H_
#define KYX_FOUNDATION_FILE_WRITER_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/log_writer.h"
#include "foundation/poll_thread.h"
#include "foundation/rc_object.h"

namespace kyx {

namespace FileUtils {

// A file path and a stdio stream (none at first); the destructor closes the
// stream.
class QXFile : public RCObject {
 public:
  explicit QXFile(const std::string& path) : path_(path) {}
  // Opens the existing regular file (never through a symbolic link) with the
  // stdio mode. Logs at DEBUG and fails for an empty path, a path that is
  // not an existing file, or a failed open.
  bool Open(const char* mode);
  bool Close();
  // False without a stream.
  bool Flush();
  // With a stream its position (the end in append mode), else the size on
  // disk; false for an empty path or when it cannot be read.
  bool GetSize(int64_t* size);
  // Writes the text unchanged; false without a stream or when the write
  // fails.
  bool Write(const char* text);
  // The same for a text of known length.
  bool Write(const char* text, size_t length);
  const std::string& GetPath() const { return path_; }

 protected:
  ~QXFile() override;

 private:
  std::string path_;
  FILE* stream_ = nullptr;
};

}  // namespace FileUtils

class FileWriter : public LogWriter {
 public:
  // Buffering on, index 0, no folder.
  FileWriter();

  // "filename" and "folderPath" (refused while a file is open),
  // "maxDaysKept", "maxFileSizeMB" (at most 1024), "maxRollingFiles" (at
  // most 1000); numbers as strtoul with base detection. False for an empty
  // name or value and the refusals; true otherwise, also for unknown names.
  bool SetConfig(const std::string& name, const std::string& value) override;
  // "filename" gives the open file's name; the others their values ("%u").
  // Unknown names: true, value unchanged.
  bool GetConfig(const std::string& name, std::string& value) override;

  // "tarvex-%s-%s.log" for the index (0: the pattern of every file of this
  // base).
  std::string MakeFileName(uint32_t index);

  // One deletion pass (at most 20 files); true when more may be left.
  bool DeleteOldLogFiles();

  uint32_t GetRollIndex() const { return rollIndex_; }
  const std::string& GetFullPath() const { return fullPath_; }
  const std::string& GetFolderPath() const { return folderPath_; }
  bool HasFile() const { return static_cast<bool>(file_); }

  class PollDeleteOldFiles : public QXPollItem {
   public:
    explicit PollDeleteOldFiles(FileWriter* writer)
        : QXPollItem("DeleteOldFiles"), writer_(writer) {}
    bool Poll(bool timedOut) override;

   private:
    FileWriter* writer_;  // owns this item
  };

 protected:
  ~FileWriter() override;

  bool OpenOutput() override;
  bool WriteOutput(RCPtr<LogMessage> message) override;
  bool CloseOutput() override;
  void BeginBatch() override;
  void EndBatch() override;

 private:
  class DirectoryIterator;
  // The base of the file names ("filename", the logger's, or "default").
  std::string BaseName();
  bool ChooseFolder();
  void Rotate();

  std::string fileNameBase_;
  std::string currentFileName_;
  std::string folderPath_;
  std::string fullPath_;
  // Set under the log mutex, read by the poll thread without it.
  std::atomic<uint32_t> maxDaysKept_{7};
  std::atomic<uint32_t> maxFileSizeMB_{15};
  std::atomic<uint32_t> maxRollingFiles_{4};
  uint32_t rollIndex_ = 0;
  RCPtr<FileUtils::QXFile> file_;
  RCPtr<PollDeleteOldFiles> deleteItem_;
  RCPtr<RCObject> scan_;        // the deletion scan in progress (a DirectoryIterator)
  bool reopenPending_ = false;  // a rotation's open failed: retry at the next batch
};

// True when a file's last write (100-ns units since 1601-01-01 UTC) plus
// `days` is earlier than `now`. The age arithmetic saturates: a number of
// days too large to add keeps every file.
bool IsLogFileExpired(uint64_t lastWriteTime, uint32_t days, uint64_t now);

}  // namespace kyx

#endif  // KYX_FOUNDATION_FILE_WRITER_H_
