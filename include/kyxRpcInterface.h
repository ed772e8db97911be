/* The RPC tables: channel objects, contexts and variants.
 *
 * KYXRPC_ChannelObjectInterface creates and destroys named channel objects
 * on a dispatcher thread, creates contexts and sends them as requests, and
 * asks for side channels. KYXRPC_ChannelContextInterface reads and fills a
 * context (command, parameters, return code, return values) and sets its
 * reply marks. KYXRPC_VariantInterface fills and clears the value records.
 *
 * Ownership: a context from ChannelObj_CreateContext belongs to the caller
 * until ChannelObj_Invoke accepts it (returns 1) or ChannelObj_DestroyContext
 * frees it. A context handed to a callback belongs to the service: read it,
 * fill a request's return values, never destroy it. A function that takes a
 * variant copies it; one that gives a variant back copies into the caller's
 * record, which the caller releases with Variant_Clear.
 *
 * Threads: a channel object belongs to the thread that created it and is
 * destroyed there; ChannelObj_Invoke runs on another thread only for objects
 * created with KYX_OBJECT_OPTION_ANY_THREAD or bound to a side channel. A
 * context is used by one thread at a time.
 *
 * Tables (layout rule in kyxQueryInterface.h): KYXRPC_ChannelObjectInterface
 * V1 (7 slots), V2 (9), V3 (11), V4 (12); KYXRPC_ChannelContextInterface V1
 * (17), V2 (18); KYXRPC_VariantInterface V1 (14).
 */
#ifndef KYX_RPC_INTERFACE_H_
#define KYX_RPC_INTERFACE_H_

#include "kyxQueryInterface.h"
#include "kyxRpcVariant.h"
#include "kyxServiceBase.h"

KYX_BEGIN_C_DECLS

/* The notify sink of a channel object (24 bytes); its callbacks run on the
 * object's owner thread. */
typedef struct _KYXRPC_ObjectNotifySink {
  uint32_t version;
  /* A request arrived for `object`. The context is valid for the call only,
   * unless the callback defers the reply (Context_SetOps). */
  void (*invoke)(void* userData, KYXRPC_ChannelCtx* context, KYXRPC_ChannelObj* object);
  /* The object's state changed (ChannelObj_GetObjectState). */
  void (*state)(void* userData, KYXRPC_ChannelObj* object);
} _KYXRPC_ObjectNotifySink, KYXRPC_ObjectNotifySink;

/* The completion of one request (24 bytes). Exactly one of the two runs per
 * accepted request, on the object's owner thread, unless the object is
 * destroyed first. A null entry is skipped. */
typedef struct _KYXRPC_RequestCallback {
  uint32_t version;
  /* The reply (valid for the call only). */
  void (*done)(void* userData, uint32_t contextId, KYXRPC_ChannelCtx* reply);
  /* The request ended without a reply; error: KYX_RPC_ERROR_*. */
  void (*abort)(void* userData, uint32_t contextId, KYX_BOOL flag, uint32_t error);
} _KYXRPC_RequestCallback, KYXRPC_RequestCallback;

KYX_STATIC_ASSERT(sizeof(_KYXRPC_ObjectNotifySink) == 24, "the object sink is 24 bytes");
KYX_STATIC_ASSERT(sizeof(_KYXRPC_RequestCallback) == 24, "the request callback is 24 bytes");

/* --- KYXRPC_ChannelObjectInterface --- */

/* clang-format off */
#define KYXRPC_CHANNEL_OBJECT_INTERFACE_V1_SLOTS                                                 \
  /* On a dispatcher thread: creates the object `name` owned by the calling                      \
   * thread, with an optional sink (copied) and its user data. */                                \
  KYX_BOOL (*Channel_CreateChannelObject)(                                                       \
      const char* name, const _KYXRPC_ObjectNotifySink* sink, void* userData, uint32_t options,  \
      KYXRPC_ChannelObj** object);                                                               \
  /* On the owner thread only; 0 (object kept) on any other. */                                  \
  KYX_BOOL (*Channel_DestroyChannelObject)(KYXRPC_ChannelObj* object);                           \
  /* KYX_OBJECT_STATE_*; -1 for a bad handle. */                                                 \
  int32_t (*ChannelObj_GetObjectState)(KYXRPC_ChannelObj* object);                               \
  /* Null buffer or *size 0: *size = length + 1, returns 1. Otherwise copies                     \
   * the name, truncated to *size - 1 characters and terminated; *size =                         \
   * characters written + 1; 0 when it was truncated. */                                         \
  KYX_BOOL (*ChannelObj_GetObjectName)(KYXRPC_ChannelObj* object, char* buffer, uint32_t* size); \
  KYX_BOOL (*ChannelObj_CreateContext)(KYXRPC_ChannelObj* object, KYXRPC_ChannelCtx * *context); \
  KYX_BOOL (*ChannelObj_DestroyContext)(KYXRPC_ChannelCtx* context);                             \
  /* Sends the context as a request. 1: the context now belongs to the                           \
   * service. 0: it is still the caller's (the abort callback may already                        \
   * have run). */                                                                               \
  KYX_BOOL (*ChannelObj_Invoke)(                                                                 \
      KYXRPC_ChannelObj* object, KYXRPC_ChannelCtx* context,                                     \
      const _KYXRPC_RequestCallback* callback, void* userData);
/* clang-format on */

/* clang-format off */
#define KYXRPC_CHANNEL_OBJECT_INTERFACE_V2_SLOTS                   \
  /* type: KYX_SIDECHANNEL_*; 0 on a thread without a channel. */  \
  KYX_BOOL (*Channel_IsSideChannelAvailable)(uint32_t type);       \
  KYX_BOOL (*ChannelObj_RequestSideChannel)(                       \
      KYXRPC_ChannelObj* object, uint32_t type, const char* name);
/* clang-format on */

/* clang-format off */
#define KYXRPC_CHANNEL_OBJECT_INTERFACE_V3_SLOTS                                         \
  /* The negotiated capability word, with the side-channel bits 4 to 6                   \
   * taken from the peer's side-channel options. */                                      \
  KYX_BOOL (*ChannelObj_GetObjectOptions)(KYXRPC_ChannelObj* object, uint32_t* options); \
  /* As ChannelObj_CreateContext with context options (KYX_CONTEXT_OPTION_*);            \
   * over a TCP side channel, options the object cannot honour give 0. */                \
  KYX_BOOL (*ChannelObj_CreateExtContext)(                                               \
      KYXRPC_ChannelObj* object, uint32_t options, KYXRPC_ChannelCtx * *context);
/* clang-format on */

/* clang-format off */
#define KYXRPC_CHANNEL_OBJECT_INTERFACE_V4_SLOTS                            \
  /* The state of the calling thread's channel's object `name`: -1 unknown, \
   * KYX_OBJECT_STATE_PEER_ONLY when only the peer has it. */               \
  int32_t (*ChannelObj_GetObjectStateByName)(const char* name);
/* clang-format on */

typedef struct KYXRPC_ChannelObjectInterface_V1 {
  uint32_t version;
  KYXRPC_CHANNEL_OBJECT_INTERFACE_V1_SLOTS
} KYXRPC_ChannelObjectInterface_V1;

typedef struct KYXRPC_ChannelObjectInterface_V2 {
  uint32_t version;
  KYXRPC_CHANNEL_OBJECT_INTERFACE_V1_SLOTS
  KYXRPC_CHANNEL_OBJECT_INTERFACE_V2_SLOTS
} KYXRPC_ChannelObjectInterface_V2;

typedef struct KYXRPC_ChannelObjectInterface_V3 {
  uint32_t version;
  KYXRPC_CHANNEL_OBJECT_INTERFACE_V1_SLOTS
  KYXRPC_CHANNEL_OBJECT_INTERFACE_V2_SLOTS
  KYXRPC_CHANNEL_OBJECT_INTERFACE_V3_SLOTS
} KYXRPC_ChannelObjectInterface_V3;

typedef struct KYXRPC_ChannelObjectInterface_V4 {
  uint32_t version;
  KYXRPC_CHANNEL_OBJECT_INTERFACE_V1_SLOTS
  KYXRPC_CHANNEL_OBJECT_INTERFACE_V2_SLOTS
  KYXRPC_CHANNEL_OBJECT_INTERFACE_V3_SLOTS
  KYXRPC_CHANNEL_OBJECT_INTERFACE_V4_SLOTS
} KYXRPC_ChannelObjectInterface_V4;

/* --- KYXRPC_ChannelContextInterface ---
 * Every function takes the context first; a bad handle gives the failure
 * value: 0 for the id and the parameter count, 0xFFFFFFFF for the command,
 * the return code and the return-value count, 0 for the rest. */

/* clang-format off */
#define KYXRPC_CHANNEL_CONTEXT_INTERFACE_V1_SLOTS                                              \
  uint32_t (*Context_GetId)(KYXRPC_ChannelCtx* context);                                       \
  /* The numeric command; 0 for a string command. */                                           \
  uint32_t (*Context_GetCommand)(KYXRPC_ChannelCtx* context);                                  \
  KYX_BOOL (*Context_SetCommand)(KYXRPC_ChannelCtx* context, uint32_t command);                \
  /* The string command ("" for a numeric one), truncated to the buffer; 0                     \
   * when it was truncated. */                                                                 \
  KYX_BOOL (*Context_GetNamedCommand)(KYXRPC_ChannelCtx* context, char* buffer, int32_t size); \
  KYX_BOOL (*Context_SetNamedCommand)(KYXRPC_ChannelCtx* context, const char* name);           \
  uint32_t (*Context_GetParamCount)(KYXRPC_ChannelCtx* context);                               \
  KYX_BOOL (*Context_AppendParam)(KYXRPC_ChannelCtx* context, const _KYX_RPC_VARIANT* value);  \
  /* 0, `out` untouched, for an index outside the list. */                                     \
  KYX_BOOL (*Context_GetParam)(                                                                \
      KYXRPC_ChannelCtx* context, int32_t index, _KYX_RPC_VARIANT* out);                       \
  KYX_BOOL (*Context_AppendNamedParam)(                                                        \
      KYXRPC_ChannelCtx* context, const char* name, const _KYX_RPC_VARIANT* value);            \
  /* With a name buffer the name is copied first (0 when it does not fit). */                  \
  KYX_BOOL (*Context_GetNamedParam)(                                                           \
      KYXRPC_ChannelCtx* context, uint32_t index, char* nameBuffer, int32_t nameSize,          \
      _KYX_RPC_VARIANT* out);                                                                  \
  uint32_t (*Context_GetReturnCode)(KYXRPC_ChannelCtx* context);                               \
  KYX_BOOL (*Context_SetReturnCode)(KYXRPC_ChannelCtx* context, uint32_t code);                \
  uint32_t (*Context_GetReturnValCount)(KYXRPC_ChannelCtx* context);                           \
  KYX_BOOL (*Context_AppendReturnVal)(                                                         \
      KYXRPC_ChannelCtx* context, const _KYX_RPC_VARIANT* value);                              \
  /* `out` is cleared first, so an index outside the list leaves it empty. */                  \
  KYX_BOOL (*Context_GetReturnVal)(                                                            \
      KYXRPC_ChannelCtx* context, uint32_t index, _KYX_RPC_VARIANT* out);                      \
  KYX_BOOL (*Context_AppendNamedReturnVal)(                                                    \
      KYXRPC_ChannelCtx* context, const char* name, const _KYX_RPC_VARIANT* value);            \
  KYX_BOOL (*Context_GetNamedReturnVal)(                                                       \
      KYXRPC_ChannelCtx* context, uint32_t index, char* nameBuffer, int32_t nameSize,          \
      _KYX_RPC_VARIANT* out);
/* clang-format on */

/* clang-format off */
#define KYXRPC_CHANNEL_CONTEXT_INTERFACE_V2_SLOTS                              \
  /* op: KYX_CONTEXT_OP_*. */                                                  \
  KYX_BOOL (*Context_SetOps)(                                                  \
      KYXRPC_ChannelCtx* context, uint32_t op, const _KYX_RPC_VARIANT* value);
/* clang-format on */

typedef struct KYXRPC_ChannelContextInterface_V1 {
  uint32_t version;
  KYXRPC_CHANNEL_CONTEXT_INTERFACE_V1_SLOTS
} KYXRPC_ChannelContextInterface_V1;

typedef struct KYXRPC_ChannelContextInterface_V2 {
  uint32_t version;
  KYXRPC_CHANNEL_CONTEXT_INTERFACE_V1_SLOTS
  KYXRPC_CHANNEL_CONTEXT_INTERFACE_V2_SLOTS
} KYXRPC_ChannelContextInterface_V2;

/* --- KYXRPC_VariantInterface ---
 * Every function returns 0 for a null record. A record must be initialised
 * (Variant_Init, zeroed, or filled by the service) before a setter or
 * Variant_Copy touches it: they release what it owned. */
typedef struct KYXRPC_VariantInterface_V1 {
  uint32_t version;
  /* Zeroes a record that holds garbage, releasing nothing. */
  KYX_BOOL (*Variant_Init)(_KYX_RPC_VARIANT* v);
  /* Deep copy. */
  KYX_BOOL (*Variant_Copy)(_KYX_RPC_VARIANT* v, const _KYX_RPC_VARIANT* source);
  /* Releases an owned string or blob and empties the record. */
  KYX_BOOL (*Variant_Clear)(_KYX_RPC_VARIANT* v);
  KYX_BOOL (*Variant_SetI1)(_KYX_RPC_VARIANT* v, int8_t value);
  KYX_BOOL (*Variant_SetI2)(_KYX_RPC_VARIANT* v, int16_t value);
  KYX_BOOL (*Variant_SetUI2)(_KYX_RPC_VARIANT* v, uint16_t value);
  KYX_BOOL (*Variant_SetI4)(_KYX_RPC_VARIANT* v, int32_t value);
  KYX_BOOL (*Variant_SetUI4)(_KYX_RPC_VARIANT* v, uint32_t value);
  KYX_BOOL (*Variant_SetI8)(_KYX_RPC_VARIANT* v, int64_t value);
  KYX_BOOL (*Variant_SetUI8)(_KYX_RPC_VARIANT* v, uint64_t value);
  KYX_BOOL (*Variant_SetR4)(_KYX_RPC_VARIANT* v, float value);
  KYX_BOOL (*Variant_SetR8)(_KYX_RPC_VARIANT* v, double value);
  /* The string is copied. */
  KYX_BOOL (*Variant_SetString)(_KYX_RPC_VARIANT* v, const char* value);
  /* The bytes are copied; 0 for a null blob or a size without data. */
  KYX_BOOL (*Variant_SetBlob)(_KYX_RPC_VARIANT* v, const RpcBlob* blob);
} KYXRPC_VariantInterface_V1;

KYX_STATIC_ASSERT(sizeof(KYXRPC_ChannelObjectInterface_V1) == KYX_TABLE_SIZE(7), "object V1");
KYX_STATIC_ASSERT(sizeof(KYXRPC_ChannelObjectInterface_V2) == KYX_TABLE_SIZE(9), "object V2");
KYX_STATIC_ASSERT(sizeof(KYXRPC_ChannelObjectInterface_V3) == KYX_TABLE_SIZE(11), "object V3");
KYX_STATIC_ASSERT(sizeof(KYXRPC_ChannelObjectInterface_V4) == KYX_TABLE_SIZE(12), "object V4");
KYX_STATIC_ASSERT(sizeof(KYXRPC_ChannelContextInterface_V1) == KYX_TABLE_SIZE(17), "context V1");
KYX_STATIC_ASSERT(sizeof(KYXRPC_ChannelContextInterface_V2) == KYX_TABLE_SIZE(18), "context V2");
KYX_STATIC_ASSERT(sizeof(KYXRPC_VariantInterface_V1) == KYX_TABLE_SIZE(14), "variant V1");

KYX_END_C_DECLS

#endif /* KYX_RPC_INTERFACE_H_ */
