// The C entry points of a JEX table over the endpoint that Get() gives (the
// process's one agent library or display-client host): the table's slots are
// plain functions without a context.
#ifndef KYX_HOSTS_JEX_JEX_TABLE_H_
#define KYX_HOSTS_JEX_JEX_TABLE_H_

#include <cstring>
#include <memory>

#include "hosts/jex/jex_api.h"
#include "hosts/jex/jex_endpoint.h"

namespace kyx::jex {

using QueryInfoFn = int32_t (*)(uint32_t type, uint64_t reserved, const void* key,
                                uint32_t key_length, void* buffer, uint32_t* size);

// Get is a template argument, so every endpoint source yields its own set of static functions,
// whose plain addresses fit slots that carry no context. Each slot function calls Get() anew and
// keeps the returned shared_ptr in a local, so the endpoint stays alive until the call returns
// even if its owner drops it meanwhile. A null result means there is no endpoint, and the slots
// that return a status then answer JEX_STATUS_BAD_STATE.
template <std::shared_ptr<Endpoint> (*Get)()>
struct TableOf {
  static int32_t CreateListener(uint32_t session, const char* name,
                                const JexListenerCallbacks* callbacks, void* client_data,
                                JexListener** listener) {
    auto ep = Get();
    if (!ep) {
      // With no endpoint to fill in the out pointer, it is cleared here, so a caller that looks at
      // it after a failure finds null and not an old value.
      if (listener != nullptr) *listener = nullptr;
      return JEX_STATUS_BAD_STATE;
    }
    return ep->CreateListener(session, name, callbacks, client_data, listener);
  }
  static int32_t ActivateListener(JexListener* listener) {
    auto ep = Get();
    return ep ? ep->ActivateListener(listener) : JEX_STATUS_BAD_STATE;
  }
  static int32_t CloseListener(JexListener* listener) {
    auto ep = Get();
    return ep ? ep->CloseListener(listener) : JEX_STATUS_BAD_STATE;
  }
  // The unnamed parameters are accepted only to match the slot's signature; their values never
  // reach the endpoint. They must keep their places, because Fill assigns this function straight
  // to the table's slot.
  static int32_t OpenChannel(JexConnection* connection, const char* name, uint64_t,
                             const JexChannelCallbacks* callbacks, uint32_t open_constant, uint32_t,
                             uint32_t open_flags, uint64_t, uint64_t, void* client_data,
                             JexChannel** channel) {
    auto ep = Get();
    if (!ep) {
      if (channel != nullptr) *channel = nullptr;
      return JEX_STATUS_BAD_STATE;
    }
    return ep->OpenChannel(connection, name, callbacks, open_constant, open_flags, client_data,
                           channel);
  }
  static int32_t AcceptChannel(JexChannel* pending, uint32_t, const JexChannelCallbacks* callbacks,
                               uint64_t, uint64_t, void* client_data, JexChannel** channel) {
    auto ep = Get();
    if (!ep) {
      if (channel != nullptr) *channel = nullptr;
      return JEX_STATUS_BAD_STATE;
    }
    return ep->AcceptChannel(pending, callbacks, client_data, channel);
  }
  static int32_t RejectChannel(JexChannel* pending, uint32_t reason, uint32_t, uint32_t) {
    auto ep = Get();
    return ep ? ep->RejectChannel(pending, reason) : JEX_STATUS_BAD_STATE;
  }
  static int32_t ResumeChannel(JexChannel* channel, uint64_t, uint64_t) {
    auto ep = Get();
    return ep ? ep->ResumeChannel(channel) : JEX_STATUS_BAD_STATE;
  }
  static int32_t CloseChannel(JexChannel* channel, uint32_t) {
    auto ep = Get();
    return ep ? ep->CloseChannel(channel) : JEX_STATUS_BAD_STATE;
  }
  static int32_t Send(JexChannel* channel, uint64_t, uint64_t, const void* data, uint32_t length,
                      void* send_data, uint64_t* value) {
    // Cleared before the endpoint is looked up, so the caller reads 0 on both paths; the
    // endpoint's Send is not given this pointer.
    if (value != nullptr) *value = 0;
    auto ep = Get();
    return ep ? ep->Send(channel, data, length, send_data) : JEX_STATUS_BAD_STATE;
  }
  // There is no status to return, so without an endpoint the call does nothing and leaves the
  // buffer alone.
  static void RecvComplete(JexChannel* channel, void* buffer) {
    if (auto ep = Get()) ep->RecvComplete(channel, buffer);
  }
  static int32_t CurrentSession(uint32_t* session) {
    auto ep = Get();
    return ep ? ep->CurrentSession(session) : JEX_STATUS_BAD_STATE;
  }
  static void SetChannelFeatureName(JexConnection* connection, JexChannel* channel,
                                    const char* feature) {
    if (auto ep = Get()) ep->SetChannelFeatureName(connection, channel, feature);
  }
  // Without an endpoint the answer is 0, not JEX_STATUS_BAD_STATE as in the slots that return a
  // status.
  static uint8_t CompareSerializedId(uint64_t session, const char* serialized_id) {
    auto ep = Get();
    return ep ? ep->CompareSerializedId(session, serialized_id) : 0;
  }

  // Fills every slot this library offers; size and version stay the
  // caller's, every other slot is cleared.
  static void Fill(JexApiTable* table, QueryInfoFn query_info) {
    // Both fields lie inside the struct that memset wipes, so they are saved first and put back
    // after. The memset covers sizeof(*table) whatever size says, so the caller must pass memory
    // for a whole JexApiTable.
    uint64_t size = table->size;
    uint32_t version = table->version;
    std::memset(table, 0, sizeof(*table));
    table->size = size;
    table->version = version;
    table->CreateListener = CreateListener;
    table->ActivateListener = ActivateListener;
    table->CloseListener = CloseListener;
    table->OpenChannel = OpenChannel;
    table->AcceptChannel = AcceptChannel;
    table->RejectChannel = RejectChannel;
    table->ResumeChannel = ResumeChannel;
    table->CloseChannel = CloseChannel;
    table->Send = Send;
    table->RecvComplete = RecvComplete;
    table->JEX_GetCurrentProcessSessionId = CurrentSession;
    // This slot comes from the caller of Fill, because it has no counterpart among the functions
    // above.
    table->QueryInfo = query_info;
    table->SetChannelFeatureName = SetChannelFeatureName;
    table->CompareSerializedId = CompareSerializedId;
  }
};

}  // namespace kyx::jex

#endif  // KYX_HOSTS_JEX_JEX_TABLE_H_
