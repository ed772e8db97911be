#include "service/side_channel_bridge.h"

namespace kyx {

bool IsSideChannelAvailable(Channel*, uint32_t) {
  return false;
}

bool RequestSideChannel(ChannelObj*, uint32_t, const char*) {
  return false;
}

bool HasTcpSideChannel(const ChannelObj*) {
  return false;
}

bool SwitchToStreamDataMode(Channel*, const char*, uint32_t*) {
  return false;
}

StreamSideChannel* FindStreamSideChannel(int32_t) {
  return nullptr;
}

}  // namespace kyx
