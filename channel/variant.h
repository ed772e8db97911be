// The flat variant functions behind the variant interface table, and
// Variant, the C++ owner of one record.
//
// Every function takes the caller's record first and returns false when that
// pointer is null, without touching memory through it. A record must be
// initialised (Variant_Init, Variant_Clear, zeroed, or an earlier setter)
// before a setter or Variant_Copy touches it: they release what it owns.
//
// A source may be part of the destination itself (Variant_Copy(v, v), or a
// setter given the record's own string or blob): the new value is made
// before the old one is released.
//
// No locking: a record is used by one thread at a time.
#ifndef KYX_CHANNEL_VARIANT_H_
#define KYX_CHANNEL_VARIANT_H_

#include <cstdint>
#include <string_view>

#include "channel/rpc_variant.h"

extern "C" {

// Zeroes the whole record (type empty) without releasing anything: for a
// record that holds garbage.
bool Variant_Init(_KYX_RPC_VARIANT* v);

// Deep copy of `source` into `v` (string and blob bytes copied, an empty blob
// stays an empty blob). False when either pointer is null, or when the copy
// of a blob's bytes cannot be allocated (then `v` is empty).
bool Variant_Copy(_KYX_RPC_VARIANT* v, const _KYX_RPC_VARIANT* source);

// Releases an owned string or blob, then zeroes the record.
bool Variant_Clear(_KYX_RPC_VARIANT* v);

// Each setter releases what the record owned, zeroes it, then stores the
// type and the value. True for a non-null record.
bool Variant_SetI1(_KYX_RPC_VARIANT* v, int8_t value);
bool Variant_SetI2(_KYX_RPC_VARIANT* v, int16_t value);
bool Variant_SetUI2(_KYX_RPC_VARIANT* v, uint16_t value);
bool Variant_SetI4(_KYX_RPC_VARIANT* v, int32_t value);
bool Variant_SetUI4(_KYX_RPC_VARIANT* v, uint32_t value);
bool Variant_SetI8(_KYX_RPC_VARIANT* v, int64_t value);
bool Variant_SetUI8(_KYX_RPC_VARIANT* v, uint64_t value);
bool Variant_SetR4(_KYX_RPC_VARIANT* v, float value);
bool Variant_SetR8(_KYX_RPC_VARIANT* v, double value);

// Type string with a private heap copy of `value`; the string pointer is
// null when `value` is null or the copy cannot be allocated. True for a
// non-null record.
bool Variant_SetString(_KYX_RPC_VARIANT* v, const char* value);

// Type blob with a private copy of the bytes. A blob of size 0 gives an
// empty blob (type blob, size 0, no data) and true. False, leaving the
// record empty, when `blob` is null, when a non-zero size comes with a null
// data pointer, or when the bytes cannot be allocated.
bool Variant_SetBlob(_KYX_RPC_VARIANT* v, const RpcBlob* blob);

}  // extern "C"

namespace kyx {

// Owns one record as its base part. Not reference counted; copies are deep.
class Variant : public _KYX_RPC_VARIANT {
 public:
  Variant();
  // A null source gives an empty variant.
  explicit Variant(const _KYX_RPC_VARIANT* source);
  Variant(const Variant& other);
  // Takes over the other's record; the other becomes empty.
  Variant(Variant&& other) noexcept;
  explicit Variant(int32_t value);
  explicit Variant(uint32_t value);
  explicit Variant(uint64_t value);
  // String copied; null gives a string variant without a string.
  explicit Variant(const char* value);
  // Bytes copied; see Variant_SetBlob.
  explicit Variant(const RpcBlob* blob);
  virtual ~Variant();

  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;

  void SetUInt32(uint32_t value);
  void SetString(const char* value);
  // Releases what it owns and becomes empty.
  void Clear();

  // Takes over `raw` (whose ownership of a string or blob moves here); `raw`
  // is zeroed. The old value is released.
  void Adopt(_KYX_RPC_VARIANT* raw);

  _KYX_RPC_VARIANT* record() { return this; }
  const _KYX_RPC_VARIANT* record() const { return this; }
};

}  // namespace kyx

#endif  // KYX_CHANNEL_VARIANT_H_
