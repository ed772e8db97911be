/*
 * Polls and accepts in rounds, comparing each peer address with the expected one, and leaves by a
 * match, an error or the last round.
 */
#include "platform/loopback_accept.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace kyx::platform {

int AcceptExpectedPeer(int listener, const sockaddr_storage& expected, socklen_t expectedLength,
                       int maxStrangers, int waitMs, StrangerFn stranger, void* context) {
  // Runs for maxStrangers + 1 rounds: with 2, the third connection can still be ours.
  for (int attempt = 0; attempt <= maxStrangers; ++attempt) {
    pollfd pfd{listener, POLLIN, 0};
    const int ready = poll(&pfd, 1, waitMs);
    if (ready <= 0) {
      // poll leaves errno alone on a timeout, so the code for it is set here.
      if (ready == 0) errno = ETIMEDOUT;
      if (ready < 0 && errno == EINTR) continue;
      return -1;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    if (peerLength == expectedLength && memcmp(&peer, &expected, peerLength) == 0) return fd;
    if (stranger != nullptr) stranger(context, peer, peerLength);
    close(fd);
  }
  errno = ECONNREFUSED;
  return -1;
}

}  // namespace kyx::platform
