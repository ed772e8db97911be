/*
 * Checks the variant functions and the Variant class by setting, copying, moving and clearing
 * records, then looking at the tag, the value and often the heap pointer itself. Pointer
 * comparisons tell a deep copy from a takeover: a copy must have a different address, a move the
 * same one. Variant objects free their value when they go out of scope, while raw records have no
 * destructor and need an explicit release. Some ownership mistakes change no visible value and
 * show only under a memory checker.
 */
#include "channel/variant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kyx {
namespace {

_KYX_RPC_VARIANT Zeroed() {
  _KYX_RPC_VARIANT v;
  std::memset(&v, 0, sizeof v);
  return v;
}

// The blob borrows the string's buffer, so `bytes` must outlive it and must not be resized while
// it is in use.
RpcBlob BlobOf(std::string& bytes) {
  return RpcBlob{static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t*>(bytes.data())};
}

TEST(VariantTest, NullRecordIsRefusedEverywhere) {
  // An empty blob is valid input, so the refusal below can come only from the null record.
  RpcBlob blob{0, nullptr};
  _KYX_RPC_VARIANT v = Zeroed();
  EXPECT_FALSE(Variant_Init(nullptr));
  EXPECT_FALSE(Variant_Copy(nullptr, &v));
  EXPECT_FALSE(Variant_Copy(&v, nullptr));
  EXPECT_FALSE(Variant_Clear(nullptr));
  EXPECT_FALSE(Variant_SetI1(nullptr, 1));
  EXPECT_FALSE(Variant_SetI2(nullptr, 1));
  EXPECT_FALSE(Variant_SetUI2(nullptr, 1));
  EXPECT_FALSE(Variant_SetI4(nullptr, 1));
  EXPECT_FALSE(Variant_SetUI4(nullptr, 1));
  EXPECT_FALSE(Variant_SetI8(nullptr, 1));
  EXPECT_FALSE(Variant_SetUI8(nullptr, 1));
  EXPECT_FALSE(Variant_SetR4(nullptr, 1));
  EXPECT_FALSE(Variant_SetR8(nullptr, 1));
  EXPECT_FALSE(Variant_SetString(nullptr, "x"));
  EXPECT_FALSE(Variant_SetBlob(nullptr, &blob));
}

TEST(VariantTest, SettersStoreTypeAndValueAndZeroTheRest) {
  Variant v;
  // Fill the record with a wide value first: a narrower setter must zero it.
  ASSERT_TRUE(Variant_SetUI8(&v, ~0ull));
  ASSERT_TRUE(Variant_SetI1(&v, -1));
  EXPECT_EQ(v.type, KYX_VT_I1);
  EXPECT_EQ(v.value.i1, -1);
  // record() gives the address of the base part. The object's own address may differ, as the class
  // has a virtual destructor, and the offsets below count from the record.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(v.record());
  // The one-byte value sits at offset 8 and the tag in bytes 0 and 1. Bytes 9 to 15 held 0xFF from
  // the UI8, so they are 0 only if the setter cleared them.
  for (int i = 9; i < 24; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (int i = 2; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << i;

  struct Case {
    bool (*set)(_KYX_RPC_VARIANT*);
    uint16_t type;
  } cases[] = {
      {[](_KYX_RPC_VARIANT* r) { return Variant_SetI2(r, -2); }, KYX_VT_I2},
      {[](_KYX_RPC_VARIANT* r) { return Variant_SetUI2(r, 2); }, KYX_VT_UI2},
      {[](_KYX_RPC_VARIANT* r) { return Variant_SetI4(r, -4); }, KYX_VT_I4},
      {[](_KYX_RPC_VARIANT* r) { return Variant_SetUI4(r, 4); }, KYX_VT_UI4},
      {[](_KYX_RPC_VARIANT* r) { return Variant_SetI8(r, -8); }, KYX_VT_I8},
      {[](_KYX_RPC_VARIANT* r) { return Variant_SetUI8(r, 8); }, KYX_VT_UI8},
      {[](_KYX_RPC_VARIANT* r) { return Variant_SetR4(r, 4.5f); }, KYX_VT_R4},
      {[](_KYX_RPC_VARIANT* r) { return Variant_SetR8(r, 8.5); }, KYX_VT_R8},
      {[](_KYX_RPC_VARIANT* r) { return Variant_SetString(r, "s"); }, KYX_VT_STRING},
  };
  // One record goes through all the cases, so each setter also replaces the previous one's value.
  // The string case comes last, which lets the check after the loop read it.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.set(&v));
    EXPECT_EQ(v.type, c.type);
  }
  EXPECT_STREQ(v.value.str, "s");
}

TEST(VariantTest, StringSetterCopiesAndAcceptsNull) {
  char text[] = "hello";
  Variant v(text);
  // Changes the caller's buffer after construction; a variant that kept the pointer would now read
  // "jello".
  text[0] = 'j';
  EXPECT_STREQ(v.value.str, "hello");
  ASSERT_TRUE(Variant_SetString(&v, nullptr));
  EXPECT_EQ(v.type, KYX_VT_STRING);
  EXPECT_EQ(v.value.str, nullptr);
}

TEST(VariantTest, SetterGivenTheRecordsOwnDataReadsItBeforeReleasing) {
  Variant s("own string");
  // The source is the very buffer that the setter is about to free, so it has to be copied before
  // the release.
  ASSERT_TRUE(Variant_SetString(&s, s.value.str));
  EXPECT_STREQ(s.value.str, "own string");

  std::string bytes = "0123456789";
  RpcBlob blob = BlobOf(bytes);
  Variant b(&blob);
  // Here the blob's size and pointer also lie inside the record being replaced. The size of 10
  // survives only if both are read before the record is overwritten.
  ASSERT_TRUE(Variant_SetBlob(&b, &b.value.blob));
  ASSERT_EQ(b.value.blob.size, 10u);
  EXPECT_EQ(std::memcmp(b.value.blob.data, "0123456789", 10), 0);
}

TEST(VariantTest, CopyOntoItselfKeepsTheValue) {
  Variant s("self");
  ASSERT_TRUE(Variant_Copy(&s, &s));
  EXPECT_STREQ(s.value.str, "self");
  std::string bytes = "xyz";
  RpcBlob blob = BlobOf(bytes);
  Variant b(&blob);
  ASSERT_TRUE(Variant_Copy(&b, &b));
  EXPECT_EQ(std::memcmp(b.value.blob.data, "xyz", 3), 0);
  // Self-assignment through a reference, since compilers may warn about a plain `b = b`.
  Variant& alias = b;
  b = alias;  // the class's assignment goes the same way
  EXPECT_EQ(b.value.blob.size, 3u);
}

TEST(VariantTest, BlobSetterCopiesBytes) {
  std::string bytes = "abcde";
  RpcBlob blob = BlobOf(bytes);
  Variant v(&blob);
  bytes[0] = 'z';
  ASSERT_EQ(v.type, KYX_VT_BLOB);
  ASSERT_EQ(v.value.blob.size, 5u);
  EXPECT_NE(v.value.blob.data, blob.data);
  EXPECT_EQ(std::memcmp(v.value.blob.data, "abcde", 5), 0);
}

TEST(VariantTest, BadBlobRecordsLeaveTheVariantEmpty) {
  Variant v("something");
  // The call fails, yet the string is released: a refused blob does not keep the old value.
  EXPECT_FALSE(Variant_SetBlob(&v, nullptr));
  EXPECT_EQ(v.type, KYX_VT_EMPTY);
  RpcBlob sizeWithoutData{4, nullptr};
  EXPECT_FALSE(Variant_SetBlob(&v, &sizeWithoutData));
  EXPECT_EQ(v.type, KYX_VT_EMPTY);
}

TEST(VariantTest, EmptyBlobStaysABlobThroughSetterAndCopies) {
  RpcBlob empty{0, nullptr};
  Variant v;
  ASSERT_TRUE(Variant_SetBlob(&v, &empty));
  EXPECT_EQ(v.type, KYX_VT_BLOB);
  EXPECT_EQ(v.value.blob.size, 0u);
  EXPECT_EQ(v.value.blob.data, nullptr);

  // The copy constructor, the assignment and the flat copy all end in Variant_SetBlob, which must
  // not take size 0 for a failure.
  Variant copy(v);
  EXPECT_EQ(copy.type, KYX_VT_BLOB);
  EXPECT_EQ(copy.value.blob.size, 0u);
  Variant assigned("was a string");
  assigned = v;
  EXPECT_EQ(assigned.type, KYX_VT_BLOB);
  _KYX_RPC_VARIANT raw = Zeroed();
  ASSERT_TRUE(Variant_Copy(&raw, &v));
  EXPECT_EQ(raw.type, KYX_VT_BLOB);
  // `raw` has no destructor, so the test clears it by hand.
  Variant_Clear(&raw);
}

TEST(VariantTest, CopyReleasesWhatTheDestinationOwned) {
  // Run under ASan: a leak or double free shows here.
  Variant dest("a string");
  Variant number(int32_t{7});
  // A number takes the bytewise path of Variant_Copy, which still has to free the destination's
  // string.
  ASSERT_TRUE(Variant_Copy(&dest, &number));
  EXPECT_EQ(dest.type, KYX_VT_I4);
  EXPECT_EQ(dest.value.i4, 7);

  std::string bytes = "blob";
  RpcBlob blob = BlobOf(bytes);
  Variant blobDest(&blob);
  Variant str("over a blob");
  ASSERT_TRUE(Variant_Copy(&blobDest, &str));
  EXPECT_STREQ(blobDest.value.str, "over a blob");
  // With a shared pointer, both destructors would free the same string.
  EXPECT_NE(blobDest.value.str, str.value.str);
}

TEST(VariantTest, InitDoesNotReleaseAndClearDoes) {
  _KYX_RPC_VARIANT v = Zeroed();
  ASSERT_TRUE(Variant_SetString(&v, "kept"));
  // Saved first, because Init wipes the record's only pointer to the string without freeing it.
  char* s = v.value.str;
  ASSERT_TRUE(Variant_Init(&v));
  EXPECT_EQ(v.type, KYX_VT_EMPTY);
  EXPECT_STREQ(s, "kept");  // still ours: Init is for garbage records
  std::free(s);
  ASSERT_TRUE(Variant_SetString(&v, "gone"));
  ASSERT_TRUE(Variant_Clear(&v));
  EXPECT_EQ(v.type, KYX_VT_EMPTY);
  EXPECT_EQ(v.value.str, nullptr);
}

TEST(VariantTest, ClassConstructorsAndMove) {
  EXPECT_EQ(Variant().type, KYX_VT_EMPTY);
  // The cast picks the record constructor; a bare nullptr would fit the string and blob
  // constructors equally well.
  EXPECT_EQ(Variant(static_cast<const _KYX_RPC_VARIANT*>(nullptr)).type, KYX_VT_EMPTY);
  Variant i(int32_t{-3});
  EXPECT_EQ(i.type, KYX_VT_I4);
  Variant u(uint32_t{3});
  EXPECT_EQ(u.type, KYX_VT_UI4);
  // 2^40 does not fit in 32 bits, so a value cut short on the way would show in the comparison.
  Variant q(uint64_t{1} << 40);
  EXPECT_EQ(q.type, KYX_VT_UI8);
  EXPECT_EQ(q.value.ui8, uint64_t{1} << 40);

  Variant s("moved");
  char* p = s.value.str;
  Variant m(std::move(s));
  // The same address proves that the move handed over the buffer and made no copy.
  EXPECT_EQ(m.value.str, p);
  EXPECT_EQ(s.type, KYX_VT_EMPTY);  // NOLINT(bugprone-use-after-move)
  // `m` owns the moved string at this point, so this call has to release it before storing the
  // number.
  m.SetUInt32(9);
  EXPECT_EQ(m.type, KYX_VT_UI4);
  m.SetString("again");
  EXPECT_STREQ(m.value.str, "again");
}

}  // namespace
}  // namespace kyx
