/* The exports of libkyxService.so that hosts and installers call: the entry
 * points of the PCoIP client road and the registration functions.
 *
 * Plain C.
 */
#ifndef KYX_SERVICE_HOST_H_
#define KYX_SERVICE_HOST_H_

#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

/* Called by the PCoIP client that loads the library as a virtual-channel
 * plug-in. `vchanTable` points at the client's 216-byte virtual-channel
 * table (copied; it need not outlive the call); `args` is the plugin
 * argument text (key,value pairs separated by ',', each byte outside A-Z,
 * a-z, 0-9 escaped as '/' and two hexadecimal digits) or null. Starts the
 * runtime, logging and the plugin manager. 1 on success, 0 when the table is
 * null. The host calls the two functions one at a time from one thread. */
KYX_EXPORT int pcoip_vchan_plugin_client_init(const void* vchanTable, const char* args);
/* Stops every plugin instance, unloads the plugins and takes the runtime
 * down. Always 1. */
KYX_EXPORT int pcoip_vchan_plugin_client_exit(void);

/* The display client's get-API callback (see JEX_Start). */
typedef uint32_t (*KYXJexGetApiFn)(void* context, void* jexApiTable);

/* Called by the maker's display client. `version` points at {major, minor}
 * of the JEX interface it offers; `getApi` fills the 272-byte JEX API table
 * it is given (its first argument is the requested version record) and
 * returns 0 on success. Starts the runtime, logging and the JEX road's
 * plugin manager, whose argument text comes from the display client. 0 on
 * success; 1 for a version below 1.2, a null version or a failing getApi. */
KYX_EXPORT int JEX_Start(const uint16_t* version, KYXJexGetApiFn getApi);
/* Stops the JEX road's plugin instances and plugins and takes the runtime
 * down. */
KYX_EXPORT void JEX_Stop(void);

/* Enters the library's path under the PCoIP client's plug-in key
 * "SOFTWARE\Teradici\Client\VChan\Plugins\kyxService" and the overlay host's
 * key "SOFTWARE\Tarvex, Inc.\Tarvex WZN\KYXOverlayHost\kyxService" (value
 * "dll") of the machine registry, when the client product is installed (the
 * key "SOFTWARE\Tarvex, Inc.\Tarvex WZN\Client" exists); otherwise does
 * nothing. 0 on success; for entry i (0, 1): 0x80040200 + 16 i when its key
 * cannot be created, + 1 when the library is not loaded under its own file
 * name, + 2 when its path cannot be read, + 3 when the value cannot be
 * written. Both entries are attempted; the first failure is reported. */
KYX_EXPORT uint32_t DllRegisterServer(void);
/* Deletes both keys (absent keys are fine); 0x80040200 + 16 i when entry i
 * cannot be deleted. The same guard as above. */
KYX_EXPORT uint32_t DllUnregisterServer(void);

KYX_END_C_DECLS

#endif /* KYX_SERVICE_HOST_H_ */
