// The socket-channel table as the start-up roads load it: every slot, by its
// byte offset, holds the entry the side channels call or nothing.
#include "service/asock_chan_loader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "channel/testing/captured_log.h"
#include "sidechannel/asock_chan_table.h"

namespace kyx {
namespace {

// Reads by byte offset and not by member name, so an entry stored in the wrong member is noticed;
// memcpy avoids reading the struct through a foreign pointer type.
void* Slot(const VChanInterface& table, size_t offset) {
  void* entry = nullptr;
  std::memcpy(&entry, reinterpret_cast<const uint8_t*>(&table) + offset, sizeof entry);
  return entry;
}

TEST(AsockChanLoaderTest, FillsVersionAndNineEntriesOfEitherSide) {
  // The offsets below rest on this size: 216 bytes are 27 slots of 8, the version in the first and
  // 26 for entries.
  static_assert(sizeof(VChanInterface) == 216);
  struct Case {
    bool server;
    void* open;
    const char* line;
  };
  const Case cases[] = {
      {true, reinterpret_cast<void*>(asock_chan_server_open),
       "Initializing ayncSocket server channel interface\n"},
      {false, reinterpret_cast<void*>(asock_chan_client_open),
       "Initializing ayncSocket client channel interface\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server ? "server" : "client");
    testing::CapturedLog log(kLogDebug);
    VChanInterface table;
    // With this pattern in place, a slot that the loader forgot reads as neither null nor a wanted
    // entry.
    std::memset(&table, 0xA5, sizeof table);  // whatever was there goes
    ASSERT_TRUE(PCoIPUtils_LoadASockChan(c.server, &table));
    EXPECT_EQ(log.Count(c.line), 1u);
    uint64_t version = 0;
    std::memcpy(&version, &table, sizeof version);
    EXPECT_EQ(version, 1u);
    const std::pair<size_t, void*> filled[] = {
        {24, c.open},
        {32, reinterpret_cast<void*>(asock_chan_open_reject)},
        {40, reinterpret_cast<void*>(asock_chan_close)},
        {56, reinterpret_cast<void*>(asock_chan_send)},
        {72, reinterpret_cast<void*>(asock_chan_recv)},
        {88, reinterpret_cast<void*>(asock_chan_get_num_rx_bytes)},
        {96, reinterpret_cast<void*>(asock_chan_get_info)},
        {112, reinterpret_cast<void*>(asock_chan_get_state_by_name)},
        {136, reinterpret_cast<void*>(asock_chan_get_rx_event_name)},
    };
    size_t checked = 0;
    // Starts at 8 to pass over the version, then visits the other 26 slots, including those that
    // must be null.
    for (size_t offset = 8; offset < sizeof table; offset += 8) {
      void* want = nullptr;
      for (const auto& f : filled) {
        if (f.first == offset) want = f.second;
      }
      checked += want != nullptr;
      EXPECT_EQ(Slot(table, offset), want) << "offset " << offset;
    }
    // Guards the list itself: an offset that is doubled or no multiple of 8 would never be
    // matched, and the count would fall short of nine.
    EXPECT_EQ(checked, 9u);
  }
}

// The record the core is given: the same table, session-less, and names
// passed whole (a virtual-channel record keeps the cut).
TEST(AsockChanLoaderTest, RecordFormPassesWholeNames) {
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    PCoIPVChanAPI record;
    // Dirty memory again, so the false and null fields checked below must have been written by the
    // loader.
    std::memset(static_cast<void*>(&record), 0x5A, sizeof record);
    ASSERT_TRUE(PCoIPUtils_LoadASockChan(server, &record));
    VChanInterface table;
    ASSERT_TRUE(PCoIPUtils_LoadASockChan(server, &table));
    // Compares bytes with a table loaded directly, which shows that the record form adds nothing
    // to the table and loses nothing from it.
    EXPECT_EQ(std::memcmp(&record.vchan, &table, sizeof table), 0);
    EXPECT_TRUE(record.wholeNames);
    EXPECT_FALSE(record.sessionAware);
    EXPECT_EQ(record.sessionId, 0xFFFFFFFFu);
    EXPECT_EQ(record.module, nullptr);
    EXPECT_EQ(record.vchanEx.open, nullptr);
  }
  PCoIPVChanAPI plain;
  PCoIPVChanAPI::Reset(&plain);
  EXPECT_FALSE(plain.wholeNames);
  // Even the socket table, wrapped by FromTable, does not pass whole names; the loader sets that
  // mark itself.
  EXPECT_FALSE(PCoIPVChanAPI::FromTable(AsockChanClientTable(), 0).wholeNames);
}

TEST(AsockChanLoaderTest, NullTableIsRefused) {
  // The cast picks the overload, since a bare nullptr would fit both and not compile.
  EXPECT_FALSE(PCoIPUtils_LoadASockChan(true, static_cast<VChanInterface*>(nullptr)));
  EXPECT_FALSE(PCoIPUtils_LoadASockChan(true, static_cast<PCoIPVChanAPI*>(nullptr)));
}

}  // namespace
}  // namespace kyx
