/*
 * Turns calls that name a socket by number into calls on the side channel object behind it, and
 * narrows that object's answer to KYX_BOOL. The looked-up reference sits in a local RCPtr, so it
 * lasts until the function returns and nothing is remembered between calls. The exception is
 * StreamData_FreeStreamData, which works on the record alone and so does not depend on a side
 * channel still existing.
 */
#include "service/stream_data_interface.h"

#include <cstdlib>

#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "foundation/log.h"
#include "sidechannel/side_channel_connection.h"

namespace kyx {

namespace {

constexpr char kFreed[] = "SideChannel is already freed ? \n";

// The side channel of a socket in stream-data mode, held for the call;
// empty (logged under `name` when given) for an absent socket.
RCPtr<SideChannelConnection> Find(int32_t socket, const char* name) {
  RCPtr<SideChannelConnection> sideChannel = Channel::FindSideChannelByHandle(socket);
  // A null name makes the lookup silent, as StreamData_GetHeaderTailSize uses it; the other
  // callers pass their own name, which tags the log line.
  if (!sideChannel && name != nullptr) KYX_LOG(kLogError, name, "%s", kFreed);
  return sideChannel;
}

}  // namespace

KYX_BOOL StreamData_GetHeaderTailSize(int32_t socket, uint32_t payloadSize, uint32_t* headerSize,
                                      uint32_t* tailSize) {
  RCPtr<SideChannelConnection> sideChannel = Find(socket, nullptr);
  if (!sideChannel) {
    // Both outputs are optional here. Zeroing them means a caller that skips the result reads 0
    // and not whatever its variables held before.
    if (headerSize != nullptr) *headerSize = 0;
    if (tailSize != nullptr) *tailSize = 0;
    return KYX_FALSE;
  }
  // StreamData_GetHeaderTail passes the same option value. Keep the two in step, since the sizes
  // given here are meant for the buffers filled there.
  return sideChannel->GetHeaderTailSize(kStreamDataMiniRpcOption, payloadSize, headerSize, tailSize)
             ? KYX_TRUE
             : KYX_FALSE;
}

KYX_BOOL StreamData_GetHeaderTail(int32_t socket, uint32_t* requestId, uint32_t command,
                                  const RpcBlob* payload, uint8_t* header, int32_t headerSize,
                                  uint8_t* tail, int32_t tailSize) {
  RCPtr<SideChannelConnection> sideChannel = Find(socket, "StreamData_GetHeaderTail()");
  if (!sideChannel) return KYX_FALSE;
  return sideChannel->GetHeaderTail(kStreamDataMiniRpcOption, requestId, command, payload, header,
                                    headerSize, tail, tailSize)
             ? KYX_TRUE
             : KYX_FALSE;
}

uint32_t StreamData_GetMinimalSize(int32_t socket) {
  RCPtr<SideChannelConnection> sideChannel = Find(socket, "StreamData_GetMinimalSize()");
  return sideChannel ? sideChannel->GetMinimalSize() : 0;
}

uint32_t StreamData_GetSize(int32_t socket, const uint8_t* message) {
  RCPtr<SideChannelConnection> sideChannel = Find(socket, "StreamData_GetSize()");
  // The lookup runs first, so an absent socket is logged even when message is null; a null message
  // on a live side channel gives 0 without a log line.
  if (!sideChannel || message == nullptr) return 0;
  return sideChannel->GetDataSize(message);
}

KYX_BOOL StreamData_GetInfo(int32_t socket, const uint8_t* message, uint32_t* requestId,
                            uint32_t* type, uint32_t* command, RpcBlob* payload) {
  // The null argument stands for the transformed output, which this form does not report. The
  // lookup happens in StreamData_GetInfo2, so a failure here is logged under that name.
  return StreamData_GetInfo2(socket, message, requestId, type, command, nullptr, payload);
}

KYX_BOOL StreamData_GetStreamData(int32_t socket, uint32_t options, uint32_t* requestId,
                                  uint32_t command, const RpcBlob* payload, RpcBlob* message) {
  RCPtr<SideChannelConnection> sideChannel = Find(socket, "StreamData_GetStreamData()");
  if (!sideChannel) return KYX_FALSE;
  // The option is or-ed in, so the caller's other bits survive: 0x1 becomes 0x9, and 0x8 stays
  // 0x8.
  return sideChannel->GetStreamData(kCtxTypeOneWay, options | kStreamDataMiniRpcOption, requestId,
                                    command, payload, message, true)
             ? KYX_TRUE
             : KYX_FALSE;
}

KYX_BOOL StreamData_FreeStreamData(RpcBlob* message) {
  // A record without data is left as it is, so {size 5, data null} keeps its size of 5.
  if (message == nullptr || message->data == nullptr) return KYX_FALSE;
  std::free(message->data);
  // With the pointer cleared, a second call on the same record stops at the check above and does
  // not free the block twice.
  message->data = nullptr;
  message->size = 0;
  // False in every case: callers rely on the record, not on the answer.
  return KYX_FALSE;
}

KYX_BOOL StreamData_GetInfo2(int32_t socket, const uint8_t* message, uint32_t* requestId,
                             uint32_t* type, uint32_t* command, uint8_t* transformed,
                             RpcBlob* payload) {
  RCPtr<SideChannelConnection> sideChannel = Find(socket, "StreamData_GetInfo2()");
  if (!sideChannel) return KYX_FALSE;
  return sideChannel->GetDataInfo(message, requestId, type, command, transformed, payload)
             ? KYX_TRUE
             : KYX_FALSE;
}

}  // namespace kyx
