// The agent start-up and shut-down of the single-session road (the C
// exports are declared in kyxServiceAgent.h), and the checks that every
// agent start-up shares.
#ifndef KYX_SERVICE_SERVER_EXPORTS_H_
#define KYX_SERVICE_SERVER_EXPORTS_H_

#include <cstdint>

#include "channel/pcoip_vchan_api.h"
#include "kyxQueryInterface.h"
#include "kyxServerInterface.h"

namespace kyx {

// The longest ordinary token.
inline constexpr size_t kMaxTokenLength = 16;
// The session id that means the caller's own session.
inline constexpr uint32_t kAllSessions = 0xFFFFFFFFu;

// Logging in the server role (every call), the process's one-time set-up
// (preferences, runtime log hooks), the policy and format checks of
// `token`, the application's ';'-separated preference items, and the QI
// record. False (logged) when a check fails; the logging user taken here
// is then given back, since no exit follows a refused start-up.
bool KYXService_ServerInitCommon(const char* token, const char* preferenceItems,
                                 KYXService_QueryInterfaceInfo* qi);

// The agent's socket-channel record (the server form of the socket-channel
// table), filled once per process by the first KYXService_ServerInitCommon;
// every agent road hands it to its channels. Empty before that.
const PCoIPVChanAPI* SocketChanApi();

// The five start-up exports: the common checks, the session record, the
// back ends, the ServerChannel, the wait for the session's protocol, the
// session monitor and the calling thread as the dispatcher. `channel`
// receives the channel handle on success.
bool KYXService_ServerInitInternal(uint32_t sessionId, const char* token,
                                   const char* preferenceItems, KYXService_QueryInterfaceInfo* qi,
                                   uint64_t* channel, bool shimRoute);

// The exit: stop the channel, release the calling thread, delete the
// session's record, drop logging. False, changing nothing, without a record.
bool KYXService_ServerExitInternal(uint32_t sessionId);

// The multi-session road (kyxServerInterface.h): the common checks, the
// private service library in hub mode, the session's MultiServer with its
// tables and PCoIP library. Each success takes one logging user and one
// private-library reference, which one exit gives back (the library's
// unless the options keep it).
bool KYXService_MultiServerInitInternal(uint32_t sessionId, const char* token,
                                        const char* preferenceItems,
                                        KYXService_QueryInterfaceInfo* qi, uint64_t* multiServer);
bool KYXService_MultiServerExitInternal(uint64_t multiServer,
                                        const _KYXService_MultiServerExitOptions* options);

// How long a start-up waits for the session's protocol to be decided.
inline constexpr uint32_t kSessionDecideWaitMs = 60000;

}  // namespace kyx

#endif  // KYX_SERVICE_SERVER_EXPORTS_H_
