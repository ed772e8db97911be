/* Everything a plugin, an agent application or a host needs to reach the
 * service: the query interface and the tables it hands out. */
#ifndef KYX_SERVICE_H_
#define KYX_SERVICE_H_

#include "kyxChannelInterface.h"
#include "kyxInterfaceIds.h"
#include "kyxQueryInterface.h"
#include "kyxRpcInterface.h"
#include "kyxRpcVariant.h"
#include "kyxServiceBase.h"
#include "kyxStreamDataInterface.h"

#endif /* KYX_SERVICE_H_ */
