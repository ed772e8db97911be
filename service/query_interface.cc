/*
 * Answers a caller's request for a function table by GUID. The export hands out
 * KYXService_QueryInterface, which offers the GUID to the entries of kQueryParts in turn until one
 * fills the table. The service's own part keeps one full table per interface family and serves
 * older versions by copying fewer slots from it. The server table and the overlay's part arrive at
 * run time through atomic pointers, stored with release and loaded with acquire, so a query that
 * sees a pointer also sees what was written before it was stored. The two token functions stand
 * apart from this path.
 */
#include "service/query_interface.h"

#include <strings.h>

#include <atomic>

#include <cstdio>
#include <cstring>

#include "channel/rpc_callbacks.h"
#include "channel/variant.h"
#include "foundation/log.h"
#include "kyxChannelInterface.h"
#include "kyxInterfaceIds.h"
#include "kyxRpcInterface.h"
#include "kyxStreamDataInterface.h"
#include "service/channel_interface.h"
#include "service/client_plugins.h"
#include "service/context_interface.h"
#include "service/interface_guard.h"
#include "service/object_interface.h"
#include "service/observers.h"
#include "service/stream_data_interface.h"

// The public records and the channel core's are one layout.
static_assert(sizeof(_KYXService_ChannelNotifySink) == sizeof(kyx::_KYXService_ChannelNotifySink));
static_assert(sizeof(_KYXRPC_ObjectNotifySink) == sizeof(kyx::_KYXRPC_ObjectNotifySink));
static_assert(sizeof(_KYXRPC_RequestCallback) == sizeof(kyx::_KYXRPC_RequestCallback));
// Equal sizes would still pass if two members of the same size changed places, so the offset of
// one member is compared as well.
static_assert(offsetof(_KYXRPC_RequestCallback, abort) ==
              offsetof(kyx::_KYXRPC_RequestCallback, abort));
static_assert(offsetof(_KYXService_ChannelNotifySink, onPeerObjectCreated) ==
              offsetof(kyx::_KYXService_ChannelNotifySink, onPeerObjectCreated));

namespace kyx {

namespace {

// The variant slots: the one-byte boolean of the table over the core's
// variant functions.
KYX_BOOL VariantInit(_KYX_RPC_VARIANT* v) {
  // The result is tested rather than converted, so the slot gives exactly 1 or 0; converting a
  // wider integer to one byte would keep only the low byte and turn 0x100 into 0. The wrappers
  // below do the same.
  return ::Variant_Init(v) ? 1 : 0;
}
KYX_BOOL VariantCopy(_KYX_RPC_VARIANT* v, const _KYX_RPC_VARIANT* s) {
  return ::Variant_Copy(v, s) ? 1 : 0;
}
KYX_BOOL VariantClear(_KYX_RPC_VARIANT* v) {
  return ::Variant_Clear(v) ? 1 : 0;
}
KYX_BOOL VariantSetI1(_KYX_RPC_VARIANT* v, int8_t x) {
  return ::Variant_SetI1(v, x) ? 1 : 0;
}
KYX_BOOL VariantSetI2(_KYX_RPC_VARIANT* v, int16_t x) {
  return ::Variant_SetI2(v, x) ? 1 : 0;
}
KYX_BOOL VariantSetUI2(_KYX_RPC_VARIANT* v, uint16_t x) {
  return ::Variant_SetUI2(v, x) ? 1 : 0;
}
KYX_BOOL VariantSetI4(_KYX_RPC_VARIANT* v, int32_t x) {
  return ::Variant_SetI4(v, x) ? 1 : 0;
}
KYX_BOOL VariantSetUI4(_KYX_RPC_VARIANT* v, uint32_t x) {
  return ::Variant_SetUI4(v, x) ? 1 : 0;
}
KYX_BOOL VariantSetI8(_KYX_RPC_VARIANT* v, int64_t x) {
  return ::Variant_SetI8(v, x) ? 1 : 0;
}
KYX_BOOL VariantSetUI8(_KYX_RPC_VARIANT* v, uint64_t x) {
  return ::Variant_SetUI8(v, x) ? 1 : 0;
}
KYX_BOOL VariantSetR4(_KYX_RPC_VARIANT* v, float x) {
  return ::Variant_SetR4(v, x) ? 1 : 0;
}
KYX_BOOL VariantSetR8(_KYX_RPC_VARIANT* v, double x) {
  return ::Variant_SetR8(v, x) ? 1 : 0;
}
KYX_BOOL VariantSetString(_KYX_RPC_VARIANT* v, const char* x) {
  return ::Variant_SetString(v, x) ? 1 : 0;
}
KYX_BOOL VariantSetBlob(_KYX_RPC_VARIANT* v, const RpcBlob* x) {
  return ::Variant_SetBlob(v, x) ? 1 : 0;
}

// The service's static tables, each at its highest version.
struct ServiceTables {
  KYXService_ChannelInterface_V4 channel;
  KYXService_LocalJobInterface_V1 localJob;
  KYXRPC_ChannelObjectInterface_V4 object;
  KYXRPC_ChannelContextInterface_V2 context;
  KYXRPC_VariantInterface_V1 variant;
  KYXRPC_StreamDataInterface_V2 streamData;
};

// Builds the full tables; Tables() calls it once and keeps the result. Callers find functions by
// position, so a new one goes behind the existing ones of its family and needs an assignment here
// as well as a row with a higher version and slot count in kServiceAnswers.
ServiceTables MakeTables() {
  ServiceTables t{};
  // The version words set here describe the full tables only. CopyTable skips them and writes the
  // version of the matching row, so a channel V2 caller reads 2 and not this 4.
  t.channel.version = 4;
  t.channel.Channel_ThreadInitialize = Channel_ThreadInitialize;
  t.channel.Channel_ThreadUninitialize = Channel_ThreadUninitialize;
  t.channel.Channel_Poll = Channel_Poll;
  t.channel.Channel_RegisterChannelNotifySink = Channel_RegisterChannelNotifySink;
  t.channel.Channel_UnregisterChannelNotifySink = Channel_UnregisterChannelNotifySink;
  t.channel.Channel_Connect = Channel_Connect;
  t.channel.Channel_Disconnect = Channel_Disconnect;
  t.channel.Channel_GetConnectionState = Channel_GetConnectionState;
  t.channel.Channel_GetChannelState = Channel_GetChannelState;
  t.channel.Channel_SwitchToStreamDataMode = Channel_SwitchToStreamDataMode;
  t.channel.Channel_GetSessionType = Channel_GetSessionType;
  t.channel.Channel_TimedPoll = Channel_TimedPoll;
  t.channel.Channel_ThreadInitialize_V4 = Channel_ThreadInitialize_V4;
  t.channel.Channel_GetChannelLocalJobDispatcher = Channel_GetChannelLocalJobDispatcher;
  t.localJob.version = 1;
  t.localJob.LocalJob_Request = LocalJob_Request;
  t.object.version = 4;
  t.object.Channel_CreateChannelObject = Channel_CreateChannelObject;
  t.object.Channel_DestroyChannelObject = Channel_DestroyChannelObject;
  t.object.ChannelObj_GetObjectState = ChannelObj_GetObjectState;
  t.object.ChannelObj_GetObjectName = ChannelObj_GetObjectName;
  t.object.ChannelObj_CreateContext = ChannelObj_CreateContext;
  t.object.ChannelObj_DestroyContext = ChannelObj_DestroyContext;
  t.object.ChannelObj_Invoke = ChannelObj_Invoke;
  t.object.Channel_IsSideChannelAvailable = Channel_IsSideChannelAvailable;
  t.object.ChannelObj_RequestSideChannel = ChannelObj_RequestSideChannel;
  t.object.ChannelObj_GetObjectOptions = ChannelObj_GetObjectOptions;
  t.object.ChannelObj_CreateExtContext = ChannelObj_CreateExtContext;
  t.object.ChannelObj_GetObjectStateByName = ChannelObj_GetObjectStateByName;
  t.context.version = 2;
  t.context.Context_GetId = Context_GetId;
  t.context.Context_GetCommand = Context_GetCommand;
  t.context.Context_SetCommand = Context_SetCommand;
  t.context.Context_GetNamedCommand = Context_GetNamedCommand;
  t.context.Context_SetNamedCommand = Context_SetNamedCommand;
  t.context.Context_GetParamCount = Context_GetParamCount;
  t.context.Context_AppendParam = Context_AppendParam;
  t.context.Context_GetParam = Context_GetParam;
  t.context.Context_AppendNamedParam = Context_AppendNamedParam;
  t.context.Context_GetNamedParam = Context_GetNamedParam;
  t.context.Context_GetReturnCode = Context_GetReturnCode;
  t.context.Context_SetReturnCode = Context_SetReturnCode;
  t.context.Context_GetReturnValCount = Context_GetReturnValCount;
  t.context.Context_AppendReturnVal = Context_AppendReturnVal;
  t.context.Context_GetReturnVal = Context_GetReturnVal;
  t.context.Context_AppendNamedReturnVal = Context_AppendNamedReturnVal;
  t.context.Context_GetNamedReturnVal = Context_GetNamedReturnVal;
  t.context.Context_SetOps = Context_SetOps;
  t.variant.version = 1;
  t.variant.Variant_Init = VariantInit;
  t.variant.Variant_Copy = VariantCopy;
  t.variant.Variant_Clear = VariantClear;
  t.variant.Variant_SetI1 = VariantSetI1;
  t.variant.Variant_SetI2 = VariantSetI2;
  t.variant.Variant_SetUI2 = VariantSetUI2;
  t.variant.Variant_SetI4 = VariantSetI4;
  t.variant.Variant_SetUI4 = VariantSetUI4;
  t.variant.Variant_SetI8 = VariantSetI8;
  t.variant.Variant_SetUI8 = VariantSetUI8;
  t.variant.Variant_SetR4 = VariantSetR4;
  t.variant.Variant_SetR8 = VariantSetR8;
  t.variant.Variant_SetString = VariantSetString;
  t.variant.Variant_SetBlob = VariantSetBlob;
  t.streamData.version = 2;
  t.streamData.StreamData_GetHeaderTailSize = StreamData_GetHeaderTailSize;
  t.streamData.StreamData_GetHeaderTail = StreamData_GetHeaderTail;
  t.streamData.StreamData_GetMinimalSize = StreamData_GetMinimalSize;
  t.streamData.StreamData_GetSize = StreamData_GetSize;
  t.streamData.StreamData_GetInfo = StreamData_GetInfo;
  t.streamData.StreamData_GetStreamData = StreamData_GetStreamData;
  t.streamData.StreamData_FreeStreamData = StreamData_FreeStreamData;
  t.streamData.StreamData_GetInfo2 = StreamData_GetInfo2;
  return t;
}

// Filled once (thread-safe static initialisation), read-only afterwards.
const ServiceTables& Tables() {
  // The object keeps one address, so the pointers that TableOf returns stay valid from one query
  // to the next.
  static const ServiceTables tables = MakeTables();
  return tables;
}

// One row of the service's answers: the GUID, its version, how many slots
// that version has, and the full table the slots are copied from.
struct ServiceAnswer {
  GUID id;
  uint32_t version;
  // Counts function pointers without the version word: 9 slots mean 8 + 9 * 8 = 80 bytes in the
  // caller's buffer. It must not exceed what the full table holds.
  uint32_t slots;
  // A function rather than a pointer, so that the rows can be initialised without building the
  // tables at that moment.
  const void* (*table)();
};

// Turns a member of ServiceTables into a function without arguments, whose address fits in a row.
// T must be the member's own type, which is why the rows for channel V1 to V3 name the V4 struct.
template <typename T, T ServiceTables::*member>
const void* TableOf() {
  return &(Tables().*member);
}

// In the order of the comparison: channel V4 to V1, local job, object V4
// to V1, context V2 and V1, variant, stream data V1 and V2 (after the
// server table).
const ServiceAnswer kServiceAnswers[] = {
    {IID_KYXService_ChannelInterface_V4, 4, 14,
     TableOf<KYXService_ChannelInterface_V4, &ServiceTables::channel>},
    {IID_KYXService_ChannelInterface_V3, 3, 12,
     TableOf<KYXService_ChannelInterface_V4, &ServiceTables::channel>},
    {IID_KYXService_ChannelInterface_V2, 2, 11,
     TableOf<KYXService_ChannelInterface_V4, &ServiceTables::channel>},
    {IID_KYXService_ChannelInterface_V1, 1, 9,
     TableOf<KYXService_ChannelInterface_V4, &ServiceTables::channel>},
    {IID_KYXService_LocalJobInterface_V1, 1, 1,
     TableOf<KYXService_LocalJobInterface_V1, &ServiceTables::localJob>},
    {IID_KYXRPC_ChannelObjectInterface_V4, 4, 12,
     TableOf<KYXRPC_ChannelObjectInterface_V4, &ServiceTables::object>},
    {IID_KYXRPC_ChannelObjectInterface_V3, 3, 11,
     TableOf<KYXRPC_ChannelObjectInterface_V4, &ServiceTables::object>},
    {IID_KYXRPC_ChannelObjectInterface_V2, 2, 9,
     TableOf<KYXRPC_ChannelObjectInterface_V4, &ServiceTables::object>},
    {IID_KYXRPC_ChannelObjectInterface_V1, 1, 7,
     TableOf<KYXRPC_ChannelObjectInterface_V4, &ServiceTables::object>},
    {IID_KYXRPC_ChannelContextInterface_V2, 2, 18,
     TableOf<KYXRPC_ChannelContextInterface_V2, &ServiceTables::context>},
    {IID_KYXRPC_ChannelContextInterface_V1, 1, 17,
     TableOf<KYXRPC_ChannelContextInterface_V2, &ServiceTables::context>},
    {IID_KYXRPC_VariantInterface_V1, 1, 14,
     TableOf<KYXRPC_VariantInterface_V1, &ServiceTables::variant>},
    {IID_KYXRPC_StreamDataInterface_V1, 1, 5,
     TableOf<KYXRPC_StreamDataInterface_V2, &ServiceTables::streamData>},
    {IID_KYXRPC_StreamDataInterface_V2, 2, 8,
     TableOf<KYXRPC_StreamDataInterface_V2, &ServiceTables::streamData>},
};

struct NamedGuid {
  GUID id;
  const char* name;
};

// Serves KYXService_GetInterfaceName only: a row here does not mean that a part answers the GUID,
// and a GUID without a row is shown as hexadecimal text.
const NamedGuid kInterfaceNames[] = {
    {IID_KYXRPC_VariantInterface_V1, "KYXRPC_VariantInterface_V1"},
    {IID_KYXRPC_ChannelObjectInterface_V1, "KYXRPC_ChannelObjectInterface_V1"},
    {IID_KYXRPC_ChannelContextInterface_V1, "KYXRPC_ChannelContextInterface_V1"},
    {IID_KYXOverlay_GuestInterface_V1, "KYXOverlay_GuestInterface_V1"},
    {IID_KYXOverlay_ClientInterface_V1, "KYXOverlay_ClientInterface_V1"},
    {IID_KYXService_ChannelInterface_V1, "KYXService_ChannelInterface_V1"},
    {IID_KYXOverlay_ClientInterface_V2, "KYXOverlay_ClientInterface_V2"},
    {IID_KYXRPC_ChannelContextInterface_V2, "KYXRPC_ChannelContextInterface_V2"},
    {IID_KYXOverlay_GuestInterface_V2, "KYXOverlay_GuestInterface_V2"},
    {IID_KYXRPC_ChannelObjectInterface_V2, "KYXRPC_ChannelObjectInterface_V2"},
    {IID_KYXService_ChannelInterface_V3, "KYXService_ChannelInterface_V3"},
    {IID_KYXRPC_StreamDataInterface_V1, "KYXRPC_StreamDataInterface_V1"},
    {IID_KYXService_ObserverInterface_V1, "KYXService_ObserverInterface_V1"},
    {IID_KYXRPC_StreamDataInterface_V2, "KYXRPC_StreamDataInterface_V2"},
    {IID_KYXRPC_ChannelObjectInterface_V3, "KYXRPC_ChannelObjectInterface_V3"},
    {IID_KYXService_ChannelInterface_V2, "KYXService_ChannelInterface_V2"},
    {IID_KYXService_ServerInterface_V1, "KYXService_ServerInterface_V1"},
    {IID_KYXRPC_ChannelObjectInterface_V4, "KYXRPC_ChannelObjectInterface_V4"},
    {IID_KYXService_ChannelInterface_V4, "KYXService_ChannelInterface_V4"},
    {IID_KYXService_LocalJobInterface_V1, "KYXService_LocalJobInterface_V1"},
    {IID_KYXOverlay_GuestInterface_V3, "KYXOverlay_GuestInterface_V3"},
    {IID_KYXZupCommon_ClientInterface_V1, "KYXZupCommon_ClientInterface_V1"},
    {IID_KYXQuilo_ClientInterface_V1, "KYXQuilo_ClientInterface_V1"},
};

// Writes the version word (its four bytes only) and the first `slots`
// function pointers behind it.
void CopyTable(void* out, uint32_t version, const void* full, uint32_t slots) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::memcpy(bytes, &version, sizeof(version));
  // Both sides start at byte 8, so bytes 4 to 7 keep what the caller had there. For context V1, 17
  // slots make 136 bytes and the write ends at byte 144, leaving out the 18th pointer. The caller
  // must supply at least 8 + 8 * slots bytes.
  std::memcpy(bytes + 8, static_cast<const unsigned char*>(full) + 8, size_t{8} * slots);
}

// The later parts that depend on this folder, filled by their own folders
// when the library loads (constant-initialised, so a slot exists before any
// constructor runs; a part that is not linked in stays empty).
std::atomic<KYXService_QueryPart> gLaterParts[kQueryPartCount] = {};

// Asks the overlay's part, when there is one.
// The server table (KYXService_ServerInterface_V1, 15 slots).
std::atomic<const void*> gServerTable{nullptr};
// The registered table must hold at least 8 + 15 * 8 = 128 bytes, because that many are spanned by
// the copy.
constexpr uint32_t kServerSlots = 15;
const GUID kServerInterfaceId = IID_KYXService_ServerInterface_V1;

// Takes the overlay's place in kQueryParts, since that array is constant while the part itself is
// stored later. The pointer is loaded once into a local, so the null test and the call use the
// same value even if another thread stores in between.
bool QueryOverlayPart(const GUID* interfaceId, void* table) {
  KYXService_QueryPart part = gLaterParts[kQueryPartOverlay].load(std::memory_order_acquire);
  return part != nullptr && part(interfaceId, table);
}

// The parts of the service in the order they are asked; the first that
// fills the table answers.
const KYXService_QueryPart kQueryParts[] = {
    KYXService_QueryServiceInterface,  QueryOverlayPart,
    KYXQuilo_QueryInterface,           KYXZupCommon_QueryInterface,
    KYXService_ObserverQueryInterface,
};

}  // namespace

// Keeps the pointer, not a copy: the table must be complete before this call and stay alive and
// unchanged while queries can arrive. Storing null leaves the server GUID unanswered again.
void KYXService_SetServerInterfaceTable(const void* table) {
  gServerTable.store(table, std::memory_order_release);
}

void KYXService_SetQueryPart(KYXService_QueryPartSlot slot, KYXService_QueryPart part) {
  // A slot outside the array is ignored without a log line; with a count of 1, only
  // kQueryPartOverlay (0) passes. A further part needs an enumerator before the count and also its
  // own entry in kQueryParts, or it is never asked.
  if (slot < kQueryPartCount) gLaterParts[slot].store(part, std::memory_order_release);
}

bool KYXService_IsEqualGuid(const GUID* first, const GUID* second) {
  if (first == nullptr || second == nullptr) return false;
  return first->Data1 == second->Data1 && first->Data2 == second->Data2 &&
         first->Data3 == second->Data3 &&
         std::memcmp(first->Data4, second->Data4, sizeof(first->Data4)) == 0;
}

void KYXService_FillInterfaceTables() {
  (void)Tables();
}

// Each false return happens before CopyTable is reached, so the next part of the chain receives
// the buffer as the caller left it.
bool KYXService_QueryServiceInterface(const GUID* interfaceId, void* table) {
  if (interfaceId == nullptr || table == nullptr) return false;
  KYXService_FillInterfaceTables();
  if (KYXService_IsEqualGuid(interfaceId, &kServerInterfaceId)) {
    const void* server = gServerTable.load(std::memory_order_acquire);
    // No row of kServiceAnswers carries this GUID, so without a registered table there is nothing
    // left to search here.
    if (server == nullptr) return false;
    CopyTable(table, 1, server, kServerSlots);
    return true;
  }
  for (const ServiceAnswer& answer : kServiceAnswers) {
    if (KYXService_IsEqualGuid(interfaceId, &answer.id)) {
      // The row decides how much of the full table is copied: the channel V2 GUID yields version 2
      // and 11 of the 14 slots, 8 + 88 = 96 bytes in all.
      CopyTable(table, answer.version, answer.table(), answer.slots);
      return true;
    }
  }
  return false;
}

KYX_BOOL KYXService_QueryInterface(const GUID* interfaceId, void* table) {
  if (interfaceId == nullptr || table == nullptr) return KYX_FALSE;
  bool answered = false;
  for (KYXService_QueryPart part : kQueryParts) {
    // The same buffer goes to one part after another, which works only because a part that answers
    // false has written nothing. If two parts knew a GUID, the earlier one would win.
    if (part(interfaceId, table)) {
      answered = true;
      break;
    }
  }
  // Written after the loop so that it can carry the outcome; null arguments have already returned
  // and leave no line.
  KYX_LOG(kLogDebug, "KYXService_QueryInterface()", "%s [%s]",
          KYXService_GetInterfaceName(interfaceId), answered ? "OK" : "FAIL");
  return answered ? KYX_TRUE : KYX_FALSE;
}

const char* KYXService_GetInterfaceName(const GUID* guid) {
  if (guid == nullptr) return "(null)";
  for (const NamedGuid& named : kInterfaceNames) {
    if (KYXService_IsEqualGuid(guid, &named.id)) return named.name;
  }
  // One buffer per thread: the text is read by the log line that follows,
  // on the same thread, so another thread's query cannot change it under
  // the reader.
  thread_local char gGuidText[40];
  // The text has 32 digits and 4 hyphens, 37 bytes with the terminator, and fits in the 40. Data4
  // is printed in memory order, two bytes before the last hyphen and six after it, and the widths
  // keep leading zeros: 0xEF in Data2 becomes 00EF.
  std::snprintf(gGuidText, sizeof(gGuidText), "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                guid->Data1, guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1],
                guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6],
                guid->Data4[7]);
  return gGuidText;
}

const char* KYXService_LookupEnabledToken(const char* token) {
  if (token == nullptr) {
    KYX_LOG(kLogWarn, "KYXService_LookupEnabledToken()", "Input token is null.\n");
    return nullptr;
  }
  // Both tokens, in any case, lead to the constant instead of the caller's string, so "kyxss"
  // gives "KYXSS". Any other token comes back as the caller's own pointer and lives only as long
  // as that.
  if (strcasecmp(token, kAliasLongToken) == 0 || strcasecmp(token, kAliasShortToken) == 0) {
    return kAliasShortToken;
  }
  return token;
}

const char* KYXService_GetServiceNameForToken(const char* token) {
  // Only the short token is tested here: "KYXScreenShareChannel" gives "KYXService", while "kyxss"
  // comes back as "kyxss" in the caller's own storage. The null test comes first because
  // strcasecmp must not be given a null pointer.
  if (token != nullptr && strcasecmp(token, kAliasShortToken) == 0) return token;
  return "KYXService";
}

}  // namespace kyx

// The export: the one function a program that loads the library calls.
KYX_EXPORT KYX_BOOL KYXService_GetQueryInterface(const char* token,
                                                 KYXService_QueryInterfaceInfo* info) {
  return kyx::CatchAll("KYXService_GetQueryInterface()", KYX_FALSE, [&]() -> KYX_BOOL {
    // Logged before the check of `info`, so a refused request shows up too. A null token is
    // replaced by text for %s and does not cause a refusal.
    KYX_LOG(kyx::kLogInfo, "KYXService_GetQueryInterface()",
            "Token [%s] request kyxservice query interface", token != nullptr ? token : "(null)");
    if (info == nullptr) return KYX_FALSE;
    // The version is a u32 in an 8-byte slot: only its four bytes are written.
    uint32_t version = KYX_QUERY_INTERFACE_VERSION;
    std::memcpy(&info->version, &version, sizeof(version));
    // The token is not passed on, so it has no influence on which tables this pointer can deliver.
    info->QueryInterface = kyx::KYXService_QueryInterface;
    return KYX_TRUE;
  });
}
