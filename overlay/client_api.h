// The overlay client functions: contexts (remote over a message manager,
// local without a channel), their overlays and the host operations on them.
// Each returns a KYX_OVERLAY_RESULT_* code; any thread may call them, except
// that a remote context is made and ended on its dispatcher thread.
#ifndef KYX_OVERLAY_CLIENT_API_H_
#define KYX_OVERLAY_CLIENT_API_H_

#include <cstdint>

#include "kyxOverlay.h"

namespace kyx {

// Declares a handle-based interface: the Init forms write a context id through contextId, and the
// calls below take that id, with an overlay id added wherever one overlay is meant. The ids stand
// for counted contexts in a process-wide list and for records in each context's map, so a caller
// holds numbers rather than pointers to records that another thread may free. Status comes back as
// the return value, and created ids and queried info through pointer parameters.
uint32_t KYXOverlayClient_Init(bool local, const KYXOverlayClientSink* sink, void* userData,
                               uint32_t* contextId);
uint32_t KYXOverlayClient_Init_V1(const KYXOverlayClientSink* sink, void* userData,
                                  uint32_t* contextId);
uint32_t KYXOverlayClient_Init_V2(const KYXOverlayClientSink* sink, void* userData,
                                  uint32_t* contextId);
// KYXOverlayApiExit calls this for the first listed context until the list is empty. A return of
// KYX_OVERLAY_RESULT_OK must mean that the context has left the list; otherwise that loop would
// meet the same context again and never finish. On any other code the loop unlinks the context
// itself.
uint32_t KYXOverlayClient_Exit(uint32_t contextId);
// A context stores at most kOverlayMaxPerContext (1024) overlay records;
// KYXOverlayClientOverlayAdd returns null for the next one.
uint32_t KYXOverlayClient_CreateOverlay(uint32_t contextId, uint32_t* overlayId);
uint32_t KYXOverlayClient_DestroyOverlay(uint32_t contextId, uint32_t overlayId);
uint32_t KYXOverlayClient_SetPosition(uint32_t contextId, uint32_t overlayId, int32_t x, int32_t y);
uint32_t KYXOverlayClient_SetSize(uint32_t contextId, uint32_t overlayId, int32_t width,
                                  int32_t height);
uint32_t KYXOverlayClient_SetClipRegion(uint32_t contextId, uint32_t overlayId,
                                        const KYXOverlayRect* rects, int32_t count);
uint32_t KYXOverlayClient_SetLayer(uint32_t contextId, uint32_t overlayId, int32_t layer);
// Keys dealt by KYXOverlayAllocColorkey have the form 0xFF000000 | R << 16 | G << 8 | B.
uint32_t KYXOverlayClient_SetColorkey(uint32_t contextId, uint32_t overlayId, uint32_t colorkey);
uint32_t KYXOverlayClient_EnableOverlay(uint32_t contextId, uint32_t overlayId);
uint32_t KYXOverlayClient_DisableOverlay(uint32_t contextId, uint32_t overlayId);
uint32_t KYXOverlayClient_SetLayoutMode(uint32_t contextId, uint32_t overlayId, int32_t mode);
uint32_t KYXOverlayClient_Update_V2(uint32_t contextId, uint32_t overlayId, const void* pixels,
                                    uint32_t width, int32_t height, uint32_t pitch, uint32_t format,
                                    uint32_t flags);
uint32_t KYXOverlayClient_Update(uint32_t contextId, uint32_t overlayId, const void* pixels,
                                 uint32_t width, int32_t height, uint32_t pitch, KYX_BOOL flag);
uint32_t KYXOverlayClient_GetInfo(uint32_t contextId, uint32_t overlayId, uint32_t version,
                                  KYXOverlayInfo_V2* info);
uint32_t KYXOverlayClient_GetInfo_V1(uint32_t contextId, uint32_t overlayId, KYXOverlayInfo* info);
uint32_t KYXOverlayClient_GetInfo_V2(uint32_t contextId, uint32_t overlayId,
                                     KYXOverlayInfo_V2* info);
uint32_t KYXOverlayClient_SendMsg(uint32_t contextId, uint32_t overlayId, const uint8_t* msg,
                                  int32_t length);

}  // namespace kyx

#endif  // KYX_OVERLAY_CLIENT_API_H_
