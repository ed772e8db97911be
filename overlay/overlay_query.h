// The overlay's part of the service's query chain: the client interface
// tables by GUID (versions 1 and 2) and the guest's (versions 1 to 3).
#ifndef KYX_OVERLAY_OVERLAY_QUERY_H_
#define KYX_OVERLAY_OVERLAY_QUERY_H_

#include <cstdint>

#include "kyxServiceBase.h"

namespace kyx {

// True when the GUID names an overlay table this part serves and the table
// was filled; false, table untouched, otherwise. Any thread.
bool KYXOverlay_QueryInterface(const GUID* interfaceId, void* table);

// Writes the version word (its four bytes) and the slots of versions 1 to
// `version` (1 or 2); any other version logs "invalid version %d" and
// writes nothing.
bool KYXOverlayClient_FillIface(uint32_t version, void* table);
// The same for the guest table (versions 1 to 3); any other version writes
// nothing, silently.
bool KYXOverlayGuest_FillIface(uint32_t version, void* table);

}  // namespace kyx

#endif  // KYX_OVERLAY_OVERLAY_QUERY_H_
