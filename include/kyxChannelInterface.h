/* The channel and local-job tables: how an application or plugin drives its
 * channel from a dispatcher thread.
 *
 * A thread makes itself a dispatcher of a channel (Channel_ThreadInitialize
 * or Channel_ThreadInitialize_V4 with the channel handle it was given),
 * registers its channel notify sink, creates its channel objects
 * (kyxRpcInterface.h) and then pumps its events, either with its ordinary
 * message loop or with Channel_Poll / Channel_TimedPoll. At the end it
 * unregisters its sink and calls Channel_ThreadUninitialize.
 *
 * Most functions take no channel handle: they act on the channel of the
 * calling thread, and a thread that is not a dispatcher gets the failure
 * value (0, -1, or nothing for the poll functions). A channel handle is
 * checked before use; a bad one gives the failure value.
 *
 * Tables (layout rule in kyxQueryInterface.h): KYXService_ChannelInterface
 * V1 (9 slots), V2 (11), V3 (12), V4 (14); KYXService_LocalJobInterface V1
 * (1 slot).
 */
#ifndef KYX_CHANNEL_INTERFACE_H_
#define KYX_CHANNEL_INTERFACE_H_

#include "kyxQueryInterface.h"
#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

/* The channel notify sink (32 bytes). Each callback runs on the dispatcher
 * thread that registered the sink, with the user data given at
 * registration; a null entry is skipped. `reserved` is never called. */
typedef struct _KYXService_ChannelNotifySink {
  void* reserved;
  /* A connection-state change: (user data, current state, reported state,
   * unused). States: KYX_STATE_*. */
  void (*onConnectionState)(void* userData, int32_t current, int32_t reported, void* unused);
  /* A channel-state change, with the same arguments. */
  void (*onChannelState)(void* userData, int32_t current, int32_t reported, void* unused);
  /* The peer created an object of this name (valid for the call only). */
  void (*onPeerObjectCreated)(void* userData, const char* name, void* unused);
} _KYXService_ChannelNotifySink, KYXService_ChannelNotifySink;

KYX_STATIC_ASSERT(sizeof(_KYXService_ChannelNotifySink) == 32, "the channel sink is 32 bytes");

/* A local job: called as job(argument) on the dispatcher's thread. */
typedef void (*KYXService_LocalJobFn)(uint64_t argument);

/* Version 1 */
/* clang-format off */
#define KYXSERVICE_CHANNEL_INTERFACE_V1_SLOTS                                          \
  /* The calling thread becomes a dispatcher of `channel` (second argument             \
   * ignored). 0 for a bad handle or when it already is one. */                        \
  KYX_BOOL (*Channel_ThreadInitialize)(KYXService_Channel* channel, uint32_t unused);  \
  /* Undoes it; 0 when the thread is no dispatcher. */                                 \
  KYX_BOOL (*Channel_ThreadUninitialize)(void);                                        \
  /* Runs the calling thread's pending events without waiting. */                      \
  void (*Channel_Poll)(void);                                                          \
  /* Registers a sink (copied) with its user data; its id through sinkId. */           \
  KYX_BOOL (*Channel_RegisterChannelNotifySink)(                                       \
      const _KYXService_ChannelNotifySink* sink, uint64_t userData, uint32_t* sinkId); \
  KYX_BOOL (*Channel_UnregisterChannelNotifySink)(uint32_t sinkId);                    \
  /* Opens the main channel; 0 unless the channel state is DISCONNECTED. */            \
  KYX_BOOL (*Channel_Connect)(void);                                                   \
  /* Closes it; 0 when the channel has no session. */                                  \
  KYX_BOOL (*Channel_Disconnect)(void);                                                \
  /* KYX_STATE_*; -1 on a thread without a channel. */                                 \
  int32_t (*Channel_GetConnectionState)(void);                                         \
  int32_t (*Channel_GetChannelState)(void);
/* clang-format on */

/* Version 2 */
/* clang-format off */
#define KYXSERVICE_CHANNEL_INTERFACE_V2_SLOTS                                \
  /* Hands the raw socket of the TCP side channel `name` to the caller for   \
   * the stream-data functions (kyxStreamDataInterface.h). *socket is set to \
   * 0xFFFFFFFF first; 0 for a null socket pointer, a bad channel or a       \
   * channel without a session. */                                           \
  KYX_BOOL (*Channel_SwitchToStreamDataMode)(                                \
      const char* name, KYXService_Channel* channel, uint32_t* socket);      \
  /* KYX_SESSION_TYPE_*; -1 without a channel or before it is known. */      \
  int32_t (*Channel_GetSessionType)(void);
/* clang-format on */

/* Version 3 */
/* clang-format off */
#define KYXSERVICE_CHANNEL_INTERFACE_V3_SLOTS                  \
  /* As Channel_Poll, waiting up to timeoutMs for an event. */ \
  void (*Channel_TimedPoll)(uint32_t timeoutMs);
/* clang-format on */

/* Version 4 */
/* clang-format off */
#define KYXSERVICE_CHANNEL_INTERFACE_V4_SLOTS                                    \
  /* As Channel_ThreadInitialize; returns the thread's dispatcher id, 0 on       \
   * failure. */                                                                 \
  uint32_t (*Channel_ThreadInitialize_V4)(KYXService_Channel* channel);          \
  /* The dispatcher id of the channel's main thread; 0 when it has none or       \
   * for a bad handle. */                                                        \
  uint32_t (*Channel_GetChannelLocalJobDispatcher)(KYXService_Channel* channel);
/* clang-format on */

typedef struct KYXService_ChannelInterface_V1 {
  uint32_t version; /* 1 or more */
  KYXSERVICE_CHANNEL_INTERFACE_V1_SLOTS
} KYXService_ChannelInterface_V1;

typedef struct KYXService_ChannelInterface_V2 {
  uint32_t version; /* 2 or more */
  KYXSERVICE_CHANNEL_INTERFACE_V1_SLOTS
  KYXSERVICE_CHANNEL_INTERFACE_V2_SLOTS
} KYXService_ChannelInterface_V2;

typedef struct KYXService_ChannelInterface_V3 {
  uint32_t version; /* 3 or more */
  KYXSERVICE_CHANNEL_INTERFACE_V1_SLOTS
  KYXSERVICE_CHANNEL_INTERFACE_V2_SLOTS
  KYXSERVICE_CHANNEL_INTERFACE_V3_SLOTS
} KYXService_ChannelInterface_V3;

typedef struct KYXService_ChannelInterface_V4 {
  uint32_t version; /* 4 or more */
  KYXSERVICE_CHANNEL_INTERFACE_V1_SLOTS
  KYXSERVICE_CHANNEL_INTERFACE_V2_SLOTS
  KYXSERVICE_CHANNEL_INTERFACE_V3_SLOTS
  KYXSERVICE_CHANNEL_INTERFACE_V4_SLOTS
} KYXService_ChannelInterface_V4;

typedef struct KYXService_LocalJobInterface_V1 {
  uint32_t version; /* 1 */
  /* Queues job(argument) for the dispatcher `dispatcherId` (from
   * Channel_ThreadInitialize_V4 or Channel_GetChannelLocalJobDispatcher).
   * 0 when that id is not registered. Any thread. */
  KYX_BOOL (*LocalJob_Request)(uint32_t dispatcherId, KYXService_LocalJobFn job, uint64_t argument);
} KYXService_LocalJobInterface_V1;

KYX_STATIC_ASSERT(sizeof(KYXService_ChannelInterface_V1) == KYX_TABLE_SIZE(9), "channel V1");
KYX_STATIC_ASSERT(sizeof(KYXService_ChannelInterface_V2) == KYX_TABLE_SIZE(11), "channel V2");
KYX_STATIC_ASSERT(sizeof(KYXService_ChannelInterface_V3) == KYX_TABLE_SIZE(12), "channel V3");
KYX_STATIC_ASSERT(sizeof(KYXService_ChannelInterface_V4) == KYX_TABLE_SIZE(14), "channel V4");
KYX_STATIC_ASSERT(sizeof(KYXService_LocalJobInterface_V1) == KYX_TABLE_SIZE(1), "local job V1");

KYX_END_C_DECLS

#endif /* KYX_CHANNEL_INTERFACE_H_ */
