/* What a multi-session agent application gives the service about its
 * servers: one server (a channel with its own main thread) per PCoIP or
 * Flurn session of the application's Windows session.
 *
 * Plain C.
 */
#ifndef KYX_SERVER_INTERFACE_H_
#define KYX_SERVER_INTERFACE_H_

#include "kyxQueryInterface.h"
#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

/* The application's message-channel callbacks (32 bytes), copied when a
 * message channel is opened. `reserved1` and `reserved2` are copied and
 * never called. Both callbacks run on the main thread of the server that
 * opened the channel and receive the user data given to
 * Server_OpenMsgChannel first. */
typedef struct _KYXService_MsgChannelSink {
  void* reserved1;
  /* The channel is open; its handle names it in the other functions. */
  void (*onMsgChannelOpened)(uint64_t userData, uint64_t msgChannel);
  void* reserved2;
  /* One message from the member `source` (a handle that
   * Server_SendMsgToGroup and Server_GetMsgChannelInfo take) to
   * `destination` (this member's handle, or all ones for the whole group).
   * The data is valid only during the call. */
  void (*onMsgChannelData)(uint64_t userData, uint64_t source, uint64_t destination,
                           const void* data, uint64_t size);
} _KYXService_MsgChannelSink, KYXService_MsgChannelSink;

KYX_STATIC_ASSERT(sizeof(_KYXService_MsgChannelSink) == 32, "the message-channel sink is 32 bytes");

/* What Server_GetMsgChannelInfo tells about a member of a message channel
 * (520 bytes). The first word is not written. Both texts are always
 * zero-terminated. */
#define KYX_MSG_CHANNEL_TEXT 255
typedef struct _KYXService_MsgChannelInfo {
  uint32_t reserved;
  uint32_t processId;               /* the member's process */
  char token[KYX_MSG_CHANNEL_TEXT]; /* the member's plugin token */
  char pad;
  char name[KYX_MSG_CHANNEL_TEXT]; /* the message channel's name */
} _KYXService_MsgChannelInfo, KYXService_MsgChannelInfo;

KYX_STATIC_ASSERT(sizeof(_KYXService_MsgChannelInfo) == 520,
                  "the message-channel record is 520 bytes");

/* The destination of Server_SendMsgToGroup that reaches every member. */
#define KYX_MSG_CHANNEL_ALL_MEMBERS 0xFFFFFFFFFFFFFFFFull

struct _KYXService_ServerNotifySink;

/* The server table (IID_KYXService_ServerInterface_V1, version 1, 15
 * slots). Every function fails (false, 0) before KYXService_MultiServerInit
 * and after the last KYXService_MultiServerExit. Handles are the numbers
 * the service hands out, never addresses: multi-server (from
 * KYXService_MultiServerInit, also the sink handle), server (as the server
 * callbacks receive it), message channel (from onMsgChannelOpened) and
 * message-channel member (a message's source). */
typedef struct KYXService_ServerInterface_V1 {
  uint32_t version;
  /* Registers the server callbacks of the multi-server; servers of
   * sessions already connected may be created at once. `sinkHandle`
   * (may be null) receives the handle to unregister with. */
  KYX_BOOL (*Server_RegisterServerNotifySink)
  (uint64_t userData, const struct _KYXService_ServerNotifySink* sink, uint64_t multiServer,
   uint64_t* sinkHandle);
  KYX_BOOL (*Server_UnregisterServerNotifySink)(uint64_t sinkHandle);
  /* Starts the server's main thread (the first argument is not read). */
  KYX_BOOL (*Server_StartServer)(uint64_t multiServer, uint64_t server);
  /* Ask the server (every server of its multi-server) to stop; they do not
   * wait for it. */
  KYX_BOOL (*Server_StopServer)(uint64_t server);
  KYX_BOOL (*Server_StopAllServers)(uint64_t server);
  /* The server's channel for the channel tables, or null. */
  KYXService_Channel* (*Server_GetChannel)(uint64_t server);
  /* The serialized id of a Flurn server's session: its size with the
   * terminating zero (0 for a PCoIP server); a copy into a buffer of at
   * least that size; whether a serialized id names this server's
   * session. */
  uint32_t (*Server_GetUniqueSerializedIdSize)(uint64_t server);
  KYX_BOOL (*Server_GetUniqueSerializedId)(uint64_t server, int32_t bufferSize, char* buffer);
  KYX_BOOL (*Server_IsUniqueSerializedIdOwner)(uint64_t server, const char* serializedId);
  /* Joins the message channel `name` of a Flurn server's session; `sink`
   * may be null. onMsgChannelOpened gives the channel's handle. */
  KYX_BOOL (*Server_OpenMsgChannel)
  (uint64_t userData, uint64_t server, const char* name, const _KYXService_MsgChannelSink* sink);
  /* About a member (a message's source) or, for a message channel's own
   * handle, this server's membership. */
  KYX_BOOL (*Server_GetMsgChannelInfo)
  (uint64_t server, uint64_t member, _KYXService_MsgChannelInfo* info);
  /* No callback of the channel runs after this returns true. */
  KYX_BOOL (*Server_CloseMsgChannel)(uint64_t msgChannel);
  KYX_BOOL (*Server_Reserved13)(void);
  /* To one member (a message's source) or KYX_MSG_CHANNEL_ALL_MEMBERS. */
  KYX_BOOL (*Server_SendMsgToGroup)
  (uint64_t msgChannel, uint64_t destination, const void* data, uint32_t size);
  KYX_BOOL (*Server_Reserved15)(void);
} KYXService_ServerInterface_V1;

KYX_STATIC_ASSERT(sizeof(KYXService_ServerInterface_V1) == 128, "the server table is 128 bytes");

/* Protocols of onServerConnected. */
#define KYX_SERVER_PROTOCOL_PCOIP 0
#define KYX_SERVER_PROTOCOL_FLURN 1

/* The application's server callbacks (40 bytes), copied when registered.
 * Each receives the user data given with the sink first. No server is
 * created while onServerConnected or onServerThreadStarted is null.
 * `reserved` is copied into every server and never called. */
typedef struct _KYXService_ServerNotifySink {
  void* reserved;
  /* A session connected and its server's channel exists: (user data,
   * protocol KYX_SERVER_PROTOCOL_*, server handle). On the thread that
   * reports the connection. True starts the server's main thread at once;
   * false leaves that to the application. */
  KYX_BOOL (*onServerConnected)(uint64_t userData, uint32_t protocol, uint64_t server);
  /* On the server's main thread, after its loop ended and its channel was
   * stopped and closed. */
  void (*onServerStopped)(uint64_t userData, uint64_t server);
  /* On the server's main thread before its loop; may store a value in
   * *instanceData, which onServerThreadExited gets back. */
  void (*onServerThreadStarted)(uint64_t userData, uint64_t server, void** instanceData);
  /* On the server's main thread, after onServerStopped. */
  void (*onServerThreadExited)(uint64_t userData, void* instanceData, uint64_t server);
} _KYXService_ServerNotifySink, KYXService_ServerNotifySink;

KYX_STATIC_ASSERT(sizeof(_KYXService_ServerNotifySink) == 40, "the server sink is 40 bytes");

/* What KYXService_MultiServerExit is asked to keep (12 bytes). Read only
 * when magic is KYX_MULTI_SERVER_EXIT_MAGIC and version at least 1. */
#define KYX_MULTI_SERVER_EXIT_MAGIC 0xBABECAFEu
typedef struct _KYXService_MultiServerExitOptions {
  uint32_t magic;
  int32_t version;
  /* Non-zero: the private service library, the poll loop and logging stay
   * (a later start-up reuses them). */
  uint8_t keepPrivLibrary;
} _KYXService_MultiServerExitOptions, KYXService_MultiServerExitOptions;

KYX_STATIC_ASSERT(sizeof(_KYXService_MultiServerExitOptions) == 12,
                  "the exit options are 12 bytes");

/* The multi-session road: one process serves every PCoIP and Flurn session
 * of a Windows session (0xFFFFFFFF: the caller's own), each with a server of
 * its own (a channel with its own main thread, on which the application's
 * server callbacks run). The token, preference items and `qi` are those of
 * KYXService_ServerInit (kyxServiceAgent.h). `multiServer` (may be null)
 * receives the handle of the session's multi-server, 0 on failure. Fails
 * when the private service library cannot be loaded, or is loaded for the
 * single-session road. Each successful start-up needs one exit. */
KYX_EXPORT KYX_BOOL KYXService_MultiServerInit(uint32_t sessionId, const char* token,
                                               const char* preferenceItems,
                                               KYXService_QueryInterfaceInfo* qi,
                                               uint64_t* multiServer);
/* Stops every server of the multi-server and, once none of any session is
 * left, the rest of the road. `options` may be null. True when the handle
 * named a live multi-server. */
KYX_EXPORT KYX_BOOL KYXService_MultiServerExit(uint64_t multiServer,
                                               const _KYXService_MultiServerExitOptions* options);

KYX_END_C_DECLS

#endif /* KYX_SERVER_INTERFACE_H_ */
