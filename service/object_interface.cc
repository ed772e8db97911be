/*
 * Carries the exported object and context calls over to the core's Channel, ChannelObj and
 * ChannelCtx. A call checks its handle, casts it to the core type and turns the core's answer into
 * the public result. Creating an object needs a channel and an async queue on the calling thread,
 * and destroying one must happen on the thread that owns it. A context is then made from the
 * object, sent with Invoke and freed with DestroyContext.
 */
#include "service/object_interface.h"

#include <cstring>
#include <string>

#include "channel/capability.h"
#include "channel/channel.h"
#include "channel/channel_ctx.h"
#include "channel/channel_obj.h"
#include "foundation/log.h"
#include "platform/thread.h"
#include "service/current_thread.h"
#include "service/interface_guard.h"

namespace kyx {

// The object options callers pass are the option bits the core sends in
// CREATEOBJECT's frame header.
static_assert(KYX_OBJECT_OPTION_ANY_THREAD == kScOptAnyThread);
static_assert(KYX_OBJECT_OPTION_RUVO == kScOptRuvo);

namespace {

// Bits 10 to 15 of the option and capability words; the security mask below covers bits 22 and 23.
constexpr uint32_t kCompressionBits = 0xFC00u;
constexpr uint32_t kSecurityBits = 0xC00000u;
// The side-channel bits of the capability word (NO_TCP, NO_VCHAN, RUVO).
constexpr uint32_t kSideChannelBits = kCapNoTcp | kCapNoVchan | kCapRuvo;

// The public handle is the core object's address under another type, so it is cast back only after
// the validity check. Callers treat null as a refused handle.
ChannelObj* CheckedObject(KYXRPC_ChannelObj* handle) {
  if (!ChannelObj::IsValidChannelObjHandle(handle)) return nullptr;
  return reinterpret_cast<ChannelObj*>(handle);
}

ChannelCtx* CheckedContext(KYXRPC_ChannelCtx* handle) {
  if (!ChannelCtx::IsValidHandle(handle)) return nullptr;
  return reinterpret_cast<ChannelCtx*>(handle);
}

// ChannelObj_CreateExtContext after its trace.
KYX_BOOL CreateExtContext(const char* name, KYXRPC_ChannelObj* handle, uint32_t options,
                          KYXRPC_ChannelCtx** out) {
  // The name is that of the export that was called, so the log lines below show the caller's entry
  // point.
  ChannelObj* object = CheckedObject(handle);
  if (object == nullptr) {
    KYX_LOG(kLogDebug, name, "invalid channel object pointer\n");
    return KYX_FALSE;
  }
  if (out == nullptr) {
    KYX_LOG(kLogDebug, name, "invalid parameter\n");
    return KYX_FALSE;
  }
  // The options are compared with the capabilities only for an object with a TCP side channel;
  // otherwise they are stored as given. A refusal has already been logged by the check itself.
  if (object->HasTcpSideChannel() && !ContextOptionsSupported(options, object->GetCapabilities())) {
    return KYX_FALSE;
  }
  ChannelCtx* context = object->CreateContext();
  if (context == nullptr) {
    KYX_LOG(kLogError, name, "CreateContext failed\n");
    return KYX_FALSE;
  }
  // The options are set before the context is handed out, and the out pointer is written only on
  // success.
  context->options = options;
  *out = reinterpret_cast<KYXRPC_ChannelCtx*>(context);
  return KYX_TRUE;
}

}  // namespace

// Options that ask for none of the three features pass with any capabilities. The log lines name
// ChannelObj_CreateExtContext whoever calls.
bool ContextOptionsSupported(uint32_t options, uint32_t capabilities) {
  const char* kName = "ChannelObj_CreateExtContext()";
  if ((options & kCapMiniRpc) != 0 && (capabilities & kCapMiniRpc) == 0) {
    KYX_LOG(kLogError, kName, "Request MiniRPC format but not supported \n");
    return false;
  }
  uint32_t compression = options & kCompressionBits;
  // One common bit is enough; the capabilities need not cover the whole request. Options 0x0C00
  // against capabilities 0x0400 leave 0x0400 and pass, while against 0x1000 they leave 0 and are
  // refused. The security test below works the same way.
  if (compression != 0 && (compression & capabilities) == 0) {
    KYX_LOG(kLogError, kName, "Need comp %x but we only support %x \n", compression, capabilities);
    return false;
  }
  uint32_t security = options & kSecurityBits;
  if (security != 0 && (security & capabilities) == 0) {
    KYX_LOG(kLogError, kName, "Sec option does not match opt: %x cap :%x\n", security,
            capabilities);
    return false;
  }
  return true;
}

KYX_BOOL Channel_CreateChannelObject(const char* name, const ::_KYXRPC_ObjectNotifySink* sink,
                                     void* userData, uint32_t options, KYXRPC_ChannelObj** object) {
  const char* kName = "Channel_CreateChannelObject()";
  return GuardedCall(kName, KYX_FALSE, [&](FunctionTrace&) {
    if (object == nullptr) {
      KYX_LOG(kLogDebug, kName, "object handle is null");
      return KYX_FALSE;
    }
    // The object is created in the calling thread's own channel, so a thread without a channel, or
    // without an async queue, is refused before anything is made.
    Channel* channel = Channel::GetCurrentThreadChannel();
    if (channel == nullptr) {
      KYX_LOG(kLogDebug, kName, "channel not existed");
      return KYX_FALSE;
    }
    if (GetCurrentThreadQueue() == nullptr) {
      KYX_LOG(kLogDebug, kName, "Async queue does not existed");
      return KYX_FALSE;
    }
    if (name == nullptr) return KYX_FALSE;
    ChannelObj* created = nullptr;
    // The public sink record and the core's have one layout (both asserted).
    bool ok = channel->CreateChannelObject(
        name, reinterpret_cast<const kyx::_KYXRPC_ObjectNotifySink*>(sink), userData, options,
        &created);
    // On failure the caller's pointer keeps its old value.
    if (ok) *object = reinterpret_cast<KYXRPC_ChannelObj*>(created);
    return ToAbi(ok);
  });
}

KYX_BOOL Channel_DestroyChannelObject(KYXRPC_ChannelObj* handle) {
  const char* kName = "Channel_DestroyChannelObject()";
  return GuardedCall(kName, KYX_FALSE, [&](FunctionTrace&) {
    ChannelObj* object = CheckedObject(handle);
    if (object == nullptr) {
      KYX_LOG(kLogDebug, kName, "invalid pointer\n");
      return KYX_FALSE;
    }
    uint32_t owner = object->GetOwnerThreadId();
    // Only the owning thread may destroy the object; a call from another thread changes nothing.
    if (owner != platform::CurrentThreadId()) {
      KYX_LOG(kLogDebug, kName, "wrong thread detected\n");
      return KYX_FALSE;
    }
    Channel* channel = object->GetChannel();
    if (channel == nullptr) {
      KYX_LOG(kLogDebug, kName, "object created with no channel\n");
      return KYX_FALSE;
    }
    // Destruction takes two steps: first by thread and object handle, then by name in the channel.
    // If this one fails, the second is not tried.
    if (!channel->DestroyObjectOnThread(owner, object->GetObjectHandle())) {
      KYX_LOG(kLogDebug, kName, "cannot destroy object from the current apartment\n");
      return KYX_FALSE;
    }
    // A copy: the object (and its name) is deleted inside.
    std::string name = object->GetName();
    if (!channel->DestroyChannelObject(name, false)) {
      KYX_LOG(kLogDebug, kName, "cannot destroy object from the current channel\n");
      return KYX_FALSE;
    }
    return KYX_TRUE;
  });
}

// Returns -1 for a handle that fails the check.
int32_t ChannelObj_GetObjectState(KYXRPC_ChannelObj* handle) {
  const char* kName = "ChannelObj_GetObjectState()";
  return GuardedCall(kName, int32_t{-1}, [&](FunctionTrace&) {
    ChannelObj* object = CheckedObject(handle);
    if (object == nullptr) {
      KYX_LOG(kLogDebug, kName, "invalid pointer\n");
      return int32_t{-1};
    }
    return object->GetObjectState();
  });
}

KYX_BOOL ChannelObj_GetObjectName(KYXRPC_ChannelObj* handle, char* buffer, uint32_t* size) {
  const char* kName = "ChannelObj_GetObjectName()";
  return GuardedCall(kName, KYX_FALSE, [&](FunctionTrace&) {
    ChannelObj* object = CheckedObject(handle);
    if (object == nullptr || size == nullptr) {
      KYX_LOG(kLogDebug, kName, "invalid pointer");
      return KYX_FALSE;
    }
    const std::string& name = object->GetName();
    size_t length = name.size();
    // A null buffer or a size of 0 asks for the space needed: the name's length plus one for the
    // terminator, reported as success.
    if (buffer == nullptr || *size == 0) {
      *size = static_cast<uint32_t>(length + 1);
      return KYX_TRUE;
    }
    // The terminator needs a byte too, so a size equal to the length already truncates. For a name
    // of 5 characters, size 6 copies all 5 and succeeds; size 5 copies 4, sets the size to 5 and
    // returns false. After a truncation the size holds the bytes written, not the bytes needed, so
    // the caller has to ask again with a null buffer.
    size_t n = *size > length ? length : *size - 1;
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
    *size = static_cast<uint32_t>(n + 1);
    if (n != length) {
      KYX_LOG(kLogDebug, kName, "Object name has been truncated due to the limited size");
      return KYX_FALSE;
    }
    return KYX_TRUE;
  });
}

KYX_BOOL ChannelObj_CreateContext(KYXRPC_ChannelObj* object, KYXRPC_ChannelCtx** context) {
  const char* kName = "ChannelObj_CreateContext()";
  // Options 0 request no feature, so the capability check cannot refuse them. Unlike the extended
  // call, this one goes through CatchAll, which hands the lambda no trace.
  return CatchAll(kName, KYX_FALSE, [&] { return CreateExtContext(kName, object, 0, context); });
}

KYX_BOOL ChannelObj_CreateExtContext(KYXRPC_ChannelObj* object, uint32_t options,
                                     KYXRPC_ChannelCtx** context) {
  const char* kName = "ChannelObj_CreateExtContext()";
  return GuardedCall(kName, KYX_FALSE, [&](FunctionTrace&) {
    return CreateExtContext(kName, object, options, context);
  });
}

KYX_BOOL ChannelObj_DestroyContext(KYXRPC_ChannelCtx* handle) {
  const char* kName = "ChannelObj_DestroyContext()";
  return GuardedCall(kName, KYX_FALSE, [&](FunctionTrace&) {
    ChannelCtx* context = CheckedContext(handle);
    if (context == nullptr) {
      KYX_LOG(kLogDebug, kName, "invalid channel context pointer\n");
      return KYX_FALSE;
    }
    // The context ends here, so the handle must not be used again, and a context needs this call
    // once it is no longer wanted.
    delete context;
    return KYX_TRUE;
  });
}

// Both handles are checked before anything is sent; the result is that of the object's send, and
// the callback and its userData are passed on as given.
KYX_BOOL ChannelObj_Invoke(KYXRPC_ChannelObj* objectHandle, KYXRPC_ChannelCtx* contextHandle,
                           const ::_KYXRPC_RequestCallback* callback, void* userData) {
  const char* kName = "ChannelObj_Invoke()";
  return GuardedCall(kName, KYX_FALSE, [&](FunctionTrace&) {
    ChannelObj* object = CheckedObject(objectHandle);
    if (object == nullptr) {
      KYX_LOG(kLogDebug, kName, "invalid channel object pointer\n");
      return KYX_FALSE;
    }
    ChannelCtx* context = CheckedContext(contextHandle);
    if (context == nullptr) {
      KYX_LOG(kLogDebug, kName, "invalid channel context pointer\n");
      return KYX_FALSE;
    }
    // The public callback record and the core's have one layout (both
    // asserted); the one-byte flag of the abort callback is the same.
    return ToAbi(object->SendContextAsRequest(
        context, reinterpret_cast<const kyx::_KYXRPC_RequestCallback*>(callback), userData));
  });
}

KYX_BOOL Channel_IsSideChannelAvailable(uint32_t type) {
  const char* kName = "Channel_IsSideChannelAvailable()";
  return GuardedCall(kName, KYX_FALSE, [&](FunctionTrace&) {
    // The answer is that of the calling thread's channel, so a thread without one gets false.
    Channel* channel = Channel::GetCurrentThreadChannel();
    if (channel == nullptr) {
      KYX_LOG(kLogError, kName, "Current thread has not been initialized.\n");
      return KYX_FALSE;
    }
    return ToAbi(channel->IsSideChannelAvailable(type));
  });
}

KYX_BOOL ChannelObj_RequestSideChannel(KYXRPC_ChannelObj* handle, uint32_t type, const char* name) {
  const char* kName = "ChannelObj_RequestSideChannel()";
  FunctionTrace trace(kLogTrace, kName, nullptr, "");
  ChannelObj* object = CheckedObject(handle);
  if (object == nullptr) {
    KYX_LOG(kLogError, kName, "Invalid channel object pointer (0x%p).\n",
            static_cast<void*>(handle));
    return KYX_FALSE;
  }
  return ToAbi(object->RequestSideChannel(type, name));
}

// Combines two sources: the side-channel bits come from the peer's options and the rest from the
// object's own capabilities. If kCapNoTcp is set in the capabilities but not by the peer, it is
// reported as clear.
KYX_BOOL ChannelObj_GetObjectOptions(KYXRPC_ChannelObj* handle, uint32_t* options) {
  const char* kName = "ChannelObj_GetObjectOptions()";
  FunctionTrace trace(kLogTrace, kName, nullptr, "");
  ChannelObj* object = CheckedObject(handle);
  if (object == nullptr || options == nullptr) {
    KYX_LOG(kLogError, kName, "Invalid channel object pointer (0x%p).\n",
            static_cast<void*>(handle));
    return KYX_FALSE;
  }
  *options = (object->GetCapabilities() & ~kSideChannelBits) |
             (object->GetPeerScOptions() & kSideChannelBits);
  return KYX_TRUE;
}

int32_t ChannelObj_GetObjectStateByName(const char* name) {
  FunctionTrace trace(kLogTrace, "ChannelObj_GetObjectStateByName()", nullptr, "name: %s",
                      name != nullptr ? name : "");
  Channel* channel = Channel::GetCurrentThreadChannel();
  // A thread without a channel and a null name both give -1. The trace above runs before this
  // check, so it puts an empty string in place of a null name.
  if (channel == nullptr || name == nullptr) return -1;
  return channel->GetObjectStateByName(name);
}

}  // namespace kyx
