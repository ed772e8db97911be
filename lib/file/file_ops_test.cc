/*
 * Checks the file library's calls against real files in a private temporary folder, comparing
 * return codes, out-parameters and what is left on disk. Strings the library hands back pass
 * through Take, which copies and frees them. The two tests about held files need a second process
 * that keeps the file open without sharing. They wait for its "held" line before trying to delete,
 * so the file is known to be in use by then.
 */
#include "lib/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "lib/file/testing/helper_process.h"
#include "lib/file/testing/temp_env.h"
#include "lib/misc/testing/log_hooks_capture.h"

namespace {

using FileOpsTest = kyx::testing::TempFolderTest;

// Takes ownership of a malloc'd string. Null turns into "<null>", so a failed call shows up as a
// mismatch instead of crashing the std::string constructor.
std::string Take(char* s) {
  std::string out = s != nullptr ? s : "<null>";
  free(s);
  return out;
}

bool HasLogLine(const std::string& part) {
  for (const auto& line : kyx::testing::CapturedLogLines()) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(FileOpsTest, AttributesOfMissingFileAndDirectory) {
  EXPECT_EQ(FileAttributesRetry(Path("missing").c_str(), 2000, nullptr), ENOENT);
  FileData data;
  ASSERT_EQ(FileAttributesRetry(dir_.c_str(), 0, &data), 0);
  EXPECT_EQ(data.fileType, FILE_TYPE_DIRECTORY);
  // The temporary stream closes at the end of this statement, so all five bytes are on disk before
  // the attributes are read.
  std::ofstream(Path("f")) << "12345";
  ASSERT_EQ(FileAttributesRetry(Path("f").c_str(), 0, &data), 0);
  EXPECT_EQ(data.fileType, FILE_TYPE_REGULAR);
  EXPECT_EQ(data.fileSize, 5u);
  EXPECT_EQ(data.fileMode & 0666, 0666);
  // 1601 to 2000 is more than 1.2e17 units of 100 ns.
  EXPECT_GT(data.fileModificationTime, 125911584000000000ull);
  EXPECT_EQ(FileAttributesRetry(nullptr, 0, nullptr), EFAULT);
}

TEST_F(FileOpsTest, PathHelpers) {
  EXPECT_EQ(Take(File_PathJoin("/a/b/", "//c")), "/a/b/c");
  EXPECT_EQ(Take(File_PathJoin("a\\", "\\\\c")), "a/c");
  EXPECT_EQ(Take(File_StripSlashes("/a/b//")), "/a/b");
  EXPECT_EQ(Take(File_StripSlashes("/")), "/");
  EXPECT_EQ(Take(File_FullPath("/a/./b/../c//d")), "/a/c/d");
  // Each of the three parts is a separate allocation, released by its own Take. The directory part
  // keeps its trailing slash.
  char *volume, *directory, *base;
  File_SplitName("/x/y/z.ini", &volume, &directory, &base);
  EXPECT_EQ(Take(volume), "");
  EXPECT_EQ(Take(directory), "/x/y/");
  EXPECT_EQ(Take(base), "z.ini");
  EXPECT_TRUE(File_IsRemote("//server/share/file"));
  EXPECT_FALSE(File_IsRemote(dir_.c_str()));
}

TEST_F(FileOpsTest, DirectoriesAndListing) {
  std::string d = Path("d");
  EXPECT_TRUE(File_EnsureDirectory(d.c_str()));
  EXPECT_TRUE(File_EnsureDirectory(d.c_str()));
  // With a null names pointer only the count comes back, and there is nothing to free.
  EXPECT_EQ(File_ListDirectory(d.c_str(), 0, nullptr), 0);
  std::ofstream(d + "/one") << "1";
  std::ofstream(d + "/two") << "2";
  char** names = nullptr;
  ASSERT_EQ(File_ListDirectory(d.c_str(), 0, &names), 2);
  // A set makes the comparison independent of listing order. Each name is freed by Take, then the
  // array itself.
  std::set<std::string> found = {Take(names[0]), Take(names[1])};
  free(names);
  EXPECT_EQ(found, (std::set<std::string>{"one", "two"}));
  EXPECT_EQ(File_ListDirectory(Path("nothing").c_str(), 0, nullptr), -1);
  // A file where the directory should be.
  std::ofstream(Path("plain")) << "x";
  EXPECT_FALSE(File_EnsureDirectory(Path("plain").c_str()));
  EXPECT_EQ(errno, ENOTDIR);
  // "one" and "two" are still inside, so the removal must be refused.
  EXPECT_EQ(FileRemoveDirectoryRetry(d.c_str(), 0), ENOTEMPTY);
  EXPECT_EQ(File_UnlinkIfExists((d + "/one").c_str()), 0);
  // The file went away in the call before; a missing file still counts as success.
  EXPECT_EQ(File_UnlinkIfExists((d + "/one").c_str()), 0);
}

TEST_F(FileOpsTest, DeletionRetriesThroughAMomentaryHold) {
  std::string f = Path("held");
  std::ofstream(f) << "x";
  kyx::testing::HelperProcess holder({"hold", f, "400"});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.ReadLine(), "held");
  // A wait of 0 fails at once while the helper holds the file for 400 ms; the 5000 ms wait below
  // outlasts that hold.
  EXPECT_EQ(FileDeletionRetry(f.c_str(), false, 0), EACCES);
  EXPECT_TRUE(File_Exists(f.c_str()));
  EXPECT_EQ(FileDeletionRetry(f.c_str(), false, 5000), 0);
  EXPECT_FALSE(File_Exists(f.c_str()));
  EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(FileOpsTest, DeletionGivesUpWhenTheHoldOutlastsTheWait) {
  std::string f = Path("held");
  std::ofstream(f) << "x";
  kyx::testing::HelperProcess holder({"hold", f, "3000"});
  ASSERT_EQ(holder.ReadLine(), "held");
  // Dropping earlier lines ensures that the message found below comes from this call.
  kyx::testing::ClearCapturedLogLines();
  EXPECT_EQ(FileDeletionRetry(f.c_str(), false, 300), EACCES);
  EXPECT_TRUE(File_Exists(f.c_str()));
  EXPECT_TRUE(HasLogLine("FILE: FileDeletionRetry: Retry time expired (300, " + f));
  holder.Kill();
}

TEST_F(FileOpsTest, RenameReplaces) {
  std::ofstream(Path("a")) << "a";
  std::ofstream(Path("b")) << "b";
  EXPECT_EQ(File_RenameRetry(Path("a").c_str(), Path("b").c_str(), 0), 0);
  std::ifstream in(Path("b"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "a");
}

TEST_F(FileOpsTest, MapsWindowsErrors) {
  struct Case {
    uint32_t code;
    int err;
  } cases[] = {{0, 0},        {2, ENOENT},   {3, ENOENT},      {5, EACCES},         {32, EACCES},
               {87, EINVAL},  {183, EEXIST}, {145, ENOTEMPTY}, {206, ENAMETOOLONG}, {267, ENOTDIR},
               {487, EFAULT}, {112, ENOSPC}, {9999, EIO}};
  // All rows share this one check, so the code is printed to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(FileMapErrorToErrno("test", c.code), c.err) << c.code;
}

TEST_F(FileOpsTest, SafeTmpDirIsStable) {
  setenv("TMPDIR", dir_.c_str(), 1);
  std::string first = Take(File_GetSafeTmpDir(false));
  std::string second = Take(File_GetSafeTmpDir(false));
  // Restored before the assertions, because a failing ASSERT returns from the test at once.
  unsetenv("TMPDIR");
  ASSERT_NE(first, "<null>");
  EXPECT_EQ(first, second);
  // lstat does not follow links, so a symlink to a directory would fail the check below.
  struct stat st;
  ASSERT_EQ(lstat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
