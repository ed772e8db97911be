// XdrCodec: the one XDR encoder/decoder of the channel core, and the
// encode-only XDR stream over a growable memory buffer behind it.
//
// All XDR primitives come from libtirpc. Encoding writes either into a
// caller's fixed buffer (libtirpc's memory stream; encoding fails once it is
// full) or into a growable stream (below) that the codec owns. Decoding reads
// from a memory stream over the caller's bytes, or over a private copy.
//
// Decoding treats its input as hostile: every length word (string, blob) is
// checked against the bytes that are left before anything is allocated, so
// a peer's word can never make the codec allocate more than the input holds
// or read past its end.
//
// A codec is attached once (InitEncode or InitDecode) and used in that one
// direction by one thread until it is destroyed. No locking.
#ifndef KYX_CHANNEL_XDR_CODEC_H_
#define KYX_CHANNEL_XDR_CODEC_H_

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channel/rpc_variant.h"
#include "lib/misc/dynbuf.h"

// ---------------------------------------------------------------------------
// The growable stream. Its private pointer leads to a descriptor holding a
// DynBuf (the used size is the stream position) and whether the XDR record
// itself was allocated here. Operations: put-long, put-bytes, get-position,
// set-position and inline; the get operations, destroy and control are null.

// The descriptor behind a growable stream's private pointer.
struct XdrDynStreamDesc {
  DynBuf buf;
  bool ownsRecord;  // the XDR record was allocated by XdrDynStream_Create
  bool ownsDesc;    // this descriptor was allocated by XdrDynStream_Create
};

// With a null argument allocates a stream record of its own. Initialises the
// descriptor with an empty buffer; direction encode, zero base and count.
// Returns the stream, or null when an allocation fails (nothing leaks).
XDR* XdrDynStream_Create(XDR* xdrs);

// The same over a record and a descriptor that the caller keeps (both must
// outlive the stream); nothing is allocated, so it cannot fail.
XDR* XdrDynStream_CreateIn(XDR* xdrs, XdrDynStreamDesc* desc);

// Null does nothing. With freeData the buffer's storage is released too
// (otherwise the caller must have taken it, e.g. with DynBuf_Detach on
// XdrDynStream_GetBuf). Frees the record if Create allocated it, and the
// descriptor.
void XdrDynStream_Destroy(XDR* xdrs, bool freeData);

// The buffer's data pointer (null while nothing was written).
void* XdrDynStream_GetData(XDR* xdrs);

// The underlying buffer, for callers that take the bytes over.
DynBuf* XdrDynStream_GetBuf(XDR* xdrs);

// Append the 32-bit value in network byte order / the bytes; false when the
// buffer cannot grow.
bool_t XdrDynStream_PutLong(XDR* xdrs, const long* value);
bool_t XdrDynStream_PutBytes(XDR* xdrs, const char* data, u_int size);

// The used size.
u_int XdrDynStream_GetPos(XDR* xdrs);

// The used size becomes `position`; false when it is beyond the capacity.
bool_t XdrDynStream_SetPos(XDR* xdrs, u_int position);

// n = 0: the current end, nothing reserved. Otherwise reserves n bytes at the
// end (growing as needed) and returns them; null when it cannot grow.
int32_t* XdrDynStream_Inline(XDR* xdrs, u_int n);

namespace kyx {

// The descriptor of an encode stream into a caller's vector (InitEncodeInto).
struct XdrVectorStreamDesc {
  std::vector<uint8_t>* out = nullptr;
  size_t base = 0;  // where the encoding starts in *out
  size_t used = 0;  // bytes encoded (the stream position)
};

class XdrCodec {
 public:
  // Not attached; every coding call fails until InitEncode/InitDecode.
  XdrCodec();
  virtual ~XdrCodec();
  XdrCodec(const XdrCodec&) = delete;
  XdrCodec& operator=(const XdrCodec&) = delete;

  // Attaches for encoding: into `buffer` of `size` bytes (borrowed), or with
  // a null buffer into a growable stream the codec owns (its record and
  // descriptor live in the codec; its storage starts as the calling thread's
  // spare buffer, the storage of the last such codec this thread destroyed,
  // at most 256 KiB).
  void InitEncode(void* buffer, uint32_t size);

  // Attaches for encoding into *out from byte `base` on, so that a frame is
  // encoded where it is sent from, behind room for its header. Bytes from
  // base on are overwritten: whatever *out already holds there counts as
  // room, and it grows as needed. When encoding is done, *out may hold room
  // behind the encoding: cut it to base + GetPos(). *out must outlive the
  // codec and is not touched by anyone else meanwhile.
  void InitEncodeInto(std::vector<uint8_t>* out, uint32_t base);

  // Attaches for decoding `size` bytes at `buffer`. With `copy` the bytes are
  // copied first and the caller may free its buffer at once; otherwise the
  // buffer is borrowed and must outlive the codec.
  void InitDecode(const void* buffer, uint32_t size, bool copy);

  bool IsAttached() const { return attached_; }

  // 0 (XDR_ENCODE) or 1 (XDR_DECODE); 2 when not attached.
  int GetDirection() const;

  // Bytes written or consumed so far; 0 when not attached.
  uint32_t GetPos();
  // Moves the position; false when not attached or the stream refuses.
  bool SetPos(uint32_t position);

  // Bytes left to decode (0 when encoding or not attached).
  uint32_t Remaining();

  // Stores the position through `length` (when not null) and returns the
  // start of the data: after encoding, (start, position) is exactly the
  // encoded byte string. Null when nothing exists yet.
  const uint8_t* GetBuffer(uint32_t* length);

  // One XDR item in the codec's direction. Nonzero on success; 0 for a null
  // pointer, an unattached codec, or a failed primitive.
  int CodeUInt32(uint32_t* value);
  int CodeChar(char* value);

  // One variant: the type code as an XDR unsigned short, then the value in
  // the form of its type. Fails (after the type word) for the empty type and
  // any code outside the table. Decoding: `v` must be empty (it owns nothing)
  // on entry; on failure it is left empty.
  int CodeVariant(_KYX_RPC_VARIANT* v);

  // Decodes one variant; when it is a string its bytes go into *out (no
  // heap copy for short strings), otherwise it is decoded and discarded and
  // *out is emptied. Same wire rules and bounds as CodeVariant. Decode only.
  int DecodeVariantAsString(std::string* out);

  // Encodes a string variant (type code 30, then the XDR string) straight
  // from `text`, without building a variant. Encode only.
  int EncodeStringVariant(std::string_view text);

  // An encoder over an owned growable stream makes room for `bytes` more at
  // once (one allocation instead of step-wise growth); elsewhere a no-op.
  // False only when that room cannot be had.
  bool Reserve(uint32_t bytes);

  // Raw access for the few coders that code libtirpc items themselves.
  XDR* stream() { return attached_ ? &xdr_ : nullptr; }

 private:
  int DecodeVariantValue(_KYX_RPC_VARIANT* v);
  int EncodeVariantValue(_KYX_RPC_VARIANT* v);

  XDR xdr_{};
  XdrDynStreamDesc dyn_{};     // the descriptor of an owned growable stream
  XdrVectorStreamDesc vec_{};  // the descriptor of a stream into a caller's vector
  bool attached_ = false;
  bool owned_ = false;
  const uint8_t* borrowed_ = nullptr;
  std::vector<uint8_t> copy_;
  uint32_t size_ = 0;  // of a memory stream
};

}  // namespace kyx

#endif  // KYX_CHANNEL_XDR_CODEC_H_
