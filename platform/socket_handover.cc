/*
 * Closes a record's descriptor but leaves its number unchanged, so call once.
 */
#include "platform/socket_handover.h"

#include <unistd.h>

namespace kyx::platform {

void CloseSocketHandover(const SocketHandover* handover) {
  if (handover == nullptr || handover->fd < 0) return;
  close(handover->fd);
}

}  // namespace kyx::platform
