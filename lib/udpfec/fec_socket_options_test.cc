/*
 * Checks option verification, state names, address families and initial numbers without opening a
 * socket. Failures of verification are visible as log lines, so the tests clear the captured log,
 * call the function, and then read back which checks were reported. The captured log is shared by
 * the tests, which is why it is cleared right before a call whose output is examined.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/udpfec/fec_socket.h"

namespace {

std::vector<std::string> FailedChecks() {
  std::vector<std::string> out;
  const std::string prefix = "Verifying socket option integrity: check [";
  for (const auto& line : kyx::testing::CapturedLogLines()) {
    if (line.text.rfind(prefix, 0) == 0) {
      // Keeps the text between the prefix and "] is false", in logged order, so a result can be
      // compared directly with a list of check texts.
      out.push_back(line.text.substr(prefix.size(), line.text.find("] is false") - prefix.size()));
    }
  }
  return out;
}

TEST(FECSocketOptionsTest, Defaults) {
  FECSocketOptions o;
  FECSocket_DefaultOptions(&o);
  EXPECT_EQ(o.maxLowLevelPacketSize, 1200u);
  EXPECT_EQ(o.maxWindowSize, 512u);
  EXPECT_EQ(o.keepaliveSec, 3600u);
  EXPECT_EQ(o.hmacAlgo, 0);
  EXPECT_EQ(o.dscpIPv4, 0xFFFFFFFFu);
  EXPECT_EQ(o.dscpIPv6, 0xFFFFFFFFu);
  kyx::testing::ClearCapturedLogLines();
  EXPECT_TRUE(FECSocketVerifyOptions(&o));
  EXPECT_TRUE(FailedChecks().empty());
}

TEST(FECSocketOptionsTest, EveryCheckLogsItsText) {
  // The failed texts must stand in the order of the checks table. Sizes are picked to isolate one
  // check: 48 - 44 = 4 is a multiple of 4, so 48 fails the minimum alone, while 50 - 44 = 6 fails
  // the multiple alone. Size 1 lies below the overhead, where the multiple check passes by its
  // first half.
  struct Case {
    uint32_t size, window;
    int32_t algo;
    std::vector<std::string> failed;
  } cases[] = {
      {1200, 512, 4, {}},
      {32768, 1, 0, {}},
      {49 + 3, 8, 0, {}},  // 52: rows of 8 bytes
      {0, 512, 0, {"maxLowLevelPacketSize > 0", "maxLowLevelPacketSize >= 49"}},
      {32772, 512, 0, {"maxLowLevelPacketSize <= MAX_PACKET_SIZE"}},
      {1200,
       0,
       0,
       {"maxWindowSize: between [1, (1 << 31)] inclusive"}},  // 0 & -1 == 0: a "power of 2"
      {1200, 3, 0, {"maxWindowSize: is power of 2"}},
      {1200, 512, 5, {"HMAC Hash algorithm: must be a valid SSLThumbprintType"}},
      {1200, 512, -1, {"HMAC Hash algorithm: must be a valid SSLThumbprintType"}},
      // The mends: windows the 10-bit fields cannot carry, datagrams too
      // small for a row, and rows the matrices cannot hold.
      {1200, 1024, 0, {"maxWindowSize: at most 512, the reach of the 10-bit window fields"}},
      {1200, 1u << 31, 0, {"maxWindowSize: at most 512, the reach of the 10-bit window fields"}},
      {48, 512, 0, {"maxLowLevelPacketSize >= 49"}},
      {1, 512, 0, {"maxLowLevelPacketSize >= 49"}},
      {1201, 512, 0, {"maxLowLevelPacketSize - 44: a multiple of 4"}},
      {50, 512, 0, {"maxLowLevelPacketSize - 44: a multiple of 4"}},
  };
  for (const Case& c : cases) {
    FECSocketOptions o;
    FECSocket_DefaultOptions(&o);
    // The remaining fields keep their defaults, so a failure can come from these three alone.
    o.maxLowLevelPacketSize = c.size;
    o.maxWindowSize = c.window;
    o.hmacAlgo = c.algo;
    kyx::testing::ClearCapturedLogLines();
    EXPECT_EQ(FECSocketVerifyOptions(&o), c.failed.empty()) << c.size << " " << c.window;
    EXPECT_EQ(FailedChecks(), c.failed) << c.size << " " << c.window << " " << c.algo;
  }
}

TEST(FECSocketStateTest, NamesAndFamilies) {
  const char* names[] = {"UNINITIALIZED", "CLOSED",     "LISTEN",   "SYN_SENT",   "SYN_RECEIVED",
                         "ESTABLISHED",   "CLOSE_WAIT", "LAST_ACK", "FIN_WAIT_1", "FIN_WAIT_2",
                         "CLOSING",       "TIME_WAIT",  "PARENT"};
  for (uint32_t s = 0; s <= 12; ++s) EXPECT_STREQ(FECSocketStateName(s), names[s]);
  // 13 is the first value past PARENT. The death test runs the call in a child process, since
  // VERIFY ends it.
  EXPECT_DEATH(FECSocketStateName(13), "VERIFY");
  EXPECT_EQ(FECSocketGetAddrFamilyFromAddr(16), 2);
  EXPECT_EQ(FECSocketGetAddrFamilyFromAddr(28), 23);
  kyx::testing::ClearCapturedLogLines();
  EXPECT_EQ(FECSocketGetAddrFamilyFromAddr(110), 0);
  ASSERT_FALSE(kyx::testing::CapturedLogLines().empty());
  EXPECT_EQ(kyx::testing::CapturedLogLines().back().text,
            "FECSocketGetAddrFamilyFromAddr: Unsuppported addrFamily 110\n");
}

TEST(FECSocketStateTest, InitialNumbersAreNonZeroAndInRange) {
  for (int i = 0; i < 1000; ++i) {
    uint32_t pkt = 0, iss = 0;
    // The outputs start at 0, so the checks below also show that both were written.
    ASSERT_TRUE(FECSocketChooseInitialSequenceNumbers(&pkt, &iss));
    EXPECT_NE(pkt, 0u);
    EXPECT_NE(iss, 0u);
    EXPECT_LT(iss, 1u << 22);
  }
}

}  // namespace
