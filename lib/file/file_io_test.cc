/*
 * Runs the descriptor-based file calls on real files in a temporary folder, checking the result
 * codes and what is left on disk. The test of held files uses a second process that reports when
 * it has the file, so the open under test starts against a file already held.
 */
#include "lib/file/file_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "lib/file/file.h"
#include "lib/file/testing/helper_process.h"
#include "lib/file/testing/temp_env.h"
#include "lib/misc/testing/log_hooks_capture.h"

namespace {

using FileIOTest = kyx::testing::TempFolderTest;

TEST_F(FileIOTest, CreateWriteReadAndEndOfFile) {
  std::string f = Path("data");
  FileIODescriptor fd;
  ASSERT_EQ(FileIO_Open(&fd, f.c_str(), FILEIO_OPEN_WRITE, FILEIO_OPEN_CREATE_SAFE), FILEIO_OK);
  char hundred[100];
  memset(hundred, 'z', sizeof hundred);
  size_t n = 0;
  EXPECT_EQ(FileIO_Write(&fd, hundred, sizeof hundred, &n), FILEIO_OK);
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(FileIO_Close(&fd), FILEIO_OK);
  EXPECT_FALSE(FileIO_IsValid(&fd));

  // Create-new of an existing file fails at once.
  EXPECT_EQ(
      FileIOCreateRetry(&fd, f.c_str(), FILEIO_OPEN_WRITE, FILEIO_OPEN_CREATE_SAFE, 0644, 2000),
      FILEIO_ALREADY_EXISTS);
  // A failed open must leave nothing owned in the descriptor, since the tests reuse fd without
  // closing it.
  EXPECT_EQ(fd.fileName, nullptr);

  ASSERT_EQ(FileIO_Open(&fd, f.c_str(), FILEIO_OPEN_READ, FILEIO_OPEN), FILEIO_OK);
  char buf[512];
  // 512 bytes are asked for and 100 exist, so the result is end of file although data arrived;
  // callers have to look at the count too.
  EXPECT_EQ(FileIO_Read(&fd, buf, sizeof buf, &n), FILEIO_END_OF_FILE);
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(FileIO_Read(&fd, buf, 0, &n), FILEIO_OK);
  EXPECT_EQ(FileIO_CloseAndUnlink(&fd), FILEIO_OK);
  EXPECT_FALSE(File_Exists(f.c_str()));
}

TEST_F(FileIOTest, OpenFailures) {
  FileIODescriptor fd;
  EXPECT_EQ(FileIO_Open(&fd, Path("missing").c_str(), FILEIO_OPEN_READ, FILEIO_OPEN),
            FILEIO_NOT_FOUND);
  EXPECT_EQ(FileIO_Open(&fd, Path("x").c_str(), FILEIO_OPEN_READ | FILEIO_OPEN_LOCK_MANDATORY,
                        FILEIO_OPEN_CREATE),
            FILEIO_LOCK_REFUSED);
  // The refusal must not leave a new file behind, even though the action allows creation.
  EXPECT_FALSE(File_Exists(Path("x").c_str()));
  std::string longPath = "/" + std::string(5000, 'a');
  EXPECT_EQ(FileIO_Open(&fd, longPath.c_str(), FILEIO_OPEN_READ, FILEIO_OPEN),
            FILEIO_NAME_TOO_LONG);
  EXPECT_EQ(FileIO_Open(&fd, nullptr, FILEIO_OPEN_READ, FILEIO_OPEN), FILEIO_FAILED);
}

TEST_F(FileIOTest, HeldFileIsRetriedThenCancelled) {
  std::string f = Path("held");
  std::ofstream(f) << "x";
  {
    // The holder is given 300 here and 3000 below, against waits of 5000 and 200 ms: the first
    // open outlasts its holder, the second gives up before it.
    kyx::testing::HelperProcess holder({"hold", f, "300"});
    ASSERT_EQ(holder.ReadLine(), "held");
    FileIODescriptor fd;
    ASSERT_EQ(FileIOCreateRetry(&fd, f.c_str(), FILEIO_OPEN_READ, FILEIO_OPEN, 0, 5000), FILEIO_OK);
    FileIO_Close(&fd);
  }
  kyx::testing::HelperProcess holder({"hold", f, "3000"});
  ASSERT_EQ(holder.ReadLine(), "held");
  // Dropping earlier lines means that a match can come just from the open that follows.
  kyx::testing::ClearCapturedLogLines();
  FileIODescriptor fd;
  EXPECT_EQ(FileIOCreateRetry(&fd, f.c_str(), FILEIO_OPEN_READ, FILEIO_OPEN, 0, 200),
            FILEIO_CANCELLED);
  bool logged = false;
  for (const auto& line : kyx::testing::CapturedLogLines()) {
    logged |= line.text ==
              "FileIOCreateRetry: CreateFileW() returned ERROR_SHARING_VIOLATION, failing with "
              "FILEIO_CANCELLED.\n";
  }
  EXPECT_TRUE(logged);
  holder.Kill();
}

TEST_F(FileIOTest, OpenWithLockTakesAndReleasesTheLockDirectory) {
  std::string f = Path("locked");
  FileIODescriptor fd;
  ASSERT_EQ(FileIO_Open(&fd, f.c_str(), FILEIO_OPEN_WRITE | FILEIO_OPEN_LOCK, FILEIO_OPEN_CREATE),
            FILEIO_OK);
  EXPECT_TRUE(File_IsDirectory((f + ".lck").c_str()));
  EXPECT_EQ(FileIO_Close(&fd), FILEIO_OK);
  EXPECT_FALSE(File_Exists((f + ".lck").c_str()));
}

TEST_F(FileIOTest, DeleteOnClose) {
  std::string f = Path("scratch");
  FileIODescriptor fd;
  ASSERT_EQ(FileIO_Open(&fd, f.c_str(), FILEIO_OPEN_WRITE | FILEIO_OPEN_DELETE_ON_CLOSE,
                        FILEIO_OPEN_CREATE_EMPTY),
            FILEIO_OK);
  // The file keeps its name until the descriptor is closed; it is not unlinked at open.
  EXPECT_TRUE(File_Exists(f.c_str()));
  EXPECT_EQ(FileIO_Close(&fd), FILEIO_OK);
  EXPECT_FALSE(File_Exists(f.c_str()));
}

TEST_F(FileIOTest, Access) {
  std::ofstream(Path("f")) << "x";
  EXPECT_EQ(FileIO_Access(Path("f").c_str(), 2), FILEIO_OK);
  EXPECT_EQ(FileIO_Access(dir_.c_str(), 2), FILEIO_OK);
  // A missing file gives the general failure here, not FILEIO_NOT_FOUND as an open does.
  EXPECT_EQ(FileIO_Access(Path("none").c_str(), 0), FILEIO_FAILED);
}

}  // namespace
