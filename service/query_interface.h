// The query interface: the one road from a caller to the service's tables.
//
// KYXService_QueryInterface asks the parts of the service in a fixed order,
// and the first that knows the GUID fills the caller's table: the service's
// own tables (channel, local job, channel object, context, variant, stream
// data; the server table joins when it lands), then the overlay, the two
// client-interface plugins and the observers once they exist. Every part
// writes the u32 version word (only its four bytes) and the slots up to that
// version, or leaves the table untouched and answers false.
//
// The service's tables are filled once per process on first use and never
// change afterwards; every function here may be called from any thread.
#ifndef KYX_SERVICE_QUERY_INTERFACE_H_
#define KYX_SERVICE_QUERY_INTERFACE_H_

#include <cstdint>

#include "kyxQueryInterface.h"
#include "kyxServiceBase.h"

namespace kyx {

// Fills `table` for `interfaceId`; false (nothing written, nothing logged)
// for a null argument, false (logged "<name> [FAIL]") for a GUID that no
// part answers.
KYX_BOOL KYXService_QueryInterface(const GUID* interfaceId, void* table);

// The service's own part of the query (see the header comment).
bool KYXService_QueryServiceInterface(const GUID* interfaceId, void* table);

// Fills the process-wide tables once; concurrent and later calls return
// when they are complete.
void KYXService_FillInterfaceTables();

// The interface name of a known GUID, else the GUID as text in a buffer of
// the calling thread that its next such call overwrites (for a log line
// only). Never null; "(null)" for a null GUID.
const char* KYXService_GetInterfaceName(const GUID* guid);

// A part of the query chain: fills `table` and answers true for the GUIDs
// it serves, else leaves it untouched and answers false.
using KYXService_QueryPart = bool (*)(const GUID* interfaceId, void* table);

// The places of the parts that live in folders built on this one, asked in
// this order right after the service's own tables (and before the two
// client-interface plugins and the observers).
enum KYXService_QueryPartSlot : uint32_t {
  kQueryPartOverlay = 0,
  kQueryPartCount,
};

// Fills a later part's place; its folder calls it once while the library
// loads. Any thread.
void KYXService_SetQueryPart(KYXService_QueryPartSlot slot, KYXService_QueryPart part);

// The server table (answered before every other service table), filled by
// the multi-session server's folder once while the library loads; until
// then its GUID finds no table.
void KYXService_SetServerInterfaceTable(const void* table);

// Field-wise comparison; false when either is null.
bool KYXService_IsEqualGuid(const GUID* first, const GUID* second);

// The token under which a plugin's enable settings are looked up: the short
// token for either token of the built-in alias pair (case-insensitive),
// every other token unchanged; null (logged) for null.
const char* KYXService_LookupEnabledToken(const char* token);

// The service name of a plugin's TCP side-channel listener: "KYXService",
// except for the short token of the alias pair, which is returned as given.
const char* KYXService_GetServiceNameForToken(const char* token);

// The alias pair (long, short) of the two token functions above.
inline constexpr char kAliasLongToken[] = "KYXScreenShareChannel";
inline constexpr char kAliasShortToken[] = "KYXSS";

}  // namespace kyx

#endif  // KYX_SERVICE_QUERY_INTERFACE_H_
