/*
 * Answers both side channel questions with false, whatever the arguments, null included.
 */
#include "service/side_channel_bridge.h"

namespace kyx {

bool RequestSideChannel(ChannelObj*, uint32_t, const char*) {
  return false;
}

bool HasTcpSideChannel(const ChannelObj*) {
  return false;
}

}  // namespace kyx
