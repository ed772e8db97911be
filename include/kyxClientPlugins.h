/* The two built-in client-interface plugins, Quilo and ZupCommon.
 *
 * Each relays between one host and any number of sinks of the same
 * process. The host starts a plugin with its exported init function,
 * handing over its own callbacks (the host record), and receives the
 * plugin's send callback (the send record). Sinks obtain the plugin's
 * client table through the query interface with the plugin's GUID
 * (IID_KYXQuilo_ClientInterface_V1, IID_KYXZupCommon_ClientInterface_V1),
 * register, and call the host through the table. When the host sends, the
 * plugin offers the data to its sinks, the most recently registered first,
 * until one accepts it.
 *
 * Threads: a sink's send callback runs on the host's sending thread while
 * the plugin's lock is held, so registrations and unregistrations from other
 * threads wait until the send has ended; the callback itself may register
 * and unregister sinks (a sink unregistered during a send is not offered the
 * data afterwards; one registered during a send is first offered the next
 * one). Host calls take no lock. The host calls init and exit while no sink
 * is active. Every client function returns 0 while the plugin is not
 * started.
 *
 * Pointer-sized values that pass through (a1, a2, a3, data) belong to the
 * host and its sinks; the plugins only relay them.
 */
#ifndef KYX_CLIENT_PLUGINS_H_
#define KYX_CLIENT_PLUGINS_H_

#include "kyxQueryInterface.h"
#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

/* A sink's send callback: (the sink's context, a1, a2, a3) -> 1 when the
 * sink accepts the data (the walk ends), 0 to pass it on. */
typedef KYX_BOOL (*KYXClientSink_SendFn)(void* sinkContext, void* a1, void* a2, uint32_t a3);

/* The sink record a sink hands to RegisterSink (16 bytes); `reserved` is
 * not read. A sink registered without one is never offered data. */
typedef struct KYXClientSinkRecord {
  void* reserved;
  KYXClientSink_SendFn Send;
} KYXClientSinkRecord;

/* The plugin's send callback that the host calls: (the plugin handle from
 * init, a1, a2, a3) -> 1 when a sink accepted, 0 when none did or the
 * plugin is not started. */
typedef KYX_BOOL (*KYXClientPlugin_SendFn)(void* pluginHandle, void* a1, void* a2, uint32_t a3);

/* What init fills for the host (16 bytes): version 1 in an 8-byte slot,
 * then the plugin's send callback. */
typedef struct KYXClientPluginSendRecord {
  uint32_t version;
  KYXClientPlugin_SendFn Send;
} KYXClientPluginSendRecord;

/* ---- Quilo ---- */

/* The host record of Quilo (32 bytes), copied at init; `reserved` is not
 * read; a null callback makes the matching client call return 0. Every
 * callback gets the host context given to init first. */
typedef struct KYXQuiloHostRecord {
  void* reserved;
  KYX_BOOL (*HostSend)(void* hostContext, void* a1, uint32_t a2, void* a3, uint32_t a4);
  KYX_BOOL (*HostCall2)(void* hostContext, void* data);
  KYX_BOOL (*HostCall3)(void* hostContext, void* data);
} KYXQuiloHostRecord;

/* The client table (layout rule in kyxQueryInterface.h; 5 slots). The
 * first argument of the host calls is the caller's client handle, which
 * the plugin does not look at. */
typedef struct KYXQuilo_ClientInterface_V1 {
  uint32_t version; /* 1 */
  /* Registers a sink and writes its id (counted from 0 at every init)
   * through `id` when given; 0 when the plugin is not started or no memory
   * could be had (then nothing is written). */
  KYX_BOOL (*QuiloClient_RegisterSink)
  (void* sinkContext, const KYXClientSinkRecord* sink, uint32_t* id);
  /* Removes the sink with that id; 1 also for an id that no sink has. */
  KYX_BOOL (*QuiloClient_UnregisterSink)(int32_t id);
  /* The host's HostSend(hostContext, a1, a2, a3, a4). */
  KYX_BOOL (*QuiloClient_HostSend)(void* client, void* a1, uint32_t a2, void* a3, uint32_t a4);
  /* The host's HostCall2(hostContext, data); 0 for null data. */
  KYX_BOOL (*QuiloClient_HostCall2)(void* client, void* data);
  /* The host's HostCall3(hostContext, data); 0 for null data. */
  KYX_BOOL (*QuiloClient_HostCall3)(void* client, void* data);
} KYXQuilo_ClientInterface_V1;

/* Exported. Starts Quilo (a started one is stopped first): copies `host`
 * when given, keeps `hostContext`, writes the plugin handle through
 * `pluginHandle` and fills `send` when given. Always 1. */
KYX_EXPORT KYX_BOOL KYXQuiloPlugin_Init(void* hostContext, const KYXQuiloHostRecord* host,
                                        void** pluginHandle, KYXClientPluginSendRecord* send);
/* Exported. Stops Quilo and drops every sink; 1, also when not started. */
KYX_EXPORT KYX_BOOL KYXQuiloPlugin_Exit(void);

/* ---- ZupCommon ---- */

/* The host record of ZupCommon (16 bytes), as Quilo's. */
typedef struct KYXZupCommonHostRecord {
  void* reserved;
  KYX_BOOL (*HostCall)(void* hostContext, uint32_t value);
} KYXZupCommonHostRecord;

/* The client table (3 slots), as Quilo's. */
typedef struct KYXZupCommon_ClientInterface_V1 {
  uint32_t version; /* 1 */
  KYX_BOOL (*ZupCommonClient_RegisterSink)
  (void* sinkContext, const KYXClientSinkRecord* sink, uint32_t* id);
  KYX_BOOL (*ZupCommonClient_UnregisterSink)(int32_t id);
  /* The host's HostCall(hostContext, value). */
  KYX_BOOL (*ZupCommonClient_HostCall)(void* client, uint32_t value);
} KYXZupCommon_ClientInterface_V1;

/* Exported, as KYXQuiloPlugin_Init and KYXQuiloPlugin_Exit. */
KYX_EXPORT KYX_BOOL KYXZupCommonPlugin_Init(void* hostContext, const KYXZupCommonHostRecord* host,
                                            void** pluginHandle, KYXClientPluginSendRecord* send);
KYX_EXPORT KYX_BOOL KYXZupCommonPlugin_Exit(void);

/* The types of the exports, for a host that looks them up with dlsym. */
typedef KYX_BOOL (*KYXQuiloPlugin_InitFn)(void* hostContext, const KYXQuiloHostRecord* host,
                                          void** pluginHandle, KYXClientPluginSendRecord* send);
typedef KYX_BOOL (*KYXZupCommonPlugin_InitFn)(void* hostContext, const KYXZupCommonHostRecord* host,
                                              void** pluginHandle, KYXClientPluginSendRecord* send);
typedef KYX_BOOL (*KYXClientPlugin_ExitFn)(void);

KYX_STATIC_ASSERT(sizeof(KYXClientSinkRecord) == 16, "the sink record is 16 bytes");
KYX_STATIC_ASSERT(sizeof(KYXClientPluginSendRecord) == 16, "the send record is 16 bytes");
KYX_STATIC_ASSERT(sizeof(KYXQuiloHostRecord) == 32, "the Quilo host record is 32 bytes");
KYX_STATIC_ASSERT(sizeof(KYXZupCommonHostRecord) == 16, "the ZupCommon host record is 16 bytes");
KYX_STATIC_ASSERT(sizeof(KYXQuilo_ClientInterface_V1) == 48, "8 + 5 x 8 bytes");
KYX_STATIC_ASSERT(sizeof(KYXZupCommon_ClientInterface_V1) == 32, "8 + 3 x 8 bytes");

KYX_END_C_DECLS

#endif /* KYX_CLIENT_PLUGINS_H_ */
