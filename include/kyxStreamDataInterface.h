/* The stream-data table: the side channel's message framing for an
 * application that owns the raw socket of a TCP side channel (after
 * Channel_SwitchToStreamDataMode, kyxChannelInterface.h).
 *
 * Sending data the application already holds: StreamData_GetHeaderTailSize
 * once for the payload size, reserve room before and after the data,
 * StreamData_GetHeaderTail, write header, data and tail. Or frame a copy:
 * StreamData_GetStreamData, write the message, StreamData_FreeStreamData.
 * Receiving: read StreamData_GetMinimalSize bytes, StreamData_GetSize gives
 * the whole size, read the rest, then StreamData_GetInfo2.
 *
 * Every function takes the socket that Channel_SwitchToStreamDataMode
 * returned; a socket that is not in stream-data mode gives 0 (and zero
 * sizes). No locks of their own: one thread at a time should frame
 * messages for one socket (the request ids advance per message).
 *
 * Tables (layout rule in kyxQueryInterface.h): KYXRPC_StreamDataInterface
 * V1 (5 slots), V2 (8).
 */
#ifndef KYX_STREAM_DATA_INTERFACE_H_
#define KYX_STREAM_DATA_INTERFACE_H_

#include "kyxQueryInterface.h"
#include "kyxRpcVariant.h"
#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

/* The context types of a received stream-data message. */
#define KYX_STREAM_TYPE_REQUEST 1u
#define KYX_STREAM_TYPE_ONE_WAY 4u

/* clang-format off */
#define KYXRPC_STREAM_DATA_INTERFACE_V1_SLOTS                                          \
  /* Header and tail sizes for a payload of that size, in the MiniRPC form;            \
   * must come before StreamData_GetHeaderTail. */                                     \
  KYX_BOOL (*StreamData_GetHeaderTailSize)(                                            \
      int32_t socket, uint32_t payloadSize, uint32_t* headerSize, uint32_t* tailSize); \
  /* Writes header and tail so that (header, payload, tail) is one message             \
   * carrying `command` and the payload; its request id through requestId. */          \
  KYX_BOOL (*StreamData_GetHeaderTail)(                                                \
      int32_t socket, uint32_t* requestId, uint32_t command, const RpcBlob* payload,   \
      uint8_t* header, int32_t headerSize, uint8_t* tail, int32_t tailSize);           \
  /* Bytes to read before StreamData_GetSize can tell a message's size. */             \
  uint32_t (*StreamData_GetMinimalSize)(int32_t socket);                               \
  /* The whole size of the message that starts with these bytes. */                    \
  uint32_t (*StreamData_GetSize)(int32_t socket, const uint8_t* message);              \
  /* Verifies and parses one received message: its request id, its type                \
   * (KYX_STREAM_TYPE_*; other types are refused), command and payload. */             \
  KYX_BOOL (*StreamData_GetInfo)(                                                      \
      int32_t socket, const uint8_t* message, uint32_t* requestId, uint32_t* type,     \
      uint32_t* command, RpcBlob* payload);
/* clang-format on */

/* clang-format off */
#define KYXRPC_STREAM_DATA_INTERFACE_V2_SLOTS                                      \
  /* Frames the payload as one complete one-way message in a new buffer            \
   * (compressed or encrypted as the options ask and the side channel              \
   * supports); release it with StreamData_FreeStreamData. */                      \
  KYX_BOOL (*StreamData_GetStreamData)(                                            \
      int32_t socket, uint32_t options, uint32_t* requestId, uint32_t command,     \
      const RpcBlob* payload, RpcBlob* message);                                   \
  /* Frees the bytes and zeroes the record; returns 0 in every case. */            \
  KYX_BOOL (*StreamData_FreeStreamData)(RpcBlob* message);                         \
  /* As StreamData_GetInfo, and whether the message was compressed or              \
   * encrypted (when that pointer is not null). */                                 \
  KYX_BOOL (*StreamData_GetInfo2)(                                                 \
      int32_t socket, const uint8_t* message, uint32_t* requestId, uint32_t* type, \
      uint32_t* command, uint8_t* transformed, RpcBlob* payload);
/* clang-format on */

typedef struct KYXRPC_StreamDataInterface_V1 {
  uint32_t version;
  KYXRPC_STREAM_DATA_INTERFACE_V1_SLOTS
} KYXRPC_StreamDataInterface_V1;

typedef struct KYXRPC_StreamDataInterface_V2 {
  uint32_t version;
  KYXRPC_STREAM_DATA_INTERFACE_V1_SLOTS
  KYXRPC_STREAM_DATA_INTERFACE_V2_SLOTS
} KYXRPC_StreamDataInterface_V2;

KYX_STATIC_ASSERT(sizeof(KYXRPC_StreamDataInterface_V1) == KYX_TABLE_SIZE(5), "stream V1");
KYX_STATIC_ASSERT(sizeof(KYXRPC_StreamDataInterface_V2) == KYX_TABLE_SIZE(8), "stream V2");

KYX_END_C_DECLS

#endif /* KYX_STREAM_DATA_INTERFACE_H_ */
