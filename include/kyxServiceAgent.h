/* The exports of libkyxService.so for agent applications: how an
 * application in the remote desktop starts and ends its use of the service
 * for one session (the single-session road).
 *
 * Plain C.
 *
 * A start-up export checks the token, sets up logging and the process's
 * runtime, loads the virtual-channel back ends of the session, creates the
 * application's channel, waits (at most 60 s) until the session's protocol
 * is known, and makes the calling thread the channel's dispatcher: that
 * thread must pump its messages (or call Channel_Poll / Channel_TimedPoll of
 * the channel table) for replies and notifications to reach it, and must be
 * the thread that later calls the exit export.
 *
 * The token names the application; its peer on the client side is the
 * plugin with the same token. It must not be empty and may have at most 16
 * characters (the one legacy token "CiscoVirtualChannel" excepted). A token
 * switched off by policy (the value "Enable<token>" set to "false") is
 * refused.
 *
 * `qi` (may be null) receives {KYX_QUERY_INTERFACE_VERSION, the query
 * function} as soon as the checks pass; `channel` (may be null) receives the
 * channel handle on success: the KYXService_Channel* that the tables take.
 * (The slot is eight bytes as before, when it was declared a uint64_t.)
 *
 * `preferenceItems` (may be null): name=value items separated by ';' that
 * override the application's preferences for this process (empty items are
 * skipped; the caller's text is not changed).
 *
 * `sessionId`: the Windows session served; 0xFFFFFFFF (the forms without
 * it) means the caller's own.
 */
#ifndef KYX_SERVICE_AGENT_H_
#define KYX_SERVICE_AGENT_H_

#include "kyxQueryInterface.h"
#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

KYX_EXPORT KYX_BOOL KYXService_ServerInit(const char* token, KYXService_QueryInterfaceInfo* qi,
                                          KYXService_Channel** channel);
KYX_EXPORT KYX_BOOL KYXService_ServerInit2(uint32_t sessionId, const char* token,
                                           KYXService_QueryInterfaceInfo* qi, KYXService_Channel** channel);
KYX_EXPORT KYX_BOOL KYXService_ServerInitEx(const char* token, const char* preferenceItems,
                                            KYXService_QueryInterfaceInfo* qi, KYXService_Channel** channel);
KYX_EXPORT KYX_BOOL KYXService_ServerInitEx2(uint32_t sessionId, const char* token,
                                             const char* preferenceItems,
                                             KYXService_QueryInterfaceInfo* qi, KYXService_Channel** channel);
/* As KYXService_ServerInitEx, with the back ends loaded through the maker's
 * shim library. */
KYX_EXPORT KYX_BOOL KYXService_ServerInitLP(const char* token, const char* preferenceItems,
                                            KYXService_QueryInterfaceInfo* qi, KYXService_Channel** channel);

/* End the road for the caller's own session / for `sessionId`: stop the
 * channel, free it with every object and pending request still on it, and
 * release what the start-up took. On the thread that started it. False (and
 * nothing changed) when no start-up for that session is live. Each
 * successful start-up needs one exit, also a start-up that failed after its
 * checks passed. */
KYX_EXPORT KYX_BOOL KYXService_ServerExit(void);
KYX_EXPORT KYX_BOOL KYXService_ServerExit2(uint32_t sessionId);

typedef KYX_BOOL (*KYXService_ServerInitFn)(const char* token, KYXService_QueryInterfaceInfo* qi,
                                            KYXService_Channel** channel);
typedef KYX_BOOL (*KYXService_ServerExitFn)(void);

KYX_END_C_DECLS

#endif /* KYX_SERVICE_AGENT_H_ */
