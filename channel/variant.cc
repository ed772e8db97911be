/*
 * Keeps tagged value records whose string or blob bytes live on the malloc heap, so that each
 * record is the one owner of its bytes. Setters and copies build a complete new record first and
 * then hand it to Replace, which frees the old value and copies the new bytes in. The Variant
 * class adds constructors, a destructor and moves over the same functions, so both forms follow
 * the same ownership rules. Freeing is decided by the type tag alone, so a record has to hold a
 * valid tag before it is set, copied into or cleared.
 */
#include "channel/variant.h"

#include <cstdlib>
#include <cstring>

namespace {

// Releases what the record owns; leaves the record's bytes as they are.
void ReleaseOwned(_KYX_RPC_VARIANT* v) {
  // Types other than string and blob own nothing. A null string or the null data of an empty blob
  // is fine here, since free ignores null.
  if (v->type == KYX_VT_STRING) {
    std::free(v->value.str);
  } else if (v->type == KYX_VT_BLOB) {
    std::free(v->value.blob.data);
  }
}

// Replaces the record's value by `fresh` (already owned by the caller, which
// hands it over): the old value goes only after the new one exists, so a
// source inside the record stays readable until then.
void Replace(_KYX_RPC_VARIANT* v, const _KYX_RPC_VARIANT& fresh) {
  ReleaseOwned(v);
  std::memcpy(v, &fresh, sizeof fresh);
}

// The memset also clears padding and the value bytes that a narrow type leaves unused, so no old
// bytes travel with a record copied whole.
_KYX_RPC_VARIANT Zero() {
  _KYX_RPC_VARIANT z;
  std::memset(&z, 0, sizeof z);
  return z;
}

// Runs `fill` on a zeroed local record, so the caller's record changes only in Replace. Setting I1
// to -1 over a UI8 of all ones leaves one value byte at 0xFF and the others at 0.
template <class F>
bool SetScalar(_KYX_RPC_VARIANT* v, uint16_t type, F fill) {
  if (v == nullptr) return false;
  _KYX_RPC_VARIANT fresh = Zero();
  fresh.type = type;
  fill(fresh);
  Replace(v, fresh);
  return true;
}

}  // namespace

extern "C" {

bool Variant_Init(_KYX_RPC_VARIANT* v) {
  if (v == nullptr) return false;
  std::memset(v, 0, sizeof *v);
  return true;
}

bool Variant_Clear(_KYX_RPC_VARIANT* v) {
  if (v == nullptr) return false;
  ReleaseOwned(v);
  std::memset(v, 0, sizeof *v);
  return true;
}

// In each scalar setter the tag and the member written must match, because readers choose the
// member by the tag.
bool Variant_SetI1(_KYX_RPC_VARIANT* v, int8_t value) {
  return SetScalar(v, KYX_VT_I1, [&](_KYX_RPC_VARIANT& f) { f.value.i1 = value; });
}
bool Variant_SetI2(_KYX_RPC_VARIANT* v, int16_t value) {
  return SetScalar(v, KYX_VT_I2, [&](_KYX_RPC_VARIANT& f) { f.value.i2 = value; });
}
bool Variant_SetUI2(_KYX_RPC_VARIANT* v, uint16_t value) {
  return SetScalar(v, KYX_VT_UI2, [&](_KYX_RPC_VARIANT& f) { f.value.ui2 = value; });
}
bool Variant_SetI4(_KYX_RPC_VARIANT* v, int32_t value) {
  return SetScalar(v, KYX_VT_I4, [&](_KYX_RPC_VARIANT& f) { f.value.i4 = value; });
}
bool Variant_SetUI4(_KYX_RPC_VARIANT* v, uint32_t value) {
  return SetScalar(v, KYX_VT_UI4, [&](_KYX_RPC_VARIANT& f) { f.value.ui4 = value; });
}
bool Variant_SetI8(_KYX_RPC_VARIANT* v, int64_t value) {
  return SetScalar(v, KYX_VT_I8, [&](_KYX_RPC_VARIANT& f) { f.value.i8 = value; });
}
bool Variant_SetUI8(_KYX_RPC_VARIANT* v, uint64_t value) {
  return SetScalar(v, KYX_VT_UI8, [&](_KYX_RPC_VARIANT& f) { f.value.ui8 = value; });
}
bool Variant_SetR4(_KYX_RPC_VARIANT* v, float value) {
  return SetScalar(v, KYX_VT_R4, [&](_KYX_RPC_VARIANT& f) { f.value.r4 = value; });
}
bool Variant_SetR8(_KYX_RPC_VARIANT* v, double value) {
  return SetScalar(v, KYX_VT_R8, [&](_KYX_RPC_VARIANT& f) { f.value.r8 = value; });
}

bool Variant_SetString(_KYX_RPC_VARIANT* v, const char* value) {
  if (v == nullptr) return false;
  _KYX_RPC_VARIANT fresh = Zero();
  fresh.type = KYX_VT_STRING;
  if (value != nullptr) {
    // The terminator is counted and copied too: "hello" takes 6 bytes.
    size_t n = std::strlen(value) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, value, n);
    fresh.value.str = copy;
  }
  Replace(v, fresh);
  return true;
}

bool Variant_SetBlob(_KYX_RPC_VARIANT* v, const RpcBlob* blob) {
  if (v == nullptr) return false;
  _KYX_RPC_VARIANT fresh = Zero();
  bool ok = false;
  if (blob != nullptr && (blob->size == 0 || blob->data != nullptr)) {
    // Size 0 is handled apart because malloc(0) may return null, which would look like a failed
    // allocation.
    if (blob->size == 0) {
      fresh.type = KYX_VT_BLOB;
      ok = true;
    } else {
      auto* copy = static_cast<uint8_t*>(std::malloc(blob->size));
      if (copy != nullptr) {
        std::memcpy(copy, blob->data, blob->size);
        fresh.type = KYX_VT_BLOB;
        fresh.value.blob.size = blob->size;
        fresh.value.blob.data = copy;
        ok = true;
      }
    }
  }
  // Runs on failure too: `fresh` is then still all zero, so the old value is released and the
  // record ends up empty.
  Replace(v, fresh);
  return ok;
}

bool Variant_Copy(_KYX_RPC_VARIANT* v, const _KYX_RPC_VARIANT* source) {
  if (v == nullptr || source == nullptr) return false;
  if (v == source) return true;  // already a deep copy of itself
  if (source->type == KYX_VT_STRING) return Variant_SetString(v, source->value.str);
  if (source->type == KYX_VT_BLOB) return Variant_SetBlob(v, &source->value.blob);
  // What remains owns no heap memory, so a bytewise copy is a full copy.
  _KYX_RPC_VARIANT fresh;
  std::memcpy(&fresh, source, sizeof fresh);
  Replace(v, fresh);
  return true;
}

}  // extern "C"

namespace kyx {

Variant::Variant() {
  Variant_Init(this);
}

Variant::Variant(const _KYX_RPC_VARIANT* source) {
  // Must come first: the setters release the old value by its tag, and an unset tag could make
  // them free a garbage pointer.
  Variant_Init(this);
  if (source != nullptr) Variant_Copy(this, source);
}

Variant::Variant(const Variant& other) : Variant(other.record()) {}

Variant::Variant(Variant&& other) noexcept {
  // Copies the base record only, leaving the object's virtual table pointer alone.
  std::memcpy(record(), other.record(), sizeof(_KYX_RPC_VARIANT));
  // Init and not Clear: both records now hold the same pointer, and Clear would free what this one
  // has just taken.
  Variant_Init(&other);
}

Variant::Variant(int32_t value) {
  Variant_Init(this);
  Variant_SetI4(this, value);
}

Variant::Variant(uint32_t value) {
  Variant_Init(this);
  Variant_SetUI4(this, value);
}

Variant::Variant(uint64_t value) {
  Variant_Init(this);
  Variant_SetUI8(this, value);
}

Variant::Variant(const char* value) {
  Variant_Init(this);
  Variant_SetString(this, value);
}

Variant::Variant(const RpcBlob* blob) {
  Variant_Init(this);
  Variant_SetBlob(this, blob);
}

Variant::~Variant() {
  Variant_Clear(this);
}

Variant& Variant::operator=(const Variant& other) {
  Variant_Copy(this, &other);
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) Adopt(&other);
  return *this;
}

void Variant::SetUInt32(uint32_t value) {
  Variant_SetUI4(this, value);
}

void Variant::SetString(const char* value) {
  Variant_SetString(this, value);
}

void Variant::Clear() {
  Variant_Clear(this);
}

// `raw` must be an initialised record. It is zeroed before the old value goes, so the string or
// blob has one owner at the end.
void Variant::Adopt(_KYX_RPC_VARIANT* raw) {
  if (raw == record()) return;
  _KYX_RPC_VARIANT taken;
  std::memcpy(&taken, raw, sizeof taken);
  Variant_Init(raw);
  Replace(this, taken);
}

}  // namespace kyx
