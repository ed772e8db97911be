// The functions of the channel and local-job tables (kyxChannelInterface.h
// states what each does for its caller).
//
// All but the two poll functions and Channel_GetSessionType trace their
// call at TRACE under their own name and turn any exception into their
// failure value ("exception caught" at DEBUG). A channel handle is used only
// after Channel::IsValidChannelHandle accepted it.
#ifndef KYX_SERVICE_CHANNEL_INTERFACE_H_
#define KYX_SERVICE_CHANNEL_INTERFACE_H_

#include <cstdint>

#include "kyxChannelInterface.h"

namespace kyx {

KYX_BOOL Channel_ThreadInitialize(KYXService_Channel* channel, uint32_t unused);
KYX_BOOL Channel_ThreadUninitialize();
void Channel_Poll();
KYX_BOOL Channel_RegisterChannelNotifySink(const ::_KYXService_ChannelNotifySink* sink,
                                           uint64_t userData, uint32_t* sinkId);
KYX_BOOL Channel_UnregisterChannelNotifySink(uint32_t sinkId);
KYX_BOOL Channel_Connect();
KYX_BOOL Channel_Disconnect();
int32_t Channel_GetConnectionState();
int32_t Channel_GetChannelState();
KYX_BOOL Channel_SwitchToStreamDataMode(const char* name, KYXService_Channel* channel,
                                        uint32_t* socket);
int32_t Channel_GetSessionType();
void Channel_TimedPoll(uint32_t timeoutMs);
uint32_t Channel_ThreadInitialize_V4(KYXService_Channel* channel);
uint32_t Channel_GetChannelLocalJobDispatcher(KYXService_Channel* channel);

// A null job is refused (false): it could only fault on the dispatcher.
KYX_BOOL LocalJob_Request(uint32_t dispatcherId, KYXService_LocalJobFn job, uint64_t argument);

}  // namespace kyx

#endif  // KYX_SERVICE_CHANNEL_INTERFACE_H_
