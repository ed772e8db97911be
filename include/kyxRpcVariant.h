/* The RPC value record that plugins and applications fill, and the blob
 * record they pass in.
 *
 *   bytes 0-1    type code (u16), one of KYX_VT_*; 0 = empty
 *   bytes 2-7    zero
 *   bytes 8-15   the value: i8 in byte 8, 16-bit values in 8-9, 32-bit values
 *                and float in 8-11, 64-bit values and double in 8-15, the
 *                string pointer for KYX_VT_STRING
 *   bytes 16-23  KYX_VT_BLOB only: the data pointer; bytes 8-11 then hold the
 *                size and 12-15 are zero
 *
 * A string variant owns its string and a blob variant its bytes, both from
 * the C heap; release a record that the service filled with the variant
 * table's Variant_Clear.
 *
 * Bytes 8-23 of a blob variant have exactly the shape of an RpcBlob, so the
 * blob part of a variant can be handed on as an RpcBlob.
 */
#ifndef KYX_RPC_VARIANT_H_
#define KYX_RPC_VARIANT_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type codes (the numbering of the Windows VARIANT types). */
enum {
  KYX_VT_EMPTY = 0,
  KYX_VT_I2 = 2,
  KYX_VT_I4 = 3,
  KYX_VT_R4 = 4,
  KYX_VT_R8 = 5,
  KYX_VT_I1 = 16,
  KYX_VT_UI2 = 18,
  KYX_VT_UI4 = 19,
  KYX_VT_I8 = 20,
  KYX_VT_UI8 = 21,
  KYX_VT_STRING = 30,
  KYX_VT_BLOB = 65
};

typedef struct RpcBlob {
  uint32_t size;
  uint8_t* data;
} RpcBlob;

typedef struct _KYX_RPC_VARIANT {
  uint16_t type;
  uint16_t reserved[3];
  union {
    int8_t i1;
    int16_t i2;
    uint16_t ui2;
    int32_t i4;
    uint32_t ui4;
    int64_t i8;
    uint64_t ui8;
    float r4;
    double r8;
    char* str;
    RpcBlob blob;
  } value;
} _KYX_RPC_VARIANT, KYX_RPC_VARIANT;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(RpcBlob) == 16, "RpcBlob is a u32 size and an aligned pointer");
static_assert(sizeof(_KYX_RPC_VARIANT) == 24, "the variant record is 24 bytes");
static_assert(offsetof(_KYX_RPC_VARIANT, value) == 8, "the value starts at byte 8");
static_assert(offsetof(_KYX_RPC_VARIANT, value.blob.data) == 16, "blob data at byte 16");
#else
_Static_assert(sizeof(RpcBlob) == 16, "RpcBlob is a u32 size and an aligned pointer");
_Static_assert(sizeof(_KYX_RPC_VARIANT) == 24, "the variant record is 24 bytes");
_Static_assert(offsetof(_KYX_RPC_VARIANT, value) == 8, "the value starts at byte 8");
#endif

#endif /* KYX_RPC_VARIANT_H_ */
