/*
 * Flat functions that let a caller read and fill a ChannelCtx through an opaque handle. Each one
 * passes a body to WithContext, which refuses a handle that is not live before the body can touch
 * the object, and gives that function's own failure value. Values cross the boundary as
 * _KYX_RPC_VARIANT records: inputs are wrapped in a Variant before they are stored, outputs are
 * filled with Variant_Copy, so caller and context hold separate values. The two named getters
 * share GetNamedValue and differ only in the list they look in.
 */
#include "service/context_interface.h"

#include <climits>
#include <cstring>
#include <string>

#include "channel/channel_ctx.h"
#include "channel/variant.h"
#include "foundation/log.h"
#include "service/interface_guard.h"

namespace kyx {

namespace {

constexpr char kInvalidContext[] = "invalid channel context pointer\n";
constexpr char kInvalidParameter[] = "invalid parameter\n";

// Runs body(context) for a live context; `failure` (logged) otherwise.
template <typename Result, typename Body>
Result WithContext(const char* name, KYXRPC_ChannelCtx* handle, Result failure, Body&& body) {
  // Result is deduced from `failure`, and both returns of this lambda must deduce to that same
  // type. A body therefore has to return exactly it, which is why callers write uint32_t{0} and
  // not a plain 0.
  return GuardedCall(name, failure, [&](FunctionTrace&) {
    // Must come before the cast and any dereference: the pointer may be null, freed or of another
    // kind.
    if (!ChannelCtx::IsValidHandle(handle)) {
      KYX_LOG(kLogDebug, name, "%s", kInvalidContext);
      return failure;
    }
    return body(*reinterpret_cast<ChannelCtx*>(handle));
  });
}

// Copies `text` into buffer[size] with truncation, always terminated;
// true when it fitted. `size` is at least 1.
bool CopyTruncated(const std::string& text, char* buffer, int32_t size) {
  // A size of 0 would wrap to a huge room here, so callers rule out sizes below 1 first. Example:
  // "getClipboard" with size 5 gives room 4, copies "getC", puts the terminator in buffer[4] and
  // returns false.
  size_t room = static_cast<size_t>(size) - 1;
  size_t n = text.size() < room ? text.size() : room;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size();
}

// The named getters of parameters and return values. `lookup` gives the
// value at an index and its name (null value beyond the list).
template <typename Lookup>
KYX_BOOL GetNamedValue(const char* name, uint32_t index, char* nameBuffer, int32_t nameSize,
                       _KYX_RPC_VARIANT* out, Lookup&& lookup) {
  std::string valueName;
  // An index above INT_MAX would turn negative in the cast, so it counts as beyond the list and
  // lookup is not called.
  Variant* value = index <= static_cast<uint32_t>(INT_MAX)
                       ? lookup(static_cast<int32_t>(index), &valueName)
                       : nullptr;
  // Makes a missing value report an empty name, whatever lookup left in the string.
  if (value == nullptr) valueName.clear();
  // The name is written before the value is checked, so a call that fails below still leaves a
  // terminated name in the buffer. A null buffer means that the name is not wanted, and nameSize
  // is then ignored.
  if (nameBuffer != nullptr) {
    // The size test comes first because CopyTruncated needs at least 1; with a smaller size
    // nothing is written.
    if (nameSize <= 0 || !CopyTruncated(valueName, nameBuffer, nameSize)) {
      KYX_LOG(kLogDebug, name, "buffer too small\n");
      return KYX_FALSE;
    }
  }
  if (value == nullptr) {
    KYX_LOG(kLogDebug, name, "not a valid value\n");
    return KYX_FALSE;
  }
  // Checked last, so a call without `out` returns false but has already delivered the name.
  if (out == nullptr) {
    KYX_LOG(kLogDebug, name, "%s", kInvalidParameter);
    return KYX_FALSE;
  }
  return ToAbi(Variant_Copy(out, value->record()));
}

}  // namespace

uint32_t Context_GetId(KYXRPC_ChannelCtx* handle) {
  return WithContext("Context_GetId()", handle, uint32_t{0},
                     [](ChannelCtx& context) { return context.GetContextId(); });
}

uint32_t Context_GetCommand(KYXRPC_ChannelCtx* handle) {
  // 0 could not mark failure here, as a context with a named command reports 0 too.
  return WithContext("Context_GetCommand()", handle, uint32_t{0xFFFFFFFFu},
                     [](ChannelCtx& context) { return context.GetCommand(); });
}

KYX_BOOL Context_SetCommand(KYXRPC_ChannelCtx* handle, uint32_t command) {
  return WithContext("Context_SetCommand()", handle, KYX_FALSE, [&](ChannelCtx& context) {
    context.SetCommand(command);
    return KYX_TRUE;
  });
}

KYX_BOOL Context_GetNamedCommand(KYXRPC_ChannelCtx* handle, char* buffer, int32_t size) {
  const char* kName = "Context_GetNamedCommand()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    if (buffer == nullptr || size <= 0) {
      KYX_LOG(kLogDebug, kName, "%s", kInvalidParameter);
      return KYX_FALSE;
    }
    // A name that is too long still leaves its terminated beginning in the buffer, although the
    // call returns false. An unset name is a success with an empty string.
    if (!CopyTruncated(context.GetNamedCommand(), buffer, size)) {
      KYX_LOG(kLogDebug, kName, "command is truncated on limited buffer\n");
      return KYX_FALSE;
    }
    return KYX_TRUE;
  });
}

KYX_BOOL Context_SetNamedCommand(KYXRPC_ChannelCtx* handle, const char* name) {
  const char* kName = "Context_SetNamedCommand()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    if (name == nullptr) {
      KYX_LOG(kLogDebug, kName, "%s", kInvalidParameter);
      return KYX_FALSE;
    }
    // The context may refuse the name, so its own result is passed on. Setting a name also resets
    // the numeric command to 0.
    return ToAbi(context.SetNamedCommand(name));
  });
}

uint32_t Context_GetParamCount(KYXRPC_ChannelCtx* handle) {
  // A bad handle and an empty list both give 0 here, unlike Context_GetReturnValCount.
  return WithContext("Context_GetParamCount()", handle, uint32_t{0},
                     [](ChannelCtx& context) { return context.GetParamCount(); });
}

KYX_BOOL Context_AppendParam(KYXRPC_ChannelCtx* handle, const _KYX_RPC_VARIANT* value) {
  const char* kName = "Context_AppendParam()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    if (value == nullptr) {
      KYX_LOG(kLogDebug, kName, "%s", kInvalidParameter);
      return KYX_FALSE;
    }
    // The context keeps its own copy, so the caller may change or clear its record straight
    // afterwards.
    context.AppendParam(Variant(value));
    return KYX_TRUE;
  });
}

KYX_BOOL Context_GetParam(KYXRPC_ChannelCtx* handle, int32_t index, _KYX_RPC_VARIANT* out) {
  const char* kName = "Context_GetParam()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    // On this and the other failure paths `out` keeps its old content, whereas
    // Context_GetReturnVal clears it.
    if (index < 0 || out == nullptr) {
      KYX_LOG(kLogDebug, kName, "%s", kInvalidParameter);
      return KYX_FALSE;
    }
    Variant* value = context.GetParam(index);
    if (value == nullptr) return KYX_FALSE;
    return ToAbi(Variant_Copy(out, value->record()));
  });
}

KYX_BOOL Context_AppendNamedParam(KYXRPC_ChannelCtx* handle, const char* name,
                                  const _KYX_RPC_VARIANT* value) {
  const char* kName = "Context_AppendNamedParam()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    if (name == nullptr || value == nullptr) {
      KYX_LOG(kLogDebug, kName, "%s", kInvalidParameter);
      return KYX_FALSE;
    }
    // Named and unnamed parameters share one list and one numbering: after one of each, the named
    // one is at index 1 and the count is 2.
    context.AppendNamedParam(name, Variant(value));
    return KYX_TRUE;
  });
}

KYX_BOOL Context_GetNamedParam(KYXRPC_ChannelCtx* handle, uint32_t index, char* nameBuffer,
                               int32_t nameSize, _KYX_RPC_VARIANT* out) {
  const char* kName = "Context_GetNamedParam()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    return GetNamedValue(
        kName, index, nameBuffer, nameSize, out,
        [&](int32_t i, std::string* valueName) { return context.GetNamedParam(i, valueName); });
  });
}

uint32_t Context_GetReturnCode(KYXRPC_ChannelCtx* handle) {
  return WithContext("Context_GetReturnCode()", handle, uint32_t{0xFFFFFFFFu},
                     [](ChannelCtx& context) { return context.GetReturnCode(); });
}

KYX_BOOL Context_SetReturnCode(KYXRPC_ChannelCtx* handle, uint32_t code) {
  return WithContext("Context_SetReturnCode()", handle, KYX_FALSE, [&](ChannelCtx& context) {
    context.SetReturnCode(code);
    return KYX_TRUE;
  });
}

uint32_t Context_GetReturnValCount(KYXRPC_ChannelCtx* handle) {
  // 0 is a valid count, so failure is 0xFFFFFFFF; a caller must test for it before using the
  // result as a loop bound.
  return WithContext("Context_GetReturnValCount()", handle, uint32_t{0xFFFFFFFFu},
                     [](ChannelCtx& context) { return context.GetReturnValCount(); });
}

KYX_BOOL Context_AppendReturnVal(KYXRPC_ChannelCtx* handle, const _KYX_RPC_VARIANT* value) {
  const char* kName = "Context_AppendReturnVal()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    if (value == nullptr) {
      KYX_LOG(kLogDebug, kName, "%s", kInvalidParameter);
      return KYX_FALSE;
    }
    context.AppendReturnVal(Variant(value));
    return KYX_TRUE;
  });
}

KYX_BOOL Context_GetReturnVal(KYXRPC_ChannelCtx* handle, uint32_t index, _KYX_RPC_VARIANT* out) {
  const char* kName = "Context_GetReturnVal()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    if (out == nullptr) {
      KYX_LOG(kLogDebug, kName, "%s", kInvalidParameter);
      return KYX_FALSE;
    }
    // Clearing before the index checks means that an index beyond the list leaves an empty record,
    // not a stale one. It also means that `out` must already be a valid record on entry, since its
    // old content is released. A bad handle returns earlier and leaves it alone.
    Variant_Clear(out);
    if (index > static_cast<uint32_t>(INT_MAX)) return KYX_FALSE;
    Variant* value = context.GetReturnVal(static_cast<int32_t>(index));
    if (value == nullptr) return KYX_FALSE;
    return ToAbi(Variant_Copy(out, value->record()));
  });
}

KYX_BOOL Context_AppendNamedReturnVal(KYXRPC_ChannelCtx* handle, const char* name,
                                      const _KYX_RPC_VARIANT* value) {
  const char* kName = "Context_AppendNamedReturnVal()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    if (name == nullptr || value == nullptr) {
      KYX_LOG(kLogDebug, kName, "%s", kInvalidParameter);
      return KYX_FALSE;
    }
    context.AppendNamedReturnVal(name, Variant(value));
    return KYX_TRUE;
  });
}

KYX_BOOL Context_GetNamedReturnVal(KYXRPC_ChannelCtx* handle, uint32_t index, char* nameBuffer,
                                   int32_t nameSize, _KYX_RPC_VARIANT* out) {
  const char* kName = "Context_GetNamedReturnVal()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    return GetNamedValue(
        kName, index, nameBuffer, nameSize, out,
        [&](int32_t i, std::string* valueName) { return context.GetNamedReturnVal(i, valueName); });
  });
}

KYX_BOOL Context_SetOps(KYXRPC_ChannelCtx* handle, uint32_t op, const _KYX_RPC_VARIANT* value) {
  const char* kName = "Context_SetOps()";
  return WithContext(kName, handle, KYX_FALSE, [&](ChannelCtx& context) {
    if (value == nullptr) {
      KYX_LOG(kLogDebug, kName, "not a valid value\n");
      return KYX_FALSE;
    }
    // Which `op` codes exist is decided by ChannelCtx::SetOps; one it does not know comes back as
    // false.
    return ToAbi(context.SetOps(op, Variant(value)));
  });
}

}  // namespace kyx
