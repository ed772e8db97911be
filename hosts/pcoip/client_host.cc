/*
 * Brokers a session's named channels between callers inside this process, who come in through a C
 * function table, and agent processes linked over a Unix stream socket. A table call goes through
 * the active host to VchanSide, which calls back the Send methods of Impl; these find the
 * channel's Route and put a message on the agent's Link. In the other direction a reader thread
 * per link decodes messages and HandleAgent turns them into calls on VchanSide. Impl::mu guards
 * the routing maps and the session state, Link::mu the queue and the writing turn. Start has to
 * succeed before ConnectSession has an effect, and a stopped host cannot be started again.
 */
#include "hosts/pcoip/client_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "hosts/pcoip/link_wire.h"
#include "hosts/pcoip/session_dir.h"
#include "hosts/pcoip/vchan_side.h"
#include "platform/hop_trace.h"

namespace kyx::pcoip {

namespace {

static_assert(wire::kMaxChunk == PCOIP_VCHAN_RX_WINDOW, "a window's data is one message");

// An agent that sent nothing within this time after connecting is dropped.
constexpr int kHelloTimeoutMs = 5000;
// A link whose agent stops reading is cut after this time.
constexpr int kSendTimeoutSec = 5;

// One agent's socket with its two threads. It is shared by pointer among the maps, the threads and
// callers in mid-write, so it outlives its removal from links; ReapLinks closes fd once all of
// them have let go. The fields from out to reaping are guarded by mu, while delay_ms is atomic
// because SlowLink changes it without taking mu.
struct Link {
  uint32_t id = 0;
  uint32_t pid = 0;
  int fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> out;
  // One thread at a time writes to fd: the writer thread, or a caller that
  // writes its own data at once (FlushLink). The holder sets this.
  bool writing = false;
  bool closing = false;  // write what is queued, then stop
  bool dead = false;     // stop at once
  bool reaping = false;  // ReapLinks waits for the writing caller to let go
  std::atomic<uint32_t> delay_ms{0};
  std::thread reader;
  std::thread writer;
};

// One channel name of the session and who holds it on each end.
struct Route {
  uint32_t client_handle = 0;  // 0: the client side has not opened it
  uint32_t link_id = 0;        // 0: no agent has opened it
  // Meaningful while link_id is not 0. The agent picks the number, so two links may both use
  // handle 7, which is why by_agent is keyed by the pair of link and handle.
  uint32_t agent_handle = 0;
};

// Reasons up to PCOIP_VCHAN_REJECT_AUTO double as reject types. Anything above is a code of the
// caller's own and is reported as a user reject, with the raw reason passed on beside it.
uint32_t RejectType(uint32_t reason) {
  return reason <= PCOIP_VCHAN_REJECT_AUTO ? reason : PCOIP_VCHAN_REJECT_USER;
}

}  // namespace

// Lock order is mu, then a link's mu. Methods ending in Locked expect mu to be held. Socket writes
// are done without mu, so a slow agent does not block routing for the others. VchanSide is called
// with mu held in many places, and as mu is not recursive, such a call must not come back into a
// Send method on the same thread.
struct ClientHost::Impl : VchanSide::Peer {
  Impl(uint32_t session, std::string dir) : session_id(session), folder(std::move(dir)) {}

  // --- VchanSide::Peer: the client side's calls, routed to the agents ---
  int32_t SendOpen(uint32_t handle, const std::string& name, uint32_t, uint32_t) override;
  void SendReject(const std::string& name, uint32_t reason) override;
  void SendClose(uint32_t handle, uint32_t reason) override;
  void SendData(uint32_t handle, const uint8_t* data, uint32_t size) override;
  void SendCredit(uint32_t handle, uint32_t bytes) override;

  void AcceptLoop();
  void ReaderLoop(const std::shared_ptr<Link>& link);
  void WriterLoop(const std::shared_ptr<Link>& link);
  // May take the payload's buffer over (data).
  bool HandleAgent(const std::shared_ptr<Link>& link, uint32_t type, std::vector<uint8_t>& payload);
  // Queues msg for the link's writer thread; with direct the caller
  // writes it itself by FlushLink once it has released mu.
  void EnqueueLocked(const std::shared_ptr<Link>& link, std::vector<uint8_t> msg,
                     bool direct = false);
  void FlushLink(const std::shared_ptr<Link>& link);
  // The caller holds the link's writing turn (after writing its own data,
  // `ok` its result): writes what was queued meanwhile and gives the turn
  // back.
  void WriteQueuedAndRelease(const std::shared_ptr<Link>& link, bool ok);
  void LinkLostLocked(const std::shared_ptr<Link>& link);
  void EraseRouteLocked(const std::string& name);
  std::shared_ptr<Link> LinkOfLocked(const Route& route) const;
  void ReapLinks(bool all);

  const uint32_t session_id;
  std::string folder;
  // Empty until Start has worked out the path.
  std::string socket_path;
  VchanSide side{this};

  mutable std::mutex mu;
  // Set once by Start and not cleared by Stop, which is what makes a host single-use.
  bool started = false;
  bool stopping = false;
  bool session = false;
  int listen_fd = -1;
  // Stop writes a byte here to end the acceptor's poll before its timeout.
  int wake_pipe[2] = {-1, -1};
  std::thread acceptor;
  // Starts at 1 because a link_id of 0 in a Route means that no agent has opened the channel.
  uint32_t next_link_id = 1;
  // Includes links still in their greeting and lost ones waiting for ReapLinks, so it can hold
  // more than links does.
  std::vector<std::shared_ptr<Link>> all_links;                   // every link not yet joined
  std::map<uint32_t, std::shared_ptr<Link>> links;                // linked agents
  // A route is made by whichever end opens first, so at least one of its ends is set. by_client
  // and by_agent are indexes into this map and must change together with it; EraseRouteLocked does
  // that for removals.
  std::map<std::string, Route> routes;                            // by channel name
  std::map<uint32_t, std::string> by_client;                      // client handle -> name
  std::map<std::pair<uint32_t, uint32_t>, std::string> by_agent;  // (link, handle) -> name
  uint32_t default_delay = 0;
  // Takes precedence over default_delay when a process connects.
  std::map<uint32_t, uint32_t> pid_delay;
};

namespace {

// The host behind the table's entries (they carry no context of their own).
std::mutex g_active_mu;
// Set by Start and cleared at the end of Stop. A second host in the same process is refused while
// this is set.
std::shared_ptr<ClientHost::Impl> g_active;

// Returns a shared pointer of its own, so the host stays alive for the length of a table call even
// if Stop clears g_active meanwhile. The lock is released before the call goes on into the side.
std::shared_ptr<ClientHost::Impl> Active() {
  std::lock_guard<std::mutex> lock(g_active_mu);
  return g_active;
}

int32_t CRegisterConnect(const char* name, pcoip_vchan_connect_cback_t cb, void* context,
                         uint32_t* handle) {
  auto host = Active();
  return host ? host->side.RegisterConnect(name, cb, context, handle)
              : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t CUnregisterConnect(uint32_t handle) {
  auto host = Active();
  return host ? host->side.UnregisterConnect(handle) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t COpen(const char* name, uint32_t version, uint32_t cfg, uint32_t,
              pcoip_vchan_event_cback_t cb, void* context, uint32_t* handle) {
  auto host = Active();
  return host ? host->side.Open(name, version, cfg, cb, context, handle)
              : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t COpenReject(const char* name, uint32_t reason) {
  auto host = Active();
  return host ? host->side.OpenReject(name, reason) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t CClose(uint32_t handle, uint32_t local, uint32_t reason) {
  auto host = Active();
  return host ? host->side.Close(handle, local, reason) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
// Datagram entries are filled in but answer that they are not supported, so a caller gets an error
// code instead of jumping through a null pointer.
int32_t CSendDgram(uint32_t, const void*, uint32_t, uint32_t) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t CSend(uint32_t handle, const void* data, uint32_t size, uint32_t* sent, uint32_t wait) {
  auto host = Active();
  return host ? host->side.Send(handle, data, size, sent, wait) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t CRecvDgram(uint32_t, void*, uint32_t, uint32_t*, uint32_t) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t CRecv(uint32_t handle, void* buf, uint32_t size, uint32_t* read, uint32_t wait) {
  auto host = Active();
  return host ? host->side.Recv(handle, buf, size, read, wait) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t CGetNumRxDgrams(uint32_t, uint32_t*) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
int32_t CGetNumRxBytes(uint32_t handle, uint32_t* count) {
  auto host = Active();
  return host ? host->side.GetNumRxBytes(handle, count) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t CGetInfo(uint32_t handle, char* name, uint32_t* version, uint32_t* state, uint32_t* cfg,
                 uint32_t* capability, uint32_t* rx_bytes, uint32_t* close_reason) {
  auto host = Active();
  return host ? host->side.GetInfo(handle, name, version, state, cfg, capability, rx_bytes,
                                   close_reason)
              : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
// The result is a state, not an error code, so the missing host is reported as 0 here.
int32_t CGetConnectState() {
  auto host = Active();
  return host ? host->side.GetConnectState() : 0;
}
int32_t CGetStateByName(const char* name, uint32_t* state) {
  auto host = Active();
  return host ? host->side.GetStateByName(name, state) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}
int32_t CGetMaxDgramSize(uint32_t, uint32_t*) {
  return PCOIP_VCHAN_ERR_NOT_SUPPORTED;
}
// Needs no active host, so logging works before Start and after Stop.
int32_t CLogMsg(uint32_t level, const char* text) {
  if (text == nullptr) return PCOIP_VCHAN_ERR_NULL_PTR;
  std::fprintf(stderr, "pcoip-client [%u] %s\n", level, text);
  return PCOIP_VCHAN_SUCCESS;
}
int32_t CGetRxEventName(const char* name, char* buf) {
  auto host = Active();
  return host ? host->side.GetRxEventName(name, buf) : PCOIP_VCHAN_ERR_NOT_INITIALIZED;
}

// The entries are positional and must keep the order of pcoip_vchan_interface_t. Table hands out
// this one constant for all hosts; which host a call reaches is decided by g_active at the time of
// the call.
const pcoip_vchan_interface_t kClientTable = {
    1,
    0,
    CRegisterConnect,
    CUnregisterConnect,
    COpen,
    COpenReject,
    CClose,
    CSendDgram,
    CSend,
    CRecvDgram,
    CRecv,
    CGetNumRxDgrams,
    CGetNumRxBytes,
    CGetInfo,
    CGetConnectState,
    CGetStateByName,
    CGetMaxDgramSize,
    CLogMsg,
    CGetRxEventName,
    {},
};

}  // namespace

// --- Routing of the client side's calls ---

std::shared_ptr<Link> ClientHost::Impl::LinkOfLocked(const Route& route) const {
  // A route without an agent has link_id 0, which is never a key while ids count up from 1, so the
  // result is null. Callers may pass that null on to EnqueueLocked and FlushLink, which ignore it.
  auto it = links.find(route.link_id);
  return it == links.end() ? nullptr : it->second;
}

void ClientHost::Impl::EnqueueLocked(const std::shared_ptr<Link>& link, std::vector<uint8_t> msg,
                                     bool direct) {
  if (link == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(link->mu);
    // A closing link takes nothing more, so what Stop queued last stays last.
    if (link->dead || link->closing) return;
    link->out.push_back(std::move(msg));
  }
  // With direct the writer thread is left asleep, and the caller has to follow up with FlushLink
  // or the message could stay in the queue.
  if (!direct) link->cv.notify_all();
}

// Data is written on the caller's thread when no one else is writing to the
// link, which saves a thread hand-off per message; the queue keeps the
// order, and a slowed link leaves everything to the writer thread.
void ClientHost::Impl::FlushLink(const std::shared_ptr<Link>& link) {
  if (link == nullptr) return;
  std::unique_lock<std::mutex> lock(link->mu);
  // If another thread has the turn, it either writes the new message before letting go or leaves
  // it to the writer thread. A non-zero delay also ends up here, because the waiting must not
  // happen on the caller's thread.
  if (link->writing || link->dead || link->delay_ms.load() != 0) {
    lock.unlock();
    link->cv.notify_all();  // the writer thread takes what is queued
    return;
  }
  link->writing = true;
  lock.unlock();
  WriteQueuedAndRelease(link, true);
}

void ClientHost::Impl::WriteQueuedAndRelease(const std::shared_ptr<Link>& link, bool ok) {
  std::unique_lock<std::mutex> lock(link->mu);
  // Besides the caller's own messages this picks up those other threads queued while the turn was
  // held. If SlowLink sets a delay in between, the loop stops and the rest is left to the writer
  // thread, which applies it.
  while (ok && !link->dead && !link->out.empty() && link->delay_ms.load() == 0) {
    std::vector<uint8_t> msg = std::move(link->out.front());
    link->out.pop_front();
    // Others may queue during the write, but writing stays true, so nobody can get a later message
    // onto the socket first.
    lock.unlock();
    ok = wire::WriteAll(link->fd, msg.data(), msg.size());
    lock.lock();
  }
  link->writing = false;
  // Only someone who can go on is woken: the writer thread when something
  // is left for it, ReapLinks when it waits for this write. Waking the
  // writer for nothing cost a thread wake-up (tens of microseconds on a
  // virtual machine) on every message.
  bool wake = !link->out.empty() || link->closing || link->dead || link->reaping;
  lock.unlock();
  if (!ok) shutdown(link->fd, SHUT_RDWR);  // the reader sees the end and cleans up
  if (wake) link->cv.notify_all();
}

void ClientHost::Impl::EraseRouteLocked(const std::string& name) {
  auto it = routes.find(name);
  if (it == routes.end()) return;
  // The index entries go first, since their keys are read from the route that is erased last.
  if (it->second.client_handle != 0) by_client.erase(it->second.client_handle);
  if (it->second.link_id != 0) by_agent.erase({it->second.link_id, it->second.agent_handle});
  routes.erase(it);
}

int32_t ClientHost::Impl::SendOpen(uint32_t handle, const std::string& name, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> lock(mu);
  if (!session) return PCOIP_VCHAN_ERR_INVALID_STATE;
  auto it = routes.find(name);
  if (it != routes.end()) {
    Route& route = it->second;
    if (route.client_handle != 0) return PCOIP_VCHAN_ERR_BUSY;
    // The agent opened first: both ends are open now. The client side
    // learns it before the agent can send anything.
    route.client_handle = handle;
    // Example: agent link 3 opened the name as handle 7, giving the route {0, 3, 7}. The client
    // side now opens it as handle 12, the route becomes {12, 3, 7}, and the agent is sent kOpened
    // with its own number 7.
    by_client[handle] = name;
    side.OnOpened(handle, 0);
    EnqueueLocked(LinkOfLocked(route),
                  wire::Writer(wire::kOpened).U32(route.agent_handle).U32(0).Finish());
    return PCOIP_VCHAN_SUCCESS;
  }
  // The client side is first: the route waits without an agent, and all linked agents are told of
  // the name. The first one to send kOpen for it gets the channel; a kReject from one of them ends
  // the wait.
  routes[name] = Route{handle, 0, 0};
  by_client[handle] = name;
  side.OnOpenWait(handle);
  for (const auto& [id, link] : links) {
    EnqueueLocked(link, wire::Writer(wire::kPeerOpen).U32(0).Name(name).Finish());
  }
  return PCOIP_VCHAN_SUCCESS;
}

void ClientHost::Impl::SendReject(const std::string& name, uint32_t reason) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = routes.find(name);
  // There is something to reject only while an agent waits and the client side has not opened the
  // name. Otherwise the call does nothing, so a late reject cannot tear down an open channel.
  if (it == routes.end() || it->second.client_handle != 0 || it->second.link_id == 0) return;
  EnqueueLocked(LinkOfLocked(it->second), wire::Writer(wire::kRejected)
                                              .U32(it->second.agent_handle)
                                              .U32(RejectType(reason))
                                              .U32(reason)
                                              .Finish());
  EraseRouteLocked(name);
}

void ClientHost::Impl::SendClose(uint32_t handle, uint32_t reason) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = by_client.find(handle);
  if (it == by_client.end()) return;
  // Copied, because the string lives in the by_client entry that EraseRouteLocked removes.
  std::string name = it->second;
  const Route& route = routes[name];
  // A channel still waiting for an agent has nobody to notify; its route is just dropped.
  if (route.link_id != 0) {
    EnqueueLocked(LinkOfLocked(route), wire::Writer(wire::kClosed)
                                           .U32(route.agent_handle)
                                           .U32(PCOIP_VCHAN_CLOSE_REASON_PEER_CLOSE)
                                           .U32(reason)
                                           .Finish());
  }
  EraseRouteLocked(name);
}

void ClientHost::Impl::SendData(uint32_t handle, const uint8_t* data, uint32_t size) {
  std::shared_ptr<Link> link;
  // Copied out under mu, as the route may be erased once mu is released.
  uint32_t agent_handle = 0;
  bool direct = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = by_client.find(handle);
    if (it == by_client.end()) return;
    const Route& route = routes[it->second];
    link = LinkOfLocked(route);
    if (link == nullptr) return;
    agent_handle = route.agent_handle;
    // With nothing queued before it and no one writing, the data goes out
    // from the caller's buffer: a window's worth is not copied into a
    // message first. Taking the link's writing turn under mu keeps it in
    // order with whatever is queued for the link after it.
    {
      std::lock_guard<std::mutex> link_lock(link->mu);
      // Data for a link that is going away is dropped without an error; the side learns of the
      // loss through OnClosed or OnSession.
      if (link->dead || link->closing) return;
      direct = !link->writing && link->out.empty() && link->delay_ms.load() == 0;
      // From here until WriteQueuedAndRelease the turn belongs to this thread, so no path below
      // may return without calling it.
      if (direct) link->writing = true;
    }
    if (!direct) {
      for (uint32_t at = 0; at < size;) {
        // A size of kMaxChunk + 10 gives two messages, the second with 10 bytes. A size of 0 gives
        // none.
        uint32_t n = std::min(size - at, wire::kMaxChunk);
        // All pieces are queued under one hold of mu. The writer thread may start on the first
        // ones before the last is in, which does no harm, as the queue keeps their order.
        EnqueueLocked(
            link, wire::Writer(wire::kData).U32(agent_handle).Bytes(data + at, n).Finish(), true);
        at += n;
      }
    }
  }
  if (!direct) return FlushLink(link);
  kyx::platform::hop_trace::Mark(kyx::platform::hop_trace::kLinkWrite);
  bool ok = true;
  for (uint32_t at = 0; ok && at < size;) {
    uint32_t n = std::min(size - at, wire::kMaxChunk);
    uint8_t head[wire::kDataHeaderSize];
    wire::PutDataHeader(head, agent_handle, n);
    // The header and the caller's bytes go out as two parts of one message. After a failure the
    // loop ends, since a partly written message leaves the stream unusable, and
    // WriteQueuedAndRelease shuts the socket down.
    ok = wire::WriteAllParts(link->fd, head, sizeof(head), data + at, n);
    at += n;
  }
  WriteQueuedAndRelease(link, ok);
}

void ClientHost::Impl::SendCredit(uint32_t handle, uint32_t bytes) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = by_client.find(handle);
    if (it == by_client.end()) return;
    const Route& route = routes[it->second];
    link = LinkOfLocked(route);
    // Goes through the queue even when written at once, so credit cannot overtake messages queued
    // earlier. If the agent is already gone, link is null and both calls do nothing.
    EnqueueLocked(link, wire::Writer(wire::kCredit).U32(route.agent_handle).U32(bytes).Finish(),
                  true);
  }
  FlushLink(link);
}

// --- The agents' messages ---

bool ClientHost::Impl::HandleAgent(const std::shared_ptr<Link>& link, uint32_t type,
                                   std::vector<uint8_t>& payload) {
  // A false result makes ReaderLoop drop the whole link, and is meant for malformed messages or
  // broken protocol rules. Messages that merely arrive too late, such as a close for a channel
  // already gone, return true and are ignored.
  wire::Reader in(payload.data(), payload.size());
  std::lock_guard<std::mutex> lock(mu);
  // DropAgent and Stop take a link out of links while its reader may already hold a message; that
  // message must not touch the routes any more.
  if (links.count(link->id) == 0) return false;  // cut meanwhile
  uint32_t handle = 0;
  switch (type) {
    case wire::kOpen: {
      uint32_t cfg, version;
      std::string name;
      if (!in.U32(&handle) || !in.U32(&cfg) || !in.U32(&version) || !in.Name(&name) ||
          name.empty() || handle == 0 || by_agent.count({link->id, handle}) != 0) {
        return false;
      }
      auto reject = [&] {
        // A rejected open leaves no route and no by_agent entry, so the agent may use the same
        // handle again.
        EnqueueLocked(
            link,
            wire::Writer(wire::kRejected).U32(handle).U32(PCOIP_VCHAN_REJECT_AUTO).U32(0).Finish());
      };
      if (!session) {
        reject();
        return true;
      }
      auto it = routes.find(name);
      if (it == routes.end()) {
        // The agent is first: its route waits without a client handle, and OnPeerOpen tells the
        // client side, which answers through SendOpen or SendReject. kOpenWait is queued
        // beforehand, so the agent sees it before either answer.
        routes[name] = Route{0, link->id, handle};
        by_agent[{link->id, handle}] = name;
        EnqueueLocked(link, wire::Writer(wire::kOpenWait).U32(handle).Finish());
        side.OnPeerOpen(name, 0);
        return true;
      }
      Route& route = it->second;
      if (route.link_id != 0 || route.client_handle == 0) {
        reject();  // another agent holds the name
        return true;
      }
      // The client side was waiting, for example as {12, 0, 0}. With link 3 and agent handle 7 the
      // route becomes {12, 3, 7} and both ends are told that the channel is open.
      route.link_id = link->id;
      route.agent_handle = handle;
      by_agent[{link->id, handle}] = name;
      side.OnOpened(route.client_handle, 0);
      EnqueueLocked(link, wire::Writer(wire::kOpened).U32(handle).U32(0).Finish());
      return true;
    }
    case wire::kReject: {
      uint32_t reason;
      std::string name;
      if (!in.U32(&reason) || !in.Name(&name)) return false;
      auto it = routes.find(name);
      if (it == routes.end() || it->second.link_id != 0 || it->second.client_handle == 0) {
        return true;  // nothing pending from the client side (any more)
      }
      // The side is told first, because the client handle is read from the route that is then
      // erased.
      side.OnRejected(it->second.client_handle, RejectType(reason), reason);
      EraseRouteLocked(name);
      return true;
    }
    case wire::kClose: {
      uint32_t reason;
      if (!in.U32(&handle) || !in.U32(&reason)) return false;
      auto it = by_agent.find({link->id, handle});
      if (it == by_agent.end()) return true;
      std::string name = it->second;
      // If the client side never opened the channel, there is no handle to close, and just the
      // waiting route goes.
      if (routes[name].client_handle != 0) {
        side.OnClosed(routes[name].client_handle, PCOIP_VCHAN_CLOSE_REASON_PEER_CLOSE, reason);
      }
      EraseRouteLocked(name);
      return true;
    }
    case wire::kData: {
      kyx::platform::hop_trace::Mark(kyx::platform::hop_trace::kLinkRead);
      if (!in.U32(&handle)) return false;
      size_t size;
      in.Rest(&size);
      auto it = by_agent.find({link->id, handle});
      if (it == by_agent.end()) return true;  // crossed a close
      const Route& route = routes[it->second];
      if (route.client_handle == 0) return false;  // data before the open completed
      // The data is the tail of the payload. With 10 bytes behind the 4-byte handle the payload
      // has 14, so the offset is 14 - 10 = 4, and the side can keep the buffer without copying it.
      size_t offset = payload.size() - size;
      return side.OnData(route.client_handle, std::move(payload), offset);
    }
    case wire::kCredit: {
      uint32_t bytes;
      if (!in.U32(&handle) || !in.U32(&bytes)) return false;
      auto it = by_agent.find({link->id, handle});
      if (it == by_agent.end()) return true;
      const Route& route = routes[it->second];
      if (route.client_handle == 0) return false;
      // The side's verdict is passed on: if it refuses the credit, the link is cut.
      return side.OnCredit(route.client_handle, bytes);
    }
    default:
      return false;
  }
}

void ClientHost::Impl::LinkLostLocked(const std::shared_ptr<Link>& link) {
  // Makes a second call harmless. DropAgent cuts a link here and its reader comes again when it
  // ends. After Stop has emptied links, this return also keeps the queue intact, so the goodbye
  // still goes out.
  if (links.erase(link->id) == 0) return;
  // Collected first, because EraseRouteLocked removes entries from by_agent, which would break a
  // loop running over it.
  std::vector<std::string> names;
  for (const auto& [key, name] : by_agent) {
    if (key.first == link->id) names.push_back(name);
  }
  for (const std::string& name : names) {
    const Route& route = routes[name];
    if (route.client_handle != 0) {
      side.OnClosed(route.client_handle, PCOIP_VCHAN_CLOSE_REASON_CONN_LOST, 0);
    }
    EraseRouteLocked(name);
  }
  {
    std::lock_guard<std::mutex> lock(link->mu);
    link->dead = true;
    link->out.clear();
  }
  link->cv.notify_all();
  // Ends a read or write that is blocked on the socket. The descriptor stays open until ReapLinks,
  // when no thread uses its number any more.
  shutdown(link->fd, SHUT_RDWR);
}

void ClientHost::Impl::ReaderLoop(const std::shared_ptr<Link>& link) {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  pollfd pfd{link->fd, POLLIN, 0};
  int ready = poll(&pfd, 1, kHelloTimeoutMs);
  uint32_t magic = 0, version = 0, session_of_agent = 0;
  // poll limits the wait for the first byte; the read itself then blocks until the message is
  // whole or the connection ends.
  if (ready == 1 && wire::ReadMessage(link->fd, &type, &payload) && type == wire::kHello) {
    wire::Reader in(payload.data(), payload.size());
    in.U32(&magic);
    in.U32(&version);
    in.U32(&session_of_agent);
  }
  bool welcome = false;
  if (magic == wire::kMagic && version == wire::kVersion && session_of_agent == session_id) {
    std::lock_guard<std::mutex> lock(mu);
    if (!stopping) {
      // Listing the link and queuing the welcome under one hold of mu makes the welcome its first
      // message. A session change comes either before it, and is in the state sent here, or after
      // it as kSession.
      links[link->id] = link;
      EnqueueLocked(link, wire::Writer(wire::kWelcome)
                              .U32(wire::kVersion)
                              .U32(session ? PCOIP_VCHAN_CONN_STATE_CONNECTED
                                           : PCOIP_VCHAN_CONN_STATE_DISCONNECTED)
                              .Finish());
      welcome = true;
    }
  }
  if (welcome) {
    for (;;) {
      // Data messages hand their buffer over to the side; the next one is
      // read into a spare.
      if (payload.capacity() == 0) payload = side.SpareBuffer();
      if (!wire::ReadMessage(link->fd, &type, &payload)) break;
      uint32_t delay = link->delay_ms.load();
      if (delay != 0) {
        std::unique_lock<std::mutex> lock(link->mu);
        // Holds each message back before it is handled. Together with the wait in WriterLoop, a
        // delay of 200 ms adds about 400 ms to a request and its answer. Cutting the link ends the
        // wait early.
        link->cv.wait_for(lock, std::chrono::milliseconds(delay), [&] { return link->dead; });
      }
      if (!HandleAgent(link, type, payload)) break;
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  if (welcome) {
    LinkLostLocked(link);
  } else {
    {
      std::lock_guard<std::mutex> link_lock(link->mu);
      // A link that was never welcomed is in no map, so marking it dead is enough to end its
      // writer thread and let ReapLinks collect it.
      link->dead = true;
    }
    link->cv.notify_all();
  }
}

void ClientHost::Impl::WriterLoop(const std::shared_ptr<Link>& link) {
  for (;;) {
    std::vector<uint8_t> msg;
    {
      std::unique_lock<std::mutex> lock(link->mu);
      link->cv.wait(lock, [&] {
        // While a caller has the writing turn, the thread sleeps even with messages queued. When
        // closing is set it still empties the queue before it ends.
        return link->dead || (!link->writing && (link->closing || !link->out.empty()));
      });
      if (link->dead) return;
      if (link->out.empty()) return;  // closing and drained
      msg = std::move(link->out.front());
      link->out.pop_front();
      // Taken before the delay, so SendData cannot write directly and overtake the message being
      // held back.
      link->writing = true;
      uint32_t delay = link->delay_ms.load();
      if (delay != 0) {
        link->cv.wait_for(lock, std::chrono::milliseconds(delay), [&] { return link->dead; });
        if (link->dead) {
          link->writing = false;
          lock.unlock();
          link->cv.notify_all();
          return;
        }
      }
    }
    bool ok = wire::WriteAll(link->fd, msg.data(), msg.size());
    {
      std::lock_guard<std::mutex> lock(link->mu);
      link->writing = false;
    }
    link->cv.notify_all();
    if (!ok) {
      shutdown(link->fd, SHUT_RDWR);  // the reader sees the end and cleans up
      return;
    }
  }
}

void ClientHost::Impl::ReapLinks(bool all) {
  // Links are picked under mu but joined without it, as a reader needs mu for its own cleanup and
  // would otherwise never finish. This runs on the acceptor thread, or in Stop after that thread
  // has been joined, so two runs do not overlap.
  std::vector<std::shared_ptr<Link>> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = all_links.begin(); it != all_links.end();) {
      bool dead;
      {
        std::lock_guard<std::mutex> link_lock((*it)->mu);
        dead = (*it)->dead;
      }
      if (all || dead) {
        done.push_back(*it);
        it = all_links.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& link : done) {
    // The writer is joined before the shutdown, so that on Stop the queued messages are still
    // sent. The reader may be blocked in a read, and the shutdown is what ends it.
    if (link->writer.joinable()) link->writer.join();
    shutdown(link->fd, SHUT_RDWR);
    if (link->reader.joinable()) link->reader.join();
    {
      // A caller writing its own data (FlushLink) fails fast on the shut
      // socket; the descriptor is closed only once it has let go.
      std::unique_lock<std::mutex> lock(link->mu);
      link->reaping = true;
      link->cv.wait(lock, [&] { return !link->writing; });
    }
    // Closed last: if the number were reused for another file while a thread still had it, that
    // thread's bytes would land there.
    close(link->fd);
  }
}

void ClientHost::Impl::AcceptLoop() {
  for (;;) {
    pollfd pfds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    // The timeout makes the loop come round several times a second, so lost links are reaped even
    // when nobody connects.
    int ready = poll(pfds, 2, 200);
    ReapLinks(false);
    if (ready < 0 && errno != EINTR) return;
    if (pfds[1].revents != 0) return;
    if (ready <= 0 || (pfds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or the like: let the condition pass rather than spin.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    uint32_t uid = 0, pid = 0;
    // Only processes of this user may reach the session's channels.
    if (!wire::PeerCredentials(fd, &uid, &pid) || uid != getuid()) {
      close(fd);
      continue;
    }
    timeval tv{kSendTimeoutSec, 0};
    // A write that gets stuck for this long fails, and the failure leads to the shutdown of the
    // link.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    auto link = std::make_shared<Link>();
    link->fd = fd;
    link->pid = pid;
    std::lock_guard<std::mutex> lock(mu);
    // Stop sets this before it joins the acceptor, so a connection that comes in during the stop
    // is closed here without starting threads.
    if (stopping) {
      close(fd);
      return;
    }
    link->id = next_link_id++;
    auto delay = pid_delay.find(pid);
    link->delay_ms = delay != pid_delay.end() ? delay->second : default_delay;
    // The threads start while mu is held, so the reader cannot list the link before it is in
    // all_links.
    link->reader = std::thread([this, link] { ReaderLoop(link); });
    link->writer = std::thread([this, link] { WriterLoop(link); });
    all_links.push_back(link);
  }
}

// --- ClientHost ---

ClientHost::ClientHost(uint32_t session_id, std::string folder)
    : impl_(std::make_shared<Impl>(session_id, std::move(folder))) {}

ClientHost::~ClientHost() {
  Stop();
}

bool ClientHost::Start(std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  // Held to the end, so two hosts starting at once cannot both find g_active empty.
  std::lock_guard<std::mutex> active_lock(g_active_mu);
  if (g_active != nullptr) {
    *error = "another PCoIP client host is active in this process";
    return false;
  }
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.started) {
      *error = "already started";
      return false;
    }
  }
  std::vector<std::string> chain =
      d.folder.empty() ? SessionFolderChain(d.session_id) : std::vector<std::string>{d.folder};
  if (!PrepareFolders(chain, true, error)) return false;
  // With no folder given, the chain holds the folders to prepare and its last entry is the one
  // that gets the socket. A given folder is a chain of one.
  d.folder = chain.back();
  d.socket_path = BrokerSocketPath(d.folder);
  if (d.socket_path.empty()) {
    *error = d.folder + ": path too long for a socket";
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte copies the terminating zero.
  std::memcpy(addr.sun_path, d.socket_path.c_str(), d.socket_path.size() + 1);
  struct stat st;
  if (lstat(d.socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      close(fd);
      *error = d.socket_path + ": exists and is not a socket";
      return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A connection succeeds if a broker is listening. A socket file left behind by a dead one
    // refuses it, and has to be removed because bind fails on an existing path.
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      close(fd);
      *error = d.socket_path + ": another broker serves this session";
      return false;
    }
    unlink(d.socket_path.c_str());  // left by a broker that died
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    *error = d.socket_path + ": " + std::strerror(errno);
    // Comes after the message is built, since close may change errno.
    close(fd);
    return false;
  }
  chmod(d.socket_path.c_str(), 0600);
  if (pipe2(d.wake_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(fd);
    unlink(d.socket_path.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.listen_fd = fd;
    d.started = true;
  }
  // Started after listen_fd is set, which the thread reads without a lock. It uses Impl by
  // reference, so Stop has to join it before Impl goes away; the destructor sees to that.
  d.acceptor = std::thread([&d] { d.AcceptLoop(); });
  // Published last, so table calls cannot reach a host whose start failed.
  g_active = impl_;
  return true;
}

void ClientHost::Stop() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.started || d.stopping) return;
    d.stopping = true;
  }
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(d.wake_pipe[1], &byte, 1);
  // Once the acceptor is gone, no new link can appear and all_links can be closed down as a whole.
  if (d.acceptor.joinable()) d.acceptor.join();
  close(d.listen_fd);
  close(d.wake_pipe[0]);
  close(d.wake_pipe[1]);
  unlink(d.socket_path.c_str());
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.session = false;
    d.side.OnSession(false);
    for (const auto& [id, link] : d.links) {
      d.EnqueueLocked(
          link, wire::Writer(wire::kSession).U32(PCOIP_VCHAN_CONN_STATE_DISCONNECTED).Finish());
      d.EnqueueLocked(link, wire::Writer(wire::kGoodbye).Finish());
    }
    // Linked agents get what is queued (the goodbye last); links still in
    // their greeting just end.
    for (const auto& link : d.all_links) {
      {
        std::lock_guard<std::mutex> link_lock(link->mu);
        // Set after the farewell messages are queued, because EnqueueLocked drops whatever comes
        // once a link is closing.
        link->closing = true;
      }
      link->cv.notify_all();
    }
    d.routes.clear();
    d.by_client.clear();
    d.by_agent.clear();
    // Readers still running now find their link missing, so they neither route further messages
    // nor discard what is left to send.
    d.links.clear();
  }
  // Called without mu, which the ending readers need. It returns when the queues are written or
  // their sockets have failed.
  d.ReapLinks(true);
  d.side.Shutdown();
  // Taken with mu released. Start takes this lock and then mu, so holding mu here could deadlock
  // the two.
  std::lock_guard<std::mutex> active_lock(g_active_mu);
  if (g_active == impl_) g_active = nullptr;
}

const pcoip_vchan_interface_t* ClientHost::Table() const {
  return &kClientTable;
}

void ClientHost::DetachPlugin() {
  impl_->side.DetachCallbacks();
}

std::string ClientHost::SocketPath() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->socket_path;
}

void ClientHost::ConnectSession() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.started || d.stopping || d.session) return;
  d.session = true;
  d.side.OnSession(true);
  // Links that are still in their greeting are not in this map; they learn the state from their
  // welcome.
  for (const auto& [id, link] : d.links) {
    d.EnqueueLocked(link,
                    wire::Writer(wire::kSession).U32(PCOIP_VCHAN_CONN_STATE_CONNECTED).Finish());
  }
}

void ClientHost::DisconnectSession() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.session) return;
  d.session = false;
  // Channels are dropped without a kClosed for each; the session message stands for all of them.
  // The links stay up for a later ConnectSession, and data still on its way from an agent finds no
  // route and is ignored.
  d.routes.clear();
  d.by_client.clear();
  d.by_agent.clear();
  d.side.OnSession(false);
  for (const auto& [id, link] : d.links) {
    d.EnqueueLocked(link,
                    wire::Writer(wire::kSession).U32(PCOIP_VCHAN_CONN_STATE_DISCONNECTED).Finish());
  }
}

bool ClientHost::SessionConnected() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->session;
}

bool ClientHost::DropChannel(const std::string& name) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mu);
  auto it = d.routes.find(name);
  if (it == d.routes.end()) return false;
  const Route& route = it->second;
  if (route.link_id != 0) {
    // Both ends are given the reason CONN_LOST, while an ordinary close by one end reaches the
    // other as PEER_CLOSE. The link itself stays up for the agent's other channels.
    d.EnqueueLocked(d.LinkOfLocked(route), wire::Writer(wire::kClosed)
                                               .U32(route.agent_handle)
                                               .U32(PCOIP_VCHAN_CLOSE_REASON_CONN_LOST)
                                               .U32(0)
                                               .Finish());
  }
  if (route.client_handle != 0) {
    d.side.OnClosed(route.client_handle, PCOIP_VCHAN_CLOSE_REASON_CONN_LOST, 0);
  }
  d.EraseRouteLocked(name);
  return true;
}

void ClientHost::FailRecvs(const std::string& name, int32_t result, uint32_t count) {
  impl_->side.FailRecvs(name, result, count);
}

bool ClientHost::InjectRecvBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  return impl_->side.InjectRecvBytes(name, bytes);
}

int ClientHost::DropAgent(uint32_t pid) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mu);
  // LinkLostLocked erases from links, so the ones to cut are collected first. A pid of 0 selects
  // all of them, and the result counts links, so a process with two connections counts twice.
  std::vector<std::shared_ptr<Link>> cut;
  for (const auto& [id, link] : d.links) {
    if (pid == 0 || link->pid == pid) cut.push_back(link);
  }
  for (const auto& link : cut) d.LinkLostLocked(link);
  return static_cast<int>(cut.size());
}

void ClientHost::SlowLink(uint32_t pid, uint32_t delay_ms) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.mu);
  if (pid == 0) {
    d.default_delay = delay_ms;
    // A general delay replaces the ones set per process. Example: after 50 for pid 0 and 200 for
    // pid 42, process 42 gets 200 and others 50; a following 0 for pid 0 removes both.
    d.pid_delay.clear();
  } else {
    d.pid_delay[pid] = delay_ms;
  }
  // Running links are changed too, including those in their greeting. A wait already begun keeps
  // its old length, and the new value counts from the next message.
  for (const auto& link : d.all_links) {
    if (pid == 0 || link->pid == pid) link->delay_ms = delay_ms;
  }
}

std::vector<uint32_t> ClientHost::AgentPids() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<uint32_t> pids;
  // A process with several links appears once for each; agents not yet welcomed are left out.
  for (const auto& [id, link] : impl_->links) pids.push_back(link->pid);
  return pids;
}

std::vector<std::string> ClientHost::OpenChannels() const {
  return impl_->side.OpenNames();
}

std::vector<ClientHost::ChannelBytes> ClientHost::OpenChannelBytes() const {
  std::vector<ChannelBytes> out;
  for (const auto& c : impl_->side.OpenChannelBytes()) out.push_back({c.name, c.sent, c.received});
  return out;
}

}  // namespace kyx::pcoip
