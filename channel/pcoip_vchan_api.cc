/*
 * Forwards virtual-channel calls to the function table held in a record, picking the session-aware
 * or session-less form on each call. A wrapper checks the record, prepares the name if it takes
 * one, picks the entry, and returns the back end's result unchanged. The wrappers keep no state
 * and take no lock, so the record must stay valid and unchanged for the length of a call. Separate
 * from the records, one process-wide atomic slot holds the non-blocking send function.
 */
#include "channel/pcoip_vchan_api.h"

#include <atomic>
#include <cstring>

namespace kyx {

namespace {

// A table name: NUL-terminated, at most 31 characters, zero-padded; or the
// caller's name itself for a record that passes whole names.
class VChanName {
 public:
  // Reads the record, so callers must rule out a null record first. The whole form keeps the
  // caller's pointer without copying. The copied form fills at most size - 1 bytes of a zeroed
  // buffer, so the last byte stays NUL: a 40-character name passes as its first 31 characters.
  VChanName(const PCoIPVChanAPI* record, const char* name) {
    if (record->wholeNames) {
      whole_ = name != nullptr ? name : "";
    } else if (name != nullptr) {
      std::strncpy(buf_, name, sizeof(buf_) - 1);
    }
  }
  // Never null: a null name gives an empty string in both forms. The pointer may lead into this
  // object, so it must not be used after the wrapper returns.
  const char* get() const { return whole_ != nullptr ? whole_ : buf_; }

 private:
  const char* whole_ = nullptr;
  char buf_[vchan::kNameSize] = {};
};

}  // namespace

// Clearing raw bytes is allowed because the record is trivially copyable, as the header asserts.
// It does not free a loaded library; a module handle still in the record is simply lost.
void PCoIPVChanAPI::Reset(PCoIPVChanAPI* record) {
  std::memset(static_cast<void*>(record), 0, sizeof(*record));
  // Must follow the memset, which would otherwise leave 0, a number that can be a real session id.
  record->sessionId = 0xFFFFFFFF;
}

// The reset leaves sessionAware false, which routes calls to the table copied here, and wholeNames
// false. A caller whose table needs uncut names must set wholeNames on the returned record.
PCoIPVChanAPI PCoIPVChanAPI::FromTable(const VChanInterface& table, uint32_t sessionId) {
  PCoIPVChanAPI record;
  Reset(&record);
  record.sessionId = sessionId;
  record.vchan = table;
  return record;
}

// The name is valid only until this returns, while the callback and context are handed on as they
// are and must live as long as the back end may use them.
int32_t CallVChanRegisterConnectCback(const PCoIPVChanAPI* record, const char* name,
                                      VChanConnectCallback callback, void* context,
                                      uint32_t* connectHandle) {
  if (record == nullptr) return vchan::kNotSupported;
  VChanName n(record, name);
  if (record->sessionAware) {
    auto fn = record->vchanEx.register_connect_cback;
    return fn ? fn(record->sessionId, n.get(), callback, context, connectHandle)
              : vchan::kNotSupported;
  }
  auto fn = record->vchan.register_connect_cback;
  return fn ? fn(n.get(), callback, context, connectHandle) : vchan::kNotSupported;
}

// Takes the handle that registration wrote. It must go through a record of the same form and
// session, since nothing here ties a handle to its record.
int32_t CallVChanUnregisterConnectCback(const PCoIPVChanAPI* record, uint32_t connectHandle) {
  if (record == nullptr) return vchan::kNotSupported;
  if (record->sessionAware) {
    auto fn = record->vchanEx.unregister_connect_cback;
    return fn ? fn(record->sessionId, connectHandle) : vchan::kNotSupported;
  }
  auto fn = record->vchan.unregister_connect_cback;
  return fn ? fn(connectHandle) : vchan::kNotSupported;
}

// On kNotSupported from this wrapper *channelHandle is left untouched, so callers should test the
// result before using the handle.
int32_t CallVChanOpen(const PCoIPVChanAPI* record, const char* name, uint32_t version,
                      uint32_t configFlags, uint32_t reserved, VChanEventCallback callback,
                      void* context, uint32_t* channelHandle) {
  if (record == nullptr) return vchan::kNotSupported;
  VChanName n(record, name);
  if (record->sessionAware) {
    auto fn = record->vchanEx.open;
    return fn ? fn(record->sessionId, n.get(), version, configFlags, reserved, callback, context,
                   channelHandle)
              : vchan::kNotSupported;
  }
  auto fn = record->vchan.open;
  return fn ? fn(n.get(), version, configFlags, reserved, callback, context, channelHandle)
            : vchan::kNotSupported;
}

int32_t CallVChanOpenReject(const PCoIPVChanAPI* record, const char* name, uint32_t reason) {
  if (record == nullptr) return vchan::kNotSupported;
  VChanName n(record, name);
  if (record->sessionAware) {
    auto fn = record->vchanEx.open_reject;
    return fn ? fn(record->sessionId, n.get(), reason) : vchan::kNotSupported;
  }
  auto fn = record->vchan.open_reject;
  return fn ? fn(n.get(), reason) : vchan::kNotSupported;
}

int32_t CallVChanClose(const PCoIPVChanAPI* record, uint32_t channelHandle, uint32_t local,
                       uint32_t reason) {
  if (record == nullptr) return vchan::kNotSupported;
  if (record->sessionAware) {
    auto fn = record->vchanEx.close;
    return fn ? fn(record->sessionId, channelHandle, local, reason) : vchan::kNotSupported;
  }
  auto fn = record->vchan.close;
  return fn ? fn(channelHandle, local, reason) : vchan::kNotSupported;
}

// The wrapper neither splits the data nor retries; a caller must compare *bytesSent with length if
// the back end can take less.
int32_t CallVChanSend(const PCoIPVChanAPI* record, uint32_t channelHandle, const void* data,
                      uint32_t length, uint32_t* bytesSent, uint32_t last) {
  if (record == nullptr) return vchan::kNotSupported;
  if (record->sessionAware) {
    auto fn = record->vchanEx.send;
    return fn ? fn(record->sessionId, channelHandle, data, length, bytesSent, last)
              : vchan::kNotSupported;
  }
  auto fn = record->vchan.send;
  return fn ? fn(channelHandle, data, length, bytesSent, last) : vchan::kNotSupported;
}

int32_t CallVChanRecv(const PCoIPVChanAPI* record, uint32_t channelHandle, void* buffer,
                      uint32_t size, uint32_t* bytesRead, uint32_t last) {
  if (record == nullptr) return vchan::kNotSupported;
  if (record->sessionAware) {
    auto fn = record->vchanEx.recv;
    return fn ? fn(record->sessionId, channelHandle, buffer, size, bytesRead, last)
              : vchan::kNotSupported;
  }
  auto fn = record->vchan.recv;
  return fn ? fn(channelHandle, buffer, size, bytesRead, last) : vchan::kNotSupported;
}

int32_t CallVChanGetNumRxBytes(const PCoIPVChanAPI* record, uint32_t channelHandle,
                               uint32_t* count) {
  if (record == nullptr) return vchan::kNotSupported;
  if (record->sessionAware) {
    auto fn = record->vchanEx.get_num_rx_bytes;
    return fn ? fn(record->sessionId, channelHandle, count) : vchan::kNotSupported;
  }
  auto fn = record->vchan.get_num_rx_bytes;
  return fn ? fn(channelHandle, count) : vchan::kNotSupported;
}

// The back end writes into locals, so the caller sees only the one value it asked for.
// *handleState changes only on kSuccess; on any other result it keeps its old value, and a null
// handleState is accepted.
int32_t CallVChanGetInfo(const PCoIPVChanAPI* record, uint32_t channelHandle,
                         uint32_t* handleState) {
  if (record == nullptr) return vchan::kNotSupported;
  char name[vchan::kNameSize] = {};
  uint32_t out[6] = {};
  int32_t result = vchan::kNotSupported;
  if (record->sessionAware) {
    auto fn = record->vchanEx.get_info;
    if (fn) {
      result = fn(record->sessionId, channelHandle, name, &out[0], &out[1], &out[2], &out[3],
                  &out[4], &out[5]);
    }
  } else {
    auto fn = record->vchan.get_info;
    if (fn) result = fn(channelHandle, name, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
  }
  if (result == vchan::kSuccess && handleState != nullptr) *handleState = out[1];
  return result;
}

// Falls back to 0 instead of kNotSupported because callers read the value as a state, where a
// non-zero -511 could pass for connected.
int32_t CallVChanGetConnectState(const PCoIPVChanAPI* record) {
  if (record == nullptr) return 0;
  if (record->sessionAware) {
    auto fn = record->vchanEx.get_connect_state;
    return fn ? fn(record->sessionId) : 0;
  }
  auto fn = record->vchan.get_connect_state;
  return fn ? fn() : 0;
}

// No buffer size is passed on, so the back end relies on the caller having provided the full
// event-name buffer.
int32_t CallVChanGetRxEventName(const PCoIPVChanAPI* record, const char* name, char* eventName) {
  if (record == nullptr) return vchan::kNotSupported;
  VChanName n(record, name);
  if (record->sessionAware) {
    auto fn = record->vchanEx.get_rx_event_name;
    return fn ? fn(record->sessionId, n.get(), eventName) : vchan::kNotSupported;
  }
  auto fn = record->vchan.get_rx_event_name;
  return fn ? fn(n.get(), eventName) : vchan::kNotSupported;
}

namespace {
std::atomic<VChanNonBlockingSendFn> gNonBlockingSend{nullptr};
}  // namespace

// Replaces whatever was installed; null takes it out. The release store pairs with the acquire
// load in the getter, so a thread that sees the pointer also sees what was written before it was
// installed. A thread that fetched the old pointer earlier may still call it.
void SetVChanNonBlockingSend(VChanNonBlockingSendFn send) {
  gNonBlockingSend.store(send, std::memory_order_release);
}

VChanNonBlockingSendFn GetVChanNonBlockingSend() {
  return gNonBlockingSend.load(std::memory_order_acquire);
}

}  // namespace kyx
