/* The basic types of the kyxService C interface: the export marker, the
 * one-byte boolean of the plugin ABI, the GUID, the opaque handles and the
 * state and result codes that the interface tables use.
 *
 * Plain C (C99 and later, C++ too): plugins, agent applications and hosts
 * compile against it.
 */
#ifndef KYX_SERVICE_BASE_H_
#define KYX_SERVICE_BASE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KYX_EXTERN_C extern "C"
#define KYX_BEGIN_C_DECLS extern "C" {
#define KYX_END_C_DECLS }
#define KYX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KYX_EXTERN_C
#define KYX_BEGIN_C_DECLS
#define KYX_END_C_DECLS
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KYX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99: an array of negative size stops the build instead (each under a
 * name of its own: C99 allows no second typedef of a name). */
#define KYX_STATIC_ASSERT_NAME2(n) kyx_static_assert_##n
#define KYX_STATIC_ASSERT_NAME(n) KYX_STATIC_ASSERT_NAME2(n)
#define KYX_STATIC_ASSERT(cond, msg) \
  typedef char KYX_STATIC_ASSERT_NAME(__COUNTER__)[(cond) ? 1 : -1]
#endif
#endif

/* Marks a function that libkyxService.so exports. */
#define KYX_EXPORT KYX_EXTERN_C __attribute__((visibility("default")))

KYX_BEGIN_C_DECLS

/* The boolean of every table function and callback: one byte, 1 true and
 * 0 false. A caller should test it against 0, not against KYX_TRUE. */
typedef uint8_t KYX_BOOL;
#define KYX_TRUE ((KYX_BOOL)1)
#define KYX_FALSE ((KYX_BOOL)0)

/* A 16-byte interface identifier: Data1, Data2 and Data3 little-endian in
 * memory, then 8 bytes. Two GUIDs are equal when all fields are equal. */
#ifndef KYX_GUID_DEFINED
#define KYX_GUID_DEFINED
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
#endif

/* Opaque handles. A handle is checked by the service before any use, so a
 * null, freed or foreign handle is refused with the function's failure
 * value instead of being dereferenced. */
typedef struct KYXService_Channel KYXService_Channel; /* a channel */
typedef struct KYXRPC_ChannelObj KYXRPC_ChannelObj;   /* a channel object */
typedef struct KYXRPC_ChannelCtx KYXRPC_ChannelCtx;   /* an RPC context */

/* Channel and connection states (Channel_GetChannelState,
 * Channel_GetConnectionState). */
#define KYX_STATE_UNINITIALIZED (-1)
#define KYX_STATE_DISCONNECTED 0
#define KYX_STATE_PENDING 1
#define KYX_STATE_CONNECTED 2

/* Channel-object states (ChannelObj_GetObjectState); the by-name query
 * answers KYX_OBJECT_STATE_PEER_ONLY when only the peer has the object. */
#define KYX_OBJECT_STATE_UNINITIALIZED (-1)
#define KYX_OBJECT_STATE_DISCONNECTED 0
#define KYX_OBJECT_STATE_PENDING 1
#define KYX_OBJECT_STATE_CONNECTED 2
#define KYX_OBJECT_STATE_SIDECHANNEL_PENDING 3
#define KYX_OBJECT_STATE_SIDECHANNEL_CONNECTED 4
#define KYX_OBJECT_STATE_PEER_ONLY 5

/* Session types (Channel_GetSessionType). */
#define KYX_SESSION_TYPE_UNKNOWN (-1)
#define KYX_SESSION_TYPE_PCOIP 0
#define KYX_SESSION_TYPE_FLURN 1

/* Side-channel types (Channel_IsSideChannelAvailable,
 * ChannelObj_RequestSideChannel). */
#define KYX_SIDECHANNEL_PCOIP 1u
#define KYX_SIDECHANNEL_TCP 2u
#define KYX_SIDECHANNEL_RUVO 3u

/* Channel-object options (Channel_CreateChannelObject). ANY_THREAD:
 * requests may be sent from any thread, not only from the owner thread.
 * RUVO: the object offers a RUVO side channel. A request for one tries RUVO
 * only when the peer's object offers it too (otherwise it goes on as a PCoIP
 * side channel), and only a Flurn session carries RUVO: in a PCoIP session
 * such a request fails. */
#define KYX_OBJECT_OPTION_ANY_THREAD 0x1u
#define KYX_OBJECT_OPTION_RUVO 0x40u

/* Context options (ChannelObj_CreateExtContext): the MiniRPC form, and the
 * groups of compression and security bits. */
#define KYX_CONTEXT_OPTION_MINIRPC 0x8u
#define KYX_CONTEXT_OPTION_COMPRESSION_MASK 0xFC00u
#define KYX_CONTEXT_OPTION_SECURITY_MASK 0xC00000u

/* Context_SetOps operations. */
#define KYX_CONTEXT_OP_ONE_WAY 1u       /* the request expects no reply */
#define KYX_CONTEXT_OP_DEFER_REPLY 2u   /* answer the request later */
#define KYX_CONTEXT_OP_SEND_DEFERRED 3u /* send the deferred reply now */

/* Error codes handed to a request's abort callback. */
#define KYX_RPC_ERROR_NO_QUEUE 0xC0C70002u        /* object not registered */
#define KYX_RPC_ERROR_WRONG_THREAD 0xC0C70003u    /* not the owner thread */
#define KYX_RPC_ERROR_NOT_CONNECTED 0xC0C70006u   /* channel not connected */
#define KYX_RPC_ERROR_INVALID_CONTEXT 0xC0C70007u /* context refused */

KYX_STATIC_ASSERT(sizeof(GUID) == 16, "a GUID is 16 bytes");
KYX_STATIC_ASSERT(sizeof(KYX_BOOL) == 1, "the plugin boolean is one byte");

KYX_END_C_DECLS

#endif /* KYX_SERVICE_BASE_H_ */
