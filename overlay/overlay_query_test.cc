// The overlay's part of the query chain: the fillers by version and the
// GUIDs it answers.
#include "overlay/overlay_query.h"

#include <gtest/gtest.h>

#include <cstring>

#include "channel/testing/captured_log.h"
#include "kyxInterfaceIds.h"
#include "kyxOverlay.h"

namespace kyx {
namespace {

// Fills a table of 0x5A bytes for each version and checks which bytes changed, so a write past the
// version's last slot shows up as well as a missing one. The refused versions must also log their
// error line.
TEST(OverlayQueryTest, ClientFillerWritesOnlyItsVersions) {
  struct Case {
    uint32_t version;
    bool filled;
    uint32_t slots;
  } cases[] = {{0, false, 0}, {1, true, 5}, {2, true, 18}, {3, false, 0}, {4, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    testing::CapturedLog log(kLogError);
    unsigned char table[256];
    std::memset(table, 0x5A, sizeof(table));
    EXPECT_EQ(KYXOverlayClient_FillIface(c.version, table), c.filled);
    // The end of the expected write: 8 + 8 * 5 = 48 bytes for version 1 and 8 + 8 * 18 = 152 for
    // version 2, both well inside the 256 byte buffer.
    size_t written = c.filled ? 8 + 8 * c.slots : 0;
    if (c.filled) {
      uint32_t version = 0;
      std::memcpy(&version, table, 4);
      EXPECT_EQ(version, c.version);
      EXPECT_EQ(table[4], 0x5A);  // the upper half of the version slot
      for (size_t i = 8; i < written; i += 8) {
        void* slot = nullptr;
        std::memcpy(&slot, table + i, sizeof(slot));
        EXPECT_NE(slot, nullptr) << i;
      }
    } else {
      written = 0;
      char line[64];
      // The filler prints with %d and this line with %u; for the refused versions used here, 0, 3
      // and 4, the digits are the same.
      std::snprintf(line, sizeof(line), "KYXOverlayClient_FillIface()|invalid version %u",
                    c.version);
      EXPECT_TRUE(log.Contains(line));
    }
    // After a refused version the scan starts at 0, so the version word must be untouched too.
    // ASSERT ends the whole test at the first wrong byte instead of reporting each one.
    for (size_t i = c.filled ? written : 0; i < sizeof(table); ++i) {
      ASSERT_EQ(table[i], 0x5A) << i;
    }
  }
}

// The guest filler: versions 1-3 write 11, 12 and 15 slots; others nothing
// and no line.
TEST(OverlayQueryTest, GuestFillerWritesOnlyItsVersionsSilently) {
  struct Case {
    uint32_t version;
    bool filled;
    uint32_t slots;
  } cases[] = {{0, false, 0}, {1, true, 11}, {2, true, 12}, {3, true, 15}, {4, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    testing::CapturedLog log(kLogVerbose);
    unsigned char table[256];
    std::memset(table, 0x5A, sizeof(table));
    EXPECT_EQ(KYXOverlayGuest_FillIface(c.version, table), c.filled);
    // Gives 96, 104 and 128 bytes for versions 1 to 3, and 0 for a refused one, so the last loop
    // then covers the whole buffer.
    size_t written = c.filled ? 8 + 8 * c.slots : 0;
    if (c.filled) {
      uint32_t version = 0;
      std::memcpy(&version, table, 4);
      EXPECT_EQ(version, c.version);
      EXPECT_EQ(table[4], 0x5A);
      for (size_t i = 8; i < written; i += 8) {
        void* slot = nullptr;
        std::memcpy(&slot, table + i, sizeof(slot));
        EXPECT_NE(slot, nullptr) << i;
      }
    } else {
      // Unlike the client filler, a refused version must leave no captured line at all.
      EXPECT_EQ(log.Lines().size(), 0u);
    }
    for (size_t i = written; i < sizeof(table); ++i) ASSERT_EQ(table[i], 0x5A) << i;
  }
}

// Version 3's reserved entries answer 3 through their declared type.
TEST(OverlayQueryTest, GuestV3ReservedSlotsAnswerThree) {
  // Goes through the GUID lookup rather than the filler, so it also checks that this GUID leads to
  // version 3.
  const GUID id = IID_KYXOverlay_GuestInterface_V3;
  KYXOverlay_GuestInterface_V3 table;
  std::memset(&table, 0, sizeof(table));
  ASSERT_TRUE(KYXOverlay_QueryInterface(&id, &table));
  EXPECT_EQ(table.version, 3u);
  EXPECT_EQ(table.reserved13(), 3u);
  EXPECT_EQ(table.reserved14(), 3u);
  EXPECT_EQ(table.reserved15(), 3u);
  // Without a guest every call answers 1.
  EXPECT_EQ(table.KYXOverlayGuest_RegisterWindow(1, 0), 1u);
  // These calls run the real guest functions through the copied pointers. They expect that no
  // guest exists in the process, so a test that left one initialised would change the answers.
  EXPECT_EQ(table.KYXOverlayGuest_Exit(), 1u);
  KYXOverlayGuestSink sink{};
  EXPECT_EQ(table.KYXOverlayGuest_Init(nullptr, nullptr), 3u);
  // The sink is value-initialised, so its version is 0, and Init answers 3 just as it does for a
  // null sink.
  EXPECT_EQ(table.KYXOverlayGuest_Init(&sink, nullptr), 3u);  // version 0
}

// Covers another interface's GUID and two literals that differ from each other in the second group
// only. Whether the early comparison or the switch's default turns them away, the answer must be
// false and no byte of the table may change.
TEST(OverlayQueryTest, OtherGuidsAreNotAnsweredHere) {
  const GUID others[] = {
      IID_KYXService_ChannelInterface_V1,
      {0xa500a600u, 0x0004, 0x81e2, {0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x63}},
      {0xa500a600u, 0x0005, 0x81e2, {0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x63}}};
  for (const GUID& g : others) {
    unsigned char table[64];
    std::memset(table, 0x5A, sizeof(table));
    EXPECT_FALSE(KYXOverlay_QueryInterface(&g, table));
    for (unsigned char b : table) ASSERT_EQ(b, 0x5A);
  }
}

}  // namespace
}  // namespace kyx
