// The guest functions an application in the remote desktop calls (the
// guest interface table's entries). Each returns a KYX_OVERLAY_GUEST_* code
// and never throws. Init and Exit run on the thread that owns and pumps the
// channel the guest talks over; the others on any thread.
#ifndef KYX_OVERLAY_GUEST_API_H_
#define KYX_OVERLAY_GUEST_API_H_

#include <cstdint>

#include "kyxOverlay.h"

namespace kyx {

uint32_t KYXOverlayGuest_Init(const KYXOverlayGuestSink* sink, void* userData);
uint32_t KYXOverlayGuest_Exit();
uint32_t KYXOverlayGuest_RegisterWindow(uint32_t windowId, uint32_t userArgs);
uint32_t KYXOverlayGuest_UnregisterWindow(uint32_t windowId, uint32_t userArgs);
KYX_BOOL KYXOverlayGuest_IsWindowRegistered(uint32_t windowId);
uint32_t KYXOverlayGuest_EnableOverlay(uint32_t windowId, uint32_t userArgs);
uint32_t KYXOverlayGuest_DisableOverlay(uint32_t windowId, uint32_t userArgs);
KYX_BOOL KYXOverlayGuest_IsOverlayEnabled(uint32_t windowId);
uint32_t KYXOverlayGuest_SetLayoutMode(uint32_t windowId, int32_t mode);
uint32_t KYXOverlayGuest_GetLayoutMode(uint32_t windowId, int32_t* mode);
uint32_t KYXOverlayGuest_SendMsg(uint32_t windowId, const uint8_t* msg, uint32_t length);
uint32_t KYXOverlayGuest_GetColorkey(uint32_t windowId, uint32_t* colorkey);
// The three reserved entries of version 3.
uint32_t ReturnThreeStub();

}  // namespace kyx

#endif  // KYX_OVERLAY_GUEST_API_H_
