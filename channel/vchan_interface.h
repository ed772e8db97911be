// The virtual-channel function table that the channel core drives.
//
// Every virtual channel the core opens, reads, writes or closes goes through
// a table of plain C function pointers in the slot order of the PCoIP
// vendor's vchan API. Four producers fill such tables: the PCoIP client host
// (hands its own table to the client entry point), the loader of the vendor's
// vchan library on the agent (backends/pcoip_vchan_loader.h), the adapter over
// the maker's JEX library, and the socket channels (same layout).
//
// Two forms exist:
//   VChanInterface   (216 bytes): a u32 version word in an 8-byte slot, then
//                    26 pointer slots.
//   VChanInterfaceEx (224 bytes): two zero 8-byte words, then the same 26
//                    slots; every function takes a u32 session id first.
//
// Results are 0 for success or one of the negative codes below. Names passed
// to a table are NUL-terminated, at most 31 characters, in a zeroed 32-byte
// buffer (see pcoip_vchan_api.h: the call wrappers make that copy); the
// socket-channel tables alone take whole names, through a record that says so.
//
// This header is the core's own view of the table; the service never
// includes a vendor's header, it resolves entry points by name.
#ifndef KYX_CHANNEL_VCHAN_INTERFACE_H_
#define KYX_CHANNEL_VCHAN_INTERFACE_H_

#include <cstddef>
#include <cstdint>

namespace kyx {
namespace vchan {

// Result codes (the vendor's published values).
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kFailure = -500;
inline constexpr int32_t kInvalidArg = -501;
inline constexpr int32_t kNullPtr = -502;
inline constexpr int32_t kInvalidState = -503;
inline constexpr int32_t kTimeout = -504;
inline constexpr int32_t kFull = -505;
inline constexpr int32_t kEmpty = -506;
inline constexpr int32_t kNoMemory = -507;
inline constexpr int32_t kNoScratchMemory = -508;
inline constexpr int32_t kInvalidCtxt = -509;
inline constexpr int32_t kNotFound = -510;
inline constexpr int32_t kNotSupported = -511;
inline constexpr int32_t kBadCrc = -512;
inline constexpr int32_t kBusy = -513;
inline constexpr int32_t kAbort = -514;
inline constexpr int32_t kNotAuthorized = -515;
inline constexpr int32_t kNotInitialized = -700;
inline constexpr int32_t kIpcError = -701;

// Channel events (channel-event callback).
inline constexpr int32_t kEventOpened = 0;        // data: u32 capability
inline constexpr int32_t kEventOpenRejected = 1;  // data: u32 reject type, u32 reason
inline constexpr int32_t kEventClosePending = 2;  // data: u32 close reason, u32 detail
inline constexpr int32_t kEventClosed = 3;        // data: as kEventClosePending
inline constexpr int32_t kEventRecvRdy = 4;       // data: u32 dgrams ready, u32 bytes ready
inline constexpr int32_t kEventErrDetected = 5;   // data: u32 error code
inline constexpr int32_t kEventDgramLostClose = 6;
inline constexpr int32_t kEventDgramLostOvflw = 7;
inline constexpr int32_t kEventRxDataLost = 8;  // data: u32 size

// Connect events (connect callback).
inline constexpr int32_t kConnectEventConn = 0;  // data: u32 connect state
inline constexpr int32_t kConnectEventOpen = 1;  // data: ConnectOpenEventData

// Connect states (data of kConnectEventConn; also get_connect_state's answer).
inline constexpr uint32_t kConnStateDisconnected = 0;
inline constexpr uint32_t kConnStateConnected = 1;

// Reject types (first word of kEventOpenRejected; also open_reject's reason).
inline constexpr uint32_t kUserReject = 0;
inline constexpr uint32_t kNotAuth = 1;
inline constexpr uint32_t kAutoReject = 2;

// Close reasons (first word of kEventClosePending / kEventClosed).
inline constexpr uint32_t kCloseReasonLocalClose = 0;
inline constexpr uint32_t kCloseReasonPeerClose = 1;
inline constexpr uint32_t kCloseReasonConnLost = 2;
inline constexpr uint32_t kCloseReasonError = 3;

// Open-configuration flags (open's third argument).
inline constexpr uint32_t kCfgPrioLow = 0x1;
inline constexpr uint32_t kCfgPrioMed = 0x2;
inline constexpr uint32_t kCfgPrioHigh = 0x4;
inline constexpr uint32_t kCfgGenRecvRdy = 0x8;
// Not the vendor's: asks for a receive event instead of kEventRecvRdy
// (the channel then waits on the event named by get_rx_event_name).
inline constexpr uint32_t kCfgRecvEvent = 0x10;

// Handle states (second output of get_info).
inline constexpr uint32_t kHandleStateNone = 0;
inline constexpr uint32_t kHandleStateOpenPending = 1;
inline constexpr uint32_t kHandleStateOpenAccepted = 2;
inline constexpr uint32_t kHandleStateOpen = 3;
inline constexpr uint32_t kHandleStateClosePending = 4;

// Buffer sizes fixed by the table's contract.
inline constexpr size_t kNameSize = 32;          // channel names, incl. NUL
inline constexpr size_t kRxEventNameSize = 100;  // get_rx_event_name's buffer

// The channel handle value that never names a channel.
inline constexpr uint32_t kInvalidHandle = 0xFFFFFFFF;

}  // namespace vchan

// Data of a kConnectEventOpen event: the name of the channel the peer opens
// and the peer's capability word.
struct VChanConnectOpenEventData {
  char name[vchan::kNameSize];
  uint32_t capability;
};
static_assert(sizeof(VChanConnectOpenEventData) == 36);

extern "C" {

// Connect callback, registered with register_connect_cback. Runs on a thread
// of the back end: (context, callback handle, event, event data).
typedef void (*VChanConnectCallback)(void* context, uint32_t connectHandle, int32_t event,
                                     void* eventData);

// Channel-event callback, given to open. Runs on a thread of the back end:
// (context, channel handle, event, event data).
typedef void (*VChanEventCallback)(void* context, uint32_t channelHandle, int32_t event,
                                   void* eventData);

// A slot the core never calls; it only carries the back end's pointer.
typedef void (*VChanUnusedEntry)(void);

// Session-less entries, slot order.
typedef int32_t (*VChanRegisterConnectCbackFn)(const char* name, VChanConnectCallback callback,
                                               void* context, uint32_t* connectHandle);
typedef int32_t (*VChanUnregisterConnectCbackFn)(uint32_t connectHandle);
typedef int32_t (*VChanOpenFn)(const char* name, uint32_t version, uint32_t configFlags,
                               uint32_t reserved, VChanEventCallback callback, void* context,
                               uint32_t* channelHandle);
typedef int32_t (*VChanOpenRejectFn)(const char* name, uint32_t reason);
typedef int32_t (*VChanCloseFn)(uint32_t channelHandle, uint32_t local, uint32_t reason);
typedef int32_t (*VChanSendFn)(uint32_t channelHandle, const void* data, uint32_t length,
                               uint32_t* bytesSent, uint32_t last);
typedef int32_t (*VChanRecvFn)(uint32_t channelHandle, void* buffer, uint32_t size,
                               uint32_t* bytesRead, uint32_t last);
typedef int32_t (*VChanGetNumRxBytesFn)(uint32_t channelHandle, uint32_t* count);
// name: a kNameSize buffer that receives the channel's name; the second of
// the six outputs is the handle state.
typedef int32_t (*VChanGetInfoFn)(uint32_t channelHandle, char* name, uint32_t* out1,
                                  uint32_t* handleState, uint32_t* out3, uint32_t* out4,
                                  uint32_t* out5, uint32_t* out6);
// 1 when the remote session is connected, 0 when not (not a result code).
typedef int32_t (*VChanGetConnectStateFn)(void);
// eventName: a kRxEventNameSize buffer.
typedef int32_t (*VChanGetRxEventNameFn)(const char* name, char* eventName);

// Session-aware entries: the same with the session id first.
typedef int32_t (*VChanExRegisterConnectCbackFn)(uint32_t sessionId, const char* name,
                                                 VChanConnectCallback callback, void* context,
                                                 uint32_t* connectHandle);
typedef int32_t (*VChanExUnregisterConnectCbackFn)(uint32_t sessionId, uint32_t connectHandle);
typedef int32_t (*VChanExOpenFn)(uint32_t sessionId, const char* name, uint32_t version,
                                 uint32_t configFlags, uint32_t reserved,
                                 VChanEventCallback callback, void* context,
                                 uint32_t* channelHandle);
typedef int32_t (*VChanExOpenRejectFn)(uint32_t sessionId, const char* name, uint32_t reason);
typedef int32_t (*VChanExCloseFn)(uint32_t sessionId, uint32_t channelHandle, uint32_t local,
                                  uint32_t reason);
typedef int32_t (*VChanExSendFn)(uint32_t sessionId, uint32_t channelHandle, const void* data,
                                 uint32_t length, uint32_t* bytesSent, uint32_t last);
typedef int32_t (*VChanExRecvFn)(uint32_t sessionId, uint32_t channelHandle, void* buffer,
                                 uint32_t size, uint32_t* bytesRead, uint32_t last);
typedef int32_t (*VChanExGetNumRxBytesFn)(uint32_t sessionId, uint32_t channelHandle,
                                          uint32_t* count);
typedef int32_t (*VChanExGetInfoFn)(uint32_t sessionId, uint32_t channelHandle, char* name,
                                    uint32_t* out1, uint32_t* handleState, uint32_t* out3,
                                    uint32_t* out4, uint32_t* out5, uint32_t* out6);
typedef int32_t (*VChanExGetConnectStateFn)(uint32_t sessionId);
typedef int32_t (*VChanExGetRxEventNameFn)(uint32_t sessionId, const char* name, char* eventName);

}  // extern "C"

// The session-less table. Slots 6, 8, 10, 14, 15 and 16 are never called by
// the core; slots 18-26 are reserved and zero.
struct VChanInterface {
  uint32_t version;  // 1 in the tables this system builds; the core ignores it
  uint32_t versionPad;
  VChanRegisterConnectCbackFn register_connect_cback;      // 1
  VChanUnregisterConnectCbackFn unregister_connect_cback;  // 2
  VChanOpenFn open;                                        // 3
  VChanOpenRejectFn open_reject;                           // 4
  VChanCloseFn close;                                      // 5
  VChanUnusedEntry send_dgram;                             // 6
  VChanSendFn send;                                        // 7
  VChanUnusedEntry recv_dgram;                             // 8
  VChanRecvFn recv;                                        // 9
  VChanUnusedEntry get_num_rx_dgrams;                      // 10
  VChanGetNumRxBytesFn get_num_rx_bytes;                   // 11
  VChanGetInfoFn get_info;                                 // 12
  VChanGetConnectStateFn get_connect_state;                // 13
  VChanUnusedEntry get_state_by_name;                      // 14
  VChanUnusedEntry get_max_dgram_size;                     // 15
  VChanUnusedEntry log_msg;                                // 16
  VChanGetRxEventNameFn get_rx_event_name;                 // 17
  void* reserved[9];                                       // 18-26
};
static_assert(sizeof(VChanInterface) == 216);
static_assert(offsetof(VChanInterface, register_connect_cback) == 8);
static_assert(offsetof(VChanInterface, get_rx_event_name) == 8 + 16 * 8);

// The session-aware table.
struct VChanInterfaceEx {
  uint64_t zero[2];
  VChanExRegisterConnectCbackFn register_connect_cback;      // 1
  VChanExUnregisterConnectCbackFn unregister_connect_cback;  // 2
  VChanExOpenFn open;                                        // 3
  VChanExOpenRejectFn open_reject;                           // 4
  VChanExCloseFn close;                                      // 5
  VChanUnusedEntry send_dgram;                               // 6
  VChanExSendFn send;                                        // 7
  VChanUnusedEntry recv_dgram;                               // 8
  VChanExRecvFn recv;                                        // 9
  VChanUnusedEntry get_num_rx_dgrams;                        // 10
  VChanExGetNumRxBytesFn get_num_rx_bytes;                   // 11
  VChanExGetInfoFn get_info;                                 // 12
  VChanExGetConnectStateFn get_connect_state;                // 13
  VChanUnusedEntry get_state_by_name;                        // 14
  VChanUnusedEntry get_max_dgram_size;                       // 15
  VChanUnusedEntry log_msg;                                  // 16
  VChanExGetRxEventNameFn get_rx_event_name;                 // 17
  void* reserved[9];                                         // 18-26
};
static_assert(sizeof(VChanInterfaceEx) == 224);
static_assert(offsetof(VChanInterfaceEx, register_connect_cback) == 16);

}  // namespace kyx

#endif  // KYX_CHANNEL_VCHAN_INTERFACE_H_
