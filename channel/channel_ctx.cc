/*
 * Builds, reads and codes one RPC message. A sender fills a context through the setters and append
 * calls, and XdrChannelCtx then picks EncodeCtx or DecodeCtx by the codec's direction. Both walk
 * the same fields in the same order, so a change to one needs the matching change in the other. A
 * deferred answer takes two SetOps calls: op 2 marks the context, and op 3 turns it into a reply
 * and gives it to the installed sender. Shared state is limited to the atomic id counter, the
 * atomic sender pointer and a per-thread chain of watches.
 */
#include "channel/channel_ctx.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "channel/ctx_format.h"

namespace kyx {
namespace {

// The id of the last context created in this process (wraps as a u32).
std::atomic<uint32_t> gLastContextId{0};

// The sender behind SetOps op 3; installed by the channel endpoint.
std::atomic<ThreadReplySender> gThreadReplySender{nullptr};

// The innermost watch of this thread (see CallbackContextWatch).
thread_local CallbackContextWatch* tContextWatch = nullptr;

}  // namespace

// Pushes this watch onto the calling thread's chain, keeping the previous head in outer_ so that
// SetOps can walk outwards from the innermost one.
CallbackContextWatch::CallbackContextWatch(const ChannelCtx* context)
    : context_(context), outer_(tContextWatch) {
  tContextWatch = this;
}

CallbackContextWatch::~CallbackContextWatch() {
  // Restoring the saved head is right only when watches end in reverse order of creation and on
  // the thread that made them, as scoped locals do.
  tContextWatch = outer_;
}

void SetThreadReplySender(ThreadReplySender sender) {
  // Release pairs with the acquire load in SetOps, so whatever was written before the install is
  // visible to a thread that calls the sender.
  gThreadReplySender.store(sender, std::memory_order_release);
}

// fetch_add returns the old count, so adding 1 gives this context its own number. Relaxed order is
// enough because the counter guards no other data.
ChannelCtx::ChannelCtx() : contextId_(gLastContextId.fetch_add(1, std::memory_order_relaxed) + 1) {}

ChannelCtx::~ChannelCtx() {
  params_.clear();
  returnVals_.clear();
  header_.clear();
  command_.Clear();
}

void ChannelCtx::SetObjectAndRequestId(uint32_t objectHandle, uint32_t requestId) {
  // Clearing first keeps the header at two entries when the ids are set again. Position matters:
  // the getter reads the handle from index 0 and the request id from index 1.
  header_.clear();
  header_.emplace_back(objectHandle);
  header_.emplace_back(requestId);
}

bool ChannelCtx::GetObjectAndRequestId(uint32_t* objectHandle, uint32_t* requestId) const {
  // DecodeCtx accepts any header count, so this test is what keeps the two index reads below in
  // range.
  if (header_.size() != kCtxHeaderEntries) return false;
  if (objectHandle != nullptr) *objectHandle = header_[0].value.ui4;
  if (requestId != nullptr) *requestId = header_[1].value.ui4;
  return true;
}

void ChannelCtx::SetCommand(uint32_t command) {
  command_.SetUInt32(command);
}

uint32_t ChannelCtx::GetCommand() const {
  // A string command keeps a pointer in its value, so reading it as a number would return address
  // bits.
  if (command_.type == KYX_VT_STRING) return 0;
  return command_.value.ui4;
}

bool ChannelCtx::SetNamedCommand(const char* name) {
  if (name == nullptr) return false;
  command_.SetString(name);
  return true;
}

std::string ChannelCtx::GetNamedCommand() const {
  if (command_.type != KYX_VT_STRING || command_.value.str == nullptr) return std::string();
  return std::string(command_.value.str);
}

void ChannelCtx::AppendParam(const Variant& value) {
  AppendNamedParam(std::string(), value);
}

void ChannelCtx::AppendNamedParam(const std::string& name, const Variant& value) {
  // Each entry has its own allocation, so a Variant pointer from GetParam stays valid while later
  // appends grow the vector. It dies with ClearParams or the context.
  params_.push_back(std::make_unique<ChannelCtxValue>(ChannelCtxValue{name, value}));
}

void ChannelCtx::AppendReturnVal(const Variant& value) {
  AppendNamedReturnVal(std::string(), value);
}

void ChannelCtx::AppendNamedReturnVal(const std::string& name, const Variant& value) {
  returnVals_.push_back(std::make_unique<ChannelCtxValue>(ChannelCtxValue{name, value}));
}

Variant* ChannelCtx::At(ValueList& list, int32_t index, std::string* name) {
  // With two entries, indexes 0 and 1 pass while -1 and 2 give null. The result points into the
  // entry itself, so writing through it changes the context.
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return nullptr;
  ChannelCtxValue* entry = list[static_cast<size_t>(index)].get();
  if (name != nullptr) *name = entry->name;
  return &entry->value;
}

Variant* ChannelCtx::GetParam(int32_t index) {
  return At(params_, index, nullptr);
}

Variant* ChannelCtx::GetNamedParam(int32_t index, std::string* name) {
  return At(params_, index, name);
}

Variant* ChannelCtx::GetReturnVal(int32_t index) {
  return At(returnVals_, index, nullptr);
}

Variant* ChannelCtx::GetNamedReturnVal(int32_t index, std::string* name) {
  return At(returnVals_, index, name);
}

void ChannelCtx::GetExtraFields(bool* abortFlag, uint32_t* abortError) const {
  if (abortFlag != nullptr) *abortFlag = abortFlag_;
  if (abortError != nullptr) *abortError = abortError_;
}

bool ChannelCtx::SetOps(uint32_t op, const Variant& value) {
  bool flag = value.value.ui4 != 0;
  switch (op) {
    case kCtxOpNoReply:
      noReply = flag;
      return true;
    case kCtxOpDeferReply:
      deferredReply_ = flag;
      return true;
    case kCtxOpSendDeferredReply: {
      if (!deferredReply_) return false;
      contextType_ = kCtxTypeReply;
      ClearParams();
      // Loaded once into a local, so an uninstall between the null test and the call cannot lead
      // to a call through null.
      ThreadReplySender sender = gThreadReplySender.load(std::memory_order_acquire);
      if (sender != nullptr) {
        // Walks the whole chain, because nested callbacks may be watching the same context at more
        // than one level.
        for (CallbackContextWatch* watch = tContextWatch; watch != nullptr; watch = watch->outer_) {
          if (watch->context_ == this) watch->handedOver_ = true;
        }
        // The context belongs to the send path now: touch nothing after.
        sender(this, arrivalHandle);
      }
      return true;
    }
    default:
      return false;
  }
}

ChannelCtx* ChannelCtx::CreateCommandCtx(uint32_t command) {
  auto* ctx = new ChannelCtx;
  ctx->SetType(kCtxTypeRequest);
  ctx->SetObjectAndRequestId(0, 0);
  ctx->SetCommand(command);
  return ctx;
}

ChannelCtx* ChannelCtx::CreateCommandCtxWithParam(uint32_t command, const Variant* parameter) {
  ChannelCtx* ctx = CreateCommandCtx(command);
  if (parameter != nullptr) ctx->AppendParam(*parameter);
  return ctx;
}

ChannelCtx* ChannelCtx::CreateCommandCtxWithTwoParams(uint32_t command, const Variant* first,
                                                      const Variant* second) {
  ChannelCtx* ctx = CreateCommandCtx(command);
  // A null argument is skipped and leaves no gap: with `first` null and `second` set, `second`
  // becomes parameter 0.
  if (first != nullptr) ctx->AppendParam(*first);
  if (second != nullptr) ctx->AppendParam(*second);
  return ctx;
}

// ---------------------------------------------------------------------------
// The coder.

namespace {

// A cheap estimate of the encoding (it assumes strings of up to
// kStringGuess bytes and walks no string), so that a growable stream is
// usually sized once; longer strings only make it grow.
constexpr uint64_t kStringGuess = 48;

uint64_t VariantGuess(const _KYX_RPC_VARIANT& v) {
  // The size is widened to 64 bits before the addition, so a blob near 4 GiB cannot wrap to a tiny
  // estimate.
  if (v.type == KYX_VT_BLOB) return 12 + uint64_t{v.value.blob.size};
  return 8 + kStringGuess;
}

uint64_t ValuesGuess(const std::vector<std::unique_ptr<ChannelCtxValue>>& list) {
  // The 4 covers the count. One unnamed value that is not a blob gives 4 + 12 + 0 + 56 = 72.
  uint64_t n = 4;
  for (const auto& entry : list) n += 12 + entry->name.size() + VariantGuess(entry->value);
  return n;
}

int EncodeValues(XdrCodec* codec, std::vector<std::unique_ptr<ChannelCtxValue>>& list) {
  uint32_t count = static_cast<uint32_t>(list.size());
  int ok = codec->CodeUInt32(&count);
  if (!ok) return 0;
  for (auto& entry : list) {
    // The name travels as a string variant ("" for a positional value).
    ok = codec->EncodeStringVariant(entry->name);
    if (!ok) return 0;
    ok = codec->CodeVariant(entry->value.record());
    if (!ok) return 0;
  }
  return ok;
}

// Reads the count, then name and value pairs, appending to `list` without clearing it. The count
// is taken as signed, so 0x80000000 or more turns negative and yields no entries, without an
// error.
int DecodeValues(XdrCodec* codec, std::vector<std::unique_ptr<ChannelCtxValue>>& list) {
  uint32_t count = 0;
  int ok = codec->CodeUInt32(&count);
  if (!ok) return 0;
  // Every entry takes at least 16 bytes: never reserve beyond what is there.
  int32_t n = static_cast<int32_t>(count);
  // The count comes from the peer, so the reserve is capped by the bytes left: a count of
  // 1,000,000 with 160 bytes remaining reserves 10 slots. The loop still tries every entry and
  // stops at the first failed read.
  if (n > 0) list.reserve(std::min<uint32_t>(static_cast<uint32_t>(n), codec->Remaining() / 16));
  for (int32_t i = 0; i < n; ++i) {
    auto entry = std::make_unique<ChannelCtxValue>();
    // A name that is not a string leaves the value positional.
    ok = codec->DecodeVariantAsString(&entry->name);
    if (!ok) return 0;
    ok = codec->CodeVariant(entry->value.record());
    if (!ok) return 0;
    // Appended only once both name and value have decoded, so a failure never leaves a half-read
    // entry in the list.
    list.push_back(std::move(entry));
  }
  return ok;
}

}  // namespace

int EncodeCtx(XdrCodec* codec, ChannelCtx* ctx) {
  // With a two-entry header, a numeric command and empty lists this gives 12 + 32 + 56 + 4 + 4 + 4
  // + 12 = 124.
  uint64_t guess = 12 + 16 * ctx->header_.size() + VariantGuess(ctx->command_) +
                   ValuesGuess(ctx->params_) + 4 + ValuesGuess(ctx->returnVals_) + 12;
  // The estimate is only a hint. One that does not fit 32 bits is dropped rather than truncated,
  // and encoding goes on without it.
  if (guess <= UINT32_MAX) codec->Reserve(static_cast<uint32_t>(guess));
  uint32_t marker = kCtxFormatMarker;
  int ok = codec->CodeUInt32(&marker);
  if (!ok) return 0;
  ok = codec->CodeUInt32(&ctx->contextType_);
  if (!ok) return 0;
  uint32_t headerCount = static_cast<uint32_t>(ctx->header_.size());
  ok = codec->CodeUInt32(&headerCount);
  if (!ok) return 0;
  for (Variant& v : ctx->header_) {
    ok = codec->CodeVariant(v.record());
    if (!ok) return 0;
  }
  ok = codec->CodeVariant(ctx->command_.record());
  if (!ok) return 0;
  ok = EncodeValues(codec, ctx->params_);
  if (!ok) return 0;
  ok = codec->CodeUInt32(&ctx->returnCode_);
  if (!ok) return 0;
  ok = EncodeValues(codec, ctx->returnVals_);
  if (!ok) return 0;
  // The flags travel as exactly 1 or 0, since the decoder takes only 1 as true.
  char aborted = ctx->aborted_ ? 1 : 0;
  char abortFlag = ctx->abortFlag_ ? 1 : 0;
  codec->CodeChar(&aborted);
  codec->CodeChar(&abortFlag);
  codec->CodeUInt32(&ctx->abortError_);
  return ok;
}

// Header entries and values are appended to what `ctx` already holds, which is why it must be
// freshly constructed. The context id, the deferred mark and the public local fields are not
// coded, so they keep the receiver's own values.
int DecodeCtx(XdrCodec* codec, ChannelCtx* ctx) {
  uint32_t marker = 0;
  int ok = codec->CodeUInt32(&marker);
  // Checked before anything is stored, so input with another marker leaves the context unchanged.
  if (!ok || marker != kCtxFormatMarker) return 0;
  ok = codec->CodeUInt32(&ctx->contextType_);
  if (!ok) return 0;
  uint32_t headerCount = 0;
  ok = codec->CodeUInt32(&headerCount);
  if (!ok) return 0;
  int32_t h = static_cast<int32_t>(headerCount);
  if (h > 0) {
    // Same cap as for the value lists, here at 8 bytes for each header variant: 40 bytes left
    // allow at most 5 reserved slots.
    ctx->header_.reserve(std::min<uint32_t>(static_cast<uint32_t>(h), codec->Remaining() / 8));
  }
  for (int32_t i = 0; i < h; ++i) {
    Variant v;
    ok = codec->CodeVariant(v.record());
    if (!ok) return 0;
    ctx->header_.push_back(std::move(v));
  }
  ctx->command_.Clear();
  ok = codec->CodeVariant(ctx->command_.record());
  if (!ok) return 0;
  ok = DecodeValues(codec, ctx->params_);
  if (!ok) return 0;
  ok = codec->CodeUInt32(&ctx->returnCode_);
  if (!ok) return 0;
  ok = DecodeValues(codec, ctx->returnVals_);
  if (!ok) return 0;
  // An older peer ends here: what is missing keeps its default.
  char aborted = 0;
  char abortFlag = 0;
  uint32_t abortError = 0;
  // These three reads do not touch `ok`, so a message that stops after the return values still
  // succeeds. A flag byte of 2 counts as false.
  if (codec->CodeChar(&aborted)) ctx->aborted_ = aborted == 1;
  if (codec->CodeChar(&abortFlag)) ctx->abortFlag_ = abortFlag == 1;
  if (codec->CodeUInt32(&abortError)) ctx->abortError_ = abortError;
  return ok;
}

int XdrChannelCtx(XdrCodec* codec, ChannelCtx* context) {
  if (codec == nullptr || context == nullptr) return 0;
  switch (codec->GetDirection()) {
    case XDR_ENCODE:
      return EncodeCtx(codec, context);
    case XDR_DECODE:
      return DecodeCtx(codec, context);
    default:
      return 0;
  }
}

}  // namespace kyx
