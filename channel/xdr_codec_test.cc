/*
 * Pins the XDR wire form byte by byte and checks how codec and stream treat their buffers.
 * CodeVariant, CodeUInt32 and CodeChar serve both directions: the Init call made beforehand
 * decides whether they write their argument or fill it, and a zero result means failure. Encode
 * and Decode wrap a short-lived codec around one variant for the table-driven tests, while the
 * later codec tests drive the codec directly to watch positions and limits. The last three tests
 * go beneath the codec to the growable stream.
 */
#include "channel/xdr_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "channel/variant.h"

namespace kyx {
namespace {

using Bytes = std::vector<uint8_t>;

// GetBuffer hands out a pointer into the codec's storage, so the bytes are copied before the codec
// goes out of scope. They come back even when coding failed, which lets a test see how much was
// written before the failure.
Bytes Encode(_KYX_RPC_VARIANT* v, int* result = nullptr) {
  XdrCodec codec;
  codec.InitEncode(nullptr, 0);
  int r = codec.CodeVariant(v);
  if (result != nullptr) *result = r;
  uint32_t length = 0;
  const uint8_t* data = codec.GetBuffer(&length);
  return Bytes(data, data + length);
}

// Decodes one variant; the result code, and the variant through `out`.
int Decode(const Bytes& bytes, Variant* out) {
  // The bytes outlive this codec, so the last argument asks for no private copy.
  XdrCodec codec;
  codec.InitDecode(bytes.data(), static_cast<uint32_t>(bytes.size()), false);
  return codec.CodeVariant(out->record());
}

// Small integers widen to a four-byte big-endian word: i2 -2 is sign-extended to FF FF FF FE,
// while ui2 0xBEEF gets leading zeros. Strings and blobs carry a length word and are padded with
// zeros to a multiple of four, so "abc" takes 4 + 4 + 3 + 1 bytes and the five-byte blob 4 + 4 + 5
// + 3.
TEST(XdrCodecTest, EveryTypeHasItsWireForm) {
  struct Case {
    const char* name;
    Variant value;
    Bytes wire;
  };
  std::string five = "12345";
  // The blob is only a size and a pointer; `five` owns the bytes.
  RpcBlob blob5{5, reinterpret_cast<uint8_t*>(five.data())};
  RpcBlob empty{0, nullptr};
  Variant i1, i2, ui2, i8, r4, r8;
  Variant_SetI1(&i1, -1);
  Variant_SetI2(&i2, -2);
  Variant_SetUI2(&ui2, 0xBEEF);
  Variant_SetI8(&i8, -2);
  Variant_SetR4(&r4, 1.0f);
  Variant_SetR8(&r8, -2.0);
  Case cases[] = {
      {"i4 -1", Variant(int32_t{-1}), {0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"ui4", Variant(uint32_t{0x01020304}), {0, 0, 0, 19, 1, 2, 3, 4}},
      {"i1 -1", i1, {0, 0, 0, 16, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"i2 -2", i2, {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"ui2", ui2, {0, 0, 0, 18, 0, 0, 0xBE, 0xEF}},
      {"i8 -2", i8, {0, 0, 0, 20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"ui8", Variant(uint64_t{0x0102030405060708}), {0, 0, 0, 21, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"r4 1.0", r4, {0, 0, 0, 4, 0x3F, 0x80, 0, 0}},
      {"r8 -2.0", r8, {0, 0, 0, 5, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
      {"string abc", Variant("abc"), {0, 0, 0, 0x1E, 0, 0, 0, 3, 'a', 'b', 'c', 0}},
      {"empty string", Variant(""), {0, 0, 0, 0x1E, 0, 0, 0, 0}},
      {"blob 5", Variant(&blob5), {0, 0, 0, 65, 0, 0, 0, 5, '1', '2', '3', '4', '5', 0, 0, 0}},
      {"empty blob", Variant(&empty), {0, 0, 0, 65, 0, 0, 0, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int r = 0;
    EXPECT_EQ(Encode(c.value.record(), &r), c.wire);
    EXPECT_NE(r, 0);
    // Decoding starts from the expected bytes rather than from Encode's output, so the same
    // mistake in both directions cannot cancel out.
    Variant back;
    ASSERT_NE(Decode(c.wire, &back), 0);
    EXPECT_EQ(back.type, c.value.type);
    if (c.value.type == KYX_VT_STRING) {
      EXPECT_STREQ(back.value.str, c.value.value.str);
    } else if (c.value.type == KYX_VT_BLOB) {
      // The size must agree first, because the comparison below reads that many bytes from both
      // blobs.
      ASSERT_EQ(back.value.blob.size, c.value.value.blob.size);
      if (back.value.blob.size == 0) {
        EXPECT_EQ(back.value.blob.data, nullptr);
      } else {
        EXPECT_EQ(std::memcmp(back.value.blob.data, c.value.value.blob.data, back.value.blob.size),
                  0);
      }
    } else {
      // Compares all of `value`, not just the member the type selects, so the bytes an i1 leaves
      // unused must match as well.
      EXPECT_EQ(std::memcmp(&back.value, &c.value.value, sizeof back.value), 0);
    }
  }
}

TEST(XdrCodecTest, EmptyAndUnknownTypesFailAfterTheTypeWord) {
  for (uint16_t type : {uint16_t{0}, uint16_t{1}, uint16_t{17}, uint16_t{31}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(type);
    // A raw zeroed record lets the test set type numbers for which Variant has no setter.
    _KYX_RPC_VARIANT v;
    std::memset(&v, 0, sizeof v);
    v.type = type;
    // Starts nonzero so that the expected 0 has to come from the codec.
    int r = 1;
    Bytes wire = Encode(&v, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(wire.size(), 4u);  // the type word went out, nothing else
    Variant back;
    // The type is spelled out as a big-endian word, 31 becoming 0, 0, 0, 31. Four more bytes
    // follow, so the refusal is due to the type and not to input running out.
    Bytes in = {0, 0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0, 0, 0};
    EXPECT_EQ(Decode(in, &back), 0);
    EXPECT_EQ(back.type, KYX_VT_EMPTY);
  }
}

// A null string writes the same eight bytes as "", so a reader cannot tell the two apart.
TEST(XdrCodecTest, StringVariantWithoutStringTravelsAsEmptyString) {
  Variant v;
  Variant_SetString(&v, nullptr);
  EXPECT_EQ(Encode(v.record()), (Bytes{0, 0, 0, 0x1E, 0, 0, 0, 0}));
}

// Each input ends before the item it announces is complete. Padding counts as part of the item: a
// three-character string needs four bytes after its length, so stopping at 'c' is refused too.
TEST(XdrCodecTest, HostileLengthsAreRefusedWithoutAllocatingOrOverreading) {
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"string length beyond input", {0, 0, 0, 0x1E, 0, 0, 0, 9, 'a', 'b', 'c', 'd'}},
      {"string length 4G", {0, 0, 0, 0x1E, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"string missing padding", {0, 0, 0, 0x1E, 0, 0, 0, 3, 'a', 'b', 'c'}},
      {"blob length 4G", {0, 0, 0, 65, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}},
      {"blob length one past", {0, 0, 0, 65, 0, 0, 0, 5, 1, 2, 3, 4}},
      {"blob without length", {0, 0, 0, 65}},
      {"truncated hyper", {0, 0, 0, 21, 0, 0, 0, 1}},
      {"truncated type word", {0, 0}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decode from an exact-size heap copy so ASan sees any over-read.
    auto* exact = new uint8_t[c.wire.size() + 1];
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!c.wire.empty()) std::memcpy(exact, c.wire.data(), c.wire.size());
    XdrCodec codec;
    codec.InitDecode(exact, static_cast<uint32_t>(c.wire.size()), false);
    Variant v;
    EXPECT_EQ(codec.CodeVariant(v.record()), 0);
    // Even where the type word was readable, a failed decode has to leave the variant empty, so no
    // half-read type is left with a missing value.
    EXPECT_EQ(v.type, KYX_VT_EMPTY);
    delete[] exact;
  }
}

// The type and length words of the big variant already fill the eight bytes, leaving no room for
// its 24 characters. The second codec shows the exact limit: two words fit, the third is refused,
// and the length stays at 8.
TEST(XdrCodecTest, FixedBufferEncodeStopsWhenFull) {
  uint8_t buffer[8];
  XdrCodec codec;
  codec.InitEncode(buffer, sizeof buffer);
  Variant big("too long for eight bytes");
  EXPECT_EQ(codec.CodeVariant(big.record()), 0);
  uint32_t a = 1, b = 2;
  XdrCodec fits;
  fits.InitEncode(buffer, sizeof buffer);
  EXPECT_NE(fits.CodeUInt32(&a), 0);
  EXPECT_NE(fits.CodeUInt32(&b), 0);
  EXPECT_EQ(fits.CodeUInt32(&a), 0);
  uint32_t length = 0;
  // A fixed buffer is used in place, so the result is the caller's own array.
  EXPECT_EQ(fits.GetBuffer(&length), buffer);
  EXPECT_EQ(length, 8u);
}

TEST(XdrCodecTest, DirectionPositionAndBuffer) {
  XdrCodec unattached;
  // The direction is 0 when encoding, 1 when decoding and 2 before any Init call; in that last
  // state coding fails.
  EXPECT_EQ(unattached.GetDirection(), 2);
  uint32_t x = 0;
  char c = 0;
  EXPECT_EQ(unattached.CodeUInt32(&x), 0);
  EXPECT_EQ(unattached.CodeChar(&c), 0);

  XdrCodec enc;
  enc.InitEncode(nullptr, 0);
  EXPECT_EQ(enc.GetDirection(), 0);
  uint32_t length = 99;
  enc.GetBuffer(&length);
  EXPECT_EQ(length, 0u);  // nothing encoded yet
  EXPECT_EQ(enc.CodeUInt32(nullptr), 0);
  EXPECT_EQ(enc.CodeChar(nullptr), 0);
  EXPECT_EQ(enc.CodeVariant(nullptr), 0);
  c = -1;
  ASSERT_NE(enc.CodeChar(&c), 0);
  // A char occupies a whole four-byte word. The position also shows that the three refused null
  // arguments wrote nothing.
  EXPECT_EQ(enc.GetPos(), 4u);

  Bytes wire = {0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF};
  XdrCodec dec;
  dec.InitDecode(wire.data(), 8, true);
  wire.assign(8, 0);  // the copying decode no longer needs the caller's bytes
  EXPECT_EQ(dec.GetDirection(), 1);
  ASSERT_NE(dec.CodeUInt32(&x), 0);
  EXPECT_EQ(x, 7u);
  ASSERT_NE(dec.CodeChar(&c), 0);
  EXPECT_EQ(c, -1);
  EXPECT_EQ(dec.GetPos(), 8u);
  // Rewinding makes the same word readable again, from the codec's own copy.
  ASSERT_TRUE(dec.SetPos(0));
  ASSERT_NE(dec.CodeUInt32(&x), 0);
  EXPECT_EQ(x, 7u);
}

// Encodes a few items of every kind (words, a padded blob, a string, an
// inline reservation) through `codec`.
int EncodeSample(XdrCodec* codec, Bytes* blob) {
  // Both the reference and the vector codec run this same sequence, so their outputs can be
  // compared whole. It stops at the first failing step and returns 0.
  uint32_t word = 0xA1B2C3D4;
  _KYX_RPC_VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.type = KYX_VT_BLOB;
  v.value.blob.size = static_cast<uint32_t>(blob->size());
  v.value.blob.data = blob->data();
  if (!codec->CodeUInt32(&word) || !codec->CodeVariant(&v) ||
      !codec->EncodeStringVariant("frame") || !codec->Reserve(70000)) {
    return 0;
  }
  // The pointer leads straight into the stream's buffer. It is filled at once, before another call
  // can grow and move that buffer.
  int32_t* inl = XDR_INLINE(codec->stream(), 8);
  if (inl == nullptr) return 0;
  std::memset(inl, 0x5A, 8);
  return codec->CodeUInt32(&word);
}

TEST(XdrCodecTest, EncodeIntoAVectorMatchesTheGrowableStream) {
  // 5001 is one more than a multiple of four, so three padding bytes are needed. The multiples of
  // 7 make neighbouring bytes differ, which exposes shifted or lost data.
  Bytes blob(5001);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
  XdrCodec reference;
  reference.InitEncode(nullptr, 0);
  ASSERT_NE(EncodeSample(&reference, &blob), 0);
  uint32_t refLength = 0;
  const uint8_t* refData = reference.GetBuffer(&refLength);
  Bytes expected(refData, refData + refLength);

  // Where the vector starts: empty, shorter than the base, or a reused
  // frame whose stale bytes are room (longer and shorter than needed).
  const struct {
    const char* name;
    size_t size;
  } cases[] = {{"empty", 0}, {"below the base", 10}, {"short room", 100}, {"long room", 200000}};
  constexpr uint32_t kBase = 24;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0xEE marks the old content, so a write before the base or a stale byte left in the output
    // shows up.
    Bytes out(c.size, 0xEE);
    XdrCodec codec;
    codec.InitEncodeInto(&out, kBase);
    EXPECT_EQ(codec.GetDirection(), 0);
    // Positions count from the base: 0 here means byte 24 of the vector.
    EXPECT_EQ(codec.GetPos(), 0u);
    ASSERT_NE(EncodeSample(&codec, &blob), 0);
    uint32_t length = 0;
    // The vector may have moved while growing, so its address is taken only after encoding.
    EXPECT_EQ(codec.GetBuffer(&length), out.data() + kBase);
    ASSERT_EQ(length, expected.size());
    // The vector may stay longer than the encoded data; the length from GetBuffer tells where the
    // frame ends.
    ASSERT_GE(out.size(), kBase + length);
    EXPECT_EQ(Bytes(out.begin() + kBase, out.begin() + kBase + length), expected);
    // What lies before the base is the caller's (the frame header's room).
    for (size_t i = 0; i < std::min<size_t>(c.size, kBase); ++i) EXPECT_EQ(out[i], 0xEE) << i;
    // Positions move within the room and never beyond it.
    EXPECT_TRUE(codec.SetPos(4));
    EXPECT_EQ(codec.GetPos(), 4u);
    EXPECT_FALSE(codec.SetPos(static_cast<uint32_t>(out.size() - kBase + 1)));
  }
}

TEST(XdrDynStreamTest, GrowsAndSetsPositionWithinCapacity) {
  XDR* xdrs = XdrDynStream_Create(nullptr);
  ASSERT_NE(xdrs, nullptr);
  EXPECT_EQ(xdrs->x_op, XDR_ENCODE);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(xdr_u_int(xdrs, &i));
  EXPECT_EQ(xdr_getpos(xdrs), 4000u);
  const uint8_t* data = static_cast<const uint8_t*>(XdrDynStream_GetData(xdrs));
  // The last word, 999, is 0x000003E7 at offset 3996, so its two low bytes are 0x03 and 0xE7.
  EXPECT_EQ(data[4 * 999 + 2], 999 >> 8);
  EXPECT_EQ(data[4 * 999 + 3], 999 & 0xFF);

  size_t capacity = XdrDynStream_GetBuf(xdrs)->allocated;
  // The limit is the allocated size and not the 4000 bytes written: a position right at the end is
  // accepted, one more is refused.
  EXPECT_TRUE(xdr_setpos(xdrs, static_cast<u_int>(capacity)));
  EXPECT_FALSE(xdr_setpos(xdrs, static_cast<u_int>(capacity + 1)));
  EXPECT_TRUE(xdr_setpos(xdrs, 8));
  EXPECT_EQ(xdr_getpos(xdrs), 8u);
  XdrDynStream_Destroy(xdrs, true);
}

TEST(XdrDynStreamTest, InlineReservesOrReturnsTheEnd) {
  XDR record;
  XDR* xdrs = XdrDynStream_Create(&record);
  ASSERT_EQ(xdrs, &record);
  uint32_t one = 1;
  ASSERT_TRUE(xdr_u_int(xdrs, &one));
  // A request for zero bytes returns the current end and leaves the position alone, here just past
  // the first word.
  char* end = reinterpret_cast<char*>(XdrDynStream_Inline(xdrs, 0));
  EXPECT_EQ(end, static_cast<char*>(XdrDynStream_GetData(xdrs)) + 4);
  EXPECT_EQ(xdr_getpos(xdrs), 4u);
  int32_t* reserved = XdrDynStream_Inline(xdrs, 400);
  ASSERT_NE(reserved, nullptr);
  // The position moves when the bytes are reserved, before anything is stored in them: 4 + 400.
  EXPECT_EQ(xdr_getpos(xdrs), 404u);
  std::memset(reserved, 0xAB, 400);  // all of it is ours (ASan checks)
  XdrDynStream_Destroy(xdrs, true);
  XdrDynStream_Destroy(nullptr, true);  // harmless
}

TEST(XdrDynStreamTest, DataCanBeTakenOver) {
  XDR* xdrs = XdrDynStream_Create(nullptr);
  ASSERT_NE(xdrs, nullptr);
  uint32_t v = 0x11223344;
  ASSERT_TRUE(xdr_u_int(xdrs, &v));
  // Detaching comes before the destroy call, which is told with `false` to leave the data alone.
  // The buffer then belongs to the test, which releases it with free.
  void* data = DynBuf_Detach(XdrDynStream_GetBuf(xdrs));
  XdrDynStream_Destroy(xdrs, false);
  EXPECT_EQ(static_cast<uint8_t*>(data)[0], 0x11);
  std::free(data);
}

}  // namespace
}  // namespace kyx
