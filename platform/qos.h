// The traffic-marking service the transport was written against (a QoS
// library with handles and flows): on Linux a flow's DSCP value is the
// descriptor's TOS (IPv4) or traffic class (IPv6), DSCP << 2.
//
// The service is always there; QosLoad still probes once that the kernel
// takes the option, so that a refusal shows like a library that failed to
// load. Any thread.
#ifndef KYX_PLATFORM_QOS_H_
#define KYX_PLATFORM_QOS_H_

#include <cstdint>

#include "platform/socket.h"

namespace kyx::platform {

struct QosHandle;
using QosFlowId = uint32_t;

// 0 when marking works here, else the errno of the refused probe.
int QosLoad();
// A handle, or null with *error set.
QosHandle* QosCreateHandle(int* error);
// Adds the descriptor to a new flow towards `destination` (may be null);
// false with *error set when the descriptor is not a socket.
bool QosAddSocketToFlow(QosHandle* handle, SocketHandle s, const SocketAddress* destination,
                        QosFlowId* flow, int* error);
// Marks the flow's traffic with `dscp` (0-63); false with *error set.
bool QosSetFlowDscp(QosHandle* handle, QosFlowId flow, uint32_t dscp, int* error);
// Takes the descriptor out of its flow: its traffic is no longer marked.
bool QosRemoveSocketFromFlow(QosHandle* handle, SocketHandle s, QosFlowId flow, int* error);
// Frees the handle (null allowed).
void QosCloseHandle(QosHandle* handle);

// Tests: make the next QosLoad probes fail with `error` (0 restores).
void QosSetProbeFailureForTesting(int error);

}  // namespace kyx::platform

#endif  // KYX_PLATFORM_QOS_H_
