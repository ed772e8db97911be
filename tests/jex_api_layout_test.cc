// The service's view of the JEX library's records (backends/jex_api_table.h)
// against the library's own header as the display client's stand-in has it
// (hosts/jex/jex_api.h): every field at the same offset, every record of
// the same size.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "backends/jex_api_table.h"
#include "hosts/jex/jex_api.h"

namespace {

// One row of the comparison: the offset of a field in each of the two declarations, and the name
// to print when they differ.
struct Field {
  const char* name;
  size_t ours;
  size_t theirs;
};

// Both headers use the same record names, so the namespace alone picks the side: kyx:: for ours,
// the global one for theirs. The field names are given separately because their spelling can
// differ: FIELD(JexListenerCallbacks, peerOpen, peer_open) compares those two offsets and is
// reported as "JexListenerCallbacks.peerOpen".
#define FIELD(type, ours, theirs)                                        \
  Field {                                                                \
#type "." #ours, offsetof(kyx::type, ours), offsetof(::type, theirs) \
  }

// The service reads and fills these records through its own declarations, so a field at another
// offset would make it call the wrong function or read the wrong value without any error. A field
// added to one of the records needs a row here as well.
TEST(JexApiLayout, MatchesTheLibrarysHeader) {
  const Field fields[] = {
      FIELD(JexApiTable, size, size),
      FIELD(JexApiTable, version, version),
      FIELD(JexApiTable, CreateListener, CreateListener),
      FIELD(JexApiTable, ActivateListener, ActivateListener),
      FIELD(JexApiTable, CloseListener, CloseListener),
      FIELD(JexApiTable, OpenChannel, OpenChannel),
      FIELD(JexApiTable, AcceptChannel, AcceptChannel),
      FIELD(JexApiTable, RejectChannel, RejectChannel),
      FIELD(JexApiTable, ResumeChannel, ResumeChannel),
      FIELD(JexApiTable, CloseChannel, CloseChannel),
      FIELD(JexApiTable, Send, Send),
      FIELD(JexApiTable, RecvComplete, RecvComplete),
      FIELD(JexApiTable, JEX_GetCurrentProcessSessionId, JEX_GetCurrentProcessSessionId),
      FIELD(JexApiTable, QueryInfo, QueryInfo),
      FIELD(JexApiTable, SetChannelFeatureName, SetChannelFeatureName),
      FIELD(JexApiTable, CreateHubListener, CreateHubListener),
      FIELD(JexApiTable, GetPlatformSessionId, GetPlatformSessionId),
      FIELD(JexApiTable, OpenMsgChannel, OpenMsgChannel),
      FIELD(JexApiTable, CloseMsgChannel, CloseMsgChannel),
      FIELD(JexApiTable, SendMsg, SendMsg),
      FIELD(JexApiTable, GetMsgChannelInfo, GetMsgChannelInfo),
      FIELD(JexApiTable, CompareSerializedId, CompareSerializedId),
      FIELD(JexIntfVersion, major, major),
      FIELD(JexIntfVersion, minor, minor),
      FIELD(JexListenerCallbacks, connect, connect),
      FIELD(JexListenerCallbacks, peerOpen, peer_open),
      FIELD(JexListenerCallbacks, close, close),
      FIELD(JexListenerCallbacks, disconnect, disconnect),
      FIELD(JexChannelCallbacks, open, open),
      FIELD(JexChannelCallbacks, close, close),
      FIELD(JexChannelCallbacks, sendComplete, send_complete),
      FIELD(JexChannelCallbacks, reserved, reserved),
      FIELD(JexChannelCallbacks, receive, receive),
      FIELD(JexMsgChannelOpenParams, version, version),
      FIELD(JexMsgChannelOpenParams, name, name),
      FIELD(JexMsgChannelOpenParams, featureName, feature_name),
      FIELD(JexMsgChannelCallbacks, version, version),
      FIELD(JexMsgChannelCallbacks, receive, receive),
      FIELD(JexMsgChannelCallbacks, open, open),
      FIELD(JexMsgChannelInfo, version, version),
      FIELD(JexMsgChannelInfo, name, name),
      FIELD(JexMsgChannelInfo, featureName, feature_name),
      FIELD(JexMsgChannelInfo, value, value),
      FIELD(AuxFlowInfo, label, label),
      FIELD(AuxFlowInfo, destination, destination),
      FIELD(AuxFlowInfo, port, port),
      FIELD(AuxFlowInfo, keySize, key_size),
      FIELD(AuxFlowInfo, key, key),
      FIELD(AuxFlowInfo, algorithm, algorithm),
  };
  // EXPECT lets the loop go on, so one run lists every mismatch. A field inserted on one side
  // shifts those behind it, which makes the first name reported for a record the place to look.
  for (const Field& f : fields) EXPECT_EQ(f.ours, f.theirs) << f.name;
  // The offsets cannot show a field added at the end of a record on one side, or a last field of
  // another width; the total size can.
  EXPECT_EQ(sizeof(kyx::JexApiTable), sizeof(::JexApiTable));
  EXPECT_EQ(sizeof(kyx::JexListenerCallbacks), sizeof(::JexListenerCallbacks));
  EXPECT_EQ(sizeof(kyx::JexChannelCallbacks), sizeof(::JexChannelCallbacks));
  EXPECT_EQ(sizeof(kyx::JexMsgChannelOpenParams), sizeof(::JexMsgChannelOpenParams));
  EXPECT_EQ(sizeof(kyx::JexMsgChannelCallbacks), sizeof(::JexMsgChannelCallbacks));
  EXPECT_EQ(sizeof(kyx::JexMsgChannelInfo), sizeof(::JexMsgChannelInfo));
  EXPECT_EQ(sizeof(kyx::AuxFlowInfo), sizeof(::AuxFlowInfo));
}

// The first check needs a process in which nothing has set the table yet. The setter keeps the
// address and makes no copy, as the comparison with &table shows, so the pointer is set back to
// null before the local table goes out of scope.
TEST(JexApiLayout, ProcessTableStartsEmpty) {
  EXPECT_EQ(kyx::JexApi(), nullptr);
  kyx::JexApiTable table{};
  kyx::SetJexApi(&table);
  EXPECT_EQ(kyx::JexApi(), &table);
  kyx::SetJexApi(nullptr);
  EXPECT_EQ(kyx::JexApi(), nullptr);
}

}  // namespace
