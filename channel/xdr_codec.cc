#include "channel/xdr_codec.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

XdrDynStreamDesc* Desc(XDR* xdrs) {
  return static_cast<XdrDynStreamDesc*>(xdrs->x_private);
}

const XDR::xdr_ops kDynStreamOps = {
    nullptr,                // get-long
    XdrDynStream_PutLong,   // put-long
    nullptr,                // get-bytes
    XdrDynStream_PutBytes,  // put-bytes
    XdrDynStream_GetPos,    // get-position
    XdrDynStream_SetPos,    // set-position
    XdrDynStream_Inline,    // inline
    nullptr,                // destroy: the owner calls XdrDynStream_Destroy
    nullptr,                // control
};

// The stream into a caller's vector. Its room is the vector's size;
// writing within the size keeps bytes a reused vector already holds from
// being zeroed first.
kyx::XdrVectorStreamDesc* VecDesc(XDR* xdrs) {
  return static_cast<kyx::XdrVectorStreamDesc*>(xdrs->x_private);
}

// Room for n more bytes at the position; false when it cannot grow.
bool VecRoom(kyx::XdrVectorStreamDesc* d, size_t n) {
  size_t need = d->base + d->used;
  if (n > SIZE_MAX - need) return false;
  need += n;
  if (d->out->size() >= need) return true;
  // Grown to exactly what is needed: the vector's own growth is geometric
  // when it must move, and within its capacity only the bytes needed are
  // zeroed (the estimate a frame is reserved with is barely above its size).
  try {
    d->out->resize(need);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

bool_t VecPutBytes(XDR* xdrs, const char* data, u_int size) {
  kyx::XdrVectorStreamDesc* d = VecDesc(xdrs);
  if (size == 0) return TRUE;
  if (!VecRoom(d, size)) return FALSE;
  std::memcpy(d->out->data() + d->base + d->used, data, size);
  d->used += size;
  return TRUE;
}

bool_t VecPutLong(XDR* xdrs, const long* value) {
  uint32_t word = htonl(static_cast<uint32_t>(*value));
  return VecPutBytes(xdrs, reinterpret_cast<const char*>(&word), sizeof word);
}

u_int VecGetPos(XDR* xdrs) {
  return static_cast<u_int>(VecDesc(xdrs)->used);
}

bool_t VecSetPos(XDR* xdrs, u_int position) {
  kyx::XdrVectorStreamDesc* d = VecDesc(xdrs);
  if (d->base + size_t{position} > d->out->size()) return FALSE;
  d->used = position;
  return TRUE;
}

int32_t* VecInline(XDR* xdrs, u_int n) {
  kyx::XdrVectorStreamDesc* d = VecDesc(xdrs);
  if (n != 0 && !VecRoom(d, n)) return nullptr;
  uint8_t* at = d->out->data() + d->base + d->used;
  d->used += n;
  return reinterpret_cast<int32_t*>(at);
}

const XDR::xdr_ops kVectorStreamOps = {
    nullptr,      // get-long
    VecPutLong,   // put-long
    nullptr,      // get-bytes
    VecPutBytes,  // put-bytes
    VecGetPos,    // get-position
    VecSetPos,    // set-position
    VecInline,    // inline
    nullptr,      // destroy: the vector is the caller's
    nullptr,      // control
};

// What an XDR item of `length` opaque bytes occupies, padding included.
uint64_t PaddedSize(uint32_t length) {
  return (uint64_t{length} + 3) & ~uint64_t{3};
}

// Decodes `length` opaque bytes and skips their padding. libtirpc's
// xdr_opaque reads the padding into one static buffer of the library, which
// every thread that decodes at the same time writes: the padding goes into
// a buffer of this call instead.
bool DecodeOpaque(XDR* xdrs, char* data, u_int length) {
  if (length == 0) return true;
  if (!XDR_GETBYTES(xdrs, data, length)) return false;
  const u_int padding = static_cast<u_int>(PaddedSize(length) - length);
  char skipped[4];
  return padding == 0 || XDR_GETBYTES(xdrs, skipped, padding);
}

// One spare encode buffer per thread: the storage of the last owned encode
// stream that this thread destroyed, handed to its next one. Saves an
// allocation per frame on the threads that encode all the time.
constexpr size_t kMaxSpareBuffer = 256 * 1024;

struct SpareBuffer {
  void* data = nullptr;
  size_t capacity = 0;
  ~SpareBuffer() { std::free(data); }
};

thread_local SpareBuffer tSpare;

}  // namespace

XDR* XdrDynStream_Create(XDR* xdrs) {
  XDR* record = xdrs;
  bool ownsRecord = false;
  if (record == nullptr) {
    record = new (std::nothrow) XDR;
    if (record == nullptr) return nullptr;
    ownsRecord = true;
  }
  auto* desc = new (std::nothrow) XdrDynStreamDesc;
  if (desc == nullptr) {
    if (ownsRecord) delete record;
    return nullptr;
  }
  XdrDynStream_CreateIn(record, desc);
  desc->ownsRecord = ownsRecord;
  desc->ownsDesc = true;
  return record;
}

XDR* XdrDynStream_CreateIn(XDR* record, XdrDynStreamDesc* desc) {
  DynBuf_Init(&desc->buf);
  desc->ownsRecord = false;
  desc->ownsDesc = false;
  std::memset(record, 0, sizeof *record);
  record->x_op = XDR_ENCODE;
  record->x_ops = &kDynStreamOps;
  record->x_private = desc;
  record->x_base = nullptr;
  record->x_handy = 0;
  return record;
}

// Not inlined: the compiler cannot see that a record embedded in a codec is
// never one that Create allocated.
__attribute__((noinline)) void XdrDynStream_Destroy(XDR* xdrs, bool freeData) {
  if (xdrs == nullptr) return;
  XdrDynStreamDesc* desc = Desc(xdrs);
  if (desc == nullptr) return;
  if (freeData) DynBuf_Destroy(&desc->buf);
  xdrs->x_private = nullptr;
  bool ownsRecord = desc->ownsRecord;
  if (desc->ownsDesc) delete desc;
  if (ownsRecord) delete xdrs;
}

void* XdrDynStream_GetData(XDR* xdrs) {
  return Desc(xdrs)->buf.data;
}

DynBuf* XdrDynStream_GetBuf(XDR* xdrs) {
  return &Desc(xdrs)->buf;
}

// Both append as DynBuf_Append does; while the capacity suffices they write
// in place without the call.
bool_t XdrDynStream_PutLong(XDR* xdrs, const long* value) {
  uint32_t word = htonl(static_cast<uint32_t>(*value));
  DynBuf* b = &Desc(xdrs)->buf;
  if (b->allocated - b->size >= sizeof word) {
    std::memcpy(b->data + b->size, &word, sizeof word);
    b->size += sizeof word;
    return TRUE;
  }
  return DynBuf_Append(b, &word, sizeof word) ? TRUE : FALSE;
}

bool_t XdrDynStream_PutBytes(XDR* xdrs, const char* data, u_int size) {
  DynBuf* b = &Desc(xdrs)->buf;
  if (size != 0 && b->allocated - b->size >= size) {
    std::memcpy(b->data + b->size, data, size);
    b->size += size;
    return TRUE;
  }
  return DynBuf_Append(b, data, size) ? TRUE : FALSE;
}

u_int XdrDynStream_GetPos(XDR* xdrs) {
  return static_cast<u_int>(Desc(xdrs)->buf.size);
}

bool_t XdrDynStream_SetPos(XDR* xdrs, u_int position) {
  DynBuf* b = &Desc(xdrs)->buf;
  if (position > b->allocated) return FALSE;
  b->size = position;
  return TRUE;
}

int32_t* XdrDynStream_Inline(XDR* xdrs, u_int n) {
  DynBuf* b = &Desc(xdrs)->buf;
  if (n == 0) return reinterpret_cast<int32_t*>(b->data + b->size);
  if (b->allocated - b->size < n) {
    if (b->size > SIZE_MAX - n) return nullptr;
    if (!DynBuf_Enlarge(b, b->size + n)) return nullptr;
  }
  char* at = b->data + b->size;
  b->size += n;
  return reinterpret_cast<int32_t*>(at);
}

namespace kyx {

XdrCodec::XdrCodec() = default;

XdrCodec::~XdrCodec() {
  if (attached_) {
    if (owned_ && xdr_.x_op == XDR_ENCODE) {
      DynBuf* b = &dyn_.buf;
      if (tSpare.data == nullptr && b->data != nullptr && b->allocated <= kMaxSpareBuffer) {
        tSpare.capacity = b->allocated;
        tSpare.data = DynBuf_Detach(b);
      }
      XdrDynStream_Destroy(&xdr_, true);
    } else if (xdr_.x_ops != nullptr && xdr_.x_ops->x_destroy != nullptr) {
      XDR_DESTROY(&xdr_);
    }
  }
}

void XdrCodec::InitEncode(void* buffer, uint32_t size) {
  if (attached_) return;
  if (buffer != nullptr) {
    xdrmem_create(&xdr_, static_cast<char*>(buffer), size, XDR_ENCODE);
    borrowed_ = static_cast<const uint8_t*>(buffer);
    size_ = size;
    attached_ = true;
    return;
  }
  XdrDynStream_CreateIn(&xdr_, &dyn_);
  if (tSpare.data != nullptr) {
    DynBuf_InitWithMemory(&dyn_.buf, tSpare.capacity, tSpare.data);
    tSpare.data = nullptr;
    tSpare.capacity = 0;
  }
  owned_ = true;
  attached_ = true;
}

void XdrCodec::InitEncodeInto(std::vector<uint8_t>* out, uint32_t base) {
  if (attached_ || out == nullptr) return;
  if (out->size() < base) out->resize(base);
  vec_ = XdrVectorStreamDesc{out, base, 0};
  std::memset(&xdr_, 0, sizeof xdr_);
  xdr_.x_op = XDR_ENCODE;
  xdr_.x_ops = &kVectorStreamOps;
  xdr_.x_private = &vec_;
  attached_ = true;
}

void XdrCodec::InitDecode(const void* buffer, uint32_t size, bool copy) {
  if (attached_) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  if (buffer == nullptr) size = 0;
  if (copy) {
    copy_.assign(bytes, bytes + size);
    bytes = copy_.data();
    owned_ = true;
  } else {
    borrowed_ = bytes;
  }
  // libtirpc's memory stream only reads through a decode stream.
  xdrmem_create(&xdr_, const_cast<char*>(reinterpret_cast<const char*>(bytes)), size, XDR_DECODE);
  size_ = size;
  attached_ = true;
}

int XdrCodec::GetDirection() const {
  return attached_ ? static_cast<int>(xdr_.x_op) : 2;
}

uint32_t XdrCodec::GetPos() {
  return attached_ ? XDR_GETPOS(&xdr_) : 0;
}

bool XdrCodec::SetPos(uint32_t position) {
  return attached_ && XDR_SETPOS(&xdr_, position) != FALSE;
}

uint32_t XdrCodec::Remaining() {
  if (!attached_ || xdr_.x_op != XDR_DECODE) return 0;
  uint32_t pos = XDR_GETPOS(&xdr_);
  return pos < size_ ? size_ - pos : 0;
}

const uint8_t* XdrCodec::GetBuffer(uint32_t* length) {
  if (length != nullptr) *length = GetPos();
  if (!attached_) return nullptr;
  if (owned_) {
    if (xdr_.x_op == XDR_ENCODE) return static_cast<const uint8_t*>(XdrDynStream_GetData(&xdr_));
    return copy_.data();
  }
  if (vec_.out != nullptr) return vec_.out->data() + vec_.base;
  return borrowed_;
}

int XdrCodec::CodeUInt32(uint32_t* value) {
  if (value == nullptr || !attached_) return 0;
  return xdr_u_int(&xdr_, value);
}

int XdrCodec::CodeChar(char* value) {
  if (value == nullptr || !attached_) return 0;
  return xdr_char(&xdr_, value);
}

int XdrCodec::CodeVariant(_KYX_RPC_VARIANT* v) {
  if (v == nullptr || !attached_) return 0;
  if (xdr_.x_op == XDR_ENCODE) {
    u_short type = v->type;
    if (!xdr_u_short(&xdr_, &type)) return 0;
    return EncodeVariantValue(v);
  }
  if (xdr_.x_op == XDR_DECODE) return DecodeVariantValue(v);
  return 0;  // the free direction is never used for variants
}

int XdrCodec::DecodeVariantAsString(std::string* out) {
  if (out == nullptr || !attached_ || xdr_.x_op != XDR_DECODE) return 0;
  out->clear();
  uint32_t start = GetPos();
  u_short type = 0;
  if (!xdr_u_short(&xdr_, &type)) return 0;
  if (type != KYX_VT_STRING) {
    // Not a string: decode it the ordinary way, then drop it.
    if (!SetPos(start)) return 0;
    _KYX_RPC_VARIANT other;
    std::memset(&other, 0, sizeof other);
    if (!DecodeVariantValue(&other)) return 0;
    if (other.type == KYX_VT_BLOB) std::free(other.value.blob.data);
    return 1;
  }
  u_int length = 0;
  if (!xdr_u_int(&xdr_, &length)) return 0;
  if (PaddedSize(length) > Remaining()) return 0;
  out->resize(length);
  if (!DecodeOpaque(&xdr_, out->data(), length)) {
    out->clear();
    return 0;
  }
  // A string ends at its first NUL, as a heap copy would.
  out->resize(std::strlen(out->c_str()));
  return 1;
}

int XdrCodec::EncodeStringVariant(std::string_view text) {
  if (!attached_ || xdr_.x_op != XDR_ENCODE || text.size() > UINT32_MAX) return 0;
  u_short type = KYX_VT_STRING;
  u_int length = static_cast<u_int>(text.size());
  return xdr_u_short(&xdr_, &type) && xdr_u_int(&xdr_, &length) &&
         xdr_opaque(&xdr_, const_cast<char*>(text.data()), length);
}

bool XdrCodec::Reserve(uint32_t bytes) {
  if (attached_ && vec_.out != nullptr) return VecRoom(&vec_, bytes);
  if (!attached_ || !owned_ || xdr_.x_op != XDR_ENCODE) return true;
  DynBuf* b = XdrDynStream_GetBuf(&xdr_);
  if (b->allocated - b->size >= bytes) return true;
  return DynBuf_Enlarge(b, b->size + bytes);
}

int XdrCodec::EncodeVariantValue(_KYX_RPC_VARIANT* v) {
  switch (v->type) {
    case KYX_VT_I2:
      return xdr_short(&xdr_, &v->value.i2);
    case KYX_VT_I4:
    case KYX_VT_UI4:
      return xdr_u_int(&xdr_, &v->value.ui4);
    case KYX_VT_R4:
      return xdr_float(&xdr_, &v->value.r4);
    case KYX_VT_R8:
      return xdr_double(&xdr_, &v->value.r8);
    case KYX_VT_I1:
      return xdr_char(&xdr_, reinterpret_cast<char*>(&v->value.i1));
    case KYX_VT_UI2:
      return xdr_u_short(&xdr_, &v->value.ui2);
    case KYX_VT_I8:
    case KYX_VT_UI8:
      return xdr_u_hyper(&xdr_, reinterpret_cast<u_quad_t*>(&v->value.ui8));
    case KYX_VT_STRING: {
      // A string variant without a string travels as the empty string.
      char empty[1] = {0};
      char* s = v->value.str != nullptr ? v->value.str : empty;
      return xdr_string(&xdr_, &s, ~0u);
    }
    case KYX_VT_BLOB: {
      char* data = reinterpret_cast<char*>(v->value.blob.data);
      u_int size = v->value.blob.size;
      if (size != 0 && data == nullptr) return 0;
      return xdr_bytes(&xdr_, &data, &size, ~0u);
    }
    default:
      return 0;  // empty or unknown: cannot be sent
  }
}

int XdrCodec::DecodeVariantValue(_KYX_RPC_VARIANT* v) {
  u_short type = 0;
  if (!xdr_u_short(&xdr_, &type)) return 0;
  _KYX_RPC_VARIANT out;
  std::memset(&out, 0, sizeof out);
  out.type = type;
  bool_t ok = FALSE;
  switch (type) {
    case KYX_VT_I2:
      ok = xdr_short(&xdr_, &out.value.i2);
      break;
    case KYX_VT_I4:
    case KYX_VT_UI4:
      ok = xdr_u_int(&xdr_, &out.value.ui4);
      break;
    case KYX_VT_R4:
      ok = xdr_float(&xdr_, &out.value.r4);
      break;
    case KYX_VT_R8:
      ok = xdr_double(&xdr_, &out.value.r8);
      break;
    case KYX_VT_I1:
      ok = xdr_char(&xdr_, reinterpret_cast<char*>(&out.value.i1));
      break;
    case KYX_VT_UI2:
      ok = xdr_u_short(&xdr_, &out.value.ui2);
      break;
    case KYX_VT_I8:
    case KYX_VT_UI8:
      ok = xdr_u_hyper(&xdr_, reinterpret_cast<u_quad_t*>(&out.value.ui8));
      break;
    case KYX_VT_STRING:
    case KYX_VT_BLOB: {
      // The length word is the peer's: nothing is allocated before the bytes
      // it announces are known to be there.
      u_int length = 0;
      if (!xdr_u_int(&xdr_, &length)) return 0;
      if (PaddedSize(length) > Remaining()) return 0;
      if (type == KYX_VT_STRING) {
        char* s = static_cast<char*>(std::malloc(size_t{length} + 1));
        if (s == nullptr) {
          std::fputs("xdr_string: out of memory\n", stderr);
          return 0;
        }
        if (!DecodeOpaque(&xdr_, s, length)) {
          std::free(s);
          return 0;
        }
        s[length] = '\0';
        out.value.str = s;
      } else {
        uint8_t* data = nullptr;
        if (length != 0) {
          data = static_cast<uint8_t*>(std::malloc(length));
          if (data == nullptr) {
            std::fputs("xdr_bytes: out of memory\n", stderr);
            return 0;
          }
          if (!DecodeOpaque(&xdr_, reinterpret_cast<char*>(data), length)) {
            std::free(data);
            return 0;
          }
        }
        out.value.blob.size = length;
        out.value.blob.data = data;
      }
      ok = TRUE;
      break;
    }
    default:
      return 0;  // unknown type: decoding ends here
  }
  if (!ok) return 0;
  std::memcpy(v, &out, sizeof out);
  return 1;
}

}  // namespace kyx
