/*
 * Exercises the parser and the two path steps directly, without a running service. The parser
 * tests feed it literal texts; the path tests build real files and links in a fresh temporary
 * folder, which they remove at the end. The last test keeps one resolved path and changes the tree
 * beneath it, standing in for a change between check and open.
 */
#include "hosts/authsvc/request.h"

#include "lib/win32auth/w32auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kyx::authsvc {
namespace {

TEST(AuthsvcRequestTest, ParsesTheRequestText) {
  Request r;
  std::string why;
  ASSERT_TRUE(ParseRequest("opensecurable/etc/x|y.pem|2156 -1073741824 7 3 1 4242", &r, &why))
      << why;
  EXPECT_EQ(r.path, "/etc/x|y.pem");  // the numbers follow the last '|'
  EXPECT_EQ(r.type, 2156);
  // 4294967296 - 1073741824 is 3221225472, or 0xC0000000.
  EXPECT_EQ(r.access, 0xC0000000u);
  EXPECT_EQ(r.share, 7u);
  EXPECT_EQ(r.disposition, 3);
  EXPECT_EQ(r.flags, 1u);
  EXPECT_EQ(r.pid, 4242);
}

TEST(AuthsvcRequestTest, RefusesWhatItDoesNotServe) {
  // Each entry departs from an accepted request in one point, so a refusal can be traced to one
  // check. The last pid fits in 64 bits but not in 32, which exercises ParseInt's range test
  // rather than strtoll's overflow.
  const char* bad[] = {
      "openfile/x|2156 -1073741824 7 3 1 1",     // another verb
      "opensecurable/x|2156 -1073741824 7 3 1",  // five numbers
      "opensecurable/x|2156 -1073741824 7 3 1 1 1",
      "opensecurable/x|2156 x 7 3 1 1",
      "opensecurable/x|9999 -1073741824 7 3 1 1",         // type
      "opensecurable/x|2156 -1073741824 7 2 1 1",         // disposition
      "opensecurable/x|2156 -1073741824 4 3 1 1",         // sharing
      "opensecurable/x|2156 -1073741824 7 3 67108864 1",  // delete on close
      "opensecurable/x|2156 0 7 3 1 1",
      "opensecurable|2156 -1073741824 7 3 1 1",
      "opensecurable/x|2156 -1073741824 7 3 1 99999999999",
  };
  for (const char* text : bad) {
    // A fresh reason for each text keeps one left by an earlier round from satisfying the check
    // that it is not empty.
    Request r;
    std::string why;
    EXPECT_FALSE(ParseRequest(text, &r, &why)) << text;
    EXPECT_FALSE(why.empty());
  }
}

TEST(AuthsvcRequestTest, OnlyPathsBelowAllowedFolders) {
  char tmpl[] = "/tmp/kyx-authreq-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/allowed");
  std::ofstream(dir + "/allowed/key.pem") << "k";
  std::ofstream(dir + "/secret") << "s";
  ASSERT_EQ(symlink((dir + "/secret").c_str(), (dir + "/allowed/link").c_str()), 0);
  // The allowed folder is compared as written while the path is resolved, so the temporary
  // folder's own path must contain no link.
  std::vector<std::string> allowed = {dir + "/allowed"};
  std::string resolved, why;
  EXPECT_TRUE(ResolveAllowedPath(dir + "/allowed/key.pem", allowed, &resolved, &why));
  EXPECT_EQ(resolved, dir + "/allowed/key.pem");
  // This path and the link below both resolve to the file "secret" beside the allowed folder,
  // although their text begins with the allowed one.
  EXPECT_FALSE(ResolveAllowedPath(dir + "/allowed/../secret", allowed, &resolved, &why));
  EXPECT_FALSE(ResolveAllowedPath(dir + "/allowed/link", allowed, &resolved, &why));
  EXPECT_FALSE(ResolveAllowedPath(dir + "/allowed", allowed, &resolved, &why));
  EXPECT_FALSE(ResolveAllowedPath("allowed/key.pem", allowed, &resolved, &why));
  EXPECT_FALSE(ResolveAllowedPath(dir + "/allowedx/key.pem", allowed, &resolved, &why));
  std::filesystem::remove_all(dir);
}

// A folder below an allowed one, writable by the caller, is swapped for a
// link to a file outside between the check and the open: the open refuses
// it, where an open by the checked path would have followed the link.
TEST(AuthsvcRequestTest, ALinkSwappedInAfterTheCheckIsRefused) {
  char tmpl[] = "/tmp/kyx-authswap-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/allowed/user");
  std::filesystem::create_directories(dir + "/outside");
  std::ofstream(dir + "/allowed/user/key.pem") << "mine";
  std::ofstream(dir + "/outside/key.pem") << "secret";
  const std::vector<std::string> allowed = {dir + "/allowed"};
  std::string resolved, why;
  ASSERT_TRUE(ResolveAllowedPath(dir + "/allowed/user/key.pem", allowed, &resolved, &why));
  // Opening before the swap shows that the same resolved path works, so the later refusals come
  // from the links. The content tells which file was reached: "mine" is inside, "secret" outside.
  int fd = OpenBeneathAllowed(resolved, allowed, OpenFlags(W32AUTH_GENERIC_READ), &why);
  ASSERT_GE(fd, 0) << why;
  char text[16] = {};
  EXPECT_EQ(read(fd, text, sizeof text - 1), 4);
  EXPECT_STREQ(text, "mine");
  close(fd);

  // The swap: the folder becomes a link to the outside one.
  std::filesystem::rename(dir + "/allowed/user", dir + "/allowed/old");
  ASSERT_EQ(symlink((dir + "/outside").c_str(), (dir + "/allowed/user").c_str()), 0);
  // The resolved path is deliberately not computed again: it is the stale result of the earlier
  // check.
  fd = OpenBeneathAllowed(resolved, allowed, OpenFlags(W32AUTH_GENERIC_READ), &why);
  EXPECT_LT(fd, 0) << "the link was followed";
  // EXPECT_LT does not end the test, so a descriptor opened against expectation is still closed.
  if (fd >= 0) close(fd);
  EXPECT_EQ(why, "the path changed under the service (a link)");
  // A last component swapped the same way is refused too.
  std::filesystem::remove(dir + "/allowed/user");
  // With the real folder back in place, the last component is the only link on the path.
  std::filesystem::rename(dir + "/allowed/old", dir + "/allowed/user");
  std::filesystem::remove(dir + "/allowed/user/key.pem");
  ASSERT_EQ(symlink((dir + "/outside/key.pem").c_str(), (dir + "/allowed/user/key.pem").c_str()),
            0);
  fd = OpenBeneathAllowed(resolved, allowed, OpenFlags(W32AUTH_GENERIC_READ), &why);
  EXPECT_LT(fd, 0);
  if (fd >= 0) close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kyx::authsvc
