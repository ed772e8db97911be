/*
 * Hands out the overlay's function tables by GUID. At library load a constructor registers
 * KYXOverlay_QueryInterface with the service; a query then maps its GUID to a side and a version,
 * and that side's filler copies the matching leading part of one constant table into the caller's
 * memory. Older versions are prefixes of the newest, so a single table per side serves them all.
 * Nothing here changes after load.
 */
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

// Constant-initialised: a query copies from them without a first-use check.
constexpr KYXOverlay_ClientInterface_V2 kClientTable = {
    .version = 2,
    .KYXOverlayClient_Init_V1 = KYXOverlayClient_Init_V1,
    .KYXOverlayClient_Exit = KYXOverlayClient_Exit,
    .KYXOverlayClient_Update = KYXOverlayClient_Update,
    .KYXOverlayClient_GetInfo_V1 = KYXOverlayClient_GetInfo_V1,
    .KYXOverlayClient_SendMsg = KYXOverlayClient_SendMsg,
    .KYXOverlayClient_Init_V2 = KYXOverlayClient_Init_V2,
    .KYXOverlayClient_CreateOverlay = KYXOverlayClient_CreateOverlay,
    .KYXOverlayClient_DestroyOverlay = KYXOverlayClient_DestroyOverlay,
    .KYXOverlayClient_SetPosition = KYXOverlayClient_SetPosition,
    .KYXOverlayClient_SetSize = KYXOverlayClient_SetSize,
    .KYXOverlayClient_SetClipRegion = KYXOverlayClient_SetClipRegion,
    .KYXOverlayClient_SetLayer = KYXOverlayClient_SetLayer,
    .KYXOverlayClient_SetColorkey = KYXOverlayClient_SetColorkey,
    .KYXOverlayClient_EnableOverlay = KYXOverlayClient_EnableOverlay,
    .KYXOverlayClient_DisableOverlay = KYXOverlayClient_DisableOverlay,
    .KYXOverlayClient_SetLayoutMode = KYXOverlayClient_SetLayoutMode,
    .KYXOverlayClient_Update_V2 = KYXOverlayClient_Update_V2,
    .KYXOverlayClient_GetInfo_V2 = KYXOverlayClient_GetInfo_V2,
};

// The slot order is the binary layout callers rely on, and the filler cuts it by count: the first
// 11 entries are version 1, GetColorkey is the twelfth and completes version 2, and the three
// reserved ones make up version 3. A new entry can only go at the end, together with a new count.
constexpr KYXOverlay_GuestInterface_V3 kGuestTable = {
    .version = 3,
    .KYXOverlayGuest_Init = KYXOverlayGuest_Init,
    .KYXOverlayGuest_Exit = KYXOverlayGuest_Exit,
    .KYXOverlayGuest_RegisterWindow = KYXOverlayGuest_RegisterWindow,
    .KYXOverlayGuest_UnregisterWindow = KYXOverlayGuest_UnregisterWindow,
    .KYXOverlayGuest_IsWindowRegistered = KYXOverlayGuest_IsWindowRegistered,
    .KYXOverlayGuest_EnableOverlay = KYXOverlayGuest_EnableOverlay,
    .KYXOverlayGuest_DisableOverlay = KYXOverlayGuest_DisableOverlay,
    .KYXOverlayGuest_IsOverlayEnabled = KYXOverlayGuest_IsOverlayEnabled,
    .KYXOverlayGuest_SetLayoutMode = KYXOverlayGuest_SetLayoutMode,
    .KYXOverlayGuest_GetLayoutMode = KYXOverlayGuest_GetLayoutMode,
    .KYXOverlayGuest_SendMsg = KYXOverlayGuest_SendMsg,
    .KYXOverlayGuest_GetColorkey = KYXOverlayGuest_GetColorkey,
    // Exactly the slots' own type: called through it, nothing is undefined.
    .reserved13 = ReturnThreeStub,
    .reserved14 = ReturnThreeStub,
    .reserved15 = ReturnThreeStub,
};

// The overlay joins the query chain when the library loads.
__attribute__((constructor)) void RegisterOverlayPart() {
  // Only a function pointer is handed over here; no table is filled until a query asks for one.
  KYXService_SetQueryPart(kQueryPartOverlay, KYXOverlay_QueryInterface);
}

}  // namespace

// The caller's memory must hold 8 bytes plus 8 for each slot: 96 for version 1, 104 for version 2,
// 128 for version 3. A null table is not checked here; KYXOverlay_QueryInterface does that before
// it calls.
bool KYXOverlayGuest_FillIface(uint32_t version, void* table) {
  if (version < 1 || version > 3) return false;
  auto* bytes = static_cast<unsigned char*>(table);
  // Just four bytes are written, so bytes 4 to 7, between the version and the first pointer, keep
  // what the caller had there.
  std::memcpy(bytes, &version, sizeof(version));
  size_t slots = version == 1 ? 11 : version == 2 ? 12 : 15;
  // The pointers start at offset 8 in source and destination alike, and each takes 8 bytes. The
  // version is skipped because the constant table holds 3, whatever version was asked for.
  std::memcpy(bytes + 8, reinterpret_cast<const unsigned char*>(&kGuestTable) + 8, 8 * slots);
  return true;
}

bool KYXOverlayClient_FillIface(uint32_t version, void* table) {
  if (version != 1 && version != 2) {
    // The signed cast makes a huge version print as negative, 0xFFFFFFFF as -1. The return comes
    // before the first write, so the table stays as it was.
    KYX_LOG(kLogError, "KYXOverlayClient_FillIface()", "invalid version %d",
            static_cast<int32_t>(version));
    return false;
  }
  auto* bytes = static_cast<unsigned char*>(table);
  std::memcpy(bytes, &version, sizeof(version));
  // Version 1 ends after SendMsg, 5 slots and 48 bytes in all; version 2 adds 13 more for 18 slots
  // and 152 bytes.
  size_t slots = version == 1 ? 5 : 18;
  std::memcpy(bytes + 8, reinterpret_cast<const unsigned char*>(&kClientTable) + 8, 8 * slots);
  return true;
}

bool KYXOverlay_QueryInterface(const GUID* interfaceId, void* table) {
  if (interfaceId == nullptr || table == nullptr) return false;
  // The five GUIDs differ in their second group only: one look at the
  // other groups turns every other GUID away before the five comparisons
  // (the answers are those of comparing each in turn).
  const GUID family = IID_KYXOverlay_GuestInterface_V1;
  if (interfaceId->Data1 != family.Data1 || interfaceId->Data3 != family.Data3 ||
      std::memcmp(interfaceId->Data4, family.Data4, sizeof(family.Data4)) != 0) {
    return false;
  }
  constexpr GUID guestV1 = IID_KYXOverlay_GuestInterface_V1;
  constexpr GUID guestV2 = IID_KYXOverlay_GuestInterface_V2;
  constexpr GUID guestV3 = IID_KYXOverlay_GuestInterface_V3;
  constexpr GUID clientV1 = IID_KYXOverlay_ClientInterface_V1;
  constexpr GUID clientV2 = IID_KYXOverlay_ClientInterface_V2;
  // With the other groups already matched, the second group alone decides. Case labels must be
  // compile-time constants, hence the constexpr copies above, and two tables with the same second
  // group would not compile. A new table whose GUID differs in another group would be turned away
  // before it got here.
  switch (interfaceId->Data2) {
    case guestV1.Data2:
      return KYXOverlayGuest_FillIface(1, table);
    case guestV2.Data2:
      return KYXOverlayGuest_FillIface(2, table);
    case guestV3.Data2:
      return KYXOverlayGuest_FillIface(3, table);
    case clientV1.Data2:
      return KYXOverlayClient_FillIface(1, table);
    case clientV2.Data2:
      return KYXOverlayClient_FillIface(2, table);
    default:
      return false;
  }
}

}  // namespace kyx
