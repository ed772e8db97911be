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
