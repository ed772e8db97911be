/*
 * Exercises the context functions as a client would, through tables obtained from
 * KYXService_QueryInterface, and checks the results against the ChannelCtx behind the handle. The
 * fixture gives each test a fresh context and one scratch record for input values. Failure paths
 * are checked by return value, by the message in a CapturedLog and by what is left in the output
 * buffers. The last test stands outside the fixture and runs the whole table against handles that
 * are not live contexts.
 */
#include "service/context_interface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "channel/testing/captured_log.h"
#include "kyxService.h"
#include "service/query_interface.h"

namespace kyx {
namespace {

KYXRPC_ChannelContextInterface_V2 ContextTable() {
  KYXRPC_ChannelContextInterface_V2 table{};
  // EXPECT and not ASSERT, because ASSERT macros need a function that returns void.
  const GUID id = IID_KYXRPC_ChannelContextInterface_V2;
  EXPECT_TRUE(KYXService_QueryInterface(&id, &table));
  return table;
}

KYXRPC_VariantInterface_V1 VariantTable() {
  KYXRPC_VariantInterface_V1 table{};
  const GUID id = IID_KYXRPC_VariantInterface_V1;
  EXPECT_TRUE(KYXService_QueryInterface(&id, &table));
  return table;
}

KYXRPC_ChannelCtx* Handle(ChannelCtx* context) {
  // The counterpart of the cast in WithContext: a handle is simply the object's address.
  return reinterpret_cast<KYXRPC_ChannelCtx*>(context);
}

class ContextInterfaceTest : public ::testing::Test {
 protected:
  KYXRPC_ChannelContextInterface_V2 ctx = ContextTable();
  KYXRPC_VariantInterface_V1 var = VariantTable();
  // Must stay declared above `h`, which is initialized from it; members are initialized in
  // declaration order.
  ChannelCtx* context = new ChannelCtx();
  KYXRPC_ChannelCtx* h = Handle(context);
  _KYX_RPC_VARIANT value{};
  ~ContextInterfaceTest() override {
    // The setters can leave a string or blob owned by this record, so it is released here even
    // when a test stops early on an ASSERT.
    var.Variant_Clear(&value);
    delete context;
  }
};

TEST_F(ContextInterfaceTest, CommandsNumericAndNamed) {
  EXPECT_EQ(ctx.Context_GetId(h), context->GetContextId());
  EXPECT_TRUE(ctx.Context_SetCommand(h, 77));
  EXPECT_EQ(ctx.Context_GetCommand(h), 77u);
  char buffer[16];
  // The filler proves that the empty name is really written: without a terminator at buffer[0] the
  // comparison below would fail.
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_TRUE(ctx.Context_GetNamedCommand(h, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");

  EXPECT_TRUE(ctx.Context_SetNamedCommand(h, "getClipboard"));
  // The 77 set above is gone, since setting a name resets the numeric command.
  EXPECT_EQ(ctx.Context_GetCommand(h), 0u);
  EXPECT_TRUE(ctx.Context_GetNamedCommand(h, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "getClipboard");

  testing::CapturedLog log(kLogDebug);
  // Size 5 leaves room for four characters and the terminator, hence "getC".
  EXPECT_FALSE(ctx.Context_GetNamedCommand(h, buffer, 5));
  EXPECT_STREQ(buffer, "getC");
  EXPECT_TRUE(log.Contains("command is truncated on limited buffer"));
  EXPECT_FALSE(ctx.Context_GetNamedCommand(h, buffer, 0));
  EXPECT_FALSE(ctx.Context_GetNamedCommand(h, nullptr, 16));
  EXPECT_FALSE(ctx.Context_SetNamedCommand(h, nullptr));
  EXPECT_TRUE(log.Contains("invalid parameter"));
}

TEST_F(ContextInterfaceTest, ParametersAreCopiedInAndOut) {
  ASSERT_TRUE(var.Variant_SetString(&value, "hello"));
  EXPECT_TRUE(ctx.Context_AppendParam(h, &value));
  // Reuses the record that was just appended. Had the context kept a reference to it, parameter 0
  // would now read 42 and not "hello".
  ASSERT_TRUE(var.Variant_SetUI4(&value, 42));
  EXPECT_TRUE(ctx.Context_AppendNamedParam(h, "answer", &value));
  EXPECT_EQ(ctx.Context_GetParamCount(h), 2u);

  _KYX_RPC_VARIANT out{};
  ASSERT_TRUE(ctx.Context_GetParam(h, 0, &out));
  EXPECT_EQ(out.type, KYX_VT_STRING);
  EXPECT_STREQ(out.value.str, "hello");
  // The copied string belongs to `out`, so it has to be released before the record is used again.
  var.Variant_Clear(&out);

  char name[8];
  ASSERT_TRUE(ctx.Context_GetNamedParam(h, 1, name, sizeof(name), &out));
  EXPECT_STREQ(name, "answer");
  EXPECT_EQ(out.type, KYX_VT_UI4);
  EXPECT_EQ(out.value.ui4, 42u);
  // Without a name buffer only the value comes back.
  var.Variant_Clear(&out);
  // A size of 0 is no error here, because the size only matters when there is a buffer.
  ASSERT_TRUE(ctx.Context_GetNamedParam(h, 1, nullptr, 0, &out));
  EXPECT_EQ(out.value.ui4, 42u);

  testing::CapturedLog log(kLogDebug);
  // A name that does not fit: false, truncated name left.
  EXPECT_FALSE(ctx.Context_GetNamedParam(h, 1, name, 4, &out));
  EXPECT_STREQ(name, "ans");
  EXPECT_TRUE(log.Contains("buffer too small"));
  // Beyond the list: the empty name, then "not a valid value".
  EXPECT_FALSE(ctx.Context_GetNamedParam(h, 9, name, sizeof(name), &out));
  // The "ans" from the previous call has been overwritten, so a caller never mistakes an old name
  // for a result.
  EXPECT_STREQ(name, "");
  EXPECT_TRUE(log.Contains("not a valid value"));
  var.Variant_Clear(&out);

  // Index -1 and an index beyond the list leave the output record alone.
  ASSERT_TRUE(var.Variant_SetI4(&out, -5));
  EXPECT_FALSE(ctx.Context_GetParam(h, -1, &out));
  EXPECT_FALSE(ctx.Context_GetParam(h, 2, &out));
  EXPECT_EQ(out.type, KYX_VT_I4);
  EXPECT_EQ(out.value.i4, -5);
  EXPECT_FALSE(ctx.Context_GetParam(h, 0, nullptr));
  EXPECT_FALSE(ctx.Context_AppendParam(h, nullptr));
  EXPECT_FALSE(ctx.Context_AppendNamedParam(h, nullptr, &value));
  EXPECT_FALSE(ctx.Context_AppendNamedParam(h, "n", nullptr));
  // The refused appends above added nothing.
  EXPECT_EQ(ctx.Context_GetParamCount(h), 2u);
}

TEST_F(ContextInterfaceTest, ReturnValuesAndCode) {
  // The top bit is set, so a signed conversion on the way in or out would have to preserve it.
  EXPECT_TRUE(ctx.Context_SetReturnCode(h, 0x80004005u));
  EXPECT_EQ(ctx.Context_GetReturnCode(h), 0x80004005u);
  EXPECT_EQ(ctx.Context_GetReturnValCount(h), 0u);
  uint8_t bytes[3] = {1, 2, 3};
  RpcBlob blob{3, bytes};
  ASSERT_TRUE(var.Variant_SetBlob(&value, &blob));
  EXPECT_TRUE(ctx.Context_AppendReturnVal(h, &value));
  ASSERT_TRUE(var.Variant_SetR8(&value, 2.5));
  EXPECT_TRUE(ctx.Context_AppendNamedReturnVal(h, "ratio", &value));
  EXPECT_EQ(ctx.Context_GetReturnValCount(h), 2u);

  _KYX_RPC_VARIANT out{};
  ASSERT_TRUE(ctx.Context_GetReturnVal(h, 0, &out));
  ASSERT_EQ(out.type, KYX_VT_BLOB);
  ASSERT_EQ(out.value.blob.size, 3u);
  // A different address shows that the blob's bytes were copied and not just its pointer; the next
  // line checks the content.
  EXPECT_NE(out.value.blob.data, bytes);
  EXPECT_EQ(std::memcmp(out.value.blob.data, bytes, 3), 0);

  // Beyond the list: false, and the record was cleared (its blob freed).
  EXPECT_FALSE(ctx.Context_GetReturnVal(h, 2, &out));
  EXPECT_EQ(out.type, KYX_VT_EMPTY);

  char name[16];
  ASSERT_TRUE(ctx.Context_GetNamedReturnVal(h, 1, name, sizeof(name), &out));
  EXPECT_STREQ(name, "ratio");
  // 2.5 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(out.value.r8, 2.5);
  var.Variant_Clear(&out);
  EXPECT_FALSE(ctx.Context_GetNamedReturnVal(h, 5, name, sizeof(name), &out));
  EXPECT_FALSE(ctx.Context_GetReturnVal(h, 0, nullptr));
}

TEST_F(ContextInterfaceTest, OpsMarkTheRequest) {
  ASSERT_TRUE(var.Variant_SetUI4(&value, 1));
  EXPECT_TRUE(ctx.Context_SetOps(h, KYX_CONTEXT_OP_ONE_WAY, &value));
  // The table functions offer no way to read these marks back, so the test looks at the object
  // itself.
  EXPECT_TRUE(context->noReply);
  EXPECT_TRUE(ctx.Context_SetOps(h, KYX_CONTEXT_OP_DEFER_REPLY, &value));
  EXPECT_TRUE(context->IsReplyDeferred());
  testing::CapturedLog log(kLogDebug);
  EXPECT_FALSE(ctx.Context_SetOps(h, KYX_CONTEXT_OP_ONE_WAY, nullptr));
  EXPECT_TRUE(log.Contains("not a valid value"));
  // Handle and value are both good here, so the refusal comes from the unknown op code.
  EXPECT_FALSE(ctx.Context_SetOps(h, 9, &value));
}

// Every function with a handle that is not a live context returns its
// failure value, logs, and reads nothing through the pointer.
TEST(ContextInterfaceBadHandleTest, EveryFunctionRefusesNullFreedAndForeignHandles) {
  KYXRPC_ChannelContextInterface_V2 ctx = ContextTable();
  // Only the address is used after the delete. The test creates no further ChannelCtx, so that
  // address is not registered again as a live one.
  ChannelCtx* freed = new ChannelCtx();
  delete freed;
  ChannelObj object;  // a live handle of another kind
  // Foreign memory that even starts with the context tag.
  struct Fake {
    void* vtable;
    uint32_t tag;
  } fake{nullptr, kContextHandleTag};
  // Repeats the tag at byte offsets 0, 4 and 8, so a check that merely looked for the tag in
  // memory would accept this handle at any of them.
  uint32_t rawTag[8] = {kContextHandleTag, kContextHandleTag, kContextHandleTag};
  KYXRPC_ChannelCtx* handles[] = {
      nullptr,
      Handle(freed),
      reinterpret_cast<KYXRPC_ChannelCtx*>(&object),
      reinterpret_cast<KYXRPC_ChannelCtx*>(&fake),
      reinterpret_cast<KYXRPC_ChannelCtx*>(rawTag),
  };
  _KYX_RPC_VARIANT value{};
  // This type and the "keep" below are markers: the checks at the end show whether a refused call
  // wrote to its outputs.
  value.type = KYX_VT_UI4;
  char buffer[8] = "keep";
  const struct {
    const char* name;
    // Results of both kinds, KYX_BOOL and uint32_t, are brought to uint32_t so that one loop can
    // compare them all.
    std::function<uint32_t(KYXRPC_ChannelCtx*)> call;
    uint32_t failure;
  } calls[] = {
      {"GetId", [&](auto c) { return ctx.Context_GetId(c); }, 0},
      {"GetCommand", [&](auto c) { return ctx.Context_GetCommand(c); }, 0xFFFFFFFFu},
      {"SetCommand", [&](auto c) { return uint32_t{ctx.Context_SetCommand(c, 1)}; }, 0},
      {"GetNamedCommand",
       [&](auto c) { return uint32_t{ctx.Context_GetNamedCommand(c, buffer, 8)}; }, 0},
      {"SetNamedCommand", [&](auto c) { return uint32_t{ctx.Context_SetNamedCommand(c, "a")}; }, 0},
      {"GetParamCount", [&](auto c) { return ctx.Context_GetParamCount(c); }, 0},
      {"AppendParam", [&](auto c) { return uint32_t{ctx.Context_AppendParam(c, &value)}; }, 0},
      {"GetParam", [&](auto c) { return uint32_t{ctx.Context_GetParam(c, 0, &value)}; }, 0},
      {"AppendNamedParam",
       [&](auto c) { return uint32_t{ctx.Context_AppendNamedParam(c, "n", &value)}; }, 0},
      {"GetNamedParam",
       [&](auto c) { return uint32_t{ctx.Context_GetNamedParam(c, 0, buffer, 8, &value)}; }, 0},
      {"GetReturnCode", [&](auto c) { return ctx.Context_GetReturnCode(c); }, 0xFFFFFFFFu},
      {"SetReturnCode", [&](auto c) { return uint32_t{ctx.Context_SetReturnCode(c, 1)}; }, 0},
      {"GetReturnValCount", [&](auto c) { return ctx.Context_GetReturnValCount(c); }, 0xFFFFFFFFu},
      {"AppendReturnVal", [&](auto c) { return uint32_t{ctx.Context_AppendReturnVal(c, &value)}; },
       0},
      {"GetReturnVal", [&](auto c) { return uint32_t{ctx.Context_GetReturnVal(c, 0, &value)}; }, 0},
      {"AppendNamedReturnVal",
       [&](auto c) { return uint32_t{ctx.Context_AppendNamedReturnVal(c, "n", &value)}; }, 0},
      {"GetNamedReturnVal",
       [&](auto c) { return uint32_t{ctx.Context_GetNamedReturnVal(c, 0, buffer, 8, &value)}; }, 0},
      {"SetOps", [&](auto c) { return uint32_t{ctx.Context_SetOps(c, 1, &value)}; }, 0},
  };
  testing::CapturedLog log(kLogDebug);
  // 18 functions with 5 handles each make 90 calls.
  for (const auto& call : calls) {
    for (size_t i = 0; i < std::size(handles); ++i) {
      SCOPED_TRACE(std::string(call.name) + " handle " + std::to_string(i));
      // Without this, a message logged by an earlier call would satisfy the check for this one.
      log.Clear();
      EXPECT_EQ(call.call(handles[i]), call.failure);
      EXPECT_TRUE(log.Contains("invalid channel context pointer"));
    }
  }
  // Nothing was written through the outputs.
  EXPECT_STREQ(buffer, "keep");
  // Also shows that Context_GetReturnVal did not reach its Variant_Clear, which would have emptied
  // the record.
  EXPECT_EQ(value.type, KYX_VT_UI4);
  EXPECT_EQ(fake.tag, kContextHandleTag);
}

}  // namespace
}  // namespace kyx
