/*
 * Serves the PCoIP virtual-channel function table on top of the JEX API. The table's C entries
 * find the current front end through one shared pointer and hand their calls to its side object,
 * which comes back through the Send methods to issue JEX calls. JEX callbacks travel the other way
 * and become the side's events. A channel is known to both by a numeric handle, and mu_ guards the
 * maps that tie handles and waiting names to JEX channels. SetCurrent must precede channel
 * traffic, because the channel callbacks look the front end up there and do nothing without it.
 */
#include "hosts/jex/vchan_frontend.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace kyx::jex {
namespace {

// What an agent's open of its own channel passes, as the service's adapter
// does.
constexpr uint32_t kOpenConstant = 0x15050028;
constexpr uint32_t kOpenFlags = 0x80;
constexpr uint32_t kAcceptFlags = 0x100;

// The front end the C entries serve. An entry holds its own reference, so
// one that runs while the shim's exit lets go never sees it destroyed.
std::mutex gCurrentMutex;
std::shared_ptr<VchanFrontEnd> gCurrent;

// A send's bytes, kept until its send-complete.
struct SendRecord {
  // The send-complete callback gets nothing but this record to go by, so it carries the channel's
  // handle and the byte count to credit.
  uint32_t handle;
  uint32_t size;
  // First byte of a tail whose real length is size; the record is allocated with that much room
  // behind it.
  uint8_t data[1];
};

// Copies the pointer under the lock and lets the caller work without it, so a slow call, such as a
// waiting receive, does not block SetCurrent or other entries.
std::shared_ptr<VchanFrontEnd> Current() {
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  return gCurrent;
}

// Goes through the front end rather than straight to the side, because a callback registered
// during a session must still be told of the connection. Without a front end the entries that need
// one report that nothing is initialized.
int32_t ExRegisterConnect(uint32_t, const char* name, pcoip_vchan_connect_cback_t cb, void* context,
                          uint32_t* handle) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->RegisterConnect(name, cb, context, handle) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExUnregisterConnect(uint32_t, uint32_t handle) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->UnregisterConnect(handle) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExOpen(uint32_t, const char* name, uint32_t version, uint32_t cfg, uint32_t,
               pcoip_vchan_event_cback_t cb, void* context, uint32_t* handle) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->side().Open(name, version, cfg, cb, context, handle)
            : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExOpenReject(uint32_t, const char* name, uint32_t reason) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->side().OpenReject(name, reason) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExClose(uint32_t, uint32_t handle, uint32_t local, uint32_t reason) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->side().Close(handle, local, reason) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
// The datagram entries exist to give a definite refusal: a caller that uses the slot gets an error
// code instead of jumping through a null pointer.
int32_t ExSendDgram(uint32_t, uint32_t, const void*, uint32_t, uint32_t) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t ExSend(uint32_t, uint32_t handle, const void* data, uint32_t size, uint32_t* sent,
               uint32_t wait_ms) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->side().Send(handle, data, size, sent, wait_ms) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExRecvDgram(uint32_t, uint32_t, void*, uint32_t, uint32_t*, uint32_t) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t ExRecv(uint32_t, uint32_t handle, void* buf, uint32_t size, uint32_t* read,
               uint32_t wait_ms) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->side().Recv(handle, buf, size, read, wait_ms) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExGetNumRxDgrams(uint32_t, uint32_t, uint32_t*) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t ExGetNumRxBytes(uint32_t, uint32_t handle, uint32_t* count) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->side().GetNumRxBytes(handle, count) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExGetInfo(uint32_t, uint32_t handle, char* name, uint32_t* version, uint32_t* state,
                  uint32_t* cfg, uint32_t* capability, uint32_t* rx_bytes, uint32_t* close_reason) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->side().GetInfo(handle, name, version, state, cfg, capability, rx_bytes,
                                 close_reason)
            : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
// Returns a state and not an error code, so a missing front end reads as 0, which is not the
// connected value 1.
int32_t ExGetConnectState(uint32_t) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->side().GetConnectState() : 0;
}
int32_t ExGetStateByName(uint32_t, const char* name, uint32_t* state) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->side().GetStateByName(name, state) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExGetMaxDgramSize(uint32_t, uint32_t, uint32_t*) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
// Checks the pointer and discards the text.
int32_t ExLogMsg(uint32_t, uint32_t, const char* text) {
  return text == nullptr ? PCOIP_VCHAN_ERR_NULL_PTR : PCOIP_VCHAN_SUCCESS;
}
int32_t ExGetRxEventName(uint32_t, const char* name, char* buf) {
  std::shared_ptr<VchanFrontEnd> fe = Current();
  return fe ? fe->side().GetRxEventName(name, buf) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}

}  // namespace

VchanFrontEnd::VchanFrontEnd(const JexApiTable& api) : api_(api), side_(this) {}

VchanFrontEnd::~VchanFrontEnd() {
  Stop();
}

// The swap leaves the previous front end in the parameter, which is released after the lock. If
// that was the last reference, its destructor runs Stop(), and doing so under the lock would block
// callbacks that need Current().
void VchanFrontEnd::SetCurrent(std::shared_ptr<VchanFrontEnd> frontEnd) {
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  gCurrent.swap(frontEnd);
}

// Clearing first leaves any slot not assigned below null.
void VchanFrontEnd::FillTable(pcoip_vchan_interface_ex_t* table) {
  std::memset(table, 0, sizeof(*table));
  table->register_connect_cback = ExRegisterConnect;
  table->unregister_connect_cback = ExUnregisterConnect;
  table->open = ExOpen;
  table->open_reject = ExOpenReject;
  table->close = ExClose;
  table->send_dgram = ExSendDgram;
  table->send = ExSend;
  table->recv_dgram = ExRecvDgram;
  table->recv = ExRecv;
  table->get_num_rx_dgrams = ExGetNumRxDgrams;
  table->get_num_rx_bytes = ExGetNumRxBytes;
  table->get_info = ExGetInfo;
  table->get_connect_state = ExGetConnectState;
  table->get_state_by_name = ExGetStateByName;
  table->get_max_dgram_size = ExGetMaxDgramSize;
  table->log_msg = ExLogMsg;
  table->get_rx_event_name = ExGetRxEventName;
}

int32_t VchanFrontEnd::RegisterConnect(const char* name, pcoip_vchan_connect_cback_t cb,
                                       void* context, uint32_t* handle) {
  int32_t rc = side_.RegisterConnect(name, cb, context, handle);
  if (rc != PCOIP_VCHAN_SUCCESS) return rc;
  // Copied because the posted call below runs later, when the caller's handle variable may be
  // gone.
  const uint32_t registered = *handle;
  {
    std::lock_guard<std::recursive_mutex> hold(connectMu_);
    connectHandles_.insert(registered);
  }
  // A JEX listener made while the session is up hears its connect: so does
  // a connect callback registered then (after the events queued so far).
  if (side_.GetConnectState() == 1) {
    side_.Post([this, registered, cb, context] {
      // Held across the call: an unregistration waits for it, and none
      // follows one.
      std::lock_guard<std::recursive_mutex> again(connectMu_);
      // Checked again when the posted call runs: the callback may have been unregistered or the
      // session may have ended since it was queued.
      if (connectHandles_.count(registered) == 0 || side_.GetConnectState() != 1) return;
      uint32_t state = PCOIP_VCHAN_CONN_STATE_CONNECTED;
      // The mutex is recursive, so the callback may unregister itself from inside this call
      // without blocking on its own thread.
      cb(context, registered, PCOIP_VCHAN_CONNECT_EVENT_CONN, &state);
    });
  }
  return rc;
}

// Erasing the handle first makes a connect call that is still queued find nothing, and taking
// connectMu_ waits for one that is running on another thread. After that the side can forget the
// callback.
int32_t VchanFrontEnd::UnregisterConnect(uint32_t handle) {
  {
    std::lock_guard<std::recursive_mutex> hold(connectMu_);
    connectHandles_.erase(handle);
  }
  return side_.UnregisterConnect(handle);
}

// Listens for every channel name. The listener is stored before it is activated, so that Stop()
// closes it even when activation fails and this returns false.
bool VchanFrontEnd::Start() {
  static const JexListenerCallbacks kCallbacks = {OnConnect, OnPeerOpen, OnListenerClose,
                                                  OnDisconnect};
  if (api_.CreateListener == nullptr || api_.ActivateListener == nullptr) return false;
  JexListener* listener = nullptr;
  if (api_.CreateListener(0xFFFFFFFFu, "*", &kCallbacks, this, &listener) != JEX_STATUS_OK) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    listener_ = listener;
  }
  return api_.ActivateListener(listener) == JEX_STATUS_OK;
}

// The flag, set under mu_, makes a second call return at once and turns away session and peer-open
// callbacks that arrive later. The listener is taken out under the lock but closed outside it,
// after the side has shut down.
void VchanFrontEnd::Stop() {
  JexListener* listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    listener = listener_;
    listener_ = nullptr;
  }
  side_.Shutdown();
  if (listener != nullptr && api_.CloseListener != nullptr) api_.CloseListener(listener);
}

// --- What the library reports ---

void VchanFrontEnd::OnConnect(const char*, JexConnection* connection, uint64_t, int32_t, uint32_t,
                              void* client) {
  auto* self = static_cast<VchanFrontEnd*>(client);
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->stopped_) return;
    self->connection_ = connection;
  }
  // The connection is stored before the side hears of the session, so an open made in response
  // finds it in SendOpen.
  self->side_.OnSession(true);
}

void VchanFrontEnd::OnDisconnect(int32_t, uint32_t, void* client) {
  auto* self = static_cast<VchanFrontEnd*>(client);
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->stopped_) return;
    self->connection_ = nullptr;
    self->pending_.clear();  // the library lost them with the session
  }
  // By now the connection and the waiting opens are gone, so nothing the side does in response can
  // use a channel of the ended session.
  self->side_.OnSession(false);
}

// Parks the peer's channel under its name and then tells the side. The order matters: the side
// answers by name through SendOpen or SendReject, and both look in pending_.
void VchanFrontEnd::OnPeerOpen(const char* name, int32_t, JexChannel* pending, uint32_t, uint32_t,
                               uint64_t, uint64_t, void* client) {
  auto* self = static_cast<VchanFrontEnd*>(client);
  JexChannel* replaced = nullptr;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->stopped_) return;
    JexChannel*& slot = self->pending_[name];
    replaced = slot;
    slot = pending;
  }
  // A second open of a name that waits: the first is refused.
  if (replaced != nullptr) self->api_.RejectChannel(replaced, 0, 0, 0);
  self->side_.OnPeerOpen(name, 0);
}

// Nothing is left to release: Stop() clears listener_ before it closes the listener.
void VchanFrontEnd::OnListenerClose(JexListener*, void*) {}

// Ends both kinds of open, the side's own and the acceptance of a peer's. The client value carries
// a handle and not an object pointer, so a callback for a channel already erased finds no entry
// and is ignored.
void VchanFrontEnd::OnOpen(JexChannel* channel, int32_t status, uint64_t, uint64_t, void* client) {
  std::shared_ptr<VchanFrontEnd> self = Current();
  if (self == nullptr) return;
  const uint32_t handle = HandleOf(client);
  bool accepted;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    auto it = self->chans_.find(handle);
    if (self->stopped_ || it == self->chans_.end()) return;
    // This callback can run before SendOpen has stored the channel, and a send or close prompted
    // by OnOpened needs it.
    it->second.jex = channel;
    accepted = it->second.accepted;
    if (status != 0 && !accepted) self->chans_.erase(it);
  }
  if (status != 0) {
    if (!accepted)
      self->side_.OnRejected(handle, PCOIP_VCHAN_REJECT_USER, static_cast<uint32_t>(status));
    return;
  }
  // The peer's channel is paused until it is resumed: only then do its
  // data flow and its opener's open complete.
  if (accepted && self->api_.ResumeChannel(channel, 0, 0) != JEX_STATUS_OK) {
    self->side_.OnClosed(handle, PCOIP_VCHAN_CLOSE_REASON_ERROR, 0);
    self->api_.CloseChannel(channel, 0);
    return;
  }
  self->side_.OnOpened(handle, 0);
}

// Takes the held buffers and erases the entry in one locked step, so SendCredit has either removed
// a buffer already or finds no channel, and no buffer is returned twice. A lost link is told apart
// from other closes by the value.
void VchanFrontEnd::OnClose(JexChannel*, int32_t value, void* client) {
  std::shared_ptr<VchanFrontEnd> self = Current();
  if (self == nullptr) return;
  const uint32_t handle = HandleOf(client);
  std::deque<Held> held;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    auto it = self->chans_.find(handle);
    if (it == self->chans_.end()) return;
    held.swap(it->second.held);
    JexChannel* channel = it->second.jex;
    self->chans_.erase(it);
    for (const Held& h : held) self->api_.RecvComplete(channel, h.buffer);
  }
  self->side_.OnClosed(handle,
                       value == JEX_STATUS_LINK_LOST ? PCOIP_VCHAN_CLOSE_REASON_CONN_LOST
                                                     : PCOIP_VCHAN_CLOSE_REASON_PEER_CLOSE,
                       0);
}

// Gives the side back the room for the bytes sent. The record is freed in every case, also when no
// front end is current, since nothing else refers to it after completion.
void VchanFrontEnd::OnSendComplete(JexChannel*, uint32_t status, uint64_t, uint64_t, uint64_t,
                                   void* sendData) {
  auto* record = static_cast<SendRecord*>(sendData);
  std::shared_ptr<VchanFrontEnd> self = Current();
  // A failed send ends with its channel, whose close follows.
  if (self != nullptr && status == 0) self->side_.OnCredit(record->handle, record->size);
  std::free(record);
}

// Passes the bytes to the side but keeps the library's buffer until the reader has consumed that
// many bytes. Holding it back is what carries the reader's pace to the sender.
void VchanFrontEnd::OnReceive(JexChannel* channel, void* buffer, uint64_t length, uint64_t,
                              void* client) {
  std::shared_ptr<VchanFrontEnd> self = Current();
  if (self == nullptr) return;
  const uint32_t handle = HandleOf(client);
  const uint32_t size = static_cast<uint32_t>(length);
  if (!self->side_.OnData(handle, static_cast<const uint8_t*>(buffer), size)) {
    // Unknown or closed channel, or more than the window: not kept.
    self->api_.RecvComplete(channel, buffer);
    return;
  }
  std::vector<void*> done;
  {
    std::lock_guard<std::mutex> lock(self->mu_);
    auto it = self->chans_.find(handle);
    // The channel closed after the side took the data, so OnClose did not see this buffer and it
    // must be returned here.
    if (it == self->chans_.end()) {
      done.push_back(buffer);
    } else {
      Chan& chan = it->second;
      chan.held.push_back(Held{buffer, size});
      // The side may have read the bytes before the buffer was queued, with SendCredit finding
      // nothing to release. For a 100-byte buffer read that early, credit is already 100 and the
      // buffer goes back now.
      while (!chan.held.empty() && chan.credit >= chan.held.front().size) {
        chan.credit -= chan.held.front().size;
        done.push_back(chan.held.front().buffer);
        chan.held.pop_front();
      }
    }
  }
  for (void* b : done) self->api_.RecvComplete(channel, b);
}

// --- What the side sends ---

int32_t VchanFrontEnd::SendOpen(uint32_t handle, const std::string& name, uint32_t, uint32_t) {
  // Serves two cases with one call: a name the peer has opened and that still waits is accepted,
  // any other is opened on the session's connection.
  static const JexChannelCallbacks kCallbacks = {OnOpen, OnClose, OnSendComplete, nullptr,
                                                 OnReceive};
  JexChannel* pending = nullptr;
  JexConnection* connection;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return PCOIP_VCHAN_ERR_NOT_INITIALIZED;
    auto it = pending_.find(name);
    // Removed as it is taken, so the same waiting channel cannot be accepted and rejected as well.
    if (it != pending_.end()) {
      pending = it->second;
      pending_.erase(it);
    }
    connection = connection_;
    // The entry must exist before the library is called, because OnOpen and OnReceive ignore a
    // handle they cannot find. The accepted mark tells OnOpen to resume the channel.
    Chan& chan = chans_[handle];
    chan.accepted = pending != nullptr;
  }
  JexChannel* out = nullptr;
  int32_t status;
  if (pending != nullptr) {
    status = api_.AcceptChannel(pending, kAcceptFlags, &kCallbacks, 0, 0, ClientOf(handle), &out);
  } else if (connection == nullptr) {
    // No session is up, so the open fails without a call to the library.
    status = JEX_STATUS_NOT_LINKED;
  } else {
    status = api_.OpenChannel(connection, name.c_str(), 0, &kCallbacks, kOpenConstant, 0,
                              kOpenFlags, 0, 0, ClientOf(handle), &out);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Looked up anew because a callback may have erased the entry while the lock was free. A channel
  // that OnOpen stored in the meantime is kept.
  auto it = chans_.find(handle);
  if (status != JEX_STATUS_OK) {
    if (it != chans_.end()) chans_.erase(it);
    return PCOIP_VCHAN_ERR_FAILURE;
  }
  if (it != chans_.end() && it->second.jex == nullptr) it->second.jex = out;
  return PCOIP_VCHAN_SUCCESS;
}

// A name that no longer waits, because it was accepted, rejected or lost with the session, is
// ignored.
void VchanFrontEnd::SendReject(const std::string& name, uint32_t reason) {
  JexChannel* pending = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(name);
    if (it == pending_.end()) return;
    pending = it->second;
    pending_.erase(it);
  }
  api_.RejectChannel(pending, reason, 0, 0);
}

// The entry stays in the map: OnClose needs it to find the held buffers, and erases it then.
void VchanFrontEnd::SendClose(uint32_t handle, uint32_t) {
  JexChannel* channel = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chans_.find(handle);
    if (it != chans_.end()) channel = it->second.jex;
  }
  // Its close callback returns what it still holds.
  if (channel != nullptr) api_.CloseChannel(channel, 0);
}

void VchanFrontEnd::SendData(uint32_t handle, const uint8_t* data, uint32_t size) {
  JexChannel* channel = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chans_.find(handle);
    if (it != chans_.end()) channel = it->second.jex;
  }
  if (channel == nullptr || size == 0) return;
  // The library may read the bytes until the send completes, while the caller's data is lent for
  // this call, so they are copied into the record.
  auto* record = static_cast<SendRecord*>(std::malloc(sizeof(SendRecord) + size));
  if (record == nullptr) return;
  record->handle = handle;
  record->size = size;
  std::memcpy(record->data, data, size);
  uint64_t value = 0;
  // A refused send gets no completion, so the record is freed here; otherwise OnSendComplete frees
  // it.
  if (api_.Send(channel, 0, 0, record->data, size, record, &value) != JEX_STATUS_OK) {
    std::free(record);
  }
}

// Counts bytes the reader has consumed and returns buffers, oldest first, once their whole size is
// covered. With 100 and 50 bytes held, a credit of 120 releases the first and leaves 20; another
// 30 makes 50 and releases the second.
void VchanFrontEnd::SendCredit(uint32_t handle, uint32_t bytes) {
  JexChannel* channel = nullptr;
  std::vector<void*> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chans_.find(handle);
    if (it == chans_.end()) return;
    Chan& chan = it->second;
    channel = chan.jex;
    chan.credit += bytes;
    while (!chan.held.empty() && chan.credit >= chan.held.front().size) {
      chan.credit -= chan.held.front().size;
      done.push_back(chan.held.front().buffer);
      chan.held.pop_front();
    }
  }
  // Returned after mu_ is released, so the library is not called with the lock held.
  for (void* b : done) api_.RecvComplete(channel, b);
}

}  // namespace kyx::jex
