// The client roads' common start and stop of the runtime and of the plugin
// manager (the PCoIP exports are declared in kyxServiceHost.h).
#ifndef KYX_SERVICE_HOST_ENTRY_H_
#define KYX_SERVICE_HOST_ENTRY_H_

#include <cstdint>

#include "channel/pcoip_vchan_api.h"

namespace kyx {

// Thread library ("kyxSevicePlugin"), default poll implementation, logging
// in the client role.
void InitPollAndLogger();
// Logging down first, then the poll implementation.
void ExitPollAndLogger();
// Decodes `args` (null: none) and starts the plugin manager of the session
// type with the two records (not owned).
void StartPluginMgrFromArgs(const char* args, uint32_t sessionType, PCoIPVChanAPI* vchanRecord,
                            PCoIPVChanAPI* socketRecord);

}  // namespace kyx

#endif  // KYX_SERVICE_HOST_ENTRY_H_
