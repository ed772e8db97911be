// The functions of the context table (kyxRpcInterface.h states what each
// does for its caller).
//
// Each traces its call at TRACE under its own name and checks the context
// handle through the live-handle set first: a bad handle logs "invalid
// channel context pointer" at DEBUG and gives the failure value. No lock:
// a context is used by one thread at a time.
#ifndef KYX_SERVICE_CONTEXT_INTERFACE_H_
#define KYX_SERVICE_CONTEXT_INTERFACE_H_

#include <cstdint>

#include "kyxRpcInterface.h"

namespace kyx {

uint32_t Context_GetId(KYXRPC_ChannelCtx* context);
uint32_t Context_GetCommand(KYXRPC_ChannelCtx* context);
KYX_BOOL Context_SetCommand(KYXRPC_ChannelCtx* context, uint32_t command);
KYX_BOOL Context_GetNamedCommand(KYXRPC_ChannelCtx* context, char* buffer, int32_t size);
KYX_BOOL Context_SetNamedCommand(KYXRPC_ChannelCtx* context, const char* name);
uint32_t Context_GetParamCount(KYXRPC_ChannelCtx* context);
KYX_BOOL Context_AppendParam(KYXRPC_ChannelCtx* context, const _KYX_RPC_VARIANT* value);
KYX_BOOL Context_GetParam(KYXRPC_ChannelCtx* context, int32_t index, _KYX_RPC_VARIANT* out);
KYX_BOOL Context_AppendNamedParam(KYXRPC_ChannelCtx* context, const char* name,
                                  const _KYX_RPC_VARIANT* value);
KYX_BOOL Context_GetNamedParam(KYXRPC_ChannelCtx* context, uint32_t index, char* nameBuffer,
                               int32_t nameSize, _KYX_RPC_VARIANT* out);
uint32_t Context_GetReturnCode(KYXRPC_ChannelCtx* context);
KYX_BOOL Context_SetReturnCode(KYXRPC_ChannelCtx* context, uint32_t code);
uint32_t Context_GetReturnValCount(KYXRPC_ChannelCtx* context);
KYX_BOOL Context_AppendReturnVal(KYXRPC_ChannelCtx* context, const _KYX_RPC_VARIANT* value);
KYX_BOOL Context_GetReturnVal(KYXRPC_ChannelCtx* context, uint32_t index, _KYX_RPC_VARIANT* out);
KYX_BOOL Context_AppendNamedReturnVal(KYXRPC_ChannelCtx* context, const char* name,
                                      const _KYX_RPC_VARIANT* value);
KYX_BOOL Context_GetNamedReturnVal(KYXRPC_ChannelCtx* context, uint32_t index, char* nameBuffer,
                                   int32_t nameSize, _KYX_RPC_VARIANT* out);
KYX_BOOL Context_SetOps(KYXRPC_ChannelCtx* context, uint32_t op, const _KYX_RPC_VARIANT* value);

}  // namespace kyx

#endif  // KYX_SERVICE_CONTEXT_INTERFACE_H_
