// ChannelCtx: one RPC message between the peers (request, reply, one-way
// request or channel command), and XdrChannelCtx, the coder of its wire form
// (channel/ctx_format.h).
//
// A context is not reference counted: exactly one party owns it at a time
// (the application that builds it, the connection that encodes it, the
// object thread that consumes it). It has no lock; it is used by the thread
// that owns it at that moment. Only the id counter is shared (atomic).
#ifndef KYX_CHANNEL_CHANNEL_CTX_H_
#define KYX_CHANNEL_CHANNEL_CTX_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel/safe_handle.h"
#include "channel/variant.h"
#include "channel/xdr_codec.h"

namespace kyx {

// contextType values. 2 is not used.
enum ChannelCtxType : uint32_t {
  kCtxTypeRequest = 1,  // the sender waits for a reply
  kCtxTypeReply = 3,
  kCtxTypeOneWay = 4,  // no reply is ever sent
};

// The operations of ChannelCtx::SetOps.
enum ChannelCtxOp : uint32_t {
  kCtxOpNoReply = 1,
  kCtxOpDeferReply = 2,
  kCtxOpSendDeferredReply = 3,
};

// One parameter or return value. An empty name marks a positional value;
// positional and named values share one list and one index space.
struct ChannelCtxValue {
  std::string name;
  Variant value;
};

class ChannelCtx;

// Sends `context` (a deferred request already turned into its reply) through
// the Channel registered for the calling thread, using `arrivalHandle` as the
// side-channel handle; ownership passes to the send path. Returns false, with
// the context still the caller's, when the calling thread has no Channel.
using ThreadReplySender = bool (*)(ChannelCtx* context, uint32_t arrivalHandle);

// Installs the sender that SetOps op 3 uses (the channel endpoint does, once;
// null uninstalls). Until one is installed op 3 behaves as on a thread
// without a Channel.
void SetThreadReplySender(ThreadReplySender sender);

// Watches, on the calling thread, the context handed to a request callback.
// A deferred answer sent from inside that callback (SetOps op 3) hands the
// context to the send path, which frees it; its address may then be reused
// at once by a new context (of this or another thread), so the caller asks
// this watch, never the address, whether the context is still its own.
// Watches nest (a callback may pump further callbacks).
class CallbackContextWatch {
 public:
  explicit CallbackContextWatch(const ChannelCtx* context);
  ~CallbackContextWatch();
  CallbackContextWatch(const CallbackContextWatch&) = delete;
  CallbackContextWatch& operator=(const CallbackContextWatch&) = delete;
  // True once the watched context was handed to the send path.
  bool HandedOver() const { return handedOver_; }

 private:
  friend class ChannelCtx;
  const ChannelCtx* context_;
  bool handedOver_ = false;
  CallbackContextWatch* outer_;
};

class ChannelCtx : public SafeHandle<kContextHandleTag> {
 public:
  // Tag set; id from the process-wide counter (the first context of the
  // process gets 1); type request; lists and command empty; rest 0/false.
  ChannelCtx();
  // Destroys every value, the header and the command; the tag is cleared.
  ~ChannelCtx() override;
  ChannelCtx(const ChannelCtx&) = delete;
  ChannelCtx& operator=(const ChannelCtx&) = delete;

  // The interface's check of a context handle; never faults.
  static bool IsValidHandle(const void* handle) {
    return IsValid(static_cast<const ChannelCtx*>(handle));
  }

  uint32_t GetContextId() const { return contextId_; }
  uint32_t GetType() const { return contextType_; }
  void SetType(uint32_t type) { contextType_ = type; }

  // The header becomes exactly (objectHandle, requestId) as two u32 variants.
  void SetObjectAndRequestId(uint32_t objectHandle, uint32_t requestId);
  // False, outputs untouched, unless the header holds exactly two entries;
  // otherwise the low 32 bits of each, whatever its type. Null outputs are
  // skipped.
  bool GetObjectAndRequestId(uint32_t* objectHandle, uint32_t* requestId) const;
  size_t GetHeaderCount() const { return header_.size(); }

  // Numeric command (a string command is freed).
  void SetCommand(uint32_t command);
  // 0 for a string command; else the low 32 bits (0 when never set).
  uint32_t GetCommand() const;
  // False for null; else the command becomes a copy of the name.
  bool SetNamedCommand(const char* name);
  // The command's string, or "" when it is not a string.
  std::string GetNamedCommand() const;
  const Variant& command() const { return command_; }

  // Appends a deep copy of `value` (with `name`; "" for a positional value).
  void AppendParam(const Variant& value);
  void AppendNamedParam(const std::string& name, const Variant& value);
  uint32_t GetParamCount() const { return static_cast<uint32_t>(params_.size()); }
  // Null when index is negative or not below the count.
  Variant* GetParam(int32_t index);
  // As GetParam; copies the name out first (when name is not null).
  Variant* GetNamedParam(int32_t index, std::string* name);
  void ClearParams() { params_.clear(); }

  void SetReturnCode(uint32_t code) { returnCode_ = code; }
  uint32_t GetReturnCode() const { return returnCode_; }
  void AppendReturnVal(const Variant& value);
  void AppendNamedReturnVal(const std::string& name, const Variant& value);
  uint32_t GetReturnValCount() const { return static_cast<uint32_t>(returnVals_.size()); }
  Variant* GetReturnVal(int32_t index);
  Variant* GetNamedReturnVal(int32_t index, std::string* name);
  void ClearReturnVals() { returnVals_.clear(); }

  // The abort mark of a reply: the peer's, or set here for a request that
  // completes locally because it could not be sent.
  bool IsAborted() const { return aborted_; }
  void SetAborted(bool abortFlag, uint32_t abortError) {
    aborted_ = true;
    abortFlag_ = abortFlag;
    abortError_ = abortError;
  }
  // Copies out abortFlag and abortError (null outputs skipped).
  void GetExtraFields(bool* abortFlag, uint32_t* abortError) const;

  // The marks of a request. The flag is the low 32 bits of `value` != 0.
  // Op 1 sets noReply, op 2 deferredReply (both true). Op 3: false and no
  // change unless deferredReply is set; otherwise the context becomes a
  // reply (type 3, parameters cleared) and is handed to the thread's
  // Channel (see ThreadReplySender), after which the caller must not touch
  // it; with no Channel on this thread it stays the caller's. True then in
  // both cases. Other ops: false.
  bool SetOps(uint32_t op, const Variant& value);
  bool IsReplyDeferred() const { return deferredReply_; }

  // Local fields the channel core reads and writes directly (see
  // channel/ctx_format.h for which travel and which do not).
  bool noReply = false;
  uint32_t arrivalHandle = 0;
  uint32_t options = 0;
  uint32_t frameScOptions = 0;

  // Channel-command contexts: type request, header (0, 0), numeric command;
  // then one or two parameters (copies), in order. Never null.
  static ChannelCtx* CreateCommandCtx(uint32_t command);
  static ChannelCtx* CreateCommandCtxWithParam(uint32_t command, const Variant* parameter);
  static ChannelCtx* CreateCommandCtxWithTwoParams(uint32_t command, const Variant* first,
                                                   const Variant* second);

 private:
  friend int XdrChannelCtx(XdrCodec* codec, ChannelCtx* context);
  friend int EncodeCtx(XdrCodec* codec, ChannelCtx* context);
  friend int DecodeCtx(XdrCodec* codec, ChannelCtx* context);

  using ValueList = std::vector<std::unique_ptr<ChannelCtxValue>>;
  static Variant* At(ValueList& list, int32_t index, std::string* name);

  uint32_t contextId_;
  uint32_t contextType_ = kCtxTypeRequest;
  std::vector<Variant> header_;
  Variant command_;
  ValueList params_;
  uint32_t returnCode_ = 0;
  ValueList returnVals_;
  bool aborted_ = false;
  bool abortFlag_ = false;
  uint32_t abortError_ = 0;
  bool deferredReply_ = false;
};

// Encodes `context` when the codec's direction is 0, decodes into `context`
// (a freshly constructed one) when it is 1. Nonzero on success; 0 for a null
// codec or context, any other direction, or a failed item. A decode that
// fails leaves whatever was decoded so far in the context; the caller
// destroys it.
int XdrChannelCtx(XdrCodec* codec, ChannelCtx* context);

}  // namespace kyx

#endif  // KYX_CHANNEL_CHANNEL_CTX_H_
