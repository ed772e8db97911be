// The message-channel half of the JEX manager.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "backends/jex_vchan_manager.h"
#include "channel/async_queue.h"
#include "channel/vchan_texts.h"
#include "foundation/log.h"
#include "foundation/user_data_map.h"

namespace kyx {

namespace {

// The texts of the library's and the application's records hold at most
// this many characters and their terminating zero.
constexpr size_t kTextField = 255;

using MsgKey = std::pair<uint32_t, uint64_t>;  // (unique session, library id)

// Two maps that mirror each other: `map` goes from an application's handle to its key, `reverse`
// from the key to the handle. Adding or removing a pair must change both under `lock`.
struct MsgHandles {
  // Taken before the map's own mutex; guards `reverse`.
  std::recursive_mutex lock;
  UserDataMap<MsgKey> map;
  std::map<MsgKey, uint64_t> reverse;
};

MsgHandles& Handles() {
  static auto* handles = new MsgHandles();  // callbacks may come during exit
  return *handles;
}

// Copies at most kTextField - 1 characters of a text that may fill its
// field without a zero, and terminates it.
void CopyText(char* to, const char* from, size_t fromField) {
  // strnlen stops at the end of the source field, so an unterminated text is not read past it.
  // With a 300-character source the length becomes 254 and the zero lands at index 254, the last
  // byte of a 255-byte target.
  size_t length = strnlen(from, fromField);
  if (length > kTextField - 1) length = kTextField - 1;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// A callback's client data is the channel's handle as a number, not a pointer to the object. A
// callback that comes after the channel is gone then finds nothing in FindByHandle instead of
// reading freed memory.
void* ClientData(uint64_t handle) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
}
uint64_t FromClientData(void* clientData) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(clientData));
}

// Each wrapper tests just the entry it needs, so a table that lacks one entry still serves the
// others.
JexApiTable* ReadyApi(bool entryPresent(const JexApiTable&), const char* where) {
  JexApiTable* api = JexApi();
  if (api == nullptr || !entryPresent(*api)) {
    KYX_LOG(kLogError, where, "JEX APIs are not ready yet.\n");
    return nullptr;
  }
  return api;
}

// Runs when the library has decided an open that OpenMsgChannel started. Success and failure are
// reported with the same event, which carries no status, so the channel's own fields must be up to
// date before the report.
void OnMsgChannelOpenCb(uint64_t msgChannel, uint32_t status, uint64_t groupId, void* clientData) {
  RCPtr<JexMsgChannel> channel = JexMsgChannel::FindByHandle(FromClientData(clientData));
  if (!channel) {
    KYX_LOG(kLogWarn, "JexVchanManager::OnMsgChannelOpenCb()",
            "No MsgChannel object for open callback.\n");
    return;
  }
  if (status != 0) {
    channel->setJexMsgChannel(0);
    channel->setOpened(false);
  } else {
    channel->setJexMsgChannel(msgChannel);
    channel->setJexGroupHandle(JexVchanManager::MapMsgChannelHandle(channel->session(), groupId));
    channel->setOpened(true);
    KYX_LOG(kLogDebug, "JexMsgChannel::MsgHandleOpened()", "Msg channel[%p:%p] opened.\n",
            reinterpret_cast<void*>(static_cast<uintptr_t>(msgChannel)),
            reinterpret_cast<void*>(static_cast<uintptr_t>(channel->jexGroupHandle())));
  }
  // Session and handle are copied out first, because the reference is let go before the event is
  // reported and the object may be gone by then.
  uint32_t session = channel->session();
  uint64_t handle = channel->handle();
  channel = RCPtr<JexMsgChannel>();
  ReportJexMsgChannelEvent(session, kMsgChannelOpened, handle, 0);
}

void OnMsgChannelRecvCb(uint64_t, uint64_t firstId, uint64_t secondId, const void* data,
                        uint64_t size, void* clientData) {
  RCPtr<JexMsgChannel> channel = JexMsgChannel::FindByHandle(FromClientData(clientData));
  if (!channel) {
    KYX_LOG(kLogWarn, "JexVchanManager::OnMsgChannelRecvCb()",
            "No MsgChannel object for data recv callback.\n");
    return;
  }
  // A null pointer is accepted with size 0, as an empty message; with any other size there is
  // nothing to copy and the message is dropped.
  if (data == nullptr && size != 0) return;
  auto* record = new (std::nothrow) AsyncMsgChannelData();
  if (record == nullptr) {
    KYX_LOG(kLogError, "JexVchanManager::OnMsgChannelRecvCb()",
            "Out of memory for JEX_MSGCHANNEL_RECV_DATA.\n");
    return;
  }
  // At least one byte, so that an empty message still carries data.
  record->data = std::malloc(size == 0 ? 1 : size);
  if (record->data == nullptr) {
    KYX_LOG(kLogError, "JexVchanManager::OnMsgChannelRecvCb()", "Out of memory for %lu bytes.\n",
            static_cast<unsigned long>(size));
    delete record;
    return;
  }
  if (size != 0) std::memcpy(record->data, data, size);
  record->size = size;
  // Both ids become application handles, created here if this is their first appearance, so the
  // receiver can use them in later calls. An id of all ones stays all ones.
  record->source = JexVchanManager::MapMsgChannelHandle(channel->session(), firstId);
  record->destination = JexVchanManager::MapMsgChannelHandle(channel->session(), secondId);
  uint32_t session = channel->session();
  uint64_t handle = channel->handle();
  channel = RCPtr<JexMsgChannel>();
  // The record travels as an integer in the event and is not freed here after this point. Its data
  // came from malloc and the record from new, so they need free and delete respectively.
  ReportJexMsgChannelEvent(session, kMsgChannelData, handle,
                           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record)));
}

}  // namespace

const JexMsgChannelCallbacks JexVchanManager::kMsgChannelCallbacks = {2, OnMsgChannelRecvCb,
                                                                      OnMsgChannelOpenCb};

// True means the library accepted the request; whether the channel is really open is told by
// OnMsgChannelOpenCb. The channel's handle goes along as client data so that callback can find the
// object again.
bool JexVchanManager::OpenMsgChannel(RCPtr<JexMsgChannel> channel) {
  if (!channel) return false;
  JexApiTable* api = ReadyApi([](const JexApiTable& t) { return t.OpenMsgChannel != nullptr; },
                              "JexVchanManager::OpenMsgChannel()");
  if (api == nullptr) return false;
  JexMsgChannelOpenParams params{};
  params.version = 2;
  CopyText(params.name, channel->name().c_str(), channel->name().size() + 1);
  const char* feature = PCoIPUtils_GetFeatureName(channel->token().c_str());
  if (feature == nullptr || feature[0] == '\0') {
    KYX_LOG(kLogWarn, "JexVchanManager::OpenMsgChannel()",
            "Unable to find feature name for [%s].\n", channel->token().c_str());
    feature = channel->token().c_str();
  }
  CopyText(params.featureName, feature, std::strlen(feature) + 1);
  uint64_t out = 0;
  int32_t status = api->OpenMsgChannel(channel->protocolSession(), &params, &kMsgChannelCallbacks,
                                       ClientData(channel->handle()), &out);
  if (status != 0) {
    KYX_LOG(kLogError, "JexVchanManager::OpenMsgChannel()", "openMsgChannel failed.");
    return false;
  }
  KYX_LOG(kLogDebug, "JexVchanManager::OpenMsgChannel()", "MsgChannel %p opened.\n",
          reinterpret_cast<void*>(static_cast<uintptr_t>(out)));
  // Kept until the open callback reports, so that a close before then
  // still reaches the library (else the membership would stay open there).
  channel->KeepOpeningHandle(out);
  return true;
}

bool JexVchanManager::CloseMsgChannel(RCPtr<JexMsgChannel> channel) {
  if (!channel) return false;
  JexApiTable* api = ReadyApi([](const JexApiTable& t) { return t.CloseMsgChannel != nullptr; },
                              "JexVchanManager::CloseMsgChannel()");
  if (api == nullptr) return false;
  uint64_t jex = channel->jexMsgChannel();
  if (jex == 0) return true;  // never opened, or its open failed
  // Cleared before the library call, so a repeated close stops at the zero test above and does not
  // pass the same library handle again, even when the first close failed there.
  channel->setJexMsgChannel(0);
  channel->setOpened(false);
  return api->CloseMsgChannel(jex) == 0;
}

bool JexVchanManager::SendMsgToGroup(RCPtr<JexMsgChannel> channel, uint64_t target,
                                     const void* data, uint32_t size) {
  if (!channel) return false;
  JexApiTable* api = ReadyApi([](const JexApiTable& t) { return t.SendMsg != nullptr; },
                              "JexVchanManager::SendMsgToGroup()");
  if (api == nullptr) return false;
  // The entry takes a signed length: 2147483647 still passes, while 2147483648 would turn negative
  // in the cast below.
  if (size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    KYX_LOG(kLogError, "JexVchanManager::SendMsgToGroup()", "SendMsgToGroup failed [%d].", -1);
    return false;
  }
  int32_t result = api->SendMsg(channel->jexMsgChannel(), target, data, static_cast<int32_t>(size));
  if (result != 0) {
    KYX_LOG(kLogError, "JexVchanManager::SendMsgToGroup()", "SendMsgToGroup failed [%d].", result);
    return false;
  }
  return true;
}

void JexVchanManager::CopyMsgChannelInfo(const JexMsgChannelInfo& from,
                                         _KYXService_MsgChannelInfo* to) {
  to->processId = from.value;
  char feature[kTextField];
  CopyText(feature, from.featureName, sizeof(from.featureName));
  const char* token = PCoIPUtils_GetChannelShortName(feature);
  if (token == nullptr || token[0] == '\0') {
    KYX_LOG(kLogDebug, "JexVchanManager::GetMsgChannelInfo()",
            "No token for %s use feature name instead.\n", feature);
    token = feature;
  }
  CopyText(to->token, token, std::strlen(token) + 1);
  CopyText(to->name, from.name, sizeof(from.name));
}

bool JexVchanManager::GetMsgChannelInfo(uint64_t protocolSession, uint64_t jexId,
                                        _KYXService_MsgChannelInfo* info) {
  JexApiTable* api = ReadyApi([](const JexApiTable& t) { return t.GetMsgChannelInfo != nullptr; },
                              "JexVchanManager::GetMsgChannelInfo()");
  if (api == nullptr) return false;
  // The library fills a local record, so a failed query leaves the application's record as it was.
  // With a null `info` the call just tells whether the query succeeds.
  JexMsgChannelInfo libraryInfo{};
  libraryInfo.version = 2;
  int32_t result = api->GetMsgChannelInfo(protocolSession, jexId, &libraryInfo);
  if (result != 0) {
    KYX_LOG(kLogError, "JexVchanManager::GetMsgChannelInfo()", "getMsgChannelInfo failed [%d].\n",
            result);
    return false;
  }
  if (info != nullptr) CopyMsgChannelInfo(libraryInfo, info);
  return true;
}

uint64_t JexVchanManager::GetMsgChannelHandle(uint64_t handle) {
  if (handle == KYX_MSG_CHANNEL_ALL_MEMBERS) return handle;
  MsgHandles& h = Handles();
  std::lock_guard<std::recursive_mutex> hold(h.lock);
  uint64_t jexId = 0;
  h.map.Visit(handle, [&](const MsgKey& key) { jexId = key.second; });
  return jexId;
}

bool JexVchanManager::RemoveMsgChannel(uint64_t handle) {
  MsgHandles& h = Handles();
  std::lock_guard<std::recursive_mutex> hold(h.lock);
  MsgKey key{};
  // The key is copied out first: `reverse` is indexed by it, and it can no longer be looked up
  // once the handle is removed from `map`.
  if (!h.map.Visit(handle, [&](const MsgKey& found) { key = found; })) return false;
  h.reverse.erase(key);
  h.map.Remove(handle);
  return true;
}

uint64_t JexVchanManager::MapMsgChannelHandle(uint32_t session, uint64_t jexId) {
  // The whole group keeps its all-ones id, which GetMsgChannelHandle passes
  // through, so an application can tell a message to everybody.
  if (jexId == KYX_MSG_CHANNEL_ALL_MEMBERS) return jexId;
  MsgHandles& h = Handles();
  std::lock_guard<std::recursive_mutex> hold(h.lock);
  // Search and insertion share one lock, else two callbacks could both miss the key and give one
  // member two handles. The first sight of (3, 7) adds it and returns the new handle; the next
  // finds it in `reverse` and returns the same one. The same id under session 4 gets its own
  // handle.
  MsgKey key{session, jexId};
  auto known = h.reverse.find(key);
  if (known != h.reverse.end()) return known->second;
  uint64_t handle = h.map.Add(key);
  h.reverse.emplace(key, handle);
  return handle;
}

size_t JexVchanManager::MsgChannelHandleCount() {
  MsgHandles& h = Handles();
  std::lock_guard<std::recursive_mutex> hold(h.lock);
  return h.reverse.size();
}

}  // namespace kyx
