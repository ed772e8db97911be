/* The public headers as a plain-C caller sees them: they compile as C11
 * with every warning, and their layouts are the ones the service fills
 * (slot offsets, record sizes, interface identifiers). */
#include <stdio.h>
#include <string.h>

#include "kyxService.h"

/* Checks at build time and again at run time that the tables, sinks and records of the public
   headers keep their binary layout. The static assertions stop the compilation when an offset
   moves; main then compares what is checked in memory, such as identifier bytes, and turns the
   failure count into the exit code. SLOT gives the byte offset of the n-th function pointer,
   counted from 1, after a version field padded to 8 bytes: slot 1 is at 8 and slot 14 at 112. This
   holds only where pointers take 8 bytes. */
#define SLOT(n) (8u + 8u * ((n)-1u))

/* Slot positions: the first and last slot of each version. */
KYX_STATIC_ASSERT(offsetof(KYXService_ChannelInterface_V4, Channel_ThreadInitialize) == SLOT(1),
                  "");
/* Slot 9 is at 8 + 8 * 8 = 72. A function added anywhere before it would push it to 80 and fail
   here, before a caller built against the old table could call the wrong entry. */
KYX_STATIC_ASSERT(offsetof(KYXService_ChannelInterface_V4, Channel_GetChannelState) == SLOT(9), "");
KYX_STATIC_ASSERT(offsetof(KYXService_ChannelInterface_V4, Channel_SwitchToStreamDataMode) ==
                      SLOT(10),
                  "");
KYX_STATIC_ASSERT(offsetof(KYXService_ChannelInterface_V4, Channel_TimedPoll) == SLOT(12), "");
KYX_STATIC_ASSERT(offsetof(KYXService_ChannelInterface_V4, Channel_GetChannelLocalJobDispatcher) ==
                      SLOT(14),
                  "");
KYX_STATIC_ASSERT(offsetof(KYXRPC_ChannelObjectInterface_V4, ChannelObj_Invoke) == SLOT(7), "");
KYX_STATIC_ASSERT(offsetof(KYXRPC_ChannelObjectInterface_V4, Channel_IsSideChannelAvailable) ==
                      SLOT(8),
                  "");
KYX_STATIC_ASSERT(offsetof(KYXRPC_ChannelObjectInterface_V4, ChannelObj_GetObjectOptions) ==
                      SLOT(10),
                  "");
KYX_STATIC_ASSERT(offsetof(KYXRPC_ChannelObjectInterface_V4, ChannelObj_GetObjectStateByName) ==
                      SLOT(12),
                  "");
KYX_STATIC_ASSERT(offsetof(KYXRPC_ChannelContextInterface_V2, Context_GetId) == SLOT(1), "");
KYX_STATIC_ASSERT(offsetof(KYXRPC_ChannelContextInterface_V2, Context_GetReturnCode) == SLOT(11),
                  "");
KYX_STATIC_ASSERT(offsetof(KYXRPC_ChannelContextInterface_V2, Context_SetOps) == SLOT(18), "");
KYX_STATIC_ASSERT(offsetof(KYXRPC_VariantInterface_V1, Variant_SetR8) == SLOT(12), "");
KYX_STATIC_ASSERT(offsetof(KYXRPC_VariantInterface_V1, Variant_SetBlob) == SLOT(14), "");
/* V2 expands the V1 slot list first and then its own, so GetInfo stays at offset 40 in both
   versions and GetInfo2 closes V2 at 64. New functions therefore go after the last slot. */
KYX_STATIC_ASSERT(offsetof(KYXRPC_StreamDataInterface_V2, StreamData_GetInfo) == SLOT(5), "");
KYX_STATIC_ASSERT(offsetof(KYXRPC_StreamDataInterface_V2, StreamData_GetInfo2) == SLOT(8), "");
KYX_STATIC_ASSERT(offsetof(KYXService_LocalJobInterface_V1, LocalJob_Request) == SLOT(1), "");
/* The server sink's entries in their order. */
KYX_STATIC_ASSERT(offsetof(_KYXService_ServerNotifySink, onServerConnected) == 8, "");
KYX_STATIC_ASSERT(offsetof(_KYXService_ServerNotifySink, onServerStopped) == 16, "");
KYX_STATIC_ASSERT(offsetof(_KYXService_ServerNotifySink, onServerThreadStarted) == 24, "");
KYX_STATIC_ASSERT(offsetof(_KYXService_ServerNotifySink, onServerThreadExited) == 32, "");
KYX_STATIC_ASSERT(offsetof(_KYXService_MultiServerExitOptions, version) == 4, "");
KYX_STATIC_ASSERT(offsetof(_KYXService_MultiServerExitOptions, keepPrivLibrary) == 8, "");
KYX_STATIC_ASSERT(offsetof(KYXService_ServerInterface_V1, Server_RegisterServerNotifySink) ==
                      SLOT(1),
                  "");
KYX_STATIC_ASSERT(offsetof(KYXService_ServerInterface_V1, Server_GetChannel) == SLOT(6), "");
KYX_STATIC_ASSERT(offsetof(KYXService_ServerInterface_V1, Server_OpenMsgChannel) == SLOT(10), "");
KYX_STATIC_ASSERT(offsetof(KYXService_ServerInterface_V1, Server_SendMsgToGroup) == SLOT(14), "");
/* Reserved places count as slots too: this one holds offset 120, and dropping it would shift
   whatever follows. */
KYX_STATIC_ASSERT(offsetof(KYXService_ServerInterface_V1, Server_Reserved15) == SLOT(15), "");
KYX_STATIC_ASSERT(offsetof(_KYXService_MsgChannelSink, onMsgChannelOpened) == 8, "");
KYX_STATIC_ASSERT(offsetof(_KYXService_MsgChannelSink, onMsgChannelData) == 24, "");
KYX_STATIC_ASSERT(offsetof(_KYXService_MsgChannelInfo, processId) == 4, "");
KYX_STATIC_ASSERT(offsetof(_KYXService_MsgChannelInfo, token) == 8, "");
/* The token begins at 8 and the name at 264, which leaves 256 bytes between the two starts.
   Resizing the token field would move the name. */
KYX_STATIC_ASSERT(offsetof(_KYXService_MsgChannelInfo, name) == 264, "");
KYX_STATIC_ASSERT(offsetof(KYXService_QueryInterfaceInfo, QueryInterface) == 8, "");
KYX_STATIC_ASSERT(offsetof(_KYXService_ChannelNotifySink, onPeerObjectCreated) == 24, "");
KYX_STATIC_ASSERT(offsetof(_KYXRPC_RequestCallback, abort) == 16, "");
/* The path goes through nested members, so a change in the variant's head or in the blob record
   itself is caught. */
KYX_STATIC_ASSERT(offsetof(_KYX_RPC_VARIANT, value.blob.data) == 16, "");
/* Object options travel in CREATEOBJECT's frame header: their bits are what
 * the peer reads. */
KYX_STATIC_ASSERT(KYX_OBJECT_OPTION_ANY_THREAD == 0x1u && KYX_OBJECT_OPTION_RUVO == 0x40u, "");

static int failures;

/* Counts a failure instead of ending the run, so one run reports every check that fails. */
static void Expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  /* The identifiers' bytes in memory, against their text form. */
  static const struct {
    /* The first field is stored low byte first: the bytes 00 a6 00 a5 below stand for Data1
       0xA500A600, and 13 00 for Data2 0x0013. Data4 follows in written order. */
    GUID id;
    const unsigned char bytes[16];
  } kIds[] = {
      {IID_KYXService_ChannelInterface_V4,
       {0x00, 0xa6, 0x00, 0xa5, 0x13, 0x00, 0xe2, 0x81, 0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a,
        0x62}},
      {IID_KYXRPC_VariantInterface_V1,
       {0x00, 0xa6, 0x00, 0xa5, 0x00, 0x00, 0xe2, 0x81, 0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a,
        0x62}},
      {IID_KYXZupCommon_ClientInterface_V1,
       {0x28, 0x9f, 0xa1, 0xa5, 0xff, 0xb3, 0x14, 0x45, 0x9b, 0x82, 0xb2, 0x84, 0xdc, 0x2d, 0xf7,
        0xe2}},
      {IID_KYXQuilo_ClientInterface_V1,
       {0xe2, 0x49, 0xfd, 0x7d, 0x2e, 0x8c, 0xbe, 0x4a, 0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a,
        0x62}},
  };
  size_t i;
  for (i = 0; i < sizeof kIds / sizeof kIds[0]; ++i) {
    /* Comparing all 16 bytes at once is valid because a GUID is asserted to be 16 bytes, which
       leaves no padding between its fields. */
    Expect(memcmp(&kIds[i].id, kIds[i].bytes, 16) == 0, "identifier bytes");
  }
  Expect(KYX_TRUE == 1 && KYX_FALSE == 0, "boolean values");
  /* 8 bytes for the version and 14 * 8 for the slots make 120, which is also where SLOT(14) = 112
     ends. */
  Expect(KYX_TABLE_SIZE(14) == 120, "table size rule");
  if (failures == 0) printf("public headers: layouts as expected\n");
  return failures == 0 ? 0 : 1;
}
