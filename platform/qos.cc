/*
 * Marks traffic per socket by setting the TOS or traffic class option on the descriptor itself. A
 * handle is a mutex-guarded list of sockets with their address family. Adding a socket appends to
 * that list and yields the id by which the marking and removing calls find it again.
 */
#include "platform/qos.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace kyx::platform {

struct QosHandle {
  std::mutex lock;
  struct Flow {
    SocketHandle s;
    int family;
  };
  std::vector<Flow> flows;  // index + 1 is the flow id
};

namespace {

std::atomic<int> gProbeFailure{0};

int SetClass(SocketHandle s, int family, int value) {
  const int r = family == AF_INET6 ? setsockopt(s, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof(value))
                                   : setsockopt(s, IPPROTO_IP, IP_TOS, &value, sizeof(value));
  return r == 0 ? 0 : errno;
}

}  // namespace

void QosSetProbeFailureForTesting(int error) {
  gProbeFailure.store(error);
}

int QosLoad() {
  if (int e = gProbeFailure.load()) return e;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  // The errno is already held in e here, so close cannot disturb it.
  const int e = SetClass(s, AF_INET, 0);
  close(s);
  return e;
}

QosHandle* QosCreateHandle(int* error) {
  auto* h = new (std::nothrow) QosHandle;
  if (h == nullptr) *error = ENOMEM;
  return h;
}

bool QosAddSocketToFlow(QosHandle* handle, SocketHandle s, const SocketAddress*, QosFlowId* flow,
                        int* error) {
  int domain = 0;
  socklen_t len = sizeof(domain);
  if (getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    *error = errno;
    return false;
  }
  // The id is the list size after the push, so both steps share one lock.
  std::lock_guard<std::mutex> guard(handle->lock);
  handle->flows.push_back({s, domain});
  *flow = static_cast<QosFlowId>(handle->flows.size());
  return true;
}

bool QosSetFlowDscp(QosHandle* handle, QosFlowId flow, uint32_t dscp, int* error) {
  std::lock_guard<std::mutex> guard(handle->lock);
  if (flow == 0 || flow > handle->flows.size() || dscp > 63) {
    *error = EINVAL;
    return false;
  }
  // DSCP fills the upper six bits of the byte: 46 becomes 184, and the limit of 63 gives 252.
  const auto& f = handle->flows[flow - 1];
  *error = SetClass(f.s, f.family, static_cast<int>(dscp << 2));
  return *error == 0;
}

bool QosRemoveSocketFromFlow(QosHandle* handle, SocketHandle s, QosFlowId flow, int* error) {
  std::lock_guard<std::mutex> guard(handle->lock);
  // The entry stays in the list after removal, because erasing it would shift the ids of later
  // flows.
  if (flow == 0 || flow > handle->flows.size() || handle->flows[flow - 1].s != s) {
    *error = EINVAL;
    return false;
  }
  *error = SetClass(s, handle->flows[flow - 1].family, 0);
  return *error == 0;
}

void QosCloseHandle(QosHandle* handle) {
  delete handle;
}

}  // namespace kyx::platform
