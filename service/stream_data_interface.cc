#include "service/stream_data_interface.h"

#include <cstdlib>

#include "foundation/log.h"
#include "service/side_channel_bridge.h"

namespace kyx {

namespace {

constexpr char kFreed[] = "SideChannel is already freed ? \n";

}  // namespace

KYX_BOOL StreamData_GetHeaderTailSize(int32_t socket, uint32_t, uint32_t* headerSize,
                                      uint32_t* tailSize) {
  if (headerSize != nullptr) *headerSize = 0;
  if (tailSize != nullptr) *tailSize = 0;
  if (FindStreamSideChannel(socket) == nullptr) return KYX_FALSE;
  return KYX_FALSE;
}

KYX_BOOL StreamData_GetHeaderTail(int32_t socket, uint32_t*, uint32_t, const RpcBlob*, uint8_t*,
                                  int32_t, uint8_t*, int32_t) {
  if (FindStreamSideChannel(socket) == nullptr) {
    KYX_LOG(kLogError, "StreamData_GetHeaderTail()", "%s", kFreed);
    return KYX_FALSE;
  }
  return KYX_FALSE;
}

uint32_t StreamData_GetMinimalSize(int32_t socket) {
  if (FindStreamSideChannel(socket) == nullptr) {
    KYX_LOG(kLogError, "StreamData_GetMinimalSize()", "%s", kFreed);
    return 0;
  }
  return 0;
}

uint32_t StreamData_GetSize(int32_t socket, const uint8_t* message) {
  if (FindStreamSideChannel(socket) == nullptr) {
    KYX_LOG(kLogError, "StreamData_GetSize()", "%s", kFreed);
    return 0;
  }
  if (message == nullptr) return 0;
  return 0;
}

KYX_BOOL StreamData_GetInfo(int32_t socket, const uint8_t* message, uint32_t* requestId,
                            uint32_t* type, uint32_t* command, RpcBlob* payload) {
  return StreamData_GetInfo2(socket, message, requestId, type, command, nullptr, payload);
}

KYX_BOOL StreamData_GetStreamData(int32_t socket, uint32_t, uint32_t*, uint32_t, const RpcBlob*,
                                  RpcBlob*) {
  if (FindStreamSideChannel(socket) == nullptr) {
    KYX_LOG(kLogError, "StreamData_GetStreamData()", "%s", kFreed);
    return KYX_FALSE;
  }
  return KYX_FALSE;
}

KYX_BOOL StreamData_FreeStreamData(RpcBlob* message) {
  if (message == nullptr || message->data == nullptr) return KYX_FALSE;
  std::free(message->data);
  message->data = nullptr;
  message->size = 0;
  // The result is false in every case: callers rely on the record, not on it.
  return KYX_FALSE;
}

KYX_BOOL StreamData_GetInfo2(int32_t socket, const uint8_t*, uint32_t*, uint32_t*, uint32_t*,
                             uint8_t*, RpcBlob*) {
  if (FindStreamSideChannel(socket) == nullptr) {
    KYX_LOG(kLogError, "StreamData_GetInfo2()", "%s", kFreed);
    return KYX_FALSE;
  }
  return KYX_FALSE;
}

}  // namespace kyx
