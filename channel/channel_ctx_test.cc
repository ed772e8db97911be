/*
 * Checks how a ChannelCtx behaves in memory and on the wire. The wire tests pass through two
 * helpers: EncodeCtx turns a context into bytes, and DecodeCtx reads bytes, encoded or spelled out
 * with Words, into a context. Both expose the result of XdrChannelCtx, where 0 means failure. The
 * order on the wire is marker, context type, headers, command, parameters, return code, return
 * values and three trailing abort words, with a count ahead of the headers, the parameters and the
 * return values. The deferred reply test changes the sender of its thread and has to clear it
 * again.
 */
#include "channel/channel_ctx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/ctx_format.h"

namespace kyx {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes are copied out while the codec still lives, so the result belongs to the caller. A
// null buffer becomes an empty vector, and a failed encode shows as 0 in *result.
Bytes EncodeCtx(ChannelCtx* ctx, int* result = nullptr) {
  XdrCodec codec;
  codec.InitEncode(nullptr, 0);
  int r = XdrChannelCtx(&codec, ctx);
  if (result != nullptr) *result = r;
  uint32_t length = 0;
  const uint8_t* data = codec.GetBuffer(&length);
  return data == nullptr ? Bytes() : Bytes(data, data + length);
}

// Decodes from an exact-size heap copy, so that ASan catches any over-read.
int DecodeCtx(const Bytes& bytes, ChannelCtx* ctx) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  XdrCodec codec;
  codec.InitDecode(exact.get(), static_cast<uint32_t>(bytes.size()), false);
  return XdrChannelCtx(&codec, ctx);
}

// Lays the words out most significant byte first, so a literal reads as it stands on the wire:
// 0x41424300 becomes 41 42 43 00.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(w >> shift));
  }
  return out;
}

// The two ids are neighbours only because nothing constructs another context between a and b.
TEST(ChannelCtxTest, IdsCountUpFromTheProcessCounter) {
  ChannelCtx a;
  ChannelCtx b;
  EXPECT_EQ(b.GetContextId(), a.GetContextId() + 1);
  EXPECT_EQ(a.GetType(), kCtxTypeRequest);
  EXPECT_EQ(a.GetParamCount(), 0u);
  EXPECT_EQ(a.GetReturnValCount(), 0u);
  EXPECT_EQ(a.command().type, KYX_VT_EMPTY);
}

TEST(ChannelCtxTest, HandleCheckFollowsLifetime) {
  auto* ctx = new ChannelCtx;
  // The address is kept as an untyped pointer so that it can still be asked about after the
  // delete.
  const void* handle = ctx;
  EXPECT_TRUE(ChannelCtx::IsValidHandle(handle));
  int notAContext = 0;
  EXPECT_FALSE(ChannelCtx::IsValidHandle(&notAContext));
  EXPECT_FALSE(ChannelCtx::IsValidHandle(nullptr));
  delete ctx;
  EXPECT_FALSE(ChannelCtx::IsValidHandle(handle));  // stale: never dereferenced
}

TEST(ChannelCtxTest, ContextWithoutCommandDoesNotEncode) {
  ChannelCtx ctx;
  // Starts at a non-zero value, so the check fails unless the encoder reports 0 itself.
  int r = 1;
  EncodeCtx(&ctx, &r);
  EXPECT_EQ(r, 0);
}

TEST(ChannelCtxTest, MinimalContextIsElevenWords) {
  ChannelCtx ctx;
  ctx.SetCommand(7);
  int r = 0;
  Bytes wire = EncodeCtx(&ctx, &r);
  EXPECT_NE(r, 0);
  // In order: marker, type 1 for a request, no headers, the command as type 19 with value 7, no
  // parameters, return code 0, no return values, and three zero words of abort trailer.
  EXPECT_EQ(wire, Words({kCtxFormatMarker, 1, 0, 19, 7, 0, 0, 0, 0, 0, 0}));
}

TEST(ChannelCtxTest, FullContextRoundTrips) {
  ChannelCtx ctx;
  ctx.SetType(kCtxTypeReply);
  ctx.SetObjectAndRequestId(12, 3456);
  ctx.SetNamedCommand("Open");
  ctx.AppendParam(Variant(int32_t{-5}));
  ctx.AppendNamedParam("path", Variant("/tmp/x"));
  std::string bytes(4096, 'q');
  // The blob points into bytes, which has to stay alive and unchanged for the comparison after
  // decoding.
  RpcBlob blob{4096, reinterpret_cast<uint8_t*>(bytes.data())};
  ctx.AppendNamedParam("data", Variant(&blob));
  // Size 0 with a null pointer is a legal blob. It has to keep its type and its place as parameter
  // 3.
  RpcBlob empty{0, nullptr};
  ctx.AppendParam(Variant(&empty));
  ctx.SetReturnCode(0x80004005u);
  // Bit 33 lies outside the low word, so a value cut to 32 bits would come back as 0.
  ctx.AppendNamedReturnVal("size", Variant(uint64_t{1} << 33));

  Bytes wire = EncodeCtx(&ctx);
  ChannelCtx back;
  ASSERT_NE(DecodeCtx(wire, &back), 0);
  EXPECT_EQ(back.GetType(), kCtxTypeReply);
  uint32_t object = 0, request = 0;
  ASSERT_TRUE(back.GetObjectAndRequestId(&object, &request));
  EXPECT_EQ(object, 12u);
  EXPECT_EQ(request, 3456u);
  EXPECT_EQ(back.GetNamedCommand(), "Open");
  EXPECT_EQ(back.GetCommand(), 0u);
  ASSERT_EQ(back.GetParamCount(), 4u);
  // The preset text proves that an unnamed parameter overwrites the name with an empty string and
  // does not leave it alone.
  std::string name = "unset";
  Variant* p0 = back.GetNamedParam(0, &name);
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(name, "");
  EXPECT_EQ(p0, back.GetParam(0));
  EXPECT_EQ(p0->value.i4, -5);
  EXPECT_STREQ(back.GetNamedParam(1, &name)->value.str, "/tmp/x");
  EXPECT_EQ(name, "path");
  Variant* data = back.GetNamedParam(2, &name);
  EXPECT_EQ(name, "data");
  ASSERT_EQ(data->value.blob.size, 4096u);
  EXPECT_EQ(std::memcmp(data->value.blob.data, bytes.data(), 4096), 0);
  EXPECT_EQ(back.GetParam(3)->type, KYX_VT_BLOB);  // the empty blob survived
  EXPECT_EQ(back.GetParam(3)->value.blob.size, 0u);
  // With four parameters the valid indexes are 0 to 3. One past the end and a negative index both
  // give null.
  EXPECT_EQ(back.GetParam(4), nullptr);
  EXPECT_EQ(back.GetParam(-1), nullptr);
  EXPECT_EQ(back.GetReturnCode(), 0x80004005u);
  ASSERT_EQ(back.GetReturnValCount(), 1u);
  EXPECT_EQ(back.GetNamedReturnVal(0, &name)->value.ui8, uint64_t{1} << 33);
  EXPECT_EQ(name, "size");
  EXPECT_FALSE(back.IsAborted());
}

TEST(ChannelCtxTest, TrailingAbortFieldsAreOptionalOnReceipt) {
  ChannelCtx ctx;
  ctx.SetCommand(1);
  Bytes wire = EncodeCtx(&ctx);
  ASSERT_EQ(wire.size(), 44u);
  // Cut after the return values (an older peer), or inside the trailer.
  for (size_t cut : {size_t{32}, size_t{36}, size_t{40}}) {
    // 32 bytes are the eight words up to the return value count, 36 leave one trailer word and 40
    // leave two. A partial trailer has to read like an absent one.
    SCOPED_TRACE(cut);
    ChannelCtx back;
    ASSERT_NE(DecodeCtx(Bytes(wire.begin(), wire.begin() + cut), &back), 0);
    // Both variables start with the opposite of the expected result, so the checks prove that
    // GetExtraFields writes them even without a trailer.
    bool flag = true;
    uint32_t error = 1;
    back.GetExtraFields(&flag, &error);
    EXPECT_FALSE(back.IsAborted());
    EXPECT_FALSE(flag);
    EXPECT_EQ(error, 0u);
  }
  // Present: an aborted reply carries the peer's flag and error.
  Bytes aborted = Words({kCtxFormatMarker, 3, 0, 19, 1, 0, 0, 0, 1, 1, 0x2A});
  ChannelCtx back;
  ASSERT_NE(DecodeCtx(aborted, &back), 0);
  bool flag = false;
  uint32_t error = 0;
  back.GetExtraFields(&flag, &error);
  EXPECT_TRUE(back.IsAborted());
  EXPECT_TRUE(flag);
  EXPECT_EQ(error, 0x2Au);
}

TEST(ChannelCtxTest, TruncationAnywhereBeforeTheReturnValuesFails) {
  ChannelCtx ctx;
  ctx.SetObjectAndRequestId(1, 2);
  ctx.SetCommand(5);
  ctx.AppendNamedParam("n", Variant("value"));
  ctx.AppendReturnVal(Variant(uint32_t{9}));
  Bytes wire = EncodeCtx(&ctx);
  // The trailer is three words of four bytes. The longest prefix tried is one byte short of the
  // end of the return value, so even a cut inside the last required word has to fail.
  size_t complete = wire.size() - 12;  // without the optional trailer
  for (size_t cut = 0; cut < complete; ++cut) {
    SCOPED_TRACE(cut);
    ChannelCtx back;
    EXPECT_EQ(DecodeCtx(Bytes(wire.begin(), wire.begin() + cut), &back), 0);
  }
}

TEST(ChannelCtxTest, HostileInputIsRefusedCleanly) {
  // The wires are broken in one place each. The huge counts are the largest positive 32-bit value
  // with next to no input behind them, the long string claims 0x100 bytes where four follow, and
  // the last case has an empty name followed by a value of type 0.
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"wrong marker", Words({7, 1, 0, 19, 1, 0, 0, 0})},
      {"unknown command type", Words({kCtxFormatMarker, 1, 0, 99, 1, 0, 0, 0})},
      {"huge header count", Words({kCtxFormatMarker, 1, 0x7FFFFFFF, 19, 1})},
      {"huge param count", Words({kCtxFormatMarker, 1, 0, 19, 1, 0x7FFFFFFF, 30, 0})},
      {"param string beyond input", Words({kCtxFormatMarker, 1, 0, 19, 1, 1, 30, 0x100, 0})},
      {"param name not followed by value", Words({kCtxFormatMarker, 1, 0, 19, 1, 1, 30, 0})},
      {"empty value", Words({kCtxFormatMarker, 1, 0, 19, 1, 1, 30, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelCtx back;
    EXPECT_EQ(DecodeCtx(c.wire, &back), 0);
  }
}

TEST(ChannelCtxTest, NegativeCountsMeanNoEntries) {
  // The three counts have their top bit set and are negative as signed words. They read as zero
  // entries, unlike 0x7FFFFFFF, which is positive and makes the decode fail.
  Bytes wire = Words({kCtxFormatMarker, 1, 0x80000000u, 19, 4, 0xFFFFFFFFu, 0, 0x80000001u});
  ChannelCtx back;
  ASSERT_NE(DecodeCtx(wire, &back), 0);
  EXPECT_EQ(back.GetHeaderCount(), 0u);
  EXPECT_EQ(back.GetCommand(), 4u);
  EXPECT_EQ(back.GetParamCount(), 0u);
}

TEST(ChannelCtxTest, OddHeadersDecodeButHaveNoObjectAndRequestId) {
  for (uint32_t count : {1u, 3u}) {
    Bytes wire = Words({kCtxFormatMarker, 1, count});
    for (uint32_t i = 0; i < count; ++i) {
      // Header i is a value of type 19 holding i + 1, so a count of 3 adds 19, 1, 19, 2, 19, 3.
      Bytes v = Words({19, i + 1});
      wire.insert(wire.end(), v.begin(), v.end());
    }
    // Command 1, no parameters, return code 0 and no return values, which is the shortest ending
    // that decodes.
    Bytes rest = Words({19, 1, 0, 0, 0});
    wire.insert(wire.end(), rest.begin(), rest.end());
    ChannelCtx back;
    ASSERT_NE(DecodeCtx(wire, &back), 0);
    // 77 is a sentinel: a refused lookup has to leave both outputs untouched.
    uint32_t object = 77, request = 77;
    EXPECT_FALSE(back.GetObjectAndRequestId(&object, &request));
    EXPECT_EQ(object, 77u);
    EXPECT_EQ(request, 77u);
  }
}

TEST(ChannelCtxTest, NameThatIsNotAStringDecodesAsPositional) {
  // The single parameter has 19, 5 in the name's place and 3, 0xFFFFFFFF as its value. The number
  // 5 is not taken as a name, and the value reads as the signed integer -1.
  Bytes wire = Words({kCtxFormatMarker, 1, 0, 19, 1, 1, 19, 5, 3, 0xFFFFFFFF, 0, 0});
  ChannelCtx back;
  ASSERT_NE(DecodeCtx(wire, &back), 0);
  std::string name = "x";
  Variant* v = back.GetNamedParam(0, &name);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(name, "");
  EXPECT_EQ(v->value.i4, -1);
}

// The first name is a blob of three bytes, 41 42 43, padded to a word. The second is a string of
// three bytes, 61 00 62, which ends at the NUL and comes out as "a". The values behind them, 6 and
// 7, show that decoding stays in step.
TEST(ChannelCtxTest, BlobOrTruncatedNamesAreHandled) {
  // A blob where the name belongs: decoded, dropped (ASan: not leaked), and
  // the value is positional. A name with a NUL ends there.
  Bytes wire = Words(
      {kCtxFormatMarker, 1, 0, 19, 1, 2, 65, 3, 0x41424300, 19, 6, 30, 3, 0x61006200, 19, 7, 0, 0});
  ChannelCtx back;
  ASSERT_NE(DecodeCtx(wire, &back), 0);
  std::string name = "x";
  ASSERT_NE(back.GetNamedParam(0, &name), nullptr);
  EXPECT_EQ(name, "");
  EXPECT_EQ(back.GetParam(0)->value.ui4, 6u);
  ASSERT_NE(back.GetNamedParam(1, &name), nullptr);
  EXPECT_EQ(name, "a");
  EXPECT_EQ(back.GetParam(1)->value.ui4, 7u);
}

// Number and name exclude each other: setting one makes the getter of the other return its empty
// result, 0 or "".
TEST(ChannelCtxTest, CommandAccessors) {
  ChannelCtx ctx;
  EXPECT_EQ(ctx.GetCommand(), 0u);
  EXPECT_FALSE(ctx.SetNamedCommand(nullptr));
  ASSERT_TRUE(ctx.SetNamedCommand("x"));
  EXPECT_EQ(ctx.GetCommand(), 0u);
  EXPECT_EQ(ctx.GetNamedCommand(), "x");
  ctx.SetCommand(42);
  EXPECT_EQ(ctx.GetCommand(), 42u);
  EXPECT_EQ(ctx.GetNamedCommand(), "");
}

TEST(ChannelCtxTest, CommandContexts) {
  // The cast wraps -100 to 0xFFFFFF9C, the value checked below. The caller owns the context that
  // the factory returns.
  std::unique_ptr<ChannelCtx> create(ChannelCtx::CreateCommandCtx(static_cast<uint32_t>(-100)));
  uint32_t object = 1, request = 1;
  ASSERT_TRUE(create->GetObjectAndRequestId(&object, &request));
  EXPECT_EQ(object, 0u);
  EXPECT_EQ(request, 0u);
  EXPECT_EQ(create->GetType(), kCtxTypeRequest);
  EXPECT_EQ(create->command().type, KYX_VT_UI4);
  EXPECT_EQ(create->GetCommand(), 0xFFFFFF9Cu);

  Variant name("obj");
  Variant handle(uint32_t{5});
  std::unique_ptr<ChannelCtx> one(ChannelCtx::CreateCommandCtxWithParam(102, &name));
  ASSERT_EQ(one->GetParamCount(), 1u);
  EXPECT_NE(one->GetParam(0)->value.str, name.value.str);  // a copy
  std::unique_ptr<ChannelCtx> two(ChannelCtx::CreateCommandCtxWithTwoParams(101, &name, &handle));
  ASSERT_EQ(two->GetParamCount(), 2u);
  EXPECT_STREQ(two->GetParam(0)->value.str, "obj");
  EXPECT_EQ(two->GetParam(1)->value.ui4, 5u);
}

// The sender is a plain function with no object of its own, so what it saw is recorded in globals.
ChannelCtx* gSentContext = nullptr;
uint32_t gSentArrival = 0;
// Returns true without deleting the context, because the test passes one that lives on its stack.
bool RecordingSender(ChannelCtx* ctx, uint32_t arrival) {
  gSentContext = ctx;
  gSentArrival = arrival;
  return true;
}

TEST(ChannelCtxTest, SetOpsMarksAndDeferredReply) {
  ChannelCtx ctx;
  ctx.AppendParam(Variant(uint32_t{1}));
  // Sending a deferred reply is refused while no reply has been deferred, and the refusal must not
  // turn the context into a reply or drop its parameters.
  EXPECT_FALSE(ctx.SetOps(kCtxOpSendDeferredReply, Variant(uint32_t{1})));
  EXPECT_EQ(ctx.GetType(), kCtxTypeRequest);
  EXPECT_EQ(ctx.GetParamCount(), 1u);

  EXPECT_TRUE(ctx.SetOps(kCtxOpNoReply, Variant(uint64_t{1})));
  EXPECT_TRUE(ctx.noReply);
  // The operand is judged by its low 32 bits, so 1 << 32 counts as zero and clears the mark again.
  EXPECT_TRUE(ctx.SetOps(kCtxOpNoReply, Variant(uint64_t{1} << 32)));  // low word 0
  EXPECT_FALSE(ctx.noReply);
  EXPECT_TRUE(ctx.SetOps(kCtxOpDeferReply, Variant(int32_t{-1})));
  EXPECT_TRUE(ctx.IsReplyDeferred());
  EXPECT_FALSE(ctx.SetOps(9, Variant(uint32_t{1})));

  // No Channel on this thread: the context becomes a reply and stays ours.
  SetThreadReplySender(nullptr);
  // The return code has to survive the change to a reply, whereas the request's parameters are
  // cleared.
  ctx.SetReturnCode(3);
  EXPECT_TRUE(ctx.SetOps(kCtxOpSendDeferredReply, Variant(uint32_t{1})));
  EXPECT_EQ(ctx.GetType(), kCtxTypeReply);
  EXPECT_EQ(ctx.GetParamCount(), 0u);
  EXPECT_EQ(ctx.GetReturnCode(), 3u);

  ChannelCtx deferred;
  deferred.arrivalHandle = 0;
  deferred.SetOps(kCtxOpDeferReply, Variant(uint32_t{1}));
  SetThreadReplySender(&RecordingSender);
  EXPECT_TRUE(deferred.SetOps(kCtxOpSendDeferredReply, Variant(uint32_t{1})));
  EXPECT_EQ(gSentContext, &deferred);
  EXPECT_EQ(gSentArrival, 0u);
  // Later tests on this thread would otherwise send their replies into RecordingSender.
  SetThreadReplySender(nullptr);
}

}  // namespace
}  // namespace kyx
