/* The query interface: how every caller reaches the service's functions.
 *
 * A caller never links against the service's functions. It obtains one
 * KYXService_QueryInterfaceInfo (from KYXService_GetQueryInterface, from a
 * plugin's Init, or from the agent start-up) and asks its QueryInterface,
 * by interface GUID (kyxInterfaceIds.h), for a versioned table of function
 * pointers.
 *
 * Table layout, the same for every interface: the u32 version word in an
 * 8-byte slot (its upper four bytes are never written), then one function
 * pointer per slot. The table of an interface at version n holds the slots
 * of versions 1 to n in order and nothing after them, so it is 8 + 8 x
 * (slots up to version n) bytes; the caller's buffer must be at least that
 * large. A newer version only appends slots: a table obtained for version n
 * may be used as any version below n.
 *
 * Records and tables are plain copies, valid while the library stays
 * loaded; nothing needs releasing.
 */
#ifndef KYX_QUERY_INTERFACE_H_
#define KYX_QUERY_INTERFACE_H_

#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

/* Fills `table` for the interface `interfaceId` and returns 1; returns 0,
 * leaving `table` untouched, for a null argument or a GUID that the service
 * does not answer. Any thread. */
typedef KYX_BOOL (*KYXService_QueryInterfaceFn)(const GUID* interfaceId, void* table);

#define KYX_QUERY_INTERFACE_VERSION 0x10000u

/* 16 bytes: the version (KYX_QUERY_INTERFACE_VERSION) in an 8-byte slot,
 * then the query function. */
typedef struct KYXService_QueryInterfaceInfo {
  uint32_t version;
  KYXService_QueryInterfaceFn QueryInterface;
} KYXService_QueryInterfaceInfo;

KYX_STATIC_ASSERT(sizeof(KYXService_QueryInterfaceInfo) == 16,
                  "the query-interface record is 16 bytes");

/* Exported by libkyxService.so. Logs the token (it is used for nothing
 * else) and fills `info`; returns 0 only for a null `info`. Any thread. */
KYX_EXPORT KYX_BOOL KYXService_GetQueryInterface(const char* token,
                                                 KYXService_QueryInterfaceInfo* info);

/* The type of KYXService_GetQueryInterface, for a caller that looks it up
 * with dlsym. */
typedef KYX_BOOL (*KYXService_GetQueryInterfaceFn)(const char* token,
                                                   KYXService_QueryInterfaceInfo* info);

/* The size in bytes of a table with `slots` function slots. */
#define KYX_TABLE_SIZE(slots) (8u + 8u * (slots))

KYX_END_C_DECLS

#endif /* KYX_QUERY_INTERFACE_H_ */
