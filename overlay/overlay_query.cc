#include "overlay/overlay_query.h"

#include <cstring>

#include "foundation/log.h"
#include "kyxInterfaceIds.h"
#include "kyxOverlay.h"
#include "overlay/client_api.h"
#include "overlay/guest_api.h"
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

KYXOverlay_GuestInterface_V3 MakeGuestTable() {
  KYXOverlay_GuestInterface_V3 t{};
  t.version = 3;
  t.KYXOverlayGuest_Init = KYXOverlayGuest_Init;
  t.KYXOverlayGuest_Exit = KYXOverlayGuest_Exit;
  t.KYXOverlayGuest_RegisterWindow = KYXOverlayGuest_RegisterWindow;
  t.KYXOverlayGuest_UnregisterWindow = KYXOverlayGuest_UnregisterWindow;
  t.KYXOverlayGuest_IsWindowRegistered = KYXOverlayGuest_IsWindowRegistered;
  t.KYXOverlayGuest_EnableOverlay = KYXOverlayGuest_EnableOverlay;
  t.KYXOverlayGuest_DisableOverlay = KYXOverlayGuest_DisableOverlay;
  t.KYXOverlayGuest_IsOverlayEnabled = KYXOverlayGuest_IsOverlayEnabled;
  t.KYXOverlayGuest_SetLayoutMode = KYXOverlayGuest_SetLayoutMode;
  t.KYXOverlayGuest_GetLayoutMode = KYXOverlayGuest_GetLayoutMode;
  t.KYXOverlayGuest_SendMsg = KYXOverlayGuest_SendMsg;
  t.KYXOverlayGuest_GetColorkey = KYXOverlayGuest_GetColorkey;
  // Exactly the slots' own type: called through it, nothing is undefined.
  t.reserved13 = ReturnThreeStub;
  t.reserved14 = ReturnThreeStub;
  t.reserved15 = ReturnThreeStub;
  return t;
}

const KYXOverlay_GuestInterface_V3& GuestTable() {
  static const KYXOverlay_GuestInterface_V3 table = MakeGuestTable();
  return table;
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

bool KYXOverlayGuest_FillIface(uint32_t version, void* table) {
  if (version < 1 || version > 3) return false;
  auto* bytes = static_cast<unsigned char*>(table);
  std::memcpy(bytes, &version, sizeof(version));
  size_t slots = version == 1 ? 11 : version == 2 ? 12 : 15;
  std::memcpy(bytes + 8, reinterpret_cast<const unsigned char*>(&GuestTable()) + 8, 8 * slots);
  return true;
}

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
  const GUID guestV1 = IID_KYXOverlay_GuestInterface_V1;
  const GUID guestV2 = IID_KYXOverlay_GuestInterface_V2;
  const GUID guestV3 = IID_KYXOverlay_GuestInterface_V3;
  if (KYXService_IsEqualGuid(interfaceId, &guestV1)) return KYXOverlayGuest_FillIface(1, table);
  if (KYXService_IsEqualGuid(interfaceId, &guestV2)) return KYXOverlayGuest_FillIface(2, table);
  if (KYXService_IsEqualGuid(interfaceId, &guestV3)) return KYXOverlayGuest_FillIface(3, table);
  const GUID clientV1 = IID_KYXOverlay_ClientInterface_V1;
  const GUID clientV2 = IID_KYXOverlay_ClientInterface_V2;
  if (KYXService_IsEqualGuid(interfaceId, &clientV1)) return KYXOverlayClient_FillIface(1, table);
  if (KYXService_IsEqualGuid(interfaceId, &clientV2)) return KYXOverlayClient_FillIface(2, table);
  return false;
}

}  // namespace kyx
