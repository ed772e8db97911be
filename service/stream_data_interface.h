// The functions of the stream-data table (kyxStreamDataInterface.h states
// what each does for its caller).
//
// Every function finds the TCP side channel of its socket through the
// process-wide stream-socket map and holds it for the call; a socket with
// no side channel there gives 0 (and zero sizes). No trace, no catch-all,
// no lock of their own.
//
// The side channel frames messages in the MiniRPC form, which its option
// word selects with the value 0x8 (the MINIRPC capability bit, bit 3): that
// value is added to the options of every message framed here.
#ifndef KYX_SERVICE_STREAM_DATA_INTERFACE_H_
#define KYX_SERVICE_STREAM_DATA_INTERFACE_H_

#include <cstdint>

#include "kyxStreamDataInterface.h"

namespace kyx {

inline constexpr uint32_t kStreamDataMiniRpcOption = 0x8;

KYX_BOOL StreamData_GetHeaderTailSize(int32_t socket, uint32_t payloadSize, uint32_t* headerSize,
                                      uint32_t* tailSize);
KYX_BOOL StreamData_GetHeaderTail(int32_t socket, uint32_t* requestId, uint32_t command,
                                  const RpcBlob* payload, uint8_t* header, int32_t headerSize,
                                  uint8_t* tail, int32_t tailSize);
uint32_t StreamData_GetMinimalSize(int32_t socket);
uint32_t StreamData_GetSize(int32_t socket, const uint8_t* message);
KYX_BOOL StreamData_GetInfo(int32_t socket, const uint8_t* message, uint32_t* requestId,
                            uint32_t* type, uint32_t* command, RpcBlob* payload);
KYX_BOOL StreamData_GetStreamData(int32_t socket, uint32_t options, uint32_t* requestId,
                                  uint32_t command, const RpcBlob* payload, RpcBlob* message);
// Frees message->data (C heap) and zeroes the record; false in every case.
KYX_BOOL StreamData_FreeStreamData(RpcBlob* message);
KYX_BOOL StreamData_GetInfo2(int32_t socket, const uint8_t* message, uint32_t* requestId,
                             uint32_t* type, uint32_t* command, uint8_t* transformed,
                             RpcBlob* payload);

}  // namespace kyx

#endif  // KYX_SERVICE_STREAM_DATA_INTERFACE_H_
