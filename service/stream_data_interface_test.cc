/*
 * Calls the stream-data functions through the table that KYXService_QueryInterface fills, so the
 * table's wiring is tested together with the functions. One test passes socket numbers that have
 * no side channel and checks the failure values and log lines; the other follows one heap block
 * through its release. Outputs start at nonzero marks, which tells a zeroed output from an
 * untouched one.
 */
#include "service/stream_data_interface.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "channel/testing/captured_log.h"
#include "kyxService.h"
#include "service/query_interface.h"

namespace kyx {
namespace {

KYXRPC_StreamDataInterface_V2 StreamTable() {
  // Value-initialised, so a failed query leaves null entries and not stray pointers.
  KYXRPC_StreamDataInterface_V2 table{};
  const GUID id = IID_KYXRPC_StreamDataInterface_V2;
  EXPECT_TRUE(KYXService_QueryInterface(&id, &table));
  return table;
}

// A socket that no channel switched to stream-data mode: zero sizes,
// false, and the freed-side-channel line where the function logs it.
TEST(StreamDataTableTest, SocketsNotInStreamDataModeGiveNothing) {
  KYXRPC_StreamDataInterface_V2 s = StreamTable();
  testing::CapturedLog log(kLogError);
  for (int32_t socket : {-1, 0, 3, 1 << 20}) {
    uint32_t header = 9, tail = 9, id = 5, type = 5, command = 5;
    uint8_t headerBuffer[256], tailBuffer[256], message[64] = {0, 0, 0, 24};
    uint8_t transformed = 7;
    RpcBlob payload{0, nullptr};
    RpcBlob framed{0, nullptr};
    EXPECT_FALSE(s.StreamData_GetHeaderTailSize(socket, 100, &header, &tail));
    EXPECT_EQ(header, 0u);
    EXPECT_EQ(tail, 0u);
    // Drops the lines of earlier calls, so the match below must come from the next call.
    log.Clear();
    EXPECT_FALSE(
        s.StreamData_GetHeaderTail(socket, &id, 1, &payload, headerBuffer, 256, tailBuffer, 256));
    EXPECT_TRUE(log.Contains("SideChannel is already freed ?"));
    EXPECT_EQ(s.StreamData_GetMinimalSize(socket), 0u);
    EXPECT_EQ(s.StreamData_GetSize(socket, message), 0u);
    EXPECT_EQ(s.StreamData_GetSize(socket, nullptr), 0u);
    EXPECT_FALSE(s.StreamData_GetInfo(socket, message, &id, &type, &command, &payload));
    log.Clear();
    EXPECT_FALSE(
        s.StreamData_GetInfo2(socket, message, &id, &type, &command, &transformed, &payload));
    EXPECT_TRUE(log.Contains("SideChannel is already freed ?"));
    EXPECT_FALSE(s.StreamData_GetStreamData(socket, 0, &id, 1, &payload, &framed));
    EXPECT_EQ(framed.data, nullptr);
    // Four refused calls were given &id, and none of them may have written to it.
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(transformed, 7);
  }
}

TEST(StreamDataTableTest, FreeingReleasesAndZeroesButAnswersFalse) {
  KYXRPC_StreamDataInterface_V2 s = StreamTable();
  // The block has to come from malloc, because the function under test releases it with std::free.
  RpcBlob message{16, static_cast<uint8_t*>(std::malloc(16))};
  ASSERT_NE(message.data, nullptr);
  EXPECT_FALSE(s.StreamData_FreeStreamData(&message));
  EXPECT_EQ(message.data, nullptr);
  EXPECT_EQ(message.size, 0u);
  EXPECT_FALSE(s.StreamData_FreeStreamData(&message));  // nothing left to free
  EXPECT_FALSE(s.StreamData_FreeStreamData(nullptr));
}

}  // namespace
}  // namespace kyx
