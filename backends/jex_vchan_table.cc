/*
 * Builds two channel tables over JEX, one whose entries take a session and one whose entries do
 * not, and stores the library's function table that both rely on. A builder first fetches and
 * publishes the library's entries, then fills its slots and installs the non-blocking send.
 * Session-less entries forward to the session-aware ones, which go to JexVchanManager or straight
 * to the channel object found by handle. Entries that reach either catch exceptions and return a
 * plain value instead. The functions at the end query the library directly and fail until its
 * entries are published.
 */
#include "backends/jex_vchan_table.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "backends/jex_vchan_manager.h"
#include "foundation/log.h"

namespace kyx {

namespace {

// All ones, so the cast to int32_t that the manager's calls and the logs use gives -1.
constexpr uint32_t kNoSession = 0xFFFFFFFFu;
// An array rather than a pointer, so that sizeof yields the text's length: 20 bytes with the zero,
// 19 without it.
constexpr char kPluginArgsKey[] = "grt.kyx.plugin.args";
// First argument of QueryInfo. The selector also decides the key's type: this one goes with a text
// key, the next with a 32-bit integer.
constexpr uint32_t kQueryPluginArgs = 4;
constexpr uint32_t kQueryAuxFlow = 7;

// The one set of tables of the process. The builders return pointers into it, so callers must not
// free them, and building again refills the same memory.
struct Tables {
  std::mutex mu;  // the builders
  JexApiTable api{};
  VChanInterfaceEx ex{};
  VChanInterface plain{};
};

Tables& T() {
  static Tables* tables = new Tables();  // entries may run during exit
  return *tables;
}

// The adapter's regular channel behind a handle, or null (no object, or a
// listener).
std::shared_ptr<JexListenerChannel> FindRegular(uint32_t handle) {
  std::shared_ptr<JexListenerChannel> object = JexVchanManager::FindChannelByHandle(handle);
  // The order matters: the null test comes before the object is used, and validity is tested
  // before its type is read. Listeners are turned away because AsRegular casts without a check.
  if (!object || !IsValidJexChannelHandle(object.get()) || object->GetType() == kJexListener) {
    return nullptr;
  }
  return object;
}

// Call this just with a result of FindRegular, since static_cast does not verify the type. The raw
// pointer is borrowed: the caller's shared_ptr must stay alive while it is used, or another
// thread's removal could free the channel.
JexRegularChannel* AsRegular(const std::shared_ptr<JexListenerChannel>& object) {
  return static_cast<JexRegularChannel*>(object.get());
}

// --- Session-aware entries ---

int32_t RegisterConnectCbackEx(uint32_t session, const char* name, VChanConnectCallback callback,
                               void* userData, uint32_t* handle) {
  try {
    // A null name and an empty one both register the wildcard listener, and this is the name the
    // manager gets.
    const char* listenerName = (name == nullptr || name[0] == '\0') ? "RPC#*" : name;
    KYX_LOG(kLogInfo, "jex_vchan_register_connect_cback_ex()",
            "JEX[session:%d %s] register connect cb\n", static_cast<int32_t>(session),
            listenerName);
    if (handle == nullptr) return vchan::kNullPtr;
    // A refusal by the manager gives the same code as a null `handle`; kFailure is left for
    // exceptions.
    if (!JexVchanManager::RegisterListener(static_cast<int32_t>(session), listenerName, callback,
                                           userData, handle)) {
      return vchan::kNullPtr;
    }
    return vchan::kSuccess;
  } catch (...) {
    KYX_LOG(kLogError, "jex_vchan_register_connect_cback_ex()",
            "jex_vchan_register_connect_cback caught exception\n");
    return vchan::kFailure;
  }
}

// The handle alone identifies the listener; the session is ignored.
int32_t UnregisterConnectCbackEx(uint32_t, uint32_t handle) {
  try {
    return JexVchanManager::UnregisterListener(handle) ? vchan::kSuccess : vchan::kInvalidArg;
  } catch (...) {
    KYX_LOG(kLogError, "jex_vchan_unregister_connect_cback_ex()",
            "jex_vchan_unregister_connect_cback caught exception\n");
    return vchan::kFailure;
  }
}

int32_t OpenEx(uint32_t session, const char* name, uint32_t option1, uint32_t option2,
               uint32_t option3, VChanEventCallback callback, void* userData, uint32_t* handle) {
  KYX_LOG(kLogTrace, "jex_vchan_open_ex()", "session: %d\n", static_cast<int32_t>(session));
  // Starts as failure, so a refusal and an exception both fall through to the one exit that traces
  // the result.
  int32_t rc = vchan::kFailure;
  try {
    if (JexVchanManager::OpenChannel(static_cast<int32_t>(session), name, option1, option2, option3,
                                     callback, userData, handle)) {
      rc = vchan::kSuccess;
    }
  } catch (...) {
    KYX_LOG(kLogError, "jex_vchan_open_ex()", "jex_vchan_open caught exception\n");
  }
  KYX_LOG(kLogTrace, "jex_vchan_open_ex()", "%d\n", rc);
  return rc;
}

int32_t OpenRejectEx(uint32_t session, const char* name, uint32_t reason) {
  KYX_LOG(kLogTrace, "jex_vchan_open_reject_ex()", "session: %d\n", static_cast<int32_t>(session));
  int32_t rc = vchan::kFailure;
  try {
    // A null name fails here, before the manager is asked. A name that belongs to a channel this
    // side opened fails too, because the manager rejects peer-opened ones only.
    if (name != nullptr &&
        JexVchanManager::RejectChannel(static_cast<int32_t>(session), name, reason)) {
      rc = vchan::kSuccess;
    }
  } catch (...) {
    KYX_LOG(kLogError, "jex_vchan_open_reject_ex()", "jex_vchan_open_reject caught exception\n");
  }
  KYX_LOG(kLogTrace, "jex_vchan_open_reject_ex()", "%d\n", rc);
  return rc;
}

int32_t CloseEx(uint32_t session, uint32_t handle, uint32_t local, uint32_t reason) {
  KYX_LOG(kLogTrace, "jex_vchan_close_ex()", "session: %d\n", static_cast<int32_t>(session));
  int32_t rc = vchan::kFailure;
  try {
    // With `local` zero this call can block: 30 looks 200 ms apart make about 6 seconds. Callers
    // should not hold a lock that the peer's close callback needs.
    if (JexVchanManager::CloseChannel(handle, local != 0, reason)) rc = vchan::kSuccess;
  } catch (...) {
    KYX_LOG(kLogError, "jex_vchan_close_ex()", "jex_vchan_close caught exception\n");
  }
  KYX_LOG(kLogTrace, "jex_vchan_close_ex()", "%d\n", rc);
  return rc;
}

int32_t SendEx(uint32_t session, uint32_t handle, const void* data, uint32_t length, uint32_t* sent,
               uint32_t flags) {
  // The ordinary send is the non-blocking one with an empty completion, so both follow the same
  // state checks.
  return jex_vchan_nb_send_ex(session, handle, data, length, RCPtr<RCObject>(), sent, flags);
}

int32_t RecvEx(uint32_t, uint32_t handle, void* buffer, uint32_t size, uint32_t* read, uint32_t) {
  try {
    std::shared_ptr<JexListenerChannel> object = FindRegular(handle);
    if (!object) {
      KYX_LOG(kLogError, "jex_vchan_recv_ex()", "JEX ReadData failed \n");
      return vchan::kFailure;
    }
    uint32_t got = 0;
    // With a null buffer or a zero size the read is skipped and `got` stays 0, which ends as
    // kFailure below, not as kEmpty.
    if (buffer != nullptr && size > 0 &&
        !AsRegular(object)->ReadData(buffer, static_cast<int32_t>(size), &got)) {
      // Nothing queued: the frame layer keeps a partial frame and waits
      // for the next receive-ready.
      if (read != nullptr) *read = 0;
      return vchan::kEmpty;
    }
    // A read that succeeds without delivering a byte counts as a failure, so kSuccess means at
    // least one byte. `*read` is not written on this path.
    if (got == 0) {
      KYX_LOG(kLogError, "jex_vchan_recv_ex()", "JEX ReadData failed \n");
      return vchan::kFailure;
    }
    if (read != nullptr) *read = got;
    return vchan::kSuccess;
  } catch (...) {
    KYX_LOG(kLogError, "jex_vchan_recv_ex()", "JEX ReadData got exception \n");
    return vchan::kFailure;
  }
}

int32_t GetNumRxBytesEx(uint32_t, uint32_t handle, uint32_t* count) {
  try {
    // Nowhere to put the answer is not an error. A dead handle or a listener is not one either: it
    // reports 0 bytes.
    if (count == nullptr) return vchan::kSuccess;
    std::shared_ptr<JexListenerChannel> object = FindRegular(handle);
    *count = object ? AsRegular(object)->GetPendingByteCount() : 0;
    return vchan::kSuccess;
  } catch (...) {
    KYX_LOG(kLogError, "jex_vchan_get_num_rx_bytes_ex()", "JEX get_num_rx_bytes got exception\n");
    return vchan::kFailure;
  }
}

void Put(uint32_t* out, uint32_t value) {
  if (out != nullptr) *out = value;
}

int32_t GetInfoEx(uint32_t session, uint32_t handle, char*, uint32_t*, uint32_t* state,
                  uint32_t* out3, uint32_t* bytesSent, uint32_t* out5, uint32_t* bytesReceived) {
  try {
    KYX_LOG(kLogTrace, "jex_vchan_get_info_ex()", "sessionId:%d handle (%d)\n",
            static_cast<int32_t>(session), static_cast<int32_t>(handle));
    // Zeroed before the lookup, so an unknown handle returns success with zeros rather than stale
    // values. The name and the first number are never written.
    Put(state, 0);
    Put(out3, 0);
    Put(bytesSent, 0);
    Put(out5, 0);
    Put(bytesReceived, 0);
    std::shared_ptr<JexListenerChannel> object = FindRegular(handle);
    if (!object) return vchan::kSuccess;
    JexRegularChannel* channel = AsRegular(object);
    // Loaded once, so the tests and the reported value concern the same state even if a callback
    // changes it meanwhile.
    uint32_t s = channel->state.load();
    // The vchan API knows no states beyond close-pending.
    if (s == kJexStatePeerOpenPending || s == kJexStateFreed || s == kJexStatePeerClosed) {
      s = kJexStateLocalClose;
    }
    Put(state, s);
    Put(bytesSent, channel->bytesSent.load());
    Put(bytesReceived, channel->bytesReceived.load());
    return vchan::kSuccess;
  } catch (...) {
    KYX_LOG(kLogError, "jex_vchan_get_info_ex()", "jex vchan_get_info get exception");
    return vchan::kFailure;
  }
}

int32_t GetConnectStateEx(uint32_t session) {
  try {
    // The result is an answer, not a status: 1 for connected. An exception therefore yields 0,
    // which reads as not connected.
    return static_cast<int32_t>(JexVchanManager::GetConnectState(static_cast<int32_t>(session)));
  } catch (...) {
    KYX_LOG(kLogError, "jex_vchan_get_connect_state_ex()",
            "jex_vchan_get_connect_state caught exception\n");
    return 0;
  }
}

// The slot carries no signature of the core's; the entry takes (session,
// name, two further arguments) and is never called by the core.
int32_t GetStateByNameEx(uint32_t, const char* name, void*, void*) {
  // A null name is replaced for the log, because passing null to %s is undefined.
  KYX_LOG(kLogTrace, "jex_vchan_get_state_by_name_ex()", "name (%s)\n",
          name != nullptr ? name : "");
  return vchan::kNotSupported;
}

// --- Session-less entries: the same with no particular session ---

int32_t RegisterConnectCback(const char* name, VChanConnectCallback callback, void* userData,
                             uint32_t* handle) {
  return RegisterConnectCbackEx(kNoSession, name, callback, userData, handle);
}
int32_t UnregisterConnectCback(uint32_t handle) {
  return UnregisterConnectCbackEx(kNoSession, handle);
}
int32_t Open(const char* name, uint32_t option1, uint32_t option2, uint32_t option3,
             VChanEventCallback callback, void* userData, uint32_t* handle) {
  return OpenEx(kNoSession, name, option1, option2, option3, callback, userData, handle);
}
int32_t OpenReject(const char* name, uint32_t reason) {
  return OpenRejectEx(kNoSession, name, reason);
}
int32_t Close(uint32_t handle, uint32_t local, uint32_t reason) {
  return CloseEx(kNoSession, handle, local, reason);
}
int32_t Send(uint32_t handle, const void* data, uint32_t length, uint32_t* sent, uint32_t flags) {
  return SendEx(kNoSession, handle, data, length, sent, flags);
}
int32_t Recv(uint32_t handle, void* buffer, uint32_t size, uint32_t* read, uint32_t flags) {
  return RecvEx(kNoSession, handle, buffer, size, read, flags);
}
int32_t GetNumRxBytes(uint32_t handle, uint32_t* count) {
  return GetNumRxBytesEx(kNoSession, handle, count);
}
int32_t GetInfo(uint32_t handle, char* name, uint32_t* out1, uint32_t* state, uint32_t* out3,
                uint32_t* out4, uint32_t* out5, uint32_t* out6) {
  // Arguments are matched by position: `out4` receives the bytes sent and `out6` the bytes
  // received, `out3` and `out5` get 0, and `name` and `out1` stay untouched.
  return GetInfoEx(kNoSession, handle, name, out1, state, out3, out4, out5, out6);
}
int32_t GetConnectState() {
  return GetConnectStateEx(kNoSession);
}
int32_t GetStateByName(const char* name, void* a, void* b) {
  return GetStateByNameEx(kNoSession, name, a, b);
}

// A template because the two tables are separate types that share these slot names. Null marks
// operations this adapter does not provide.
template <typename Table>
void FillSlots(Table* table) {
  table->send_dgram = nullptr;
  table->recv_dgram = nullptr;
  table->get_num_rx_dgrams = nullptr;
  table->get_max_dgram_size = nullptr;
  table->log_msg = nullptr;
  table->get_rx_event_name = nullptr;
}

// Asks the callback into a scratch table, so that a refusal leaves the
// process's table as it was; on success the scratch becomes it.
template <typename Ask>
bool TakeApi(Ask ask) {
  // Both builders call this with the tables' mutex held; the copy into the shared table below has
  // no lock of its own.
  JexApiTable scratch{};
  // Set before asking, so the callback can see how large a table it is given.
  scratch.size = kJexApiTableSize;
  if (ask(&scratch) != 0) return false;
  JexApiTable* api = &T().api;
  // Readers of the previous table (none during start-up) see it whole or
  // not at all.
  SetJexApi(nullptr);
  *api = scratch;
  SetJexApi(api);
  return true;
}

}  // namespace

JexApiTable* JexApiStorage() {
  return &T().api;
}

VChanInterfaceEx* jex_vchan_get_interface_ex(uint32_t, JexIntfVersion* version,
                                             JexGetApiExFn getApi) {
  if (getApi == nullptr) return nullptr;
  Tables& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  // Asked before the reset below, so a refusal also leaves an earlier built table intact.
  if (!TakeApi([&](JexApiTable* table) { return getApi(version, table); })) return nullptr;
  VChanInterfaceEx* ex = &t.ex;
  *ex = VChanInterfaceEx{};
  FillSlots(ex);
  ex->register_connect_cback = RegisterConnectCbackEx;
  ex->unregister_connect_cback = UnregisterConnectCbackEx;
  ex->open = OpenEx;
  ex->open_reject = OpenRejectEx;
  ex->close = CloseEx;
  ex->send = SendEx;
  ex->recv = RecvEx;
  ex->get_num_rx_bytes = GetNumRxBytesEx;
  ex->get_info = GetInfoEx;
  ex->get_connect_state = GetConnectStateEx;
  // The slot's type does not match the entry, so a caller would have to cast it back to the real
  // signature first.
  ex->get_state_by_name = reinterpret_cast<VChanUnusedEntry>(GetStateByNameEx);
  // The non-blocking send has no slot in the table; it is installed separately for the whole
  // process. Both builders install the same function.
  SetVChanNonBlockingSend(jex_vchan_nb_send);
  return ex;
}

// Works like the session-aware builder, with `context` handed to the callback unread. The two
// tables are separate, but the library's entries are shared: whichever builder succeeds last
// decides them for both.
VChanInterface* jex_vchan_get_interface(void* context, JexGetApiFn getApi) {
  if (getApi == nullptr) return nullptr;
  Tables& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!TakeApi([&](JexApiTable* table) { return getApi(context, table); })) return nullptr;
  VChanInterface* plain = &t.plain;
  *plain = VChanInterface{};
  FillSlots(plain);
  plain->version = 1;
  plain->register_connect_cback = RegisterConnectCback;
  plain->unregister_connect_cback = UnregisterConnectCback;
  plain->open = Open;
  plain->open_reject = OpenReject;
  plain->close = Close;
  plain->send = Send;
  plain->recv = Recv;
  plain->get_num_rx_bytes = GetNumRxBytes;
  plain->get_info = GetInfo;
  plain->get_connect_state = GetConnectState;
  plain->get_state_by_name = reinterpret_cast<VChanUnusedEntry>(GetStateByName);
  SetVChanNonBlockingSend(jex_vchan_nb_send);
  return plain;
}

int32_t jex_vchan_nb_send_ex(uint32_t session, uint32_t handle, const void* data, uint32_t length,
                             RCPtr<RCObject> completion, uint32_t* sent, uint32_t) {
  // Our own reference to the completion goes on every path when this
  // returns; a send that reached the library holds another in its record.
  RCPtr<RCObject> ours = std::move(completion);
  try {
    KYX_LOG(kLogTrace, "jex_vchan_nb_send_ex()", "JEX session: %d send %d data\n",
            static_cast<int32_t>(session), static_cast<int32_t>(length));
    std::shared_ptr<JexListenerChannel> object = FindRegular(handle);
    if (!object) {
      // A dead handle is a failed send, never a silent success.
      KYX_LOG(kLogTrace, "jex_vchan_nb_send_ex()", "Invalid JEX handle for send \n");
      return vchan::kFailure;
    }
    JexRegularChannel* channel = AsRegular(object);
    uint32_t type = channel->GetType();
    bool side = type == kJexCreatorSide || type == kJexPeerSide;
    // Other channels must be open to send. Side channels pass in any state, and SendData decides
    // for them.
    if (channel->state.load() != kJexStateOpen && !side) {
      KYX_LOG(kLogError, "jex_vchan_nb_send_ex()", "Send jex data failed channelType = %d\n",
              static_cast<int32_t>(type));
      return vchan::kFailure;
    }
    uint32_t count = 0;
    if (!channel->SendData(data, length, ours, &count)) {
      // The state is read again just to choose the log text; the result is kFailure either way.
      if (side && channel->state.load() != kJexStateOpen) {
        KYX_LOG(kLogError, "jex_vchan_nb_send_ex()", "Send jex data failed channelType = %d\n",
                static_cast<int32_t>(type));
      } else {
        KYX_LOG(kLogError, "jex_vchan_nb_send_ex()", "Send jex data failed\n");
      }
      return vchan::kFailure;
    }
    // Success reports the whole requested length; the failure paths leave `*sent` unwritten.
    if (sent != nullptr) *sent = length;
    return vchan::kSuccess;
  } catch (...) {
    KYX_LOG(kLogError, "jex_vchan_nb_send_ex()", "jex_vchan_send caught exception\n");
    return vchan::kFailure;
  }
}

int32_t jex_vchan_nb_send(const PCoIPVChanAPI* record, uint32_t handle, const void* data,
                          uint32_t length, RCPtr<RCObject> completion, uint32_t* sent,
                          uint32_t flags) {
  // The session comes from the caller's record, or is all ones without one. The channel is still
  // found by handle alone.
  uint32_t session = record != nullptr ? record->sessionId : kNoSession;
  return jex_vchan_nb_send_ex(session, handle, data, length, std::move(completion), sent, flags);
}

bool CompareSerializedIdToJexSessionId(uint64_t jexSession, const char* serializedId) {
  JexApiTable* api = JexApi();
  if (api == nullptr || api->CompareSerializedId == nullptr) {
    KYX_LOG(kLogError, "CompareSerializedIdToJexSessionId()", "JEX API is not set up yet.\n");
    return false;
  }
  if (serializedId == nullptr) return false;
  // Non-zero means a match here, unlike the library's status results, where 0 is success. False is
  // also returned when the entry is absent or the id is null, so it does not prove a mismatch.
  bool match = api->CompareSerializedId(jexSession, serializedId) != 0;
  KYX_LOG(kLogDebug, "CompareSerializedIdToJexSessionId()", "id[%s] %smatch jex 0x%p.\n",
          serializedId, match ? "" : "does not ",
          reinterpret_cast<void*>(static_cast<uintptr_t>(jexSession)));
  return match;
}

bool GetFlurnRuvoListener(AuxFlowInfo* info) {
  JexApiTable* api = JexApi();
  if (info == nullptr || api == nullptr || api->QueryInfo == nullptr) return false;
  // A local answer, so `*info` is written only after the query and the key size check have
  // succeeded.
  AuxFlowInfo answer{};
  uint32_t size = sizeof(AuxFlowInfo);
  int32_t key = -2;
  int32_t status = api->QueryInfo(kQueryAuxFlow, 0, &key, sizeof(key), &answer, &size);
  if (status != 0) {
    KYX_LOG(kLogDebug, "GetFlurnRuvoListener()", "RUVO AuxFlowInfo not available, status=%d\n",
            status);
    return false;
  }
  // The library's texts are read within their fields only, and a key
  // longer than its field is not a key.
  answer.destination[sizeof(answer.destination) - 1] = '\0';
  answer.algorithm[sizeof(answer.algorithm) - 1] = '\0';
  if (answer.keySize > sizeof(answer.key)) {
    KYX_LOG(kLogError, "GetFlurnRuvoListener()", "RUVO key size %u is too large\n", answer.keySize);
    return false;
  }
  // The key's size is logged but not its bytes; keep it that way when changing this line.
  KYX_LOG(kLogDebug, "GetFlurnRuvoListener()",
          "RUVO label=0x%08x destination=%s port=%u keySize=%u algorithm=%s\n", answer.label,
          answer.destination, static_cast<unsigned>(answer.port), answer.keySize, answer.algorithm);
  *info = answer;
  return true;
}

std::unique_ptr<char[]> GetKyxPluginArgs() {
  JexApiTable* api = JexApi();
  if (api == nullptr || api->QueryInfo == nullptr) {
    KYX_LOG(kLogError, "GetKyxPluginArgs()", "JEX API is not set up yet \n");
    return nullptr;
  }
  const uint32_t keyLength = sizeof(kPluginArgsKey) - 1;  // no terminating zero
  uint32_t size = 0;
  // The first of two calls: a null buffer with size 0 asks how long the value is, and the second
  // call fetches it.
  int32_t status = api->QueryInfo(kQueryPluginArgs, 0, kPluginArgsKey, keyLength, nullptr, &size);
  if (status != 0) {
    KYX_LOG(kLogError, "GetKyxPluginArgs()", "Query grt.kyx.plugin.args size failed [%d]\n",
            status);
    return nullptr;
  }
  // The library's value carries no terminating zero: one more byte holds it.
  std::unique_ptr<char[]> text(new char[static_cast<size_t>(size) + 1]());
  // Passes the capacity in and gets the length back. The extra byte is left out, so the library
  // cannot use the place of the zero.
  uint32_t got = size;
  status = api->QueryInfo(kQueryPluginArgs, 0, kPluginArgsKey, keyLength, text.get(), &got);
  if (status != 0) {
    KYX_LOG(kLogError, "GetKyxPluginArgs()", "Query grt.kyx.plugin.args failed [%d]\n", status);
    return nullptr;
  }
  // The value may change between the two calls, so the smaller number wins. With size 10, a
  // returned 7 puts the zero at index 7, and a returned 12 puts it at index 10, the last byte of
  // the 11 allocated.
  text[got < size ? got : size] = '\0';
  KYX_LOG(kLogInfo, "GetKyxPluginArgs()", "grt.kyx.plugin.args: [%s]\n", text.get());
  // The caller owns the text. An empty value gives a non-null empty string; null means that a
  // query failed or the entry was absent.
  return text;
}

}  // namespace kyx
