/*
 * Runs FileWriter on real files in a scratch folder and checks names, settings, rotation, expiry,
 * refused opens and recovery from errors. Most tests call Init, feed lines through Line and then
 * inspect the folder; without buffering each line is a batch, so the size check follows it at
 * once. The fixture's logger supplies the base name that Name expects, and writers_ lets TearDown
 * close what a test left open before the logger manager shuts down. Expiry tests backdate files
 * with utimes and call DeleteOldLogFiles directly instead of waiting for the poll thread.
 */
#include "foundation/file_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger_manager.h"
#include "foundation/logging_test_util.h"

namespace kyx {
namespace {

std::string Pid() {
  return std::to_string(getpid());
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_ = new Logger("file-test", "kyxService-Test"); }
  void TearDown() override {
    for (RCPtr<FileWriter>& writer : writers_) {
      // A failed ASSERT leaves the test body early, so a writer can still be open here.
      if (writer->IsOpen()) writer->Close();
      writer->SetLogger(nullptr);
    }
    LoggerManager::GetInstance().Shutdown();
  }
  // A writer in the scratch folder; unbuffered unless asked, so that every
  // line is its own batch.
  RCPtr<FileWriter> MakeWriter(bool buffering = false) {
    RCPtr<FileWriter> writer(new FileWriter());
    writer->SetLogger(logger_.get());
    // The folder has to be set before Init, since SetConfig refuses it once a file is open.
    EXPECT_TRUE(writer->SetConfig("folderPath", dir_.Folder()));
    if (!buffering) writer->SetBuffering(false);
    writers_.push_back(writer);
    return writer;
  }
  // Passes the text straight to the writer and not through the logger, so the file holds exactly
  // these bytes and tests can compare whole contents.
  void Line(FileWriter* writer, const std::string& text) {
    std::lock_guard<QXMutex> hold(GetLogMutex());
    writer->Write(RCPtr<LogMessage>(new LogMessage(text.data(), text.size())));
  }
  // The suffix follows the process id: empty for file 1, "(2)" for file 2.
  std::string Name(const std::string& suffix) {
    return "tarvex-kyxService-Test-" + Pid() + suffix + ".log";
  }

  ScratchDir dir_;
  RCPtr<Logger> logger_;
  std::vector<RCPtr<FileWriter>> writers_;
};

TEST_F(FileWriterTest, FileNames) {
  RCPtr<FileWriter> writer = MakeWriter();
  EXPECT_EQ(writer->MakeFileName(0), "tarvex-kyxService-Test-*.log");
  EXPECT_EQ(writer->MakeFileName(1), Name(""));
  EXPECT_EQ(writer->MakeFileName(2), Name("(2)"));
  EXPECT_EQ(writer->MakeFileName(12), Name("(12)"));
  // With 0 rolling files even index 1 carries a number, padded to four digits.
  writer->SetConfig("maxRollingFiles", "0");
  EXPECT_EQ(writer->MakeFileName(1), Name("(0001)"));
  EXPECT_EQ(writer->MakeFileName(2), Name("(0002)"));
  // An explicit name wins over the logger's base name.
  writer->SetConfig("filename", "kyxService-Client");
  EXPECT_EQ(writer->MakeFileName(0), "tarvex-kyxService-Client-*.log");
  writer->SetLogger(nullptr);
  writer->SetConfig("filename", "");  // refused: empty value
  // With neither a "filename" setting nor a logger, the base falls back to "default".
  RCPtr<FileWriter> orphan(new FileWriter());
  EXPECT_EQ(orphan->MakeFileName(0), "tarvex-default-*.log");
}

TEST_F(FileWriterTest, ConfigValuesAndLimits) {
  RCPtr<FileWriter> writer = MakeWriter();
  // Numbers are parsed with base detection, so "0x10" is 16 and "010" is octal 8. 2000 and 5000
  // are cut to their limits, while maxDaysKept takes the largest 32-bit value unchanged. The
  // upper-case name shows that names ignore case.
  struct Case {
    const char* name;
    const char* set;
    const char* got;
  } cases[] = {{"maxFileSizeMB", "2000", "1024"},
               {"maxFileSizeMB", "0x10", "16"},
               {"MAXROLLINGFILES", "5000", "1000"},
               {"maxRollingFiles", "010", "8"},
               {"maxDaysKept", "4294967295", "4294967295"}};
  for (const Case& c : cases) {
    EXPECT_TRUE(writer->SetConfig(c.name, c.set));
    std::string value;
    EXPECT_TRUE(writer->GetConfig(c.name, value));
    EXPECT_EQ(value, c.got) << c.name << "=" << c.set;
  }
  std::string untouched = "keep";
  EXPECT_TRUE(writer->GetConfig("unknown", untouched));
  EXPECT_EQ(untouched, "keep");
  EXPECT_TRUE(writer->SetConfig("unknown", "1"));
  EXPECT_FALSE(writer->SetConfig("", "1"));
  // Init opens file 1, and from then on the name and folder are fixed.
  ASSERT_TRUE(writer->Init());
  EXPECT_FALSE(writer->SetConfig("filename", "other"));
  EXPECT_FALSE(writer->SetConfig("folderPath", "/tmp/"));
  std::string open;
  writer->GetConfig("filename", open);
  // While a file is open "filename" reports the full file name, not the configured base.
  EXPECT_EQ(open, Name(""));
}

TEST_F(FileWriterTest, RotatesAtLimitAndKeepsFirstAndNewestFiles) {
  RCPtr<FileWriter> writer = MakeWriter();
  writer->SetConfig("maxFileSizeMB", "1");
  writer->SetConfig("maxRollingFiles", "2");
  ASSERT_TRUE(writer->Init());
  // With the newline a line has 1000 bytes, so a file is full after 1049 lines (1,049,000 bytes
  // against 1,048,576). 5500 lines fill five files and start a sixth.
  std::string line(999, 'y');
  line += '\n';
  const int kLines = 1100 * 5;  // about five files' worth
  for (int i = 0; i < kLines; ++i) Line(writer.get(), line);
  uint32_t last = writer->GetRollIndex();
  writer->Close();
  ASSERT_GE(last, 5u);
  std::vector<std::string> names = dir_.List();
  std::sort(names.begin(), names.end());
  // With last at 6, opening files 4, 5 and 6 deleted files 2, 3 and 4, which leaves 1, 5 and 6.
  std::vector<std::string> expected = {Name(""), Name("(" + std::to_string(last - 1) + ")"),
                                       Name("(" + std::to_string(last) + ")")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // Every full file reached the limit; no line was split between files.
  for (const std::string& name : names) {
    std::string text = ReadFile(dir_.File(name));
    // The newest file is still filling, so it may be below the limit.
    if (name != Name("(" + std::to_string(last) + ")")) {
      EXPECT_GE(text.size(), 1048576u) << name;
    }
    // A remainder would mean that a line was cut at a rotation.
    EXPECT_EQ(text.size() % line.size(), 0u) << name;
  }
}

TEST_F(FileWriterTest, NoRotationDeletesWithZeroRollingFilesOrZeroSize) {
  RCPtr<FileWriter> writer = MakeWriter();
  writer->SetConfig("maxFileSizeMB", "0");
  ASSERT_TRUE(writer->Init());
  std::string line(1000, 'z');
  // 1,200,000 bytes would pass a limit of 1 MiB, yet with size 0 the writer stays on file 1.
  for (int i = 0; i < 1200; ++i) Line(writer.get(), line);
  EXPECT_EQ(writer->GetRollIndex(), 1u);
  writer->Close();

  RCPtr<FileWriter> zero = MakeWriter();
  zero->SetConfig("filename", "zero");
  zero->SetConfig("maxFileSizeMB", "1");
  zero->SetConfig("maxRollingFiles", "0");
  ASSERT_TRUE(zero->Init());
  // 4400 lines of 1000 bytes fill four files and start a fifth; with maxRollingFiles 0 all of them
  // must remain.
  for (int i = 0; i < 1100 * 4; ++i) Line(zero.get(), line);
  uint32_t last = zero->GetRollIndex();
  zero->Close();
  ASSERT_GE(last, 4u);
  for (uint32_t i = 1; i <= last; ++i) {
    char name[64];
    snprintf(name, sizeof(name), "tarvex-zero-%s(%04u).log", Pid().c_str(), i);
    EXPECT_TRUE(FileExists(dir_.File(name))) << name;
  }
}

TEST_F(FileWriterTest, SecondOpenAppendsAfterBanner) {
  RCPtr<FileWriter> first = MakeWriter(true);
  ASSERT_TRUE(first->Init());
  Line(first.get(), "one\n");
  first->Close();
  // Both writers run in one process and start at index 1, so the second one arrives at the same
  // file name and has to append.
  RCPtr<FileWriter> second = MakeWriter(true);
  ASSERT_TRUE(second->Init());
  Line(second.get(), "two\n");
  second->Close();
  std::string text = ReadFile(dir_.File(Name("")));
  // The banner's middle line is 24 stars, 30 characters of text and 24 stars, as wide as the full
  // rows of 78.
  EXPECT_EQ(text, "one\n\n" + std::string(78, '*') + "\n" + std::string(24, '*') +
                      "   NEW LOG SESSION STARTING   " + std::string(24, '*') + "\n" +
                      std::string(78, '*') + "\n\ntwo\n");
}

TEST(LogFileAgeTest, SaturatesInsteadOfWrapping) {
  const uint64_t kDay = 864000000000ull;
  const uint64_t now = 133000000000000000ull;
  // A file written exactly 7 days ago is not yet expired. 0xFFFFFFFF days is caught before the
  // multiplication, and UINT64_MAX - kDay plus 2 days before the addition; unguarded, either could
  // wrap to a small number and expire a file that must be kept.
  struct Case {
    uint64_t written;
    uint32_t days;
    bool expired;
  } cases[] = {
      {now - 8 * kDay, 7, true},        {now - 6 * kDay, 7, false},
      {now - 7 * kDay, 7, false},       {now - 100 * kDay, 0xFFFFFFFFu, false},
      {now - 100 * kDay, 21350, false},  // about 58 years: still no wrap
      {UINT64_MAX - kDay, 2, false},    {0, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLogFileExpired(c.written, c.days, now), c.expired) << c.days;
  }
}

TEST_F(FileWriterTest, DeletesOldFilesTwentyAPass) {
  RCPtr<FileWriter> writer = MakeWriter();
  writer->SetConfig("maxDaysKept", "0");  // no pass of its own meanwhile
  ASSERT_TRUE(writer->Init());
  struct timeval old[2];
  // Ten days back, beyond the seven that are kept.
  old[0].tv_sec = old[1].tv_sec = time(nullptr) - 10 * 86400;
  old[0].tv_usec = old[1].tv_usec = 0;
  for (int i = 0; i < 45; ++i) {
    std::string path = dir_.File("tarvex-kyxService-Test-9" + std::to_string(i) + ".log");
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    utimes(path.c_str(), old);
  }
  // Equally old but with another base name, so the scan must pass it over.
  std::string otherBase = dir_.File("tarvex-other-1.log");
  fclose(fopen(otherBase.c_str(), "w"));
  utimes(otherBase.c_str(), old);
  // The poll item is added only when a file is opened with a nonzero keep time, so this change
  // starts no pass in the background.
  writer->SetConfig("maxDaysKept", "7");
  EXPECT_TRUE(writer->DeleteOldLogFiles());
  // 45 old files less 20 leave 25, and the open file and the other base make 2 more.
  EXPECT_EQ(dir_.List().size(), 2u + 25u);
  EXPECT_TRUE(writer->DeleteOldLogFiles());
  EXPECT_EQ(dir_.List().size(), 2u + 5u);
  // The third pass deletes the last 5 and reaches the end of the folder, so it reports that
  // nothing is left.
  EXPECT_FALSE(writer->DeleteOldLogFiles());
  // The open file (recent) and the other base stay.
  std::vector<std::string> left = dir_.List();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"tarvex-kyxService-Test-" + Pid() + ".log",
                                            "tarvex-other-1.log"}));
  // A huge keep time deletes nothing.
  writer->SetConfig("maxDaysKept", "4294967295");
  utimes(otherBase.c_str(), old);
  EXPECT_FALSE(writer->DeleteOldLogFiles());
  EXPECT_EQ(dir_.List().size(), 2u);
}

// A base name with pattern characters (from an executable's name) matches
// only itself in the deletion scan.
TEST_F(FileWriterTest, DeletionPatternTakesTheBaseLiterally) {
  RCPtr<FileWriter> writer = MakeWriter();
  writer->SetConfig("filename", "a*b");
  writer->SetConfig("maxDaysKept", "0");
  ASSERT_TRUE(writer->Init());
  struct timeval old[2];
  old[0].tv_sec = old[1].tv_sec = time(nullptr) - 10 * 86400;
  old[0].tv_usec = old[1].tv_usec = 0;
  // As an unescaped pattern a*b would match all three names; taken literally it matches just the
  // first.
  for (const char* name : {"tarvex-a*b-1.log", "tarvex-aXb-1.log", "tarvex-a-other-b-1.log"}) {
    std::string path = dir_.File(name);
    fclose(fopen(path.c_str(), "w"));
    utimes(path.c_str(), old);
  }
  writer->SetConfig("maxDaysKept", "7");
  // One deletion is below the limit of twenty, so a single pass finishes the scan.
  EXPECT_FALSE(writer->DeleteOldLogFiles());
  EXPECT_FALSE(FileExists(dir_.File("tarvex-a*b-1.log")));
  EXPECT_TRUE(FileExists(dir_.File("tarvex-aXb-1.log")));
  EXPECT_TRUE(FileExists(dir_.File("tarvex-a-other-b-1.log")));
}

TEST_F(FileWriterTest, RefusesSymlinkedLogFile) {
  std::string target = dir_.File("target.txt");
  {
    FILE* file = fopen(target.c_str(), "w");
    fputs("precious\n", file);
    fclose(file);
  }
  // The link takes the name of file 1. OpenOutput finds the name in use and creates nothing, and
  // QXFile::Open then refuses it because lstat reports a link.
  ASSERT_EQ(symlink(target.c_str(), dir_.File(Name("")).c_str()), 0);
  RCPtr<FileWriter> writer = MakeWriter();
  EXPECT_FALSE(writer->Init());
  // The unchanged text shows that not even the session banner was written through the link.
  EXPECT_EQ(ReadFile(target), "precious\n");
}

TEST_F(FileWriterTest, RefusesLogFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string path = dir_.File(Name(""));
  fclose(fopen(path.c_str(), "w"));
  // Root could open this file whatever its permissions, so the refusal can come only from the
  // comparison of owners.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  RCPtr<FileWriter> writer = MakeWriter();
  EXPECT_FALSE(writer->Init());
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(FileWriterTest, UnusableFolderFailsOpen) {
  RCPtr<FileWriter> writer(new FileWriter());
  // The writer creates files but no folders, so creating file 1 fails with ENOENT.
  writer->SetConfig("folderPath", dir_.File("missing/deeper/"));
  EXPECT_FALSE(writer->Init());
  EXPECT_FALSE(writer->IsOpen());
  // Registered by hand, since this writer did not come from MakeWriter.
  writers_.push_back(writer);
}

// A rotation whose open fails is retried at the next batch.
TEST_F(FileWriterTest, FailedRotationOpenIsRetried) {
  RCPtr<FileWriter> writer = MakeWriter();
  writer->SetConfig("maxFileSizeMB", "1");
  ASSERT_TRUE(writer->Init());
  std::string blocker = dir_.File(Name("(2)"));
  // A folder at the name of file 2 makes OpenOutput skip the creation, and QXFile::Open then
  // refuses it as no regular file. This works for root too, whom folder permissions would not
  // stop.
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);  // file 2 cannot be opened
  // 1024 lines of 1024 bytes are exactly 1,048,576, so the last line reaches the limit and starts
  // the rotation.
  std::string line(1023, 'a');
  line += '\n';
  for (int i = 0; i < 1024; ++i) Line(writer.get(), line);  // reaches 1 MiB: rotation fails
  EXPECT_FALSE(writer->HasFile());
  // The retry before this line fails as well, since the folder is still there, so the line has
  // nowhere to go.
  Line(writer.get(), "lost\n");
  ASSERT_EQ(rmdir(blocker.c_str()), 0);
  Line(writer.get(), "after\n");  // the retry opens file 2
  EXPECT_TRUE(writer->HasFile());
  // Each failed open took its index back, so the number is still 2 after several attempts.
  EXPECT_EQ(writer->GetRollIndex(), 2u);
  writer->Close();
  // File 2 is newly created by the retry, so it starts without a banner.
  EXPECT_EQ(ReadFile(blocker), "after\n");
}

// A write error (here: the file-size limit, as a full disk would) loses
// lines but never stops or crashes the writer.
TEST_F(FileWriterTest, WriteErrorsKeepTheWriterRunning) {
  RCPtr<FileWriter> writer = MakeWriter(true);
  writer->SetConfig("maxFileSizeMB", "0");
  ASSERT_TRUE(writer->Init());
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {};
  struct sigaction previous {};
  // By default SIGXFSZ ends the process; when it is ignored, a write beyond the limit fails with
  // EFBIG, which the writer must survive.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = saved;
  // Only the soft limit is lowered, because a process without privileges could not raise a lowered
  // hard limit again.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string line(511, 'f');
  line += '\n';
  for (int round = 0; round < 3; ++round) {
    // Each round queues 51,200 bytes, so the second one crosses the limit of 65,536 and the third
    // meets a full file from the start.
    for (int i = 0; i < 100; ++i) Line(writer.get(), line);
    writer->SetBuffering(false);  // flushes what is queued, through the failing stream
    writer->SetBuffering(true);
  }
  // The limit applies to the whole process, so it is restored before any later test writes a
  // larger file.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  Line(writer.get(), "still here\n");
  writer->Close();
  struct stat status;
  ASSERT_EQ(stat(dir_.File(Name("")).c_str(), &status), 0);
  EXPECT_LE(status.st_size, 64 * 1024 + 1024);
}

}  // namespace
}  // namespace kyx
