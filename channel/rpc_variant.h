/* The RPC value record (_KYX_RPC_VARIANT) and the blob record (RpcBlob).
 * They are part of the public C interface that plugins and applications are
 * compiled against, so the channel core takes them from that one definition;
 * its layout never changes. */
#ifndef KYX_CHANNEL_RPC_VARIANT_H_
#define KYX_CHANNEL_RPC_VARIANT_H_

#include "kyxRpcVariant.h"

#endif  // KYX_CHANNEL_RPC_VARIANT_H_
