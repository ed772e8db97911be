/*
 * Checks the query interface from the caller's side: which GUIDs are answered, how many bytes are
 * written, what is logged and how the helpers treat tokens and null. Most table checks rest on
 * Buffer, which is prefilled with a known byte, so that any write beyond the expected slots
 * becomes visible. The expected versions and slot counts are written out again here instead of
 * being read from the service, so a changed row there fails a test. The overlay rows need that
 * part to be registered before the tests run.
 */
#include "service/query_interface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/testing/captured_log.h"
#include "kyxService.h"

namespace kyx {
namespace {

constexpr unsigned char kFill = 0xA5;

// A caller's buffer, prefilled, large enough for any table.
struct Buffer {
  unsigned char bytes[512];
  Buffer() { std::memset(bytes, kFill, sizeof(bytes)); }
  uint32_t version() const {
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
  }
  // Slot 1 starts at byte 8, behind the eight bytes of the version slot, so slot n is found at 8 *
  // n without subtracting one.
  const void* slot(size_t n) const {  // 1-based
    const void* p;
    std::memcpy(&p, bytes + 8 * n, sizeof(p));
    return p;
  }
  // Bytes written from `from` on (the first byte that is not kFill counts).
  bool untouchedFrom(size_t from) const {
    for (size_t i = from; i < sizeof(bytes); ++i) {
      if (bytes[i] != kFill) return false;
    }
    return true;
  }
};

struct Row {
  GUID id;
  const char* name;
  uint32_t version;
  uint32_t slots;
};

const Row kServiceRows[] = {
    {IID_KYXRPC_VariantInterface_V1, "KYXRPC_VariantInterface_V1", 1, 14},
    {IID_KYXRPC_ChannelObjectInterface_V1, "KYXRPC_ChannelObjectInterface_V1", 1, 7},
    {IID_KYXRPC_ChannelContextInterface_V1, "KYXRPC_ChannelContextInterface_V1", 1, 17},
    {IID_KYXService_ChannelInterface_V1, "KYXService_ChannelInterface_V1", 1, 9},
    {IID_KYXRPC_ChannelContextInterface_V2, "KYXRPC_ChannelContextInterface_V2", 2, 18},
    {IID_KYXRPC_ChannelObjectInterface_V2, "KYXRPC_ChannelObjectInterface_V2", 2, 9},
    {IID_KYXService_ChannelInterface_V3, "KYXService_ChannelInterface_V3", 3, 12},
    {IID_KYXRPC_StreamDataInterface_V1, "KYXRPC_StreamDataInterface_V1", 1, 5},
    {IID_KYXRPC_StreamDataInterface_V2, "KYXRPC_StreamDataInterface_V2", 2, 8},
    {IID_KYXRPC_ChannelObjectInterface_V3, "KYXRPC_ChannelObjectInterface_V3", 3, 11},
    {IID_KYXService_ChannelInterface_V2, "KYXService_ChannelInterface_V2", 2, 11},
    {IID_KYXRPC_ChannelObjectInterface_V4, "KYXRPC_ChannelObjectInterface_V4", 4, 12},
    {IID_KYXService_ChannelInterface_V4, "KYXService_ChannelInterface_V4", 4, 14},
    {IID_KYXService_LocalJobInterface_V1, "KYXService_LocalJobInterface_V1", 1, 1},
    // The other parts of the chain: the two plugins and the observers.
    {IID_KYXQuilo_ClientInterface_V1, "KYXQuilo_ClientInterface_V1", 1, 5},
    {IID_KYXZupCommon_ClientInterface_V1, "KYXZupCommon_ClientInterface_V1", 1, 3},
    {IID_KYXService_ObserverInterface_V1, "KYXService_ObserverInterface_V1", 1, 3},
    {IID_KYXOverlay_ClientInterface_V1, "KYXOverlay_ClientInterface_V1", 1, 5},
    {IID_KYXOverlay_ClientInterface_V2, "KYXOverlay_ClientInterface_V2", 2, 18},
    {IID_KYXOverlay_GuestInterface_V1, "KYXOverlay_GuestInterface_V1", 1, 11},
    {IID_KYXOverlay_GuestInterface_V2, "KYXOverlay_GuestInterface_V2", 2, 12},
    {IID_KYXOverlay_GuestInterface_V3, "KYXOverlay_GuestInterface_V3", 3, 15},
};

// Named, but answered by parts that are not here: refused for now.
const Row kUnansweredRows[] = {
    {IID_KYXService_ServerInterface_V1, "KYXService_ServerInterface_V1", 0, 0},
};

TEST(QueryInterfaceTest, EveryServiceTableGetsItsVersionAndExactlyItsSlots) {
  for (const Row& row : kServiceRows) {
    SCOPED_TRACE(row.name);
    Buffer table;
    ASSERT_EQ(KYXService_QueryInterface(&row.id, table.bytes), KYX_TRUE);
    EXPECT_EQ(table.version(), row.version);
    // The upper half of the version slot stays as the caller had it.
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(table.bytes[i], kFill);
    // The loop finds too few pointers and the check after it finds too many. For channel V1, nine
    // pointers must be non-null and the bytes from 80 on must still hold kFill.
    for (uint32_t n = 1; n <= row.slots; ++n) EXPECT_NE(table.slot(n), nullptr) << "slot " << n;
    EXPECT_TRUE(table.untouchedFrom(KYX_TABLE_SIZE(row.slots)));
    EXPECT_STREQ(KYXService_GetInterfaceName(&row.id), row.name);
  }
}

// Callers built against an older struct read functions by position, so each older table has to
// match the start of the newest one.
TEST(QueryInterfaceTest, LowerVersionsArePrefixesOfHigherOnes) {
  const GUID channel[] = {IID_KYXService_ChannelInterface_V1, IID_KYXService_ChannelInterface_V2,
                          IID_KYXService_ChannelInterface_V3, IID_KYXService_ChannelInterface_V4};
  const GUID object[] = {IID_KYXRPC_ChannelObjectInterface_V1, IID_KYXRPC_ChannelObjectInterface_V2,
                         IID_KYXRPC_ChannelObjectInterface_V3,
                         IID_KYXRPC_ChannelObjectInterface_V4};
  const GUID context[] = {IID_KYXRPC_ChannelContextInterface_V1,
                          IID_KYXRPC_ChannelContextInterface_V2};
  const GUID stream[] = {IID_KYXRPC_StreamDataInterface_V1, IID_KYXRPC_StreamDataInterface_V2};
  struct Family {
    const GUID* ids;
    size_t count;
  } families[] = {{channel, 4}, {object, 4}, {context, 2}, {stream, 2}};
  for (const Family& family : families) {
    Buffer newest;
    // The newest version is taken from the end of the array, so the ids of a family must be listed
    // in ascending order.
    ASSERT_TRUE(KYXService_QueryInterface(&family.ids[family.count - 1], newest.bytes));
    for (size_t i = 0; i + 1 < family.count; ++i) {
      Buffer older;
      ASSERT_TRUE(KYXService_QueryInterface(&family.ids[i], older.bytes));
      // Starts at 8 because the version words differ by design. The first byte equal to kFill is
      // taken as the end of the older table.
      for (size_t at = 8; at < sizeof(older.bytes) && older.bytes[at] != kFill; ++at) {
        EXPECT_EQ(older.bytes[at], newest.bytes[at]);
      }
    }
  }
  // Channel V4: 120 bytes, whose first 9 slots are those of V1.
  KYXService_ChannelInterface_V4 v4;
  KYXService_ChannelInterface_V1 v1;
  const GUID id4 = IID_KYXService_ChannelInterface_V4;
  const GUID id1 = IID_KYXService_ChannelInterface_V1;
  ASSERT_TRUE(KYXService_QueryInterface(&id4, &v4));
  ASSERT_TRUE(KYXService_QueryInterface(&id1, &v1));
  // 8 bytes for the version slot and 14 pointers of 8 bytes make 120. The comparisons that follow
  // go through the named members of the two structs, not through raw bytes.
  EXPECT_EQ(sizeof(v4), 120u);
  EXPECT_EQ(v4.Channel_GetChannelState, v1.Channel_GetChannelState);
  EXPECT_EQ(v4.Channel_ThreadInitialize, v1.Channel_ThreadInitialize);
}

TEST(QueryInterfaceTest, ATableAskedTwiceGetsTheSamePointers) {
  Buffer first, second;
  const GUID id = IID_KYXRPC_ChannelContextInterface_V2;
  ASSERT_TRUE(KYXService_QueryInterface(&id, first.bytes));
  ASSERT_TRUE(KYXService_QueryInterface(&id, second.bytes));
  // The whole buffers can be compared, since the bytes that the query leaves alone hold kFill in
  // both.
  EXPECT_EQ(std::memcmp(first.bytes, second.bytes, sizeof(first.bytes)), 0);
}

TEST(QueryInterfaceTest, UnknownGuidsAndNullArgumentsAreRefusedAndTouchNothing) {
  // The outcome of a query is logged at debug level, so a higher capture level would miss the
  // lines expected below.
  testing::CapturedLog log(kLogDebug);
  const GUID unused = KYX_SERVICE_IID(0x0001);
  Buffer table;
  EXPECT_EQ(KYXService_QueryInterface(&unused, table.bytes), KYX_FALSE);
  EXPECT_TRUE(table.untouchedFrom(0));
  EXPECT_TRUE(log.Contains("A500A600-0001-81E2-88C1-29A7D3A93A62 [FAIL]"));

  // These GUIDs have a name but no table. The loop holds only while nothing has registered a
  // server table in this process.
  for (const Row& row : kUnansweredRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(KYXService_QueryInterface(&row.id, table.bytes), KYX_FALSE);
    EXPECT_TRUE(table.untouchedFrom(0));
    EXPECT_STREQ(KYXService_GetInterfaceName(&row.id), row.name);
  }

  // Drops the lines of the refused queries above, so the empty log checked below speaks for the
  // two null calls alone.
  log.Clear();
  const GUID known = IID_KYXRPC_VariantInterface_V1;
  EXPECT_EQ(KYXService_QueryInterface(nullptr, table.bytes), KYX_FALSE);
  EXPECT_EQ(KYXService_QueryInterface(&known, nullptr), KYX_FALSE);
  EXPECT_TRUE(table.untouchedFrom(0));
  EXPECT_TRUE(log.Lines().empty());
  // Shows that the capture still receives lines, which gives the empty result just before its
  // meaning.
  EXPECT_TRUE(KYXService_QueryInterface(&known, table.bytes));
  EXPECT_TRUE(log.Contains("KYXRPC_VariantInterface_V1 [OK]"));
}

TEST(QueryInterfaceTest, GuidsCompareFieldByField) {
  GUID a = IID_KYXService_ChannelInterface_V4;
  GUID b = a;
  EXPECT_TRUE(KYXService_IsEqualGuid(&a, &b));
  const struct {
    size_t offset;
    const char* field;
  } fields[] = {{0, "Data1"}, {4, "Data2"}, {6, "Data3"}, {8, "Data4[0]"}, {15, "Data4[7]"}};
  for (const auto& field : fields) {
    GUID c = a;
    // Flipping one bit changes a single field, so a comparison that skipped that field would
    // report equality. Offsets 8 and 15 are the first and last bytes of Data4; a memcmp one byte
    // too short would miss the latter.
    reinterpret_cast<unsigned char*>(&c)[field.offset] ^= 1;
    EXPECT_FALSE(KYXService_IsEqualGuid(&a, &c)) << field.field;
  }
  EXPECT_FALSE(KYXService_IsEqualGuid(&a, nullptr));
  EXPECT_FALSE(KYXService_IsEqualGuid(nullptr, &a));
}

TEST(QueryInterfaceTest, UnnamedGuidsAreFormattedAsText) {
  const GUID id = {0x0123abcd, 0x00ef, 0xbeef, {0, 1, 2, 3, 0xfa, 0xfb, 0xfc, 0xfd}};
  // Covers the padding of small values: 0x00ef prints as 00EF, and the bytes 0 and 1 print as
  // 0001.
  EXPECT_STREQ(KYXService_GetInterfaceName(&id), "0123ABCD-00EF-BEEF-0001-0203FAFBFCFD");
}

TEST(QueryInterfaceTest, ConcurrentFirstQueriesSeeCompleteTables) {
  // Each thread asks for every table; all must see the same pointers.
  std::vector<std::thread> threads;
  // Sized before the first thread starts and not resized later, because the threads hold
  // references to its elements.
  std::vector<Buffer> results(8);
  const GUID id = IID_KYXService_ChannelInterface_V4;
  for (Buffer& result : results) {
    // n is copied on the main thread before the new thread joins the vector, so the threads get 0
    // to 7 and each formats a different GUID.
    threads.emplace_back([&result, &id, n = threads.size()] {
      KYXService_FillInterfaceTables();
      KYXService_QueryInterface(&id, result.bytes);
      // Unnamed GUIDs from several threads at once: each reads its own text.
      const GUID unnamed = {static_cast<uint32_t>(n), 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
      Buffer ignored;
      KYXService_QueryInterface(&unnamed, ignored.bytes);
      char expected[40];
      std::snprintf(expected, sizeof(expected), "%08X-0000-0000-0000-000000000000",
                    static_cast<unsigned>(n));
      // A buffer shared between threads could show another thread's number here. The expected text
      // is built separately in a local array.
      EXPECT_STREQ(KYXService_GetInterfaceName(&unnamed), expected);
    });
  }
  // All threads must have finished before their buffers are read, and before `results` and `id` go
  // out of scope.
  for (auto& t : threads) t.join();
  for (const Buffer& result : results) {
    EXPECT_EQ(std::memcmp(result.bytes, results[0].bytes, sizeof(result.bytes)), 0);
    EXPECT_EQ(result.version(), 4u);
  }
}

TEST(QueryInterfaceTest, GetQueryInterfaceFillsTheRecordUnlessItIsNull) {
  testing::CapturedLog log(kLogInfo);
  KYXService_QueryInterfaceInfo info;
  std::memset(&info, kFill, sizeof(info));
  EXPECT_EQ(KYXService_GetQueryInterface("my-token", &info), KYX_TRUE);
  EXPECT_EQ(info.version, 0x10000u);
  // Byte 4 is the first one behind the version word, and it must keep the caller's value as in the
  // tables.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&info)[4], kFill);
  EXPECT_EQ(info.QueryInterface, &KYXService_QueryInterface);
  EXPECT_TRUE(log.Contains("Token [my-token] request kyxservice query interface"));
  // Only the record is required: a null `info` is refused, while a null token still gets the
  // function.
  EXPECT_EQ(KYXService_GetQueryInterface("x", nullptr), KYX_FALSE);
  EXPECT_EQ(KYXService_GetQueryInterface(nullptr, &info), KYX_TRUE);
}

TEST(QueryInterfaceTest, TokenLookups) {
  const struct {
    const char* token;
    const char* enabled;
    const char* service;
  } cases[] = {
      {"KYXScreenShareChannel", "KYXSS", "KYXService"},
      {"kyxscreensharechannel", "KYXSS", "KYXService"},
      {"KYXSS", "KYXSS", "KYXSS"},
      {"kyxss", "KYXSS", "kyxss"},
      {"Other", "Other", "KYXService"},
      {"", "", "KYXService"},
  };
  // The two functions differ on the long token: the first maps it to "KYXSS", the second gives
  // "KYXService". For "kyxss" the first changes the case and the second keeps it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_STREQ(KYXService_LookupEnabledToken(c.token), c.enabled);
    EXPECT_STREQ(KYXService_GetServiceNameForToken(c.token), c.service);
  }
  testing::CapturedLog log(kLogWarn);
  EXPECT_EQ(KYXService_LookupEnabledToken(nullptr), nullptr);
  EXPECT_TRUE(log.Contains("Input token is null."));
  // Null is no error for this function, which falls back to the general service name.
  EXPECT_STREQ(KYXService_GetServiceNameForToken(nullptr), "KYXService");
}

}  // namespace
}  // namespace kyx
