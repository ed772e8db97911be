#include "overlay/overlay_query.h"

#include <cstring>

#include "foundation/log.h"
#include "kyxInterfaceIds.h"
#include "kyxOverlay.h"
#include "overlay/client_api.h"
#include "service/query_interface.h"

namespace kyx {

namespace {

KYXOverlay_ClientInterface_V2 MakeClientTable() {
  KYXOverlay_ClientInterface_V2 t{};
  t.version = 2;
  t.KYXOverlayClient_Init_V1 = KYXOverlayClient_Init_V1;
  t.KYXOverlayClient_Exit = KYXOverlayClient_Exit;
  t.KYXOverlayClient_Update = KYXOverlayClient_Update;
  t.KYXOverlayClient_GetInfo_V1 = KYXOverlayClient_GetInfo_V1;
  t.KYXOverlayClient_SendMsg = KYXOverlayClient_SendMsg;
  t.KYXOverlayClient_Init_V2 = KYXOverlayClient_Init_V2;
  t.KYXOverlayClient_CreateOverlay = KYXOverlayClient_CreateOverlay;
  t.KYXOverlayClient_DestroyOverlay = KYXOverlayClient_DestroyOverlay;
  t.KYXOverlayClient_SetPosition = KYXOverlayClient_SetPosition;
  t.KYXOverlayClient_SetSize = KYXOverlayClient_SetSize;
  t.KYXOverlayClient_SetClipRegion = KYXOverlayClient_SetClipRegion;
  t.KYXOverlayClient_SetLayer = KYXOverlayClient_SetLayer;
  t.KYXOverlayClient_SetColorkey = KYXOverlayClient_SetColorkey;
  t.KYXOverlayClient_EnableOverlay = KYXOverlayClient_EnableOverlay;
  t.KYXOverlayClient_DisableOverlay = KYXOverlayClient_DisableOverlay;
  t.KYXOverlayClient_SetLayoutMode = KYXOverlayClient_SetLayoutMode;
  t.KYXOverlayClient_Update_V2 = KYXOverlayClient_Update_V2;
  t.KYXOverlayClient_GetInfo_V2 = KYXOverlayClient_GetInfo_V2;
  return t;
}

const KYXOverlay_ClientInterface_V2& ClientTable() {
  static const KYXOverlay_ClientInterface_V2 table = MakeClientTable();
  return table;
}

// The overlay joins the query chain when the library loads.
__attribute__((constructor)) void RegisterOverlayPart() {
  KYXService_SetQueryPart(kQueryPartOverlay, KYXOverlay_QueryInterface);
}

}  // namespace

bool KYXOverlayClient_FillIface(uint32_t version, void* table) {
  if (version != 1 && version != 2) {
    KYX_LOG(kLogError, "KYXOverlayClient_FillIface()", "invalid version %d",
            static_cast<int32_t>(version));
    return false;
  }
  auto* bytes = static_cast<unsigned char*>(table);
  std::memcpy(bytes, &version, sizeof(version));
  size_t slots = version == 1 ? 5 : 18;
  std::memcpy(bytes + 8, reinterpret_cast<const unsigned char*>(&ClientTable()) + 8, 8 * slots);
  return true;
}

bool KYXOverlay_QueryInterface(const GUID* interfaceId, void* table) {
  if (interfaceId == nullptr || table == nullptr) return false;
  // The guest interfaces (compared first) join with the guest.
  const GUID clientV1 = IID_KYXOverlay_ClientInterface_V1;
  const GUID clientV2 = IID_KYXOverlay_ClientInterface_V2;
  if (KYXService_IsEqualGuid(interfaceId, &clientV1)) return KYXOverlayClient_FillIface(1, table);
  if (KYXService_IsEqualGuid(interfaceId, &clientV2)) return KYXOverlayClient_FillIface(2, table);
  return false;
}

}  // namespace kyx
