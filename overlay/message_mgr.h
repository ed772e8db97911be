// The overlay message manager: one per overlay context (client) or guest.
// It turns an event record into one request on its transport's channel
// object (the writer and the senders below) and every request that arrives
// back into a record for its owner's callback (the reader). Its ready flag
// follows the transport: the owner hears each change once, as a
// STATE_CHANGE record.
//
// The owner's callback and the reader run on the transport's owner thread;
// the senders may be called from any thread of the process.
#ifndef KYX_OVERLAY_MESSAGE_MGR_H_
#define KYX_OVERLAY_MESSAGE_MGR_H_

#include <atomic>
#include <cstdint>

#include "kyxRpcInterface.h"
#include "overlay/overlay_event.h"
#include "overlay/transport.h"

namespace kyx {

// (user data, record): the record is valid for the call only.
using KYXOverlayEventCallback = void (*)(uint64_t userData, const KYXOverlayEvent* event);

struct KYXOverlayMessageMgr {
  KYXOverlayEventCallback callback = nullptr;
  uint64_t userData = 0;
  uint8_t guest = 0;
  // Set by the transport on the owner thread, read by senders anywhere.
  std::atomic<uint8_t> ready{0};
  KYXRPC_VariantInterface_V1 variant{};
  KYXRPC_ChannelContextInterface_V1 context{};
  KYXOverlayTransport* transport = nullptr;  // owned
};

// Makes a manager with its transport on the calling thread's channel
// (guest: the guest's role; else the client's). False, nothing left, when
// a table or the transport cannot be had.
bool KYXOverlayMessageMgr_Init(KYXOverlayEventCallback callback, uint64_t userData, uint8_t guest,
                               KYXOverlayMessageMgr** out);
// Ends the transport (on its owner thread) and frees the manager; true.
bool KYXOverlayMessageMgr_Exit(KYXOverlayMessageMgr* manager);
bool KYXOverlayMessageMgr_IsReady(KYXOverlayMessageMgr* manager);

// The transport's state callback (user data = the manager).
void OnTransportStateChanged(void* manager, uint8_t ready);
// The transport's message callback: decodes the request and hands a record
// read without failure to the owner's callback. The context is not touched.
void OnTransportMsgRecv(void* manager, KYXRPC_ChannelCtx* context);

// The writer: true when the request was handed to the channel.
bool KYXOverlayMessageMgrSend(KYXOverlayMessageMgr* manager, const KYXOverlayEvent* event);

// Puts the record's parameters into `context` (command and positional
// parameters) through the manager's tables. Null on success, else the
// failure text. (The writer's encoding step, apart so that tests can read
// the encoded context.)
const char* KYXOverlayMessageMgrEncode(KYXOverlayMessageMgr* manager, const KYXOverlayEvent* event,
                                       KYXRPC_ChannelCtx* context, char* text, size_t textSize);
// The reader's decoding step: fills *event from `context`; null on
// success, else the failure text (in `text` when it is formatted).
const char* KYXOverlayMessageMgrDecode(KYXOverlayMessageMgr* manager, KYXRPC_ChannelCtx* context,
                                       KYXOverlayEvent* event, char* text, size_t textSize);

// One trace line of a record (written only at level 4 or more).
void KYXOverlayMessageMgrLog(const char* caller, const char* verb, uint64_t userData,
                             const KYXOverlayEvent* event);

// The senders: each clears a record, fills it and runs the writer.
void KYXOverlayMessageMgr_OverlayReady(KYXOverlayMessageMgr* m, uint32_t windowId,
                                       uint32_t response);
void KYXOverlayMessageMgr_OverlayRejected(KYXOverlayMessageMgr* m, uint32_t windowId,
                                          uint32_t reason);
void KYXOverlayMessageMgr_OverlayCreateError(KYXOverlayMessageMgr* m, uint32_t windowId,
                                             uint32_t error);
bool KYXOverlayMessageMgr_WindowRegistered(KYXOverlayMessageMgr* m, uint32_t windowId,
                                           uint32_t userArgs);
bool KYXOverlayMessageMgr_WindowUnregistered(KYXOverlayMessageMgr* m, uint32_t windowId,
                                             uint32_t userArgs);
void KYXOverlayMessageMgr_OverlayEnabled(KYXOverlayMessageMgr* m, uint32_t windowId,
                                         uint32_t userArgs);
void KYXOverlayMessageMgr_OverlayDisabled(KYXOverlayMessageMgr* m, uint32_t windowId,
                                          uint32_t userArgs);
void KYXOverlayMessageMgr_WindowPositionChanged(KYXOverlayMessageMgr* m, uint32_t windowId,
                                                int32_t x, int32_t y);
void KYXOverlayMessageMgr_WindowSizeChanged(KYXOverlayMessageMgr* m, uint32_t windowId,
                                            int32_t width, int32_t height);
void KYXOverlayMessageMgr_WindowObscured(KYXOverlayMessageMgr* m, uint32_t windowId);
void KYXOverlayMessageMgr_WindowVisible(KYXOverlayMessageMgr* m, uint32_t windowId);
void KYXOverlayMessageMgr_LayoutModeChanged(KYXOverlayMessageMgr* m, uint32_t windowId,
                                            int32_t layoutMode);
void KYXOverlayMessageMgr_SetColorKey(KYXOverlayMessageMgr* m, uint32_t windowId,
                                      uint32_t colorkey);
// 210 from the guest's manager, 104 from the client's; refuses a null
// message and one over 1024 bytes.
bool KYXOverlayMessageMgr_SendUserMsg(KYXOverlayMessageMgr* m, uint32_t windowId,
                                      const uint8_t* msg, uint32_t length);
// 211: the desktop, the client area and at most 62 of `count` visible
// rectangles (the rest are cut); refuses a null `visible`.
bool KYXOverlayMessageMgr_ClipRegionChanged(KYXOverlayMessageMgr* m, uint32_t windowId,
                                            const KYXOverlayRect* desktop,
                                            const KYXOverlayRect* clientArea,
                                            const KYXOverlayRect* visible, int32_t count);

}  // namespace kyx

#endif  // KYX_OVERLAY_MESSAGE_MGR_H_
