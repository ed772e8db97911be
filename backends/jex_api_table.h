// The JEX library's function table as the service calls it, and the one
// process-wide pointer to it.
//
// The layouts are the library's own (272-byte table, callback records of
// five and four entries, the message-channel records); they are fixed here
// independently of any header of the library, and a test holds them to the
// display client's stand-in. Every entry may be null: a caller checks its
// entry before the call.
#ifndef KYX_BACKENDS_JEX_API_TABLE_H_
#define KYX_BACKENDS_JEX_API_TABLE_H_

#include <cstddef>
#include <cstdint>

namespace kyx {

struct JexIntfVersion {
  uint16_t major;
  uint16_t minor;
};

// Opaque objects of the library.
struct JexListenerHandle;
struct JexConnectionHandle;
struct JexChannelHandle;

// Listener callbacks, in the library's order.
struct JexListenerCallbacks {
  void (*connect)(const char* name, JexConnectionHandle* connection, uint64_t hubSession,
                  int32_t value, uint32_t session, void* clientData);
  void (*peerOpen)(const char* name, int32_t value, JexChannelHandle* pending, uint32_t value1,
                   uint32_t value2, uint64_t value3, uint64_t value4, void* clientData);
  void (*close)(JexListenerHandle* listener, void* clientData);
  void (*disconnect)(int32_t value, uint32_t session, void* clientData);
};

// Channel callbacks, in the library's order.
struct JexChannelCallbacks {
  void (*open)(JexChannelHandle* channel, int32_t status, uint64_t value1, uint64_t value2,
               void* clientData);
  void (*close)(JexChannelHandle* channel, int32_t value, void* clientData);
  void (*sendComplete)(JexChannelHandle* channel, uint32_t status, uint64_t value1, uint64_t length,
                       uint64_t value2, void* record);
  void (*reserved)();
  void (*receive)(JexChannelHandle* channel, void* buffer, uint64_t length, uint64_t value,
                  void* clientData);
};

#pragma pack(push, 1)
struct JexMsgChannelOpenParams {
  uint32_t version;  // 2
  char name[255];
  char featureName[255];
};
#pragma pack(pop)

struct JexMsgChannelCallbacks {
  uint32_t version;  // 2, in an 8-byte slot
  void (*receive)(uint64_t msgChannel, uint64_t firstId, uint64_t secondId, const void* data,
                  uint64_t size, void* clientData);
  void (*open)(uint64_t msgChannel, uint32_t status, uint64_t groupId, void* clientData);
};

struct JexMsgChannelInfo {
  uint32_t version;  // 2, set by the caller
  uint32_t reserved[2];
  char name[255];
  char featureName[255];
  uint32_t value;
};

// The RUVO listener of QueryInfo type 7; zeroed before the query.
struct AuxFlowInfo {
  uint32_t label;
  char destination[258];
  uint16_t port;
  uint32_t keySize;
  uint8_t key[64];
  char algorithm[36];
};

using JexHubConnectCallback = void (*)(void*, void*, uint8_t connect, uint64_t hubSession,
                                       const char* serializedId, uint32_t hubPid);

struct JexApiTable {
  uint64_t size;     // 272, set by the service
  uint32_t version;  // the loader's request (2), set by the service
  uint32_t reserved0;
  int32_t (*CreateListener)(uint32_t session, const char* name, const JexListenerCallbacks*,
                            void* clientData, JexListenerHandle** listener);
  int32_t (*ActivateListener)(JexListenerHandle* listener);
  int32_t (*CloseListener)(JexListenerHandle* listener);
  void* unused28[3];
  int32_t (*OpenChannel)(JexConnectionHandle* connection, const char* name, uint64_t session,
                         const JexChannelCallbacks*, uint32_t openConstant, uint32_t zero1,
                         uint32_t openFlags, uint64_t zero2, uint64_t zero3, void* clientData,
                         JexChannelHandle** channel);
  int32_t (*AcceptChannel)(JexChannelHandle* pending, uint32_t flags, const JexChannelCallbacks*,
                           uint64_t zero1, uint64_t zero2, void* clientData,
                           JexChannelHandle** channel);
  int32_t (*RejectChannel)(JexChannelHandle* pending, uint32_t zero1, uint32_t zero2,
                           uint32_t zero3);
  int32_t (*ResumeChannel)(JexChannelHandle* channel, uint64_t zero1, uint64_t zero2);
  int32_t (*CloseChannel)(JexChannelHandle* channel, uint32_t zero);
  void* unused68[5];
  int32_t (*Send)(JexChannelHandle* channel, uint64_t zero1, uint64_t zero2, const void* data,
                  uint32_t length, void* record, uint64_t* value);
  void (*RecvComplete)(JexChannelHandle* channel, void* buffer);
  void* unusedA0[2];
  int32_t (*JEX_GetCurrentProcessSessionId)(uint32_t* session);
  int32_t (*QueryInfo)(uint32_t type, uint64_t zero, const void* key, uint32_t keyLength,
                       void* buffer, uint32_t* size);
  void* unusedC0[2];
  void (*SetChannelFeatureName)(JexConnectionHandle* connection, JexChannelHandle* channel,
                                const char* featureName);
  int32_t (*CreateHubListener)(uint64_t hubSession, const char* name, const JexListenerCallbacks*,
                               void* clientData, JexListenerHandle** listener);
  uint32_t (*GetPlatformSessionId)(uint64_t hubSession);
  int32_t (*OpenMsgChannel)(uint64_t session, const JexMsgChannelOpenParams*,
                            const JexMsgChannelCallbacks*, void* clientData, uint64_t* handle);
  int32_t (*CloseMsgChannel)(uint64_t handle);
  int32_t (*SendMsg)(uint64_t handle, uint64_t target, const void* data, int32_t length);
  int32_t (*GetMsgChannelInfo)(uint64_t id1, uint64_t id2, JexMsgChannelInfo* info);
  uint8_t (*CompareSerializedId)(uint64_t session, const char* serializedId);
};

inline constexpr uint64_t kJexApiTableSize = 272;

static_assert(sizeof(JexIntfVersion) == 4);
static_assert(sizeof(JexListenerCallbacks) == 32);
static_assert(sizeof(JexChannelCallbacks) == 40);
static_assert(sizeof(JexMsgChannelOpenParams) == 514);
static_assert(sizeof(JexMsgChannelCallbacks) == 24);
static_assert(offsetof(JexMsgChannelInfo, name) == 12);
static_assert(offsetof(JexMsgChannelInfo, featureName) == 267);
static_assert(offsetof(JexMsgChannelInfo, value) == 524);
static_assert(sizeof(AuxFlowInfo) == 368);
static_assert(offsetof(AuxFlowInfo, destination) == 4);
static_assert(offsetof(AuxFlowInfo, port) == 262);
static_assert(offsetof(AuxFlowInfo, keySize) == 264);
static_assert(offsetof(AuxFlowInfo, key) == 268);
static_assert(offsetof(AuxFlowInfo, algorithm) == 332);
static_assert(sizeof(JexApiTable) == kJexApiTableSize);
static_assert(offsetof(JexApiTable, version) == 0x08);
static_assert(offsetof(JexApiTable, CreateListener) == 0x10);
static_assert(offsetof(JexApiTable, ActivateListener) == 0x18);
static_assert(offsetof(JexApiTable, CloseListener) == 0x20);
static_assert(offsetof(JexApiTable, OpenChannel) == 0x40);
static_assert(offsetof(JexApiTable, AcceptChannel) == 0x48);
static_assert(offsetof(JexApiTable, RejectChannel) == 0x50);
static_assert(offsetof(JexApiTable, ResumeChannel) == 0x58);
static_assert(offsetof(JexApiTable, CloseChannel) == 0x60);
static_assert(offsetof(JexApiTable, Send) == 0x90);
static_assert(offsetof(JexApiTable, RecvComplete) == 0x98);
static_assert(offsetof(JexApiTable, JEX_GetCurrentProcessSessionId) == 0xb0);
static_assert(offsetof(JexApiTable, QueryInfo) == 0xb8);
static_assert(offsetof(JexApiTable, SetChannelFeatureName) == 0xd0);
static_assert(offsetof(JexApiTable, CreateHubListener) == 0xd8);
static_assert(offsetof(JexApiTable, GetPlatformSessionId) == 0xe0);
static_assert(offsetof(JexApiTable, OpenMsgChannel) == 0xe8);
static_assert(offsetof(JexApiTable, CloseMsgChannel) == 0xf0);
static_assert(offsetof(JexApiTable, SendMsg) == 0xf8);
static_assert(offsetof(JexApiTable, GetMsgChannelInfo) == 0x100);
static_assert(offsetof(JexApiTable, CompareSerializedId) == 0x108);

// The process's JEX table; null while the library is not ready. Set by the
// vchan-table builders (and by tests) once the table is filled; readers on
// any thread see a table whose entries were written before it was set.
JexApiTable* JexApi();
void SetJexApi(JexApiTable* table);

}  // namespace kyx

#endif  // KYX_BACKENDS_JEX_API_TABLE_H_
