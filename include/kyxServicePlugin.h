/* The plugin library interface: what a client-side plugin of the service
 * exports so that the plugin manager can load it.
 *
 * A plugin is a shared library listed in the machine registry under
 * "SOFTWARE\Tarvex, Inc.\Tarvex KYXService\Plugins\<any name>" with the
 * string value "Dll" holding its absolute path. The service looks the
 * exports below up by name. Results are one byte: only exactly 1 counts as
 * success.
 *
 * Order of calls (all from the service's threads):
 *   KYXService_PluginSetStartupArgs   once, before init (optional export)
 *   KYXService_PluginGetTokenName     before init and on every new instance
 *   KYXService_PluginInitWithPath     once (preferred), or
 *   KYXService_PluginInit             once when the one above is absent
 *   for each channel the peer opens as "RPC#<token>#...", on that instance's
 *   own thread (which pumps the instance's notifications):
 *     KYXService_PluginSetArgs        (optional export) with the instance's
 *                                     argument text, when the host gave one
 *     KYXService_PluginCreateInstance
 *     ...                             until the channel is disconnected or
 *                                     the service stops the instance
 *     KYXService_PluginDestroyInstance
 *   KYXService_PluginExit             once, after every instance has ended
 *
 * Plain C.
 */
#ifndef KYX_SERVICE_PLUGIN_H_
#define KYX_SERVICE_PLUGIN_H_

#include "kyxQueryInterface.h"
#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

/* The longest token, and the one longer token that is accepted. */
#define KYX_PLUGIN_TOKEN_MAX 16
#define KYX_PLUGIN_TOKEN_LEGACY "CiscoVirtualChannel"

/* `info` is valid only during the call: copy it. `path` is the library's own
 * path as it was loaded. */
typedef KYX_BOOL (*KYXService_PluginInitWithPathFn)(const KYXService_QueryInterfaceInfo* info,
                                                    const char* path);
typedef KYX_BOOL (*KYXService_PluginInitFn)(const KYXService_QueryInterfaceInfo* info);
typedef KYX_BOOL (*KYXService_PluginExitFn)(void);
/* The text of the host's "VChan.<token>.args" setting. */
typedef KYX_BOOL (*KYXService_PluginSetArgsFn)(const char* args);
/* Every setting the host gave, in the service's escaped argument form:
 * key,value pairs separated by ',', each byte outside A-Z, a-z, 0-9 written
 * as '/' and two upper-case hexadecimal digits. */
typedef KYX_BOOL (*KYXService_PluginSetStartupArgsFn)(const char* args);
/* Writes the token (1 to 16 characters, NUL-terminated) into `buffer`
 * (zeroed, 128 bytes; `size` is 17). */
typedef KYX_BOOL (*KYXService_PluginGetTokenNameFn)(char* buffer, uint32_t size);
/* `channel` is the instance's channel; the plugin stores what it needs to
 * find its instance again in *instance. Runs on the instance's thread. */
typedef KYX_BOOL (*KYXService_PluginCreateInstanceFn)(KYXService_Channel* channel, void** instance);
/* The value that create stored. Runs on the instance's thread. */
typedef KYX_BOOL (*KYXService_PluginDestroyInstanceFn)(void* instance);

KYX_END_C_DECLS

#endif /* KYX_SERVICE_PLUGIN_H_ */
