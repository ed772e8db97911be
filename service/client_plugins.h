// The two built-in client-interface plugins, Quilo and ZupCommon
// (kyxClientPlugins.h states the callers' contract): their parts of the
// query chain.
#ifndef KYX_SERVICE_CLIENT_PLUGINS_H_
#define KYX_SERVICE_CLIENT_PLUGINS_H_

#include "kyxServiceBase.h"

namespace kyx {

// Fill `table` with version 1 and the plugin's client slots for its own GUID
// and return true; false, leaving `table` untouched, for any other GUID or
// null. Any thread; answered also while the plugin is not started (its
// functions then return 0).
bool KYXQuilo_QueryInterface(const GUID* interfaceId, void* table);
bool KYXZupCommon_QueryInterface(const GUID* interfaceId, void* table);

}  // namespace kyx

#endif  // KYX_SERVICE_CLIENT_PLUGINS_H_
