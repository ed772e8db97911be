#include "hosts/authsvc/request.h"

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
  EXPECT_EQ(r.access, 0xC0000000u);
  EXPECT_EQ(r.share, 7u);
  EXPECT_EQ(r.disposition, 3);
  EXPECT_EQ(r.flags, 1u);
  EXPECT_EQ(r.pid, 4242);
}

TEST(AuthsvcRequestTest, RefusesWhatItDoesNotServe) {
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
  std::vector<std::string> allowed = {dir + "/allowed"};
  std::string resolved, why;
  EXPECT_TRUE(ResolveAllowedPath(dir + "/allowed/key.pem", allowed, &resolved, &why));
  EXPECT_EQ(resolved, dir + "/allowed/key.pem");
  EXPECT_FALSE(ResolveAllowedPath(dir + "/allowed/../secret", allowed, &resolved, &why));
  EXPECT_FALSE(ResolveAllowedPath(dir + "/allowed/link", allowed, &resolved, &why));
  EXPECT_FALSE(ResolveAllowedPath(dir + "/allowed", allowed, &resolved, &why));
  EXPECT_FALSE(ResolveAllowedPath("allowed/key.pem", allowed, &resolved, &why));
  EXPECT_FALSE(ResolveAllowedPath(dir + "/allowedx/key.pem", allowed, &resolved, &why));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kyx::authsvc
