/* The maker's virtual-channel library (JEX) as its callers see it: the
 * 272-byte function table that initialisation fills, the callback records,
 * the message-channel and auxiliary-flow records, the entry points of
 * libkyxjex.so and the status codes.
 *
 * Plain C. Every entry returns JEX_STATUS_OK (0) on success unless noted.
 *
 * Objects: listeners, connections and channels are opaque handles that the
 * library never reuses while it is initialised; a handle that names nothing
 * (closed, never made, from an earlier initialisation) is refused with
 * JEX_STATUS_NOT_FOUND, never read.
 *
 * Threads: every callback except send-complete runs on the library's event
 * thread, one at a time and in order; send-complete runs on the writer thread
 * of the link that carried the data, never on the thread that called Send. No
 * lock of the library is held while a callback runs, and every entry may be
 * called from inside a callback (except JEX_Uninit).
 *
 * Listeners: CreateListener makes an inactive listener of a name;
 * ActivateListener starts it. An active listener hears connect (once the link
 * to the display client is up and its Flurn session connected, with the
 * connection to open channels on) and disconnect (when it drops), and peer
 * open for every channel the other side opens whose name it matches: a
 * listener of exactly that name first, else a listener whose name ends in '*'
 * and whose text before the '*' begins the channel name. An open that no
 * listener matches waits until one is activated. CloseListener ends with the
 * close callback; no callback of the listener follows it.
 *
 * Channels: OpenChannel reaches the other side as a pending channel (peer
 * open). There AcceptChannel gives the acceptor its open callback (status 0)
 * with the channel paused; ResumeChannel then completes the opener's open
 * (status 0) and starts the data both ways. RejectChannel, a close before the
 * resume or the loss of the link fails the opener's open (non-zero status).
 * Send returns 0 when it accepted the data and then reads the caller's bytes
 * until that send's send-complete callback: exactly one per accepted send,
 * with a non-zero status when the channel or the link went first. Received
 * buffers stay the library's until RecvComplete; a channel's sender stops
 * after JEX_RECV_WINDOW bytes the receiver has not returned. CloseChannel
 * ends with the close callback, after the send-complete of every send of the
 * channel; a channel the other side closed hears the close callback and needs
 * no CloseChannel. No callback of a channel follows its close callback.
 *
 * Message channels (hub mode): OpenMsgChannel joins the group of that name in
 * the hub session's Flurn session and returns the membership's handle; the
 * open callback follows with the member's own id. SendMsg goes to a member id
 * of the group or to all ones (every other member), at most 256 KiB, in order
 * per sender; each recipient's receive callback hears the source id, the
 * destination as sent and the bytes, valid during the call. GetMsgChannelInfo
 * (hub session, member id) gives a member's name, feature name and process
 * id. No callback of a membership runs after CloseMsgChannel returns. */
#ifndef KYX_HOSTS_JEX_JEX_API_H_
#define KYX_HOSTS_JEX_JEX_API_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JEX_EXPORT __attribute__((visibility("default")))

/* Status codes. */
#define JEX_STATUS_OK 0
#define JEX_STATUS_FAILED 1
#define JEX_STATUS_INVALID_ARG 2
#define JEX_STATUS_NOT_SUPPORTED 3
#define JEX_STATUS_BAD_STATE 4   /* the object cannot do that now */
#define JEX_STATUS_NOT_FOUND 5   /* no such object, key or session */
#define JEX_STATUS_MORE_DATA 6   /* the buffer is too small; the size says how big */
#define JEX_STATUS_CLOSED 7      /* the channel was closed before the operation ended */
#define JEX_STATUS_LINK_LOST 8   /* the link to the other side went */
#define JEX_STATUS_REJECTED 9    /* the other side rejected the open */
#define JEX_STATUS_VERSION 10    /* an interface version the library does not speak */
#define JEX_STATUS_NOT_LINKED 11 /* no Flurn session is linked (yet) */

/* The interface version of the library: 2.1. Callers initialise with 2.x. */
#define JEX_INTF_MAJOR 2
#define JEX_INTF_MINOR 1

/* Bytes a channel's receiver may hold unreturned before its sender stops. */
#define JEX_RECV_WINDOW (1024u * 1024u)

/* QueryInfo types and keys. */
#define JEX_QUERY_STRING 4   /* key: a text; answer: its value, unterminated */
#define JEX_QUERY_AUX_FLOW 7 /* key: i32 -2; answer: AuxFlowInfo */
#define JEX_PLUGIN_ARGS_KEY "grt.kyx.plugin.args"
#define JEX_AUX_FLOW_RUVO_KEY (-2)

typedef struct JexIntfVersion {
  uint16_t major;
  uint16_t minor;
} JexIntfVersion;

typedef struct JexListener JexListener;     /* opaque */
typedef struct JexConnection JexConnection; /* opaque */
typedef struct JexChannel JexChannel;       /* opaque */

/* Listener callbacks. connect: the link is up (hub_session 0 outside hub
 * mode; session is the Flurn session). peer_open: the other side opened
 * name; pending is the channel to accept or reject. */
typedef void (*JexOnConnectFn)(const char* name, JexConnection* connection, uint64_t hub_session,
                               int32_t value, uint32_t session, void* client_data);
typedef void (*JexOnPeerOpenFn)(const char* name, int32_t value, JexChannel* pending,
                                uint32_t open_constant, uint32_t open_flags, uint64_t reserved1,
                                uint64_t reserved2, void* client_data);
typedef void (*JexOnListenerCloseFn)(JexListener* listener, void* client_data);
typedef void (*JexOnDisconnectFn)(int32_t value, uint32_t session, void* client_data);

typedef struct JexListenerCallbacks {
  JexOnConnectFn connect;
  JexOnPeerOpenFn peer_open;
  JexOnListenerCloseFn close;
  JexOnDisconnectFn disconnect;
} JexListenerCallbacks;

/* Channel callbacks. open: status 0 or the reason the open failed. close:
 * value is JEX_STATUS_CLOSED for a close of either side, JEX_STATUS_LINK_LOST
 * for a lost link or a dropped channel. send_complete: send_data is the
 * caller's client data of that Send. receive: buffer holds length bytes and
 * stays the library's until RecvComplete. */
typedef void (*JexOnChannelOpenFn)(JexChannel* channel, int32_t status, uint64_t value1,
                                   uint64_t value2, void* client_data);
typedef void (*JexOnChannelCloseFn)(JexChannel* channel, int32_t value, void* client_data);
typedef void (*JexOnSendCompleteFn)(JexChannel* channel, uint32_t status, uint64_t value1,
                                    uint64_t length, uint64_t value2, void* send_data);
typedef void (*JexReservedFn)(void);
typedef void (*JexOnReceiveFn)(JexChannel* channel, void* buffer, uint64_t length, uint64_t value,
                               void* client_data);

typedef struct JexChannelCallbacks {
  JexOnChannelOpenFn open;
  JexOnChannelCloseFn close;
  JexOnSendCompleteFn send_complete;
  JexReservedFn reserved;
  JexOnReceiveFn receive;
} JexChannelCallbacks;

/* Message channels (multi-session mode). */
#pragma pack(push, 1)
typedef struct JexMsgChannelOpenParams {
  uint32_t version; /* 2 */
  char name[255];
  char feature_name[255];
} JexMsgChannelOpenParams;
#pragma pack(pop)

typedef void (*JexOnMsgRecvFn)(uint64_t msg_channel, uint64_t source_id, uint64_t destination_id,
                               const void* data, uint64_t size, void* client_data);
typedef void (*JexOnMsgOpenFn)(uint64_t msg_channel, uint32_t status, uint64_t member_id,
                               void* client_data);

typedef struct JexMsgChannelCallbacks {
  uint32_t version; /* 2 */
  JexOnMsgRecvFn receive;
  JexOnMsgOpenFn open;
} JexMsgChannelCallbacks;

typedef struct JexMsgChannelInfo {
  uint32_t version; /* set to 2 by the caller */
  uint32_t reserved[2];
  char name[255];
  char feature_name[255];
  uint32_t value; /* the member's process id */
} JexMsgChannelInfo;

/* The auxiliary flow (RUVO listener) that QueryInfo type 7 describes. */
typedef struct AuxFlowInfo {
  uint32_t label;
  char destination[258];
  uint16_t port;
  uint32_t key_size;
  uint8_t key[64];
  char algorithm[36];
} AuxFlowInfo;

/* The hub callback of JEX_InitEx (multi-session mode). */
typedef void (*JexHubConnectFn)(void* reserved1, void* reserved2, uint8_t connect,
                                uint64_t hub_session, const char* serialized_id, uint32_t hub_pid);

/* The function table; the caller sets size and version, the library the
 * rest. Unused slots stay null. */
typedef struct JexApiTable {
  uint64_t size;    /* 272 */
  uint32_t version; /* the caller's request */
  uint32_t reserved0;
  int32_t (*CreateListener)(uint32_t session, const char* name,
                            const JexListenerCallbacks* callbacks, void* client_data,
                            JexListener** listener);
  int32_t (*ActivateListener)(JexListener* listener);
  int32_t (*CloseListener)(JexListener* listener);
  void* unused_28;
  void* unused_30;
  void* unused_38;
  int32_t (*OpenChannel)(JexConnection* connection, const char* name, uint64_t session,
                         const JexChannelCallbacks* callbacks, uint32_t open_constant,
                         uint32_t reserved1, uint32_t open_flags, uint64_t reserved2,
                         uint64_t reserved3, void* client_data, JexChannel** channel);
  int32_t (*AcceptChannel)(JexChannel* pending, uint32_t flags,
                           const JexChannelCallbacks* callbacks, uint64_t reserved1,
                           uint64_t reserved2, void* client_data, JexChannel** channel);
  int32_t (*RejectChannel)(JexChannel* pending, uint32_t reason, uint32_t reserved1,
                           uint32_t reserved2);
  int32_t (*ResumeChannel)(JexChannel* channel, uint64_t reserved1, uint64_t reserved2);
  int32_t (*CloseChannel)(JexChannel* channel, uint32_t reserved);
  void* unused_68;
  void* unused_70;
  void* unused_78;
  void* unused_80;
  void* unused_88;
  int32_t (*Send)(JexChannel* channel, uint64_t reserved1, uint64_t reserved2, const void* data,
                  uint32_t length, void* send_data, uint64_t* value);
  void (*RecvComplete)(JexChannel* channel, void* buffer);
  void* unused_a0;
  void* unused_a8;
  int32_t (*JEX_GetCurrentProcessSessionId)(uint32_t* session);
  int32_t (*QueryInfo)(uint32_t type, uint64_t reserved, const void* key, uint32_t key_length,
                       void* buffer, uint32_t* size);
  void* unused_c0;
  void* unused_c8;
  void (*SetChannelFeatureName)(JexConnection* connection, JexChannel* channel,
                                const char* feature_name);
  int32_t (*CreateHubListener)(uint64_t hub_session, const char* name,
                               const JexListenerCallbacks* callbacks, void* client_data,
                               JexListener** listener);
  uint32_t (*GetPlatformSessionId)(uint64_t hub_session);
  int32_t (*OpenMsgChannel)(uint64_t session, const JexMsgChannelOpenParams* params,
                            const JexMsgChannelCallbacks* callbacks, void* client_data,
                            uint64_t* msg_channel);
  int32_t (*CloseMsgChannel)(uint64_t msg_channel);
  int32_t (*SendMsg)(uint64_t msg_channel, uint64_t target, const void* data, int32_t length);
  int32_t (*GetMsgChannelInfo)(uint64_t id1, uint64_t id2, JexMsgChannelInfo* info);
  uint8_t (*CompareSerializedId)(uint64_t session, const char* serialized_id);
} JexApiTable;

#define JEX_API_TABLE_SIZE 272u

/* Entry points of libkyxjex.so. */
typedef int32_t (*JEX_GetIntfVer_fn)(JexIntfVersion* version);
/* flag: 1 when the process runs in Windows session 0, else 0. */
typedef int32_t (*JEX_Init_fn)(JexIntfVersion* version, uint32_t flag, JexApiTable* table);
typedef int32_t (*JEX_InitEx_fn)(JexIntfVersion* version, uint32_t mode, uint32_t session,
                                 uint32_t reserved, JexHubConnectFn hub_callback,
                                 JexApiTable* table);
typedef void (*JEX_Uninit_fn)(void);

JEX_EXPORT int32_t JEX_GetIntfVer(JexIntfVersion* version);
JEX_EXPORT int32_t JEX_Init(JexIntfVersion* version, uint32_t flag, JexApiTable* table);
JEX_EXPORT int32_t JEX_InitEx(JexIntfVersion* version, uint32_t mode, uint32_t session,
                              uint32_t reserved, JexHubConnectFn hub_callback, JexApiTable* table);
JEX_EXPORT void JEX_Uninit(void);

/* What the display client hands to JEX_Start of the service it loads: the
 * get-API callback, called with the context JEX_Start gave (the requested
 * JexIntfVersion) and a table whose size the caller set to 272. */
typedef uint32_t (*JexGetApiFn)(void* context, JexApiTable* table);
typedef int (*JEX_Start_fn)(const uint16_t* version, JexGetApiFn get_api);
typedef void (*JEX_Stop_fn)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#define JEX_STATIC_ASSERT static_assert
#else
#define JEX_STATIC_ASSERT _Static_assert
#endif
JEX_STATIC_ASSERT(sizeof(JexApiTable) == JEX_API_TABLE_SIZE, "JexApiTable is 272 bytes");
JEX_STATIC_ASSERT(offsetof(JexApiTable, CreateListener) == 0x10, "CreateListener");
JEX_STATIC_ASSERT(offsetof(JexApiTable, OpenChannel) == 0x40, "OpenChannel");
JEX_STATIC_ASSERT(offsetof(JexApiTable, CloseChannel) == 0x60, "CloseChannel");
JEX_STATIC_ASSERT(offsetof(JexApiTable, Send) == 0x90, "Send");
JEX_STATIC_ASSERT(offsetof(JexApiTable, RecvComplete) == 0x98, "RecvComplete");
JEX_STATIC_ASSERT(offsetof(JexApiTable, JEX_GetCurrentProcessSessionId) == 0xb0, "session");
JEX_STATIC_ASSERT(offsetof(JexApiTable, QueryInfo) == 0xb8, "QueryInfo");
JEX_STATIC_ASSERT(offsetof(JexApiTable, SetChannelFeatureName) == 0xd0, "feature");
JEX_STATIC_ASSERT(offsetof(JexApiTable, CreateHubListener) == 0xd8, "CreateHubListener");
JEX_STATIC_ASSERT(offsetof(JexApiTable, OpenMsgChannel) == 0xe8, "OpenMsgChannel");
JEX_STATIC_ASSERT(offsetof(JexApiTable, CompareSerializedId) == 0x108, "CompareSerializedId");
JEX_STATIC_ASSERT(sizeof(JexIntfVersion) == 4, "JexIntfVersion");
JEX_STATIC_ASSERT(sizeof(JexListenerCallbacks) == 32, "JexListenerCallbacks");
JEX_STATIC_ASSERT(sizeof(JexChannelCallbacks) == 40, "JexChannelCallbacks");
JEX_STATIC_ASSERT(sizeof(JexMsgChannelOpenParams) == 514, "JexMsgChannelOpenParams");
JEX_STATIC_ASSERT(sizeof(JexMsgChannelCallbacks) == 24, "JexMsgChannelCallbacks");
JEX_STATIC_ASSERT(offsetof(JexMsgChannelInfo, name) == 12, "info name");
JEX_STATIC_ASSERT(offsetof(JexMsgChannelInfo, feature_name) == 267, "info feature");
JEX_STATIC_ASSERT(offsetof(JexMsgChannelInfo, value) == 524, "info value");
JEX_STATIC_ASSERT(sizeof(AuxFlowInfo) == 368, "AuxFlowInfo");
JEX_STATIC_ASSERT(offsetof(AuxFlowInfo, port) == 262, "port");
JEX_STATIC_ASSERT(offsetof(AuxFlowInfo, key_size) == 264, "key size");
JEX_STATIC_ASSERT(offsetof(AuxFlowInfo, key) == 268, "key");
JEX_STATIC_ASSERT(offsetof(AuxFlowInfo, algorithm) == 332, "algorithm");
#undef JEX_STATIC_ASSERT

#endif /* KYX_HOSTS_JEX_JEX_API_H_ */
