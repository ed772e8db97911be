/*
 * Compares the log texts with literal strings: named codes, the decimal fallback and its rotating
 * buffers, and the two option-word formatters. Changing a name, a table's order or a separator
 * breaks these expectations. The buffer tests compare pointers as well as contents, since reuse of
 * the storage is part of what they check.
 */
#include "channel/channel_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace kyx {
namespace {

// Collects all the pointers before comparing any. That works because named texts are constants;
// more than eight unnamed results held this way would overwrite one another.
TEST(ChannelTextsTest, NamedValues) {
  struct Case {
    const char* got;
    const char* want;
  } cases[] = {
      {ChannelCommandToString(-100), "CREATEOBJECT"},
      {ChannelCommandToString(101), "DESTROYOBJECT"},
      {ChannelCommandToString(102), "EXCHANGESECRET"},
      {ChannelCommandToString(103), "SENDPCOIPSIDECHANNAME"},
      {ChannelCommandToString(104), "RUVO_REQUEST"},
      {ChannelCommandToString(105), "RUVO_REPLY"},
      {ChannelConnectionCmdToString(0), "SEND"},
      {ChannelConnectionCmdToString(1), "DATA_RECEIVED"},
      {ChannelConnectionCmdToString(2), "NOTIFY_CONNECTION_EVENT"},
      {ChannelConnectionCmdToString(3), "NOTIFY_CHANNEL_EVENT"},
      {ChannelConnectionCmdToString(4), "DATA_READY"},
      {ChannelConnectionCmdToString(5), "RUVOASOCK_CONNECTED"},
      {ChannelConnectionCmdToString(6), "DUMMY"},
      {ConnectionTypeToString(0), "VCHAN"},
      {ConnectionTypeToString(1), "ASOCK"},
      {ChannelStateToString(-1), "UNINITIALIZED"},
      {ChannelStateToString(0), "DISCONNECTED"},
      {ChannelStateToString(1), "PENDING"},
      {ChannelStateToString(2), "CONNECTED"},
      {ObjectStateToString(-1), "UNINITIALIZED"},
      {ObjectStateToString(2), "CONNECTED"},
      {ObjectStateToString(3), "SIDE_CHANNEL_PENDING"},
      {ObjectStateToString(4), "SIDE_CHANNEL_CONNECTED"},
      {SideChannelTypeToString(1), "PCOIP"},
      {SideChannelTypeToString(2), "TCP"},
      {SideChannelTypeToString(3), "RUVO"},
      {ChannelMessageTypeToString(0), "SEND"},
      {ChannelMessageTypeToString(1), "RECV"},
      {ChannelMessageTypeToString(2), "VCHAN_OPEN"},
      {ChannelMessageTypeToString(3), "VCHAN_OPEN_REJECTED"},
      {ChannelMessageTypeToString(4), "VCHAN_CLOSE_PENDING"},
      {ChannelMessageTypeToString(5), "VCHAN_CLOSE"},
      {ChannelMessageTypeToString(6), "WAKEUP_MSGQUEUE"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.got, c.want);
}

TEST(ChannelTextsTest, UnnamedValuesArePrintedAsNumbers) {
  EXPECT_STREQ(ChannelCommandToString(7), "7");
  EXPECT_STREQ(ObjectStateToString(5), "5");
  EXPECT_STREQ(ChannelStateToString(-2), "-2");
  // The unsigned argument is printed as a signed 32-bit number, hence "-1".
  EXPECT_STREQ(ConnectionTypeToString(0xFFFFFFFFu), "-1");
  EXPECT_STREQ(SideChannelTypeToString(0), "0");
}

TEST(ChannelTextsTest, RotatingBuffersCycleEveryEightCalls) {
  char* first = IntToRotatingString(1);
  // Calls two to eight must each use another buffer than the first. Where the ring stood before
  // the test does not matter.
  for (int i = 2; i <= 8; ++i) EXPECT_NE(IntToRotatingString(i), first);
  char* ninth = IntToRotatingString(9);
  EXPECT_EQ(ninth, first);
  // `first` and `ninth` are the same storage, so the old pointer now reads the new text.
  EXPECT_STREQ(first, "9");
  EXPECT_STREQ(IntToRotatingString(INT32_MIN), "-2147483648");
}

TEST(ChannelTextsTest, RotatingBuffersAreNotSharedBetweenThreads) {
  char* mine = IntToRotatingString(42);
  std::thread other([] {
    // A hundred calls go round the eight buffers more than twelve times, so a shared ring would
    // have overwritten "42".
    for (int i = 0; i < 100; ++i) IntToRotatingString(-i);
  });
  other.join();
  EXPECT_STREQ(mine, "42");
}

TEST(ChannelTextsTest, CapabilityText) {
  // For example, 0x3010009 splits into major 3, minor 1 and the rest 0x9, which is MINIRPC (0x8)
  // and POST (0x1). In 0xC08CFE both version fields are 0, so no version is printed, and the
  // unnamed bit 0x80 comes last.
  struct Case {
    uint32_t word;
    const char* want;
  } cases[] = {
      {0x3000001, "0x3000001:v3:POST"},
      {0x3000009, "0x3000009:v3:MINIRPC,POST"},
      {0x3010009, "0x3010009:v3.1:MINIRPC,POST"},
      {0x1000, "0x1000:0x1000"},
      {0, "0x0"},
      {0x10000, "0x10000:v0.1"},
      {0x00C08CFE,
       "0xc08cfe:MINIRPC,HMAC,AES,SALSA,ZLIB,SNAPPY,MSFT,RUVO,NO_TCP,NO_VCHAN,NO_SC,0x80"},
      {0x3031080, "0x3031080:v3.3:0x1080"},
      {0x3301080, "0x3301080:v3:0x301080"},  // bits 20-21 have no name
  };
  for (const Case& c : cases) {
    // The longest text here, with eleven names and a remainder, has 80 characters and fits uncut.
    char buffer[128];
    EXPECT_STREQ(CapabilityToString(c.word, buffer, sizeof buffer), c.want);
  }
}

TEST(ChannelTextsTest, CapabilityTextIsCutAtTheBuffer) {
  char buffer[8];
  // The filler makes a write past the given size visible.
  std::memset(buffer, 'x', sizeof buffer);
  // Size 4 leaves room for three characters and the terminator.
  EXPECT_STREQ(CapabilityToString(0x3000001, buffer, 4), "0x3");
  EXPECT_EQ(buffer[4], 'x');  // nothing beyond the given size
  char longer[12];
  // The hex word takes 9 of the 11 usable characters, so the version piece is cut after ":v" and
  // the flags add nothing.
  EXPECT_STREQ(CapabilityToString(0x3000001, longer, sizeof longer), "0x3000001:v");
  char one[1] = {'x'};
  // Size 1 has room for the terminator alone.
  EXPECT_STREQ(CapabilityToString(0x3000001, one, 1), "");
  char untouched = 'u';
  // With size 0 not even a terminator is written.
  CapabilityToString(1, &untouched, 0);
  EXPECT_EQ(untouched, 'u');
}

TEST(ChannelTextsTest, SideChannelOptionsText) {
  // The first row splits 0x9 into ANY_THREAD (0x1) and ENC (0x8). The second shows that this
  // format has no version part: 0x1000000 is printed as a remainder.
  struct Case {
    uint32_t word;
    const char* want;
  } cases[] = {
      {0x9, "0x9:ANY_THREAD,ENC"},
      {0x1000001, "0x1000001:ANY_THREAD,0x1000000"},
      {0, "0x0"},
      {0x00C08C7C, "0xc08c7c:ENC,AES,SALSA,COMP,ZLIB,SNAPPY,MSFT,RUVO,NO_TCP,NO_VCHAN"},
      {0x2, "0x2:0x2"},
  };
  for (const Case& c : cases) {
    char buffer[128];
    EXPECT_STREQ(SideChannelOptionsToString(c.word, buffer, sizeof buffer), c.want);
  }
}

}  // namespace
}  // namespace kyx
