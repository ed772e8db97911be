/* Everything a plugin, an agent application or a host needs to reach the
 * service: the query interface and the tables it hands out, the exports a
 * plugin provides, and the exports of the library for agent applications
 * and hosts. Include this one header. */
#ifndef KYX_SERVICE_H_
#define KYX_SERVICE_H_

#include "kyxChannelInterface.h"
#include "kyxClientPlugins.h"
#include "kyxInterfaceIds.h"
#include "kyxObserverInterface.h"
#include "kyxOverlay.h"
#include "kyxQueryInterface.h"
#include "kyxRpcInterface.h"
#include "kyxRpcVariant.h"
#include "kyxServerInterface.h"
#include "kyxServiceAgent.h"
#include "kyxServiceBase.h"
#include "kyxServiceHost.h"
#include "kyxServicePlugin.h"
#include "kyxStreamDataInterface.h"

#endif /* KYX_SERVICE_H_ */
