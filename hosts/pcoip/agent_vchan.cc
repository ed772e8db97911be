// The entry points of libpcoip_vchan.so: the process-wide table of the
// sessions this agent process registered for (the C ABI gives the entries
// no context, so the table is global, with its lock beside it).

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "hosts/pcoip/agent_session.h"
#include "hosts/pcoip/pcoip_vchan.h"
#include "hosts/pcoip/session_dir.h"

namespace kyx::pcoip {
namespace {

// One mutex guards both the sessions and the exit registrations. It is never held while a session
// is stopped, because Stop joins the link thread and that thread may be waiting for the same mutex
// in OnGoodbye.
class Registry {
 public:
  // Swapping the table out first lets a late OnGoodbye find nothing and return, while the sessions
  // are stopped without the lock.
  ~Registry() {
    std::map<uint32_t, Entry> sessions;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessions.swap(sessions_);
    }
    for (auto& [id, entry] : sessions) entry.session->Stop();
  }

  // Registrations are counted per session. The first call sees refs at 0 and creates the session;
  // a second sees 1, returns true and shares it.
  bool Init(uint32_t session_id) {
    std::shared_ptr<AgentSession> started;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Entry& entry = sessions_[session_id];
      if (entry.refs++ > 0) return true;
      entry.session =
          std::make_shared<AgentSession>(session_id, [this](uint32_t id) { OnGoodbye(id); });
      started = entry.session;
    }
    // Started outside the lock, with a reference of its own. Should another thread's Exit stop the
    // session in between, Start finds it stopping and does nothing.
    started->Start();
    return true;
  }

  // Undoes one Init: after two Inits the first Exit only lowers the count and the second stops the
  // session. False means that the session is not registered or that the call came from its
  // callback thread.
  bool Exit(uint32_t session_id) {
    std::shared_ptr<AgentSession> stopped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = sessions_.find(session_id);
      if (it == sessions_.end()) return false;
      // Ending a session from its own callback would wait for itself.
      if (it->second.session->side().OnCallbackThread()) return false;
      if (--it->second.refs > 0) return true;
      // This reference keeps erase from destroying the session under the lock, where its
      // destructor would join the link thread.
      stopped = it->second.session;
      sessions_.erase(it);
    }
    stopped->Stop();
    return true;
  }

  // The shared pointer keeps the session alive for the caller's whole call, even if an Exit
  // removes it from the table meanwhile.
  std::shared_ptr<AgentSession> Find(uint32_t session_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : it->second.session;
  }

  // The session need not be registered yet: only its id is stored, and it is matched when a
  // goodbye arrives.
  uint32_t RegisterExit(pcoip_vchan_onexit_cback_t cb, uint32_t session_id) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t id = next_exit_id_++;
    // 0 is skipped on wrap-around, so the id after 0xFFFFFFFF is 1. pcoip_vchan_register_onexit2
    // returns 0 for a refused registration, so it must not be an id.
    if (next_exit_id_ == 0) next_exit_id_ = 1;
    exits_[id] = ExitReg{cb, session_id};
    return id;
  }

  void UnregisterExit(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    exits_.erase(id);
  }

  // Removes every registration of this function, whatever its session. erase returns the next
  // element, which keeps the loop's iterator valid.
  void UnregisterExit(pcoip_vchan_onexit_cback_t cb) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = exits_.begin(); it != exits_.end();) {
      it = it->second.cb == cb ? exits_.erase(it) : std::next(it);
    }
  }

 private:
  struct Entry {
    // Empty only between the entry's creation and its filling in Init, both under one hold of the
    // lock.
    std::shared_ptr<AgentSession> session;
    int refs = 0;
  };
  struct ExitReg {
    pcoip_vchan_onexit_cback_t cb;
    uint32_t session_id;
  };

  // Runs on the session's link thread; the callbacks run on its callback
  // thread, after the events that the session's end produced.
  void OnGoodbye(uint32_t session_id) {
    // Held while posting, and the posted tasks take it too, so they must run later on the callback
    // thread and not inside Post.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    for (const auto& [id, reg] : exits_) {
      if (reg.session_id != session_id) continue;
      // A plain copy for the lambda: id refers into the map, and its element may be gone by the
      // time the task runs.
      uint32_t exit_id = id;
      it->second.session->side().Post([this, exit_id, session_id] {
        pcoip_vchan_onexit_cback_t cb = nullptr;
        {
          std::lock_guard<std::mutex> inner(mu_);
          // Looked up again when the task runs, so a callback unregistered since the goodbye is
          // skipped.
          auto reg_it = exits_.find(exit_id);
          if (reg_it != exits_.end()) cb = reg_it->second.cb;
        }
        // Called with the lock released, so the callback may itself register or unregister. Its
        // registration stays in the table afterwards.
        if (cb != nullptr) cb(session_id);
      });
    }
  }

  std::mutex mu_;
  std::map<uint32_t, Entry> sessions_;
  std::map<uint32_t, ExitReg> exits_;
  uint32_t next_exit_id_ = 1;
};

Registry& Sessions() {
  // Built on first use, which C++ makes thread-safe, and destroyed at process exit, where the
  // destructor stops sessions that were never exited.
  static Registry registry;
  return registry;
}

// 0xFFFFFFFF stands for the process's own session and any other id passes unchanged. Init, exit
// and lookup all use the resolved id, so initialising with 0xFFFFFFFF and without a session counts
// on the same entry.
uint32_t Resolve(uint32_t session_id) {
  return session_id == 0xFFFFFFFFu ? ProcessSessionId() : session_id;
}

std::shared_ptr<AgentSession> Find(uint32_t session_id) {
  return Sessions().Find(Resolve(session_id));
}

// --- Session-aware entries ---

int32_t ExRegisterConnect(uint32_t s, const char* name, pcoip_vchan_connect_cback_t cb,
                          void* context, uint32_t* handle) {
  // The entries below share this shape: the local pointer holds the session for the length of the
  // call, and a session that is not registered gives PCOIP_VCHAN_ERR_NOT_INITIALIZED.
  auto session = Find(s);
  return session ? session->side().RegisterConnect(name, cb, context, handle)
                 : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExUnregisterConnect(uint32_t s, uint32_t handle) {
  auto session = Find(s);
  return session ? session->side().UnregisterConnect(handle) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
// The unnamed argument, reserved in the sessionless form, is accepted and ignored.
int32_t ExOpen(uint32_t s, const char* name, uint32_t version, uint32_t cfg, uint32_t,
               pcoip_vchan_event_cback_t cb, void* context, uint32_t* handle) {
  auto session = Find(s);
  return session ? session->side().Open(name, version, cfg, cb, context, handle)
                 : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExOpenReject(uint32_t s, const char* name, uint32_t reason) {
  auto session = Find(s);
  return session ? session->side().OpenReject(name, reason) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExClose(uint32_t s, uint32_t handle, uint32_t local, uint32_t reason) {
  auto session = Find(s);
  return session ? session->side().Close(handle, local, reason) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
// Datagrams are not offered. The datagram entries answer without looking up the session, so the
// result is the same before and after init.
int32_t ExSendDgram(uint32_t, uint32_t, const void*, uint32_t, uint32_t) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t ExSend(uint32_t s, uint32_t handle, const void* data, uint32_t size, uint32_t* sent,
               uint32_t wait_ms) {
  // The table's lock is released once the session is found, so a call that waits here does not
  // hold up Init, Exit or other sessions.
  auto session = Find(s);
  return session ? session->side().Send(handle, data, size, sent, wait_ms)
                 : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExRecvDgram(uint32_t, uint32_t, void*, uint32_t, uint32_t*, uint32_t) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t ExRecv(uint32_t s, uint32_t handle, void* buf, uint32_t size, uint32_t* read,
               uint32_t wait_ms) {
  auto session = Find(s);
  return session ? session->side().Recv(handle, buf, size, read, wait_ms)
                 : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExGetNumRxDgrams(uint32_t, uint32_t, uint32_t*) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t ExGetNumRxBytes(uint32_t s, uint32_t handle, uint32_t* count) {
  auto session = Find(s);
  return session ? session->side().GetNumRxBytes(handle, count) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExGetInfo(uint32_t s, uint32_t handle, char* name, uint32_t* version, uint32_t* state,
                  uint32_t* cfg, uint32_t* capability, uint32_t* rx_bytes, uint32_t* close_reason) {
  auto session = Find(s);
  return session ? session->side().GetInfo(handle, name, version, state, cfg, capability, rx_bytes,
                                           close_reason)
                 : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExGetConnectState(uint32_t s) {
  auto session = Find(s);
  // The result is a state and not an error code, so a session that is not registered reads as 0.
  return session ? session->side().GetConnectState() : 0;
}
int32_t ExGetStateByName(uint32_t s, const char* name, uint32_t* state) {
  auto session = Find(s);
  return session ? session->side().GetStateByName(name, state) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t ExGetMaxDgramSize(uint32_t, uint32_t, uint32_t*) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t ExLogMsg(uint32_t s, uint32_t level, const char* text) {
  // Logging needs no registered session; a null text is the only refusal. The line on stderr shows
  // the resolved session id.
  if (text == nullptr) return PCOIP_VCHAN_ERR_NULL_PTR;
  std::fprintf(stderr, "pcoip_vchan session %u [%u] %s\n", Resolve(s), level, text);
  return PCOIP_VCHAN_SUCCESS;
}
int32_t ExGetRxEventName(uint32_t s, const char* name, char* buf) {
  auto session = Find(s);
  return session ? session->side().GetRxEventName(name, buf) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}

}  // namespace
}  // namespace kyx::pcoip

using namespace kyx::pcoip;  // NOLINT: the C entries below forward to it

extern "C" {

// The sessionless entries are the session-aware ones with the process's own session filled in, so
// they too need that session initialised first.
int32_t pcoip_vchan_register_connect_cback(const char* name, pcoip_vchan_connect_cback_t cb,
                                           void* context, uint32_t* handle) {
  return ExRegisterConnect(ProcessSessionId(), name, cb, context, handle);
}
int32_t pcoip_vchan_unregister_connect_cback(uint32_t handle) {
  return ExUnregisterConnect(ProcessSessionId(), handle);
}
int32_t pcoip_vchan_open(const char* name, uint32_t version, uint32_t cfg, uint32_t reserved,
                         pcoip_vchan_event_cback_t cb, void* context, uint32_t* handle) {
  return ExOpen(ProcessSessionId(), name, version, cfg, reserved, cb, context, handle);
}
int32_t pcoip_vchan_open_reject(const char* name, uint32_t reason) {
  return ExOpenReject(ProcessSessionId(), name, reason);
}
int32_t pcoip_vchan_close(uint32_t handle, uint32_t local, uint32_t reason) {
  return ExClose(ProcessSessionId(), handle, local, reason);
}
int32_t pcoip_vchan_send_dgram(uint32_t, const void*, uint32_t, uint32_t) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t pcoip_vchan_send(uint32_t handle, const void* data, uint32_t size, uint32_t* sent,
                         uint32_t wait_ms) {
  return ExSend(ProcessSessionId(), handle, data, size, sent, wait_ms);
}
int32_t pcoip_vchan_recv_dgram(uint32_t, void*, uint32_t, uint32_t*, uint32_t) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t pcoip_vchan_recv(uint32_t handle, void* buf, uint32_t size, uint32_t* read,
                         uint32_t wait_ms) {
  return ExRecv(ProcessSessionId(), handle, buf, size, read, wait_ms);
}
int32_t pcoip_vchan_get_num_rx_dgrams(uint32_t, uint32_t*) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t pcoip_vchan_get_num_rx_bytes(uint32_t handle, uint32_t* count) {
  return ExGetNumRxBytes(ProcessSessionId(), handle, count);
}
int32_t pcoip_vchan_get_info(uint32_t handle, char* name, uint32_t* version, uint32_t* state,
                             uint32_t* cfg, uint32_t* capability, uint32_t* rx_bytes,
                             uint32_t* close_reason) {
  return ExGetInfo(ProcessSessionId(), handle, name, version, state, cfg, capability, rx_bytes,
                   close_reason);
}
int32_t pcoip_vchan_get_connect_state(void) {
  return ExGetConnectState(ProcessSessionId());
}
int32_t pcoip_vchan_get_state_by_name(const char* name, uint32_t* state) {
  return ExGetStateByName(ProcessSessionId(), name, state);
}
int32_t pcoip_vchan_get_max_dgram_size(uint32_t, uint32_t*) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t pcoip_vchan_log_msg(uint32_t level, const char* text) {
  return ExLogMsg(ProcessSessionId(), level, text);
}

// Has no exported entry of its own; callers reach it through the table.
static int32_t SessionlessRxEventName(const char* name, char* buf) {
  return ExGetRxEventName(ProcessSessionId(), name, buf);
}

// The requested version is ignored and version 1 is reported. Clearing the table first leaves null
// in any field not assigned below. A null table is ignored, and the caller gets no result to tell.
void pcoip_vchan_get_interface(uint32_t /*version*/, pcoip_vchan_interface_t* table) {
  if (table == nullptr) return;
  std::memset(table, 0, sizeof(*table));
  table->version = 1;
  table->register_connect_cback = pcoip_vchan_register_connect_cback;
  table->unregister_connect_cback = pcoip_vchan_unregister_connect_cback;
  table->open = pcoip_vchan_open;
  table->open_reject = pcoip_vchan_open_reject;
  table->close = pcoip_vchan_close;
  table->send_dgram = pcoip_vchan_send_dgram;
  table->send = pcoip_vchan_send;
  table->recv_dgram = pcoip_vchan_recv_dgram;
  table->recv = pcoip_vchan_recv;
  table->get_num_rx_dgrams = pcoip_vchan_get_num_rx_dgrams;
  table->get_num_rx_bytes = pcoip_vchan_get_num_rx_bytes;
  table->get_info = pcoip_vchan_get_info;
  table->get_connect_state = pcoip_vchan_get_connect_state;
  table->get_state_by_name = pcoip_vchan_get_state_by_name;
  table->get_max_dgram_size = pcoip_vchan_get_max_dgram_size;
  table->log_msg = pcoip_vchan_log_msg;
  table->get_rx_event_name = SessionlessRxEventName;
}

// Same as above for the table whose functions take a session id, except that no version is
// written.
void pcoip_vchan_get_interface_ex(uint32_t /*version*/, pcoip_vchan_interface_ex_t* table) {
  if (table == nullptr) return;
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

// The init and exit entries return 1 for success and 0 for failure, not the PCOIP_VCHAN codes.
int32_t pcoip_vchan_plugin_app_init2(uint32_t session) {
  return Sessions().Init(Resolve(session)) ? 1 : 0;
}
int32_t pcoip_vchan_plugin_app_init(void) {
  return Sessions().Init(ProcessSessionId()) ? 1 : 0;
}
// 0 when the session is not registered or the call comes from one of its callbacks; such a call
// has to be repeated from another thread.
int32_t pcoip_vchan_plugin_app_exit2(uint32_t session) {
  return Sessions().Exit(Resolve(session)) ? 1 : 0;
}
int32_t pcoip_vchan_plugin_app_exit(void) {
  return Sessions().Exit(ProcessSessionId()) ? 1 : 0;
}

uint32_t pcoip_vchan_register_onexit2(pcoip_vchan_onexit_cback_t cb, uint32_t session) {
  // A null callback is refused with 0, which is never a valid id.
  return cb == nullptr ? 0 : Sessions().RegisterExit(cb, Resolve(session));
}
void pcoip_vchan_register_onexit(pcoip_vchan_onexit_cback_t cb, uint32_t /*reserved*/) {
  // The id is dropped, so a registration made here is removed by its function pointer.
  if (cb != nullptr) Sessions().RegisterExit(cb, ProcessSessionId());
}
void pcoip_vchan_unregister_onexit2(uint32_t registration) {
  // An unknown id, 0 included, matches nothing and is ignored.
  Sessions().UnregisterExit(registration);
}
void pcoip_vchan_unregister_onexit(pcoip_vchan_onexit_cback_t cb) {
  // Also removes registrations of the same function made through pcoip_vchan_register_onexit2, for
  // every session.
  Sessions().UnregisterExit(cb);
}

}  // extern "C"
