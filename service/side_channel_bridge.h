// What the tables need from the side channels of a channel and has no
// direct entry in the channel core's objects yet: the request for a side
// channel made through a channel object, and whether an object's side
// channel is a TCP one.
//
// Until channel objects expose both, no object asks for a side channel
// here (false) and none counts as TCP, so ChannelObj_CreateExtContext
// accepts any options, as it does for objects without a side channel.
#ifndef KYX_SERVICE_SIDE_CHANNEL_BRIDGE_H_
#define KYX_SERVICE_SIDE_CHANNEL_BRIDGE_H_

#include <cstdint>

namespace kyx {

class ChannelObj;

// ChannelObj::RequestSideChannel(type, name).
bool RequestSideChannel(ChannelObj* object, uint32_t type, const char* name);
// Whether the object's side channel is a TCP one.
bool HasTcpSideChannel(const ChannelObj* object);

}  // namespace kyx

#endif  // KYX_SERVICE_SIDE_CHANNEL_BRIDGE_H_
