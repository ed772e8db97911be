/* What a multi-session agent application gives the service about its
 * servers: one server (a channel with its own main thread) per PCoIP or
 * Flurn session of the application's Windows session.
 *
 * Plain C.
 */
#ifndef KYX_SERVER_INTERFACE_H_
#define KYX_SERVER_INTERFACE_H_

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

KYX_END_C_DECLS

#endif /* KYX_SERVER_INTERFACE_H_ */
