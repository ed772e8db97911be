/* The interface identifiers that KYXService_QueryInterface answers.
 *
 * The service's interfaces share one GUID family,
 * {a500a600-NNNN-81e2-88c1-29a7d3a93a62}, in which NNNN numbers the
 * interface version; the numbers are assigned, not computed from interface
 * and version. Each macro is an initializer:
 *
 *   GUID iid = IID_KYXService_ChannelInterface_V4;
 *   KYXService_ChannelInterface_V4 table;
 *   if (info.QueryInterface(&iid, &table)) ...
 */
#ifndef KYX_INTERFACE_IDS_H_
#define KYX_INTERFACE_IDS_H_

#include "kyxServiceBase.h"

#define KYX_SERVICE_IID(n)                           \
  {                                                  \
    0xa500a600u, (n), 0x81e2u, {                     \
      0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x62 \
    }                                                \
  }

#define IID_KYXRPC_VariantInterface_V1 KYX_SERVICE_IID(0x0000)
#define IID_KYXRPC_ChannelObjectInterface_V1 KYX_SERVICE_IID(0x0002)
#define IID_KYXRPC_ChannelContextInterface_V1 KYX_SERVICE_IID(0x0003)
#define IID_KYXOverlay_GuestInterface_V1 KYX_SERVICE_IID(0x0004)
#define IID_KYXOverlay_ClientInterface_V1 KYX_SERVICE_IID(0x0005)
#define IID_KYXService_ChannelInterface_V1 KYX_SERVICE_IID(0x0006)
#define IID_KYXOverlay_ClientInterface_V2 KYX_SERVICE_IID(0x0007)
#define IID_KYXRPC_ChannelContextInterface_V2 KYX_SERVICE_IID(0x0008)
#define IID_KYXOverlay_GuestInterface_V2 KYX_SERVICE_IID(0x0009)
#define IID_KYXRPC_ChannelObjectInterface_V2 KYX_SERVICE_IID(0x000a)
#define IID_KYXService_ChannelInterface_V3 KYX_SERVICE_IID(0x000b)
#define IID_KYXRPC_StreamDataInterface_V1 KYX_SERVICE_IID(0x000c)
#define IID_KYXService_ObserverInterface_V1 KYX_SERVICE_IID(0x000d)
#define IID_KYXRPC_StreamDataInterface_V2 KYX_SERVICE_IID(0x000e)
#define IID_KYXRPC_ChannelObjectInterface_V3 KYX_SERVICE_IID(0x000f)
#define IID_KYXService_ChannelInterface_V2 KYX_SERVICE_IID(0x0010)
#define IID_KYXService_ServerInterface_V1 KYX_SERVICE_IID(0x0011)
#define IID_KYXRPC_ChannelObjectInterface_V4 KYX_SERVICE_IID(0x0012)
#define IID_KYXService_ChannelInterface_V4 KYX_SERVICE_IID(0x0013)
#define IID_KYXService_LocalJobInterface_V1 KYX_SERVICE_IID(0x0014)
#define IID_KYXOverlay_GuestInterface_V3 KYX_SERVICE_IID(0x0015)

/* The two built-in client-interface plugins have GUIDs of their own. */
#define IID_KYXZupCommon_ClientInterface_V1          \
  {                                                  \
    0xa5a19f28u, 0xb3ffu, 0x4514u, {                 \
      0x9b, 0x82, 0xb2, 0x84, 0xdc, 0x2d, 0xf7, 0xe2 \
    }                                                \
  }
#define IID_KYXQuilo_ClientInterface_V1              \
  {                                                  \
    0x7dfd49e2u, 0x8c2eu, 0x4abeu, {                 \
      0x88, 0xc1, 0x29, 0xa7, 0xd3, 0xa9, 0x3a, 0x62 \
    }                                                \
  }

#endif /* KYX_INTERFACE_IDS_H_ */
