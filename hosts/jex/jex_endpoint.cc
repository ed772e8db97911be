/*
 * Keeps one end's table of links, listeners and channels, and turns both API calls and incoming
 * frames into changes to it under mu_. User callbacks are queued on events_ and don't run while
 * mu_ is held, because they may call straight back into this object. Frames to the peer are
 * usually built under the lock and sent once it is released, often through an Actions list.
 * Incoming frames take the path OnFrame, HandleFrame, then a drain of the queue on the same
 * thread. The client end routes opens by the names its agents listen to, while an agent uses its
 * first link and loses the session with it.
 */
#include "hosts/jex/jex_endpoint.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kyx::jex {

namespace {

// Objects are named by ids that are never reused; the API sees them as
// opaque pointers that are never dereferenced.
template <typename T>
T* HandleOf(uint64_t id) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(id));
}

// Turns a handle back into its id for a table lookup, so a stale or made-up handle is simply not
// found. A null handle becomes 0, which also means "none" in conn_id_ and Chan::listener, so real
// ids must not be 0.
template <typename T>
uint64_t IdOf(T* handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

constexpr size_t kMaxName = 255;

// Reads at most 256 bytes, so an overlong name is refused without being scanned to its end: 255
// characters pass, while 256 or more give 256 and fail. Null and empty names fail too.
bool ValidName(const char* name) {
  if (name == nullptr) return false;
  size_t n = strnlen(name, kMaxName + 1);
  return n > 0 && n <= kMaxName;
}

}  // namespace

// A trailing '*' makes the rest of the listener's name a prefix. "abc*" has prefix length 3 and
// takes "abc" and "abcd" but not "ab", and "*" alone takes every name. A '*' anywhere else is an
// ordinary character.
bool ListenerMatches(const std::string& listener_name, const std::string& channel_name) {
  if (listener_name == channel_name) return true;
  if (listener_name.empty() || listener_name.back() != '*') return false;
  size_t prefix = listener_name.size() - 1;
  return channel_name.size() >= prefix &&
         channel_name.compare(0, prefix, listener_name, 0, prefix) == 0;
}

Endpoint::Endpoint(Role role, uint64_t first_id, uint64_t hub_session)
    : role_(role), hub_session_(hub_session), next_id_(first_id) {}

Endpoint::~Endpoint() {
  Shutdown();
}

void Endpoint::Start() {
  events_.Start();
}

void Endpoint::Shutdown() {
  // The queue is stopped before mu_ is taken, so a callback that is calling into this endpoint can
  // still get the lock. Everything below is then dropped without open, close or disconnect
  // callbacks.
  events_.Stop();
  std::lock_guard<std::mutex> lock(mu_);
  shut_down_ = true;
  listeners_.clear();
  chans_.clear();
  peer_index_.clear();
  // These are buffers that receive callbacks were given and that nobody has returned yet. They are
  // freed here, so a pointer the user still holds is dead after this.
  for (auto& [buffer, info] : buffers_) std::free(buffer);
  buffers_.clear();
  own_.clear();
  members_.clear();
  connected_ = false;
  conn_id_ = 0;
}

// Pass true only on the path of an incoming frame: a quiet post relies on the Drain in OnFrame to
// run it. API calls and link losses have no such drain behind them and use the ordinary post.
void Endpoint::PostEvent(bool inline_ok, std::function<void()> fn) {
  if (inline_ok) {
    events_.PostQuiet(std::move(fn));
  } else {
    events_.Post(std::move(fn));
  }
}

// --- The session ---

void Endpoint::SetSession(uint32_t flurn_session, const std::string& serialized_id) {
  std::lock_guard<std::mutex> lock(mu_);
  session_known_ = true;
  flurn_session_ = flurn_session;
  serialized_id_ = serialized_id;
}

bool Endpoint::KnowsSession(uint32_t* flurn_session) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (session_known_) *flurn_session = flurn_session_;
  return session_known_;
}

bool Endpoint::connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_;
}

void Endpoint::SetConnected(bool connected) {
  Actions after;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return;
    // An agent is connected only over its link.
    if (connected && role_ == Role::kAgent && links_.empty()) return;
    SetConnectedLocked(connected, &after);
  }
  for (auto& action : after) action();
}

// Does nothing when the state is unchanged, so repeated calls raise no second round of callbacks.
// Going up, the client end tells each agent and listeners hear the connect. Going down,
// memberships end first, then channels, then listeners hear the disconnect. Frames are left in the
// Actions list for the caller to send after unlocking.
void Endpoint::SetConnectedLocked(bool connected, Actions* after) {
  if (connected == connected_) return;
  connected_ = connected;
  if (role_ == Role::kClient) {
    std::vector<uint8_t> msg = wire::Writer(wire::kSession).U32(connected ? 1 : 0).Finish();
    for (auto& [id, info] : links_) {
      std::shared_ptr<Link> link = info.link;
      after->push_back([link, msg] { link->SendControl(msg); });
    }
  }
  const uint32_t session = flurn_session_;
  if (connected) {
    // Each connect gets a new id, so a connection handle kept from before a disconnect no longer
    // matches in OpenChannel.
    conn_id_ = NewIdLocked();
    JexConnection* conn = HandleOf<JexConnection>(conn_id_);
    for (auto& [id, l] : listeners_) {
      if (!l.active || l.cb.connect == nullptr) continue;
      // Remembers who heard the connect, so that the disconnect below goes to the same listeners.
      // One without a connect callback isn't marked here and gets no disconnect.
      l.told = true;
      events_.Post([cb = l.cb.connect, name = l.name, conn, hub = hub_session_, session,
                    client = l.client] { cb(name.c_str(), conn, hub, 0, session, client); });
    }
    return;
  }
  conn_id_ = 0;
  // Every channel and membership goes with the session, on both ends,
  // without a word on the links: the other end drops its own.
  EndMsgMembersLocked(nullptr);
  // The ids are copied first because EndChanLocked erases from chans_, which would break a loop
  // running over it.
  std::vector<uint64_t> ids;
  for (auto& [id, chan] : chans_) ids.push_back(id);
  for (uint64_t id : ids) EndChanLocked(id, JEX_STATUS_LINK_LOST, {}, false);
  std::vector<std::function<void()>> disconnects;
  for (auto& [id, l] : listeners_) {
    if (!l.told) continue;
    l.told = false;
    if (l.cb.disconnect == nullptr) continue;
    disconnects.push_back(
        [cb = l.cb.disconnect, session, client = l.client] { cb(0, session, client); });
  }
  if (disconnects.empty()) return;
  // Listeners hear the disconnect after the channels' close callbacks,
  // which wait on each link for the channels' send-completes.
  struct Countdown {
    std::atomic<size_t> left{0};
    EventQueue* events = nullptr;
    std::vector<std::function<void()>> posts;
  };
  auto countdown = std::make_shared<Countdown>();
  // One arrival is expected from each link plus one from the direct call below. With two links the
  // count starts at 3, and whoever brings it to 0 posts the disconnects. With no links it starts
  // at 1, so the direct call posts them at once. The count is atomic because arrivals may come on
  // different threads without mu_.
  countdown->left = links_.size() + 1;
  countdown->events = &events_;
  countdown->posts = std::move(disconnects);
  auto arrive = [countdown] {
    if (--countdown->left != 0) return;
    for (auto& post : countdown->posts) countdown->events->Post(std::move(post));
  };
  for (auto& [id, info] : links_) info.link->EndChannel(kNoChannel, {}, arrive);
  arrive();
}

// --- Links ---

void Endpoint::AddLink(std::shared_ptr<Link> link) {
  std::vector<std::vector<uint8_t>> announce;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return;
    // A new link takes over the current settings, so a split or delay set before it came also
    // applies to it.
    link->SetSplit(split_);
    link->SetCompletionDelay(delay_ms_);
    links_[link->id()] = LinkInfo{link, {}};
    if (role_ == Role::kAgent) {
      // Listeners activated while there was no link have not been announced yet, because
      // ActivateListener can only send on an existing one. Inactive listeners are left out until
      // they are activated.
      for (auto& [id, l] : listeners_) {
        if (l.active) announce.push_back(wire::Writer(wire::kListen).Text(l.name).Finish());
      }
    } else {
      // The new agent hears of every member before any later change.
      for (auto& [id, member] : members_) {
        link->SendControl(wire::Writer(wire::kMsgMember)
                              .U32(1)
                              .U64(id)
                              .U32(member.pid)
                              .Text(member.name)
                              .Text(member.feature)
                              .Finish());
      }
    }
  }
  for (auto& msg : announce) link->SendControl(std::move(msg));
}

// Ends what depended on this link. Channels are matched by link, so a client's opens still waiting
// for a route have none and survive. The peer can't be told any more, hence the empty messages.
void Endpoint::RemoveLink(Link* link) {
  Actions after;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint64_t> ids;
    for (auto& [id, chan] : chans_) {
      if (chan.link.get() == link) ids.push_back(id);
    }
    for (uint64_t id : ids) EndChanLocked(id, JEX_STATUS_LINK_LOST, {}, false);
    EndMsgMembersLocked(link);
    // The link leaves the table before the agent's disconnect below, so that the countdown there
    // doesn't wait for a link that is gone.
    links_.erase(link->id());
    if (role_ == Role::kAgent && !shut_down_) SetConnectedLocked(false, &after);
  }
  for (auto& action : after) action();
}

Endpoint::Chan* Endpoint::FindChanLocked(JexChannel* handle) {
  auto it = chans_.find(IdOf(handle));
  return it == chans_.end() ? nullptr : &it->second;
}

// A key made by this end is its channel id, plus the client bit on the client: id 7 travels as 7 |
// kClientBit and is stripped back to 7. The link must match as well, so one agent can't reach
// another agent's channel by naming its key. Keys made by the peer are looked up together with the
// link, since two agents may use the same number.
Endpoint::Chan* Endpoint::FindByKeyLocked(Link* link, uint64_t key) {
  if (IsOwnKey(key)) {
    auto it = chans_.find(key & ~wire::kClientBit);
    if (it == chans_.end() || it->second.link.get() != link) return nullptr;
    return &it->second;
  }
  auto at = peer_index_.find({link->id(), key});
  if (at == peer_index_.end()) return nullptr;
  auto it = chans_.find(at->second);
  return it == chans_.end() ? nullptr : &it->second;
}

// Buffers the user still holds stay in buffers_ on purpose: RecvComplete can free them even after
// their channel is gone.
void Endpoint::EraseChanLocked(uint64_t id) {
  auto it = chans_.find(id);
  if (it == chans_.end()) return;
  if (!it->second.opener && it->second.link)
    peer_index_.erase({it->second.link->id(), it->second.key});
  chans_.erase(it);
}

// An exact name beats a wildcard whatever the order: with "abc*" and "abcd" active, a channel
// "abcd" goes to the second. Among wildcards the first one found wins, not the longest. The result
// 0 means no active listener matches.
uint64_t Endpoint::MatchListenerLocked(const std::string& name) const {
  uint64_t wildcard = 0;
  for (const auto& [id, l] : listeners_) {
    if (!l.active) continue;
    if (l.name == name) return id;
    if (wildcard == 0 && ListenerMatches(l.name, name)) wildcard = id;
  }
  return wildcard;
}

// Applies the same preference across all links: an exact name on a later link beats a wildcard on
// an earlier one. Null means no agent listens for the name yet, and the channel then waits for a
// kListen frame.
std::shared_ptr<Link> Endpoint::RouteLocked(const std::string& name) const {
  std::shared_ptr<Link> wildcard;
  for (const auto& [id, info] : links_) {
    for (const std::string& listen : info.listens) {
      if (listen == name) return info.link;
      if (!wildcard && ListenerMatches(listen, name)) wildcard = info.link;
    }
  }
  return wildcard;
}

void Endpoint::RouteLocked(Chan& chan, const std::shared_ptr<Link>& link, Actions* after) {
  chan.link = link;
  chan.state = State::kOpening;
  // The link learns the key before the open frame can leave, so a quick answer from the peer finds
  // the channel already begun.
  link->BeginChannel(chan.key);
  std::vector<uint8_t> msg = wire::Writer(wire::kOpen)
                                 .U64(chan.key)
                                 .U32(chan.open_constant)
                                 .U32(chan.open_flags)
                                 .Text(chan.name)
                                 .Finish();
  after->push_back([link, msg = std::move(msg)]() mutable { link->SendControl(std::move(msg)); });
}

// Ties the pending channel to the listener even when there is no peer_open callback. AcceptChannel
// demands such a tie, and CloseListener uses it to find the opens it must refuse. The name is
// copied into the event because the channel may be gone when that runs.
void Endpoint::AnnouncePeerOpenLocked(Chan& chan, const Listener& listener, bool inline_ok) {
  chan.listener = listener.id;
  if (listener.cb.peer_open == nullptr) return;
  PostEvent(inline_ok,
            [cb = listener.cb.peer_open, name = chan.name, pending = HandleOf<JexChannel>(chan.id),
             oc = chan.open_constant, flags = chan.open_flags,
             client = listener.client] { cb(name.c_str(), 0, pending, oc, flags, 0, 0, client); });
}

// Ends a channel and picks the callback by its state. One still opening gets its open callback
// with the failure status, an accepted or open one gets close, and a pending one gets neither
// because the user has given no callbacks yet. The entry is gone before any callback runs, so
// calls with the old handle report not found. An empty message means the peer isn't told.
void Endpoint::EndChanLocked(uint64_t id, int32_t status, std::vector<uint8_t> message,
                             bool inline_ok) {
  auto it = chans_.find(id);
  if (it == chans_.end()) return;
  Chan chan = std::move(it->second);
  EraseChanLocked(id);
  JexChannel* handle = HandleOf<JexChannel>(id);
  bool opening = chan.state == State::kWaitingRoute || chan.state == State::kOpening;
  bool closes = chan.state == State::kAccepted || chan.state == State::kOpen;
  if (opening && chan.cb.open != nullptr) {
    PostEvent(inline_ok, [cb = chan.cb.open, handle, status, client = chan.client] {
      cb(handle, status, 0, 0, client);
    });
  }
  std::function<void()> after;
  if (closes && chan.cb.close != nullptr) {
    // The close callback follows every send-complete of the channel: the
    // link runs this once they have run.
    EventQueue* events = &events_;
    after = [events, cb = chan.cb.close, handle, status, client = chan.client] {
      events->Post([cb, handle, status, client] { cb(handle, status, client); });
    };
  }
  if (chan.link) {
    chan.link->EndChannel(chan.key, std::move(message), std::move(after));
  } else if (after) {
    after();
  }
}

// The drain comes after HandleFrame has released mu_, since the callbacks it runs may take that
// lock. It also runs when the frame was refused, so events raised earlier are not left behind.
bool Endpoint::OnFrame(Link* link, wire::Frame& frame) {
  bool ok = HandleFrame(link, frame);
  // What the frame raised runs now, on this thread, unless an event runs.
  events_.Drain();
  return ok;
}

// Returns false for frames a correct peer would not send, such as a wrong role, a reused key or
// data beyond the window. A frame for a channel that has just ended is normal, as both ends act at
// the same time, and returns true. Message channel frames are tried first and bypass the switch.
bool Endpoint::HandleFrame(Link* link, wire::Frame& frame) {
  const wire::Message& msg = frame.msg;
  Actions after;
  std::unique_lock<std::mutex> lock(mu_);
  if (shut_down_) return true;
  auto info = links_.find(link->id());
  if (info == links_.end()) return false;
  bool handled = false;
  bool msg_ok = HandleMsgFrameLocked(link, frame, &handled);
  if (handled) return msg_ok;
  switch (msg.type) {
    case wire::kData: {
      Chan* chan = FindByKeyLocked(link, msg.key);
      if (chan == nullptr || chan->state != State::kOpen) return true;  // ended meanwhile
      // Counts the bytes given to the user and not yet returned. A peer that sends only within its
      // credit stays inside the window, so going over it is an error and not merely a slow reader.
      if (chan->unreturned + frame.data_size > JEX_RECV_WINDOW) return false;
      if (chan->cb.receive == nullptr) {
        // Nobody takes it: returned at once.
        chan->returned += frame.data_size;
        // Returned bytes are saved up, so that many small frames cost one credit frame rather than
        // one each.
        if (chan->returned >= kCreditBatch) {
          std::shared_ptr<Link> l = chan->link;
          std::vector<uint8_t> credit =
              wire::Writer(wire::kCredit).U64(chan->key).U32(chan->returned).Finish();
          chan->returned = 0;
          after.push_back(
              [l, credit = std::move(credit)]() mutable { l->SendControl(std::move(credit)); });
        }
        break;
      }
      chan->unreturned += frame.data_size;
      // Ownership passes from the frame to buffers_ here. The user must give the pointer back
      // through RecvComplete, which frees it. Otherwise it lives until Shutdown.
      void* buffer = frame.data.release();
      buffers_[buffer] = Buffer{chan->id, frame.data_size};
      JexChannel* handle = HandleOf<JexChannel>(chan->id);
      auto cb = chan->cb.receive;
      void* client = chan->client;
      uint64_t size = frame.data_size;
      events_.PostQuiet(
          [cb, handle, buffer, size, client] { cb(handle, buffer, size, 0, client); });
      return true;
    }
    case wire::kCredit:
      // Send credit is kept in the link by key, so no channel is looked up and mu_ can be let go
      // first.
      lock.unlock();
      link->AddCredit(msg.key, msg.u[0]);
      return true;
    case wire::kOpen: {
      // The peer must use keys from its own half of the number space and may not open one twice on
      // a link. Accepting either would make two channels answer to one key.
      if (IsOwnKey(msg.key) || peer_index_.count({link->id(), msg.key}) != 0) return false;
      if (!connected_) {
        // Opened before this end heard of the session (or after it went):
        // nobody can take it.
        std::shared_ptr<Link> l = info->second.link;
        std::vector<uint8_t> reject =
            wire::Writer(wire::kReject).U64(msg.key).U32(JEX_STATUS_NOT_LINKED).Finish();
        lock.unlock();
        l->SendControl(std::move(reject));
        return true;
      }
      Chan chan;
      chan.id = NewIdLocked();
      chan.key = msg.key;
      chan.name = msg.text;
      chan.opener = false;
      chan.state = State::kPending;
      chan.link = info->second.link;
      chan.open_constant = msg.u[0];
      chan.open_flags = msg.u[1];
      uint64_t id = chan.id;
      peer_index_[{link->id(), msg.key}] = id;
      // Stored before matching, because the announcement hands out this channel's handle and
      // records the listener in the stored entry. With no match the listener stays 0, and the
      // channel waits for ActivateListener.
      Chan& stored = chans_[id] = std::move(chan);
      uint64_t listener = MatchListenerLocked(stored.name);
      if (listener != 0) AnnouncePeerOpenLocked(stored, listeners_[listener], true);
      break;
    }
    case wire::kResume: {
      Chan* chan = FindByKeyLocked(link, msg.key);
      if (chan == nullptr || !chan->opener || chan->state != State::kOpening) return true;
      // The state changes before the open callback is queued, so the user can send from inside
      // that callback.
      chan->state = State::kOpen;
      if (chan->cb.open != nullptr) {
        JexChannel* handle = HandleOf<JexChannel>(chan->id);
        auto cb = chan->cb.open;
        void* client = chan->client;
        events_.PostQuiet([cb, handle, client] { cb(handle, 0, 0, 0, client); });
        return true;
      }
      break;
    }
    case wire::kReject: {
      Chan* chan = FindByKeyLocked(link, msg.key);
      if (chan == nullptr || !chan->opener || chan->state != State::kOpening) return true;
      // The opener sees the general rejected status. The peer's reason in the frame isn't passed
      // on.
      EndChanLocked(chan->id, JEX_STATUS_REJECTED, {}, true);
      break;
    }
    case wire::kClose: {
      Chan* chan = FindByKeyLocked(link, msg.key);
      if (chan == nullptr) return true;
      // Only a lost link keeps its meaning. Any other status the peer sends is reported as an
      // ordinary close.
      int32_t status = msg.u[0] == JEX_STATUS_LINK_LOST ? JEX_STATUS_LINK_LOST : JEX_STATUS_CLOSED;
      EndChanLocked(chan->id, status, {}, true);
      break;
    }
    case wire::kFeature: {
      if (role_ != Role::kClient) return false;
      Chan* chan = FindByKeyLocked(link, msg.key);
      if (chan != nullptr) chan->feature = msg.text;
      break;
    }
    case wire::kListen: {
      if (role_ != Role::kClient) return false;
      info->second.listens.push_back(msg.text);
      // Opens of this end that waited for such a listener go there now.
      for (auto& [id, chan] : chans_) {
        // Channels already opening or open stay on their link, even if the new listener would be a
        // better match for them.
        if (chan.state == State::kWaitingRoute && ListenerMatches(msg.text, chan.name)) {
          RouteLocked(chan, info->second.link, &after);
        }
      }
      break;
    }
    case wire::kUnlisten: {
      if (role_ != Role::kClient) return false;
      auto& listens = info->second.listens;
      // Removes one entry only. Two listeners of the same name announce it twice, so after one is
      // closed the other must still attract opens.
      for (auto it = listens.begin(); it != listens.end(); ++it) {
        if (*it == msg.text) {
          listens.erase(it);
          break;
        }
      }
      break;
    }
    case wire::kSession:
      if (role_ != Role::kAgent) return false;
      SetConnectedLocked(msg.u[0] != 0, &after);
      break;
    case wire::kConfig:
      if (role_ != Role::kAgent) return false;
      // Kept in the endpoint as well as applied to this link, so that a later link starts with the
      // same values.
      split_ = msg.u[0];
      delay_ms_ = msg.u[1];
      link->SetSplit(split_);
      link->SetCompletionDelay(delay_ms_);
      break;
    default:
      return false;  // hello and welcome belong to the link's start
  }
  lock.unlock();
  for (auto& action : after) action();
  return true;
}

// --- Controls ---

void Endpoint::SetLinkConfig(uint32_t split, uint32_t delay_ms) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mu_);
    split_ = split;
    delay_ms_ = delay_ms;
    for (auto& [id, info] : links_) links.push_back(info.link);
  }
  for (auto& link : links) {
    link->SetSplit(split);
    link->SetCompletionDelay(delay_ms);
    if (role_ == Role::kClient) {
      link->SendControl(wire::Writer(wire::kConfig).U32(split).U32(delay_ms).Finish());
    }
  }
}

void Endpoint::LinkConfig(uint32_t* split, uint32_t* delay_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  *split = split_;
  *delay_ms = delay_ms_;
}

// Ends all channels of this name as if their link had failed, while the link itself stays up. The
// close frame carries the lost-link status, so the peer reports the same. False means there was no
// such channel.
bool Endpoint::DropChannel(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint64_t> ids;
  for (auto& [id, chan] : chans_) {
    if (chan.name == name) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    // The key is read first because EndChanLocked erases the entry.
    uint64_t key = chans_[id].key;
    EndChanLocked(id, JEX_STATUS_LINK_LOST,
                  wire::Writer(wire::kClose).U64(key).U32(JEX_STATUS_LINK_LOST).Finish(), false);
  }
  return !ids.empty();
}

// Lists channels that are accepted or open, and leaves out those still opening or pending. A
// channel "abc" with feature "f" from process 42 reads "abc[f] pid=42".
std::vector<std::string> Endpoint::DescribeChannels() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, chan] : chans_) {
    if (chan.state != State::kOpen && chan.state != State::kAccepted) continue;
    std::string text = chan.name;
    if (!chan.feature.empty()) text += "[" + chan.feature + "]";
    if (chan.link) text += " pid=" + std::to_string(chan.link->peer_pid());
    out.push_back(text);
  }
  return out;
}

std::vector<uint32_t> Endpoint::LinkedPids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint32_t> pids;
  for (const auto& [id, info] : links_) pids.push_back(info.link->peer_pid());
  return pids;
}

// A pid of 0 selects all links. Kill is called without mu_, which RemoveLink needs when a link
// goes. Returns how many links were chosen, 0 when none has that pid.
int Endpoint::KillLinks(uint32_t pid) {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, info] : links_) {
      if (pid == 0 || info.link->peer_pid() == pid) links.push_back(info.link);
    }
  }
  for (auto& link : links) link->Kill();
  return static_cast<int>(links.size());
}

// --- The table's entries ---

int32_t Endpoint::CreateListener(uint32_t session, const char* name,
                                 const JexListenerCallbacks* callbacks, void* client_data,
                                 JexListener** listener) {
  // The result is cleared before the other checks, so a later failure leaves the caller with null
  // and not an old handle.
  if (listener == nullptr) return JEX_STATUS_INVALID_ARG;
  *listener = nullptr;
  if (!ValidName(name) || callbacks == nullptr) return JEX_STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return JEX_STATUS_BAD_STATE;
  // All ones and -2 stand for this process's session.
  if (session != 0xFFFFFFFFu && session != 0xFFFFFFFEu && session_known_ &&
      session != flurn_session_) {
    return JEX_STATUS_NOT_FOUND;
  }
  // The new listener is inactive: it is matched with no opens and not announced until
  // ActivateListener. The callbacks are copied, so the caller's struct need not outlive the call.
  Listener l;
  l.id = NewIdLocked();
  l.name = name;
  l.cb = *callbacks;
  l.client = client_data;
  listeners_[l.id] = l;
  *listener = HandleOf<JexListener>(l.id);
  return JEX_STATUS_OK;
}

// Works once per listener; a second call reports a bad state. The connect event is queued before
// the waiting opens, so the listener knows the session before it is offered a channel.
int32_t Endpoint::ActivateListener(JexListener* listener) {
  std::shared_ptr<Link> announce_on;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = listeners_.find(IdOf(listener));
    if (it == listeners_.end()) return JEX_STATUS_NOT_FOUND;
    Listener& l = it->second;
    if (l.active) return JEX_STATUS_BAD_STATE;
    l.active = true;
    if (connected_ && l.cb.connect != nullptr) {
      l.told = true;
      events_.Post([cb = l.cb.connect, name = l.name, conn = HandleOf<JexConnection>(conn_id_),
                    hub = hub_session_, session = flurn_session_,
                    client = l.client] { cb(name.c_str(), conn, hub, 0, session, client); });
    }
    // Opens that waited for a listener of this name are announced now.
    for (auto& [id, chan] : chans_) {
      // Only opens that no listener holds are taken. One already announced elsewhere stays there,
      // even if this name fits better.
      if (chan.state == State::kPending && chan.listener == 0 &&
          ListenerMatches(l.name, chan.name)) {
        AnnouncePeerOpenLocked(chan, l, false);
      }
    }
    if (role_ == Role::kAgent && !links_.empty()) {
      announce_on = links_.begin()->second.link;
      name = l.name;
    }
  }
  if (announce_on) announce_on->SendControl(wire::Writer(wire::kListen).Text(name).Finish());
  return JEX_STATUS_OK;
}

// Channels already accepted through this listener live on. Opens it was offered and didn't take
// are refused, even if another listener would match them.
int32_t Endpoint::CloseListener(JexListener* listener) {
  Actions after;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = listeners_.find(IdOf(listener));
    if (it == listeners_.end()) return JEX_STATUS_NOT_FOUND;
    Listener l = std::move(it->second);
    listeners_.erase(it);
    // Opens announced to it and not taken are refused.
    std::vector<uint64_t> refused;
    for (auto& [id, chan] : chans_) {
      if (chan.state == State::kPending && chan.listener == l.id) refused.push_back(id);
    }
    for (uint64_t id : refused) {
      Chan& chan = chans_[id];
      std::shared_ptr<Link> link = chan.link;
      std::vector<uint8_t> msg =
          wire::Writer(wire::kReject).U64(chan.key).U32(JEX_STATUS_NOT_FOUND).Finish();
      after.push_back(
          [link, msg = std::move(msg)]() mutable { link->SendControl(std::move(msg)); });
      // Erased directly, because a pending channel has no user callbacks to run and was not yet
      // begun on the link.
      EraseChanLocked(id);
    }
    // An inactive listener was never announced, so there is nothing to take back.
    if (role_ == Role::kAgent && l.active && !links_.empty()) {
      std::shared_ptr<Link> link = links_.begin()->second.link;
      std::vector<uint8_t> msg = wire::Writer(wire::kUnlisten).Text(l.name).Finish();
      after.push_back(
          [link, msg = std::move(msg)]() mutable { link->SendControl(std::move(msg)); });
    }
    if (l.cb.close != nullptr) {
      events_.Post([cb = l.cb.close, listener, client = l.client] { cb(listener, client); });
    }
  }
  for (auto& action : after) action();
  return JEX_STATUS_OK;
}

int32_t Endpoint::OpenChannel(JexConnection* connection, const char* name,
                              const JexChannelCallbacks* callbacks, uint32_t open_constant,
                              uint32_t open_flags, void* client_data, JexChannel** channel) {
  if (channel == nullptr) return JEX_STATUS_INVALID_ARG;
  *channel = nullptr;
  if (!ValidName(name) || callbacks == nullptr) return JEX_STATUS_INVALID_ARG;
  Actions after;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return JEX_STATUS_BAD_STATE;
    if (!connected_) return JEX_STATUS_NOT_LINKED;
    // Refuses a handle from an earlier connection.
    if (IdOf(connection) != conn_id_) return JEX_STATUS_NOT_FOUND;
    Chan chan;
    chan.id = NewIdLocked();
    // The client bit keeps the two ends' keys apart on one link: id 5 is sent as 5 by an agent and
    // as 5 | kClientBit by the client.
    chan.key = chan.id | (role_ == Role::kClient ? wire::kClientBit : 0);
    chan.name = name;
    chan.opener = true;
    chan.state = State::kWaitingRoute;
    chan.cb = *callbacks;
    chan.client = client_data;
    chan.open_constant = open_constant;
    chan.open_flags = open_flags;
    uint64_t id = chan.id;
    Chan& stored = chans_[id] = std::move(chan);
    std::shared_ptr<Link> link = role_ == Role::kAgent
                                     ? (links_.empty() ? nullptr : links_.begin()->second.link)
                                     : RouteLocked(stored.name);
    // Without a link the call still succeeds, and the channel waits for an agent that listens for
    // its name. The user learns the outcome from the open callback.
    if (link) RouteLocked(stored, link, &after);
    *channel = HandleOf<JexChannel>(id);
  }
  // The open frame leaves after the caller's handle is written, so the open callback can't run
  // before that. It may still run before this function returns.
  for (auto& action : after) action();
  return JEX_STATUS_OK;
}

int32_t Endpoint::AcceptChannel(JexChannel* pending, const JexChannelCallbacks* callbacks,
                                void* client_data, JexChannel** channel) {
  if (channel != nullptr) *channel = nullptr;
  if (callbacks == nullptr) return JEX_STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mu_);
  Chan* chan = FindChanLocked(pending);
  if (chan == nullptr) return JEX_STATUS_NOT_FOUND;
  if (chan->state != State::kPending || chan->listener == 0) return JEX_STATUS_BAD_STATE;
  // Accepting tells the peer nothing yet. Data flows only after ResumeChannel, which gives the
  // user time to prepare. The handle stays the same from pending to open.
  chan->state = State::kAccepted;
  chan->cb = *callbacks;
  chan->client = client_data;
  if (channel != nullptr) *channel = pending;
  if (chan->cb.open != nullptr) {
    events_.Post(
        [cb = chan->cb.open, pending, client = client_data] { cb(pending, 0, 0, 0, client); });
  }
  return JEX_STATUS_OK;
}

// Also allowed after accepting, as long as ResumeChannel hasn't run, because the peer is still
// waiting for its answer until then. The channel goes without a close callback.
int32_t Endpoint::RejectChannel(JexChannel* pending, uint32_t reason) {
  std::shared_ptr<Link> link;
  std::vector<uint8_t> msg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Chan* chan = FindChanLocked(pending);
    if (chan == nullptr) return JEX_STATUS_NOT_FOUND;
    if (chan->state != State::kPending && chan->state != State::kAccepted)
      return JEX_STATUS_BAD_STATE;
    link = chan->link;
    msg = wire::Writer(wire::kReject).U64(chan->key).U32(reason).Finish();
    EraseChanLocked(chan->id);
  }
  link->SendControl(std::move(msg));
  return JEX_STATUS_OK;
}

int32_t Endpoint::ResumeChannel(JexChannel* channel) {
  std::shared_ptr<Link> link;
  std::vector<uint8_t> msg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Chan* chan = FindChanLocked(channel);
    if (chan == nullptr) return JEX_STATUS_NOT_FOUND;
    if (chan->state != State::kAccepted) return JEX_STATUS_BAD_STATE;
    // The state and the link are made ready before the resume frame is sent. The peer may send as
    // soon as it gets that frame, and data for a channel that isn't open is dropped.
    chan->state = State::kOpen;
    link = chan->link;
    link->BeginChannel(chan->key);
    msg = wire::Writer(wire::kResume).U64(chan->key).Finish();
  }
  if (!link->SendControl(std::move(msg))) return JEX_STATUS_LINK_LOST;
  return JEX_STATUS_OK;
}

int32_t Endpoint::CloseChannel(JexChannel* channel) {
  std::shared_ptr<Link> link;
  std::vector<uint8_t> msg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Chan* chan = FindChanLocked(channel);
    if (chan == nullptr) return JEX_STATUS_NOT_FOUND;
    if (chan->state == State::kPending) {
      // Never taken: the opener hears it as a rejection.
      link = chan->link;
      msg = wire::Writer(wire::kReject).U64(chan->key).U32(JEX_STATUS_CLOSED).Finish();
      EraseChanLocked(chan->id);
    } else {
      bool opening = chan->state == State::kWaitingRoute || chan->state == State::kOpening;
      // Copied now because EndChanLocked erases the channel. An open channel gets its close
      // callback from there, but one still opening gets only a failed open, so its close is posted
      // below.
      auto close_cb = chan->cb.close;
      void* client = chan->client;
      std::vector<uint8_t> close_msg =
          chan->link ? wire::Writer(wire::kClose).U64(chan->key).U32(JEX_STATUS_CLOSED).Finish()
                     : std::vector<uint8_t>{};
      if (opening) {
        // The open fails first; the close callback ends it, as every local
        // close does.
        EndChanLocked(chan->id, JEX_STATUS_CLOSED, std::move(close_msg), false);
        if (close_cb != nullptr) {
          events_.Post(
              [close_cb, channel, client] { close_cb(channel, JEX_STATUS_CLOSED, client); });
        }
      } else {
        EndChanLocked(chan->id, JEX_STATUS_CLOSED, std::move(close_msg), false);
      }
      return JEX_STATUS_OK;
    }
  }
  link->SendControl(std::move(msg));
  return JEX_STATUS_OK;
}

// An empty message is allowed, with or without a data pointer. The channel must be open, so
// sending before the open callback has reported success can fail with a bad state.
int32_t Endpoint::Send(JexChannel* channel, const void* data, uint32_t length, void* send_data) {
  if (data == nullptr && length != 0) return JEX_STATUS_INVALID_ARG;
  std::shared_ptr<Link> link;
  uint64_t key = 0;
  Link::Completion done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Chan* chan = FindChanLocked(channel);
    if (chan == nullptr) return JEX_STATUS_NOT_FOUND;
    if (chan->state != State::kOpen) return JEX_STATUS_BAD_STATE;
    link = chan->link;
    key = chan->key;
    // The completion carries all that its callback needs, so the link can run it without the
    // channel, which may have ended by then.
    done = Link::Completion{chan->cb.send_complete, channel, send_data, length};
  }
  if (!link->SendData(key, static_cast<const uint8_t*>(data), length, done)) {
    return JEX_STATUS_LINK_LOST;
  }
  return JEX_STATUS_OK;
}

// A buffer that is unknown, already returned or from another channel is ignored, so returning one
// twice doesn't free it twice. If the channel has ended, the buffer is still freed but no credit
// is due.
void Endpoint::RecvComplete(JexChannel* channel, void* buffer) {
  std::shared_ptr<Link> link;
  std::vector<uint8_t> msg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = buffers_.find(buffer);
    if (it == buffers_.end() || it->second.chan != IdOf(channel)) return;
    Buffer info = it->second;
    buffers_.erase(it);
    std::free(buffer);
    auto at = chans_.find(info.chan);
    if (at == chans_.end()) return;
    Chan& chan = at->second;
    chan.unreturned -= info.size;
    chan.returned += info.size;
    // Credit goes out in batches. If the batch were 1000, returning 600 and then 600 would send
    // nothing the first time and one credit of 1200 the second, after which the count starts again
    // at 0.
    if (chan.returned < kCreditBatch || !chan.link) return;
    link = chan.link;
    msg = wire::Writer(wire::kCredit).U64(chan.key).U32(chan.returned).Finish();
    chan.returned = 0;
  }
  link->SendControl(std::move(msg));
}

void Endpoint::SetChannelFeatureName(JexConnection*, JexChannel* channel, const char* feature) {
  if (feature == nullptr) return;
  // A long feature name is cut to 255 bytes, where listener and channel names of that length would
  // be refused.
  std::string text(feature, strnlen(feature, kMaxName));
  std::shared_ptr<Link> link;
  std::vector<uint8_t> msg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Chan* chan = FindChanLocked(channel);
    if (chan == nullptr) return;
    chan->feature = text;
    // Only an agent reports the name, for the client to show in DescribeChannels. The client just
    // keeps it, since an agent refuses kFeature frames.
    if (role_ != Role::kAgent || !chan->link) return;
    link = chan->link;
    msg = wire::Writer(wire::kFeature).U64(chan->key).Text(text).Finish();
  }
  link->SendControl(std::move(msg));
}

int32_t Endpoint::CurrentSession(uint32_t* session) const {
  if (session == nullptr) return JEX_STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mu_);
  if (!session_known_) return JEX_STATUS_NOT_LINKED;
  *session = flurn_session_;
  return JEX_STATUS_OK;
}

uint8_t Endpoint::CompareSerializedId(uint64_t session, const char* serialized_id) const {
  if (serialized_id == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  // An endpoint without a serialized id matches nothing, not even an empty string.
  if (!session_known_ || serialized_id_.empty()) return 0;
  // All ones, in 32 or 64 bits, stands for the current session here.
  if (session != flurn_session_ && session != 0xFFFFFFFFull && session != ~0ull) return 0;
  return serialized_id_ == serialized_id ? 1 : 0;
}

}  // namespace kyx::jex
