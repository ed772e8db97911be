// The functions of the channel-object table (kyxRpcInterface.h states what
// each does for its caller).
//
// Each traces its call at TRACE under its own name, checks its handles
// first through the live-handle sets (a null, freed or foreign handle is
// never dereferenced), logs its refusals at DEBUG unless noted, and turns
// an exception into its failure value. Creation and destruction of objects
// run on the owner (dispatcher) thread.
#ifndef KYX_SERVICE_OBJECT_INTERFACE_H_
#define KYX_SERVICE_OBJECT_INTERFACE_H_

#include <cstdint>

#include "kyxRpcInterface.h"

namespace kyx {

KYX_BOOL Channel_CreateChannelObject(const char* name, const ::_KYXRPC_ObjectNotifySink* sink,
                                     void* userData, uint32_t options, KYXRPC_ChannelObj** object);
KYX_BOOL Channel_DestroyChannelObject(KYXRPC_ChannelObj* object);
int32_t ChannelObj_GetObjectState(KYXRPC_ChannelObj* object);
KYX_BOOL ChannelObj_GetObjectName(KYXRPC_ChannelObj* object, char* buffer, uint32_t* size);
KYX_BOOL ChannelObj_CreateContext(KYXRPC_ChannelObj* object, KYXRPC_ChannelCtx** context);
KYX_BOOL ChannelObj_DestroyContext(KYXRPC_ChannelCtx* context);
KYX_BOOL ChannelObj_Invoke(KYXRPC_ChannelObj* object, KYXRPC_ChannelCtx* context,
                           const ::_KYXRPC_RequestCallback* callback, void* userData);
KYX_BOOL Channel_IsSideChannelAvailable(uint32_t type);
KYX_BOOL ChannelObj_RequestSideChannel(KYXRPC_ChannelObj* object, uint32_t type, const char* name);
KYX_BOOL ChannelObj_GetObjectOptions(KYXRPC_ChannelObj* object, uint32_t* options);
KYX_BOOL ChannelObj_CreateExtContext(KYXRPC_ChannelObj* object, uint32_t options,
                                     KYXRPC_ChannelCtx** context);
int32_t ChannelObj_GetObjectStateByName(const char* name);

// The test that ChannelObj_CreateExtContext applies to an object with a TCP
// side channel: whether context `options` can be honoured by the object's
// negotiated `capabilities` (MiniRPC, one of the requested compression bits,
// one of the requested security bits). Logs the refusal at ERROR.
bool ContextOptionsSupported(uint32_t options, uint32_t capabilities);

}  // namespace kyx

#endif  // KYX_SERVICE_OBJECT_INTERFACE_H_
