// The server table of the multi-session road (kyxServerInterface.h) and the
// routing of message-channel events to the servers' threads.
//
// Every entry refuses (logged) unless KYXService_MultiServerInit made the
// AllServer; handles are looked up in the handle maps and never
// dereferenced. Message-channel events from the JEX manager (opened, a
// message) are posted to the main thread of the server that owns the
// channel, where the application's message-channel callbacks run; a close
// runs on the caller's thread, the library's close outside every lock of
// the multi-session server (the library waits for its running callbacks,
// which wait for those locks).
#ifndef KYX_SERVICE_SERVER_INTERFACE_H_
#define KYX_SERVICE_SERVER_INTERFACE_H_

#include <cstdint>

#include "kyxServerInterface.h"

namespace kyx {

// The table (version 1, 15 slots) that the query interface answers.
const KYXService_ServerInterface_V1& ServerInterfaceTable();

// Installs JexMsgChannelOnEvent as the JEX manager's event hook and the
// callbacks of the servers' queue events 16 and 18. Idempotent.
void InstallMsgChannelHooks();

// Events 16 (opened), 17 (close) and 18 (a message; arg2 is the
// AsyncMsgChannelData record, always taken) of the message channel with
// handle arg1, for the server of uniqueSession.
void JexMsgChannelOnEvent(uint32_t uniqueSession, uint32_t event, uint64_t arg1, uint64_t arg2);

// The table's entries.
KYX_BOOL Server_RegisterServerNotifySink(uint64_t userData,
                                         const struct _KYXService_ServerNotifySink* sink,
                                         uint64_t multiServer, uint64_t* sinkHandle);
KYX_BOOL Server_UnregisterServerNotifySink(uint64_t sinkHandle);
KYX_BOOL Server_StartServer(uint64_t multiServer, uint64_t server);
KYX_BOOL Server_StopServer(uint64_t server);
KYX_BOOL Server_StopAllServers(uint64_t server);
KYXService_Channel* Server_GetChannel(uint64_t server);
uint32_t Server_GetUniqueSerializedIdSize(uint64_t server);
KYX_BOOL Server_GetUniqueSerializedId(uint64_t server, int32_t bufferSize, char* buffer);
KYX_BOOL Server_IsUniqueSerializedIdOwner(uint64_t server, const char* serializedId);
KYX_BOOL Server_OpenMsgChannel(uint64_t userData, uint64_t server, const char* name,
                               const _KYXService_MsgChannelSink* sink);
KYX_BOOL Server_GetMsgChannelInfo(uint64_t server, uint64_t member,
                                  _KYXService_MsgChannelInfo* info);
KYX_BOOL Server_CloseMsgChannel(uint64_t msgChannel);
KYX_BOOL Server_SendMsgToGroup(uint64_t msgChannel, uint64_t destination, const void* data,
                               uint32_t size);

}  // namespace kyx

#endif  // KYX_SERVICE_SERVER_INTERFACE_H_
