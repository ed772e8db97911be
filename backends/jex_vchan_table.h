// The vchan tables over the JEX library, and the few direct uses of the
// library's table that other parts of the service need.
//
// Both tables (channel/vchan_interface.h) turn each call into an operation of
// the JEX adapter (jex_vchan_manager.h, jex_channels.h) and its result into a
// vchan result code. The session-aware table serves the agent (built by the
// JEX loader once it initialised the library); the session-less one serves the
// display client's process (built by JEX_Start with the display client's
// get-API callback). Every session-less entry is the session-aware one with
// session all ones.
//
// No entry lets an exception reach its caller: each one logs and answers
// vchan::kFailure instead.
//
// The builders run during start-up, before any entry is called; each one
// rebuilds its one process-wide table in place.
#ifndef KYX_BACKENDS_JEX_VCHAN_TABLE_H_
#define KYX_BACKENDS_JEX_VCHAN_TABLE_H_

#include <cstdint>
#include <memory>

#include "backends/jex_api_table.h"
#include "channel/pcoip_vchan_api.h"
#include "channel/vchan_interface.h"
#include "foundation/rc_object.h"

namespace kyx {

// The get-API callbacks: fill the table (whose size field is 272 on entry);
// 0 on success.
using JexGetApiExFn = uint32_t (*)(JexIntfVersion* version, JexApiTable* table);
using JexGetApiFn = uint32_t (*)(void* context, JexApiTable* table);

// Both builders: ask the callback for the library's table. A non-zero answer
// (or a null callback) gives null and changes nothing; otherwise the table
// becomes the process's JEX table (SetJexApi) and the vchan table is rebuilt
// and returned. The session argument is not used.
VChanInterfaceEx* jex_vchan_get_interface_ex(uint32_t session, JexIntfVersion* version,
                                             JexGetApiExFn getApi);
VChanInterface* jex_vchan_get_interface(void* context, JexGetApiFn getApi);

// The process's copy of the library's table that the builders keep; the
// loader fills it directly when it initialises the library itself.
JexApiTable* JexApiStorage();

// The send behind both send slots. An empty completion blocks until the
// library reports the send complete; a non-empty one is held until then and
// the call returns at once. 0 with *sent = length, or kFailure (*sent
// untouched): a handle that names no live channel, a regular channel that is
// not open, a failed send.
int32_t jex_vchan_nb_send_ex(uint32_t session, uint32_t handle, const void* data, uint32_t length,
                             RCPtr<RCObject> completion, uint32_t* sent, uint32_t flags);
// The same with the session of the caller's record.
int32_t jex_vchan_nb_send(const PCoIPVChanAPI* record, uint32_t handle, const void* data,
                          uint32_t length, RCPtr<RCObject> completion, uint32_t* sent,
                          uint32_t flags);

// Whether the serialized id names the JEX session; false without the
// library's table or entry.
bool CompareSerializedIdToJexSessionId(uint64_t jexSession, const char* serializedId);

// The RUVO listener the library offers: true with *info filled (its texts
// terminated within their fields, key size at most 64). The key is never
// logged.
bool GetFlurnRuvoListener(AuxFlowInfo* info);

// The plugin argument text the display client published, terminated; null
// when the library has none or is not ready.
std::unique_ptr<char[]> GetKyxPluginArgs();

}  // namespace kyx

#endif  // KYX_BACKENDS_JEX_VCHAN_TABLE_H_
