// What the tables need from the side channels of a channel: availability,
// a request for one, the TCP kind of an object's side channel, the switch to
// stream-data mode and the process-wide stream-socket map.
//
// The channel endpoint does not carry side channels yet, so every answer
// here is "none": no side channel is available, none can be requested, no
// object has a TCP one and no socket is in stream-data mode. The table
// functions keep all their own checks and results; only these answers
// change once side channels join the endpoint.
#ifndef KYX_SERVICE_SIDE_CHANNEL_BRIDGE_H_
#define KYX_SERVICE_SIDE_CHANNEL_BRIDGE_H_

#include <cstdint>

namespace kyx {

class Channel;
class ChannelObj;

// Channel::IsSideChannelAvailable(type).
bool IsSideChannelAvailable(Channel* channel, uint32_t type);
// ChannelObj::RequestSideChannel(type, name).
bool RequestSideChannel(ChannelObj* object, uint32_t type, const char* name);
// Whether the object's side channel is a TCP one.
bool HasTcpSideChannel(const ChannelObj* object);
// Channel::SwitchToStreamDataMode(name, socket): stores the raw socket of
// the named TCP side channel in *socket.
bool SwitchToStreamDataMode(Channel* channel, const char* name, uint32_t* socket);

// One TCP side channel in stream-data mode, held for one call.
class StreamSideChannel;
// Channel::FindSideChannelByHandle(socket); null for an absent socket.
StreamSideChannel* FindStreamSideChannel(int32_t socket);

}  // namespace kyx

#endif  // KYX_SERVICE_SIDE_CHANNEL_BRIDGE_H_
