/*
 * Runs sockets on a virtual clock and two time-ordered maps, one of timers and one of datagrams in
 * flight. Send gets a datagram's fate from the link model and files what survives as a delivery.
 * Step takes the earlier head of the two maps, moves the clock to it, and either calls the timer
 * or queues the bytes at the bound socket, whose watch callback collects them through Receive.
 * Both maps draw on one sequence counter, which settles the order at equal times. Callbacks may
 * call back into the host, so events are erased before they run.
 */
#include "lib/udpfec/testing/sim_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>

namespace kyx::testing {

using kyx::platform::DatagramLocal;
using kyx::platform::DatagramPiece;
using kyx::platform::SocketAddress;

namespace {

std::string AddressKey(const SocketAddress& a) {
  return std::string(reinterpret_cast<const char*>(a.get()), a.length);
}

bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.length == b.length && memcmp(a.get(), b.get(), a.length) == 0;
}

void SetPort(SocketAddress* a, uint16_t port) {
  if (a->family() == kyx::platform::kFamilyInet6) {
    reinterpret_cast<sockaddr_in6*>(a->get())->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(a->get())->sin_port = htons(port);
  }
}

}  // namespace

SocketAddress SimAddress(const char* host, uint16_t port) {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(a.get());
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, host, &in->sin_addr);
  a.length = sizeof(sockaddr_in);
  return a;
}

// Owned by its pending timer: CloseTimer deletes it, or the destructor if the timer never ran.
struct SimHost::CloseRequest {
  SimHost* host;
  int fd;
};

SimHost::SimHost(uint64_t seed) : rng_(seed), autoBind_(SimAddress("10.0.0.1", 0)) {
  host_ = FECHost_CreateWithBackend("simHost", this);
}

SimHost::~SimHost() {
  for (auto& [key, timer] : timers_) {
    if (timer.callback == CloseTimer) delete static_cast<CloseRequest*>(timer.clientData);
  }
  FECHost_Destroy(host_);
}

// An unbound socket has an address of length 0, so it never matches a bound one.
bool SimHost::Taken(const SocketAddress& a) const {
  for (const auto& [fd, s] : sockets_) {
    if (SameAddress(s.local, a)) return true;
  }
  return false;
}

int SimHost::OpenSocket(const SocketAddress& local) {
  SocketAddress bound = local;
  if (bound.port() == 0) SetPort(&bound, nextPort_++);
  if (Taken(bound)) return -1;
  const int fd = nextFd_++;
  sockets_[fd].local = bound;
  return fd;
}

int SimHost::CreateSocket(int, int fd) {
  // A descriptor passed in is adopted if it is open here; a negative one asks for a new socket.
  if (fd >= 0) return IsOpen(fd) ? fd : -1;
  fd = nextFd_++;
  sockets_[fd];  // unbound until it binds or sends
  return fd;
}

int SimHost::Bind(int fd, const SocketAddress& address, uint16_t firstPort, uint32_t count) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return kyx::platform::kSocketBadHandle;
  if (it->second.local.length != 0) return kyx::platform::kSocketInvalidArgument;
  SocketAddress bound = address;
  // Two or more means a port range, where the first free port wins: firstPort 5000 and count 3 try
  // 5000, 5001, 5002. Otherwise firstPort is ignored and the port in the address counts.
  if (count >= 2) {
    for (uint32_t i = 0; i < count; ++i) {
      SetPort(&bound, static_cast<uint16_t>(firstPort + i));
      if (!Taken(bound)) {
        it->second.local = bound;
        return 0;
      }
    }
    return kyx::platform::kSocketAddressInUse;
  }
  if (bound.port() == 0) SetPort(&bound, nextPort_++);
  if (Taken(bound)) return kyx::platform::kSocketAddressInUse;
  it->second.local = bound;
  return 0;
}

int SimHost::GetLocalAddr(int fd, SocketAddress* address) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return kyx::platform::kSocketBadHandle;
  if (it->second.local.length == 0) return kyx::platform::kSocketInvalidArgument;
  *address = it->second.local;
  return 0;
}

SocketAddress SimHost::LocalAddress(int fd) const {
  auto it = sockets_.find(fd);
  return it == sockets_.end() ? SocketAddress{} : it->second.local;
}

// A link is made from the default link at its first use and then kept. The key holds both
// addresses in order, so each direction has its own state.
SimHost::LinkState& SimHost::State(const SocketAddress& from, const SocketAddress& to) {
  const std::string key = AddressKey(from) + "|" + AddressKey(to);
  auto it = links_.find(key);
  if (it == links_.end()) it = links_.emplace(key, LinkModel(defaultLink_)).first;
  return it->second;
}

void SimHost::SetLink(const SocketAddress& from, const SocketAddress& to, const SimLink& link) {
  State(from, to).config = link;
}

// The pointer stays valid as more links are added, because map nodes do not move and links are not
// erased while the host lives.
SimLink* SimHost::Link(const SocketAddress& from, const SocketAddress& to) {
  return &State(from, to).config;
}

bool SimHost::WatchFd(int fd, void* clientData, FECHostFdCallback callback) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return false;
  if (callback == nullptr) {
    const bool had = it->second.callback != nullptr;
    it->second.callback = nullptr;
    it->second.clientData = nullptr;
    return had;
  }
  // Setting a watch does not call it. Datagrams already queued wait for the next delivery to this
  // socket, since Serve runs from Deliver.
  it->second.callback = callback;
  it->second.clientData = clientData;
  return true;
}

void SimHost::AddTimer(FECHostTimerCallback callback, void* clientData, double deadline) {
  // The sequence number makes each key unique, so timers with equal deadlines do not displace one
  // another and run in the order they were added.
  timers_.emplace(Key{deadline, seq_++}, Timer{callback, clientData});
}

// Removes one match, the one with the earliest deadline.
bool SimHost::CancelTimer(FECHostTimerCallback callback, void* clientData) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.callback == callback && it->second.clientData == clientData) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void SimHost::CloseTimer(void* clientData) {
  auto* r = static_cast<CloseRequest*>(clientData);
  r->host->sockets_.erase(r->fd);
  delete r;
}

void SimHost::CloseSocket(int fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  // As the real host: the watch goes now, the descriptor after any callback
  // in progress.
  it->second.callback = nullptr;
  // Due now, but run by a later Step. Until then the descriptor counts as open and its address as
  // taken.
  AddTimer(CloseTimer, new CloseRequest{this, fd}, now_);
}

int SimHost::Send(int fd, const DatagramPiece* pieces, size_t count, const SocketAddress& to,
                  const DatagramLocal*, uint32_t dscp) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) {
    kyx::platform::SetSocketLastError(kyx::platform::kSocketBadHandle);
    return -1;
  }
  if (it->second.local.length == 0) {
    // As the system does for an unbound UDP socket: bound at its first send.
    SocketAddress bound = autoBind_;
    // The counter may land on a port that was bound explicitly, so taken ones are passed over.
    do {
      SetPort(&bound, nextPort_++);
    } while (Taken(bound));
    it->second.local = bound;
  }
  SimDatagram d;
  d.sentAt = now_;
  d.from = it->second.local;
  d.to = to;
  d.dscp = dscp;
  for (size_t i = 0; i < count; ++i) {
    d.bytes.append(static_cast<const char*>(pieces[i].data), pieces[i].length);
  }
  LinkModel& link = State(d.from, to);
  const int sent = static_cast<int>(d.bytes.size());
  // The filter sees the addresses, bytes and send time, but no fate yet, as the link decides with
  // the filter's action in hand.
  const SimAction action = filter_ ? filter_(d) : SimAction{};
  const LinkFate f = link.Decide(now_, d.bytes.size(), action, rng_);
  // Indexed by the link's fate kind, so the entries must keep the order of that enum.
  static constexpr SimDatagram::Fate kFates[] = {SimDatagram::kDelivered, SimDatagram::kLost,
                                                 SimDatagram::kQueueDrop, SimDatagram::kBlackholed};
  d.fate = kFates[f.kind];
  if (f.kind == LinkFate::kDelivered) {
    d.arrivesAt = f.arrivesAt;
    d.reordered = f.reordered;
    d.duplicated = f.duplicated;
    d.corrupted = f.corrupted;
    d.truncated = f.truncated;
    // Truncation and corruption touch this copy alone; the captured datagram keeps the bytes as
    // sent.
    Delivery delivery{d.from, to, d.bytes.substr(0, f.length)};
    if (f.corrupted) {
      delivery.bytes[f.corruptAt] = static_cast<char>(delivery.bytes[f.corruptAt] ^ f.corruptMask);
    }
    deliveries_.emplace(Key{d.arrivesAt, seq_++}, delivery);
    // The duplicate has the same arrival time and the next sequence number, so it comes after the
    // first copy.
    if (f.duplicated) deliveries_.emplace(Key{d.arrivesAt, seq_++}, delivery);
  }
  captured_.push_back(std::move(d));
  // The full size is returned even for a lost datagram, as a UDP sender is not told of losses.
  return sent;
}

int SimHost::Receive(int fd, void* buffer, size_t capacity, SocketAddress* from,
                     DatagramLocal* local) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) {
    kyx::platform::SetSocketLastError(kyx::platform::kSocketBadHandle);
    return -1;
  }
  if (it->second.queue.empty()) {
    kyx::platform::SetSocketLastError(kyx::platform::kSocketWouldBlock);
    return -1;
  }
  auto [sender, bytes] = std::move(it->second.queue.front());
  it->second.queue.pop_front();
  // The datagram has already left the queue, so one too large for the buffer is dropped and the
  // next call gets the one behind it.
  if (bytes.size() > capacity) {
    kyx::platform::SetSocketLastError(kyx::platform::kSocketMessageSize);
    return -1;
  }
  memcpy(buffer, bytes.data(), bytes.size());
  charge_ += receiveCost_;
  if (from != nullptr) *from = sender;
  if (local != nullptr) {
    local->address = it->second.local;
    local->interfaceIndex = 1;
  }
  return static_cast<int>(bytes.size());
}

// Returns the time before the charge. With a cost of 0.001 and two datagrams taken at 5.0, this
// read gives 5.0 and the next 5.002.
double SimHost::Now() {
  const double t = now_;
  now_ += charge_;
  charge_ = 0;
  return t;
}

void SimHost::Deliver(const Delivery& d) {
  for (auto& [fd, s] : sockets_) {
    if (SameAddress(s.local, d.to)) {
      s.queue.emplace_back(d.from, d.bytes);
      Serve(fd);
      // Leaves the loop at once, because the callback may have changed the socket map.
      return;
    }
  }
  // Nobody listens there: the datagram is gone.
}

// Calls the watch while datagrams wait and the callback takes some.
void SimHost::Serve(int fd) {
  for (;;) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second.callback == nullptr || it->second.queue.empty()) return;
    const size_t before = it->second.queue.size();
    it->second.callback(it->second.clientData, fd);
    // Looked up afresh after the callback. A queue that did not shrink ends the loop, which would
    // otherwise spin on a callback that takes nothing.
    it = sockets_.find(fd);
    if (it == sockets_.end() || it->second.queue.size() >= before) return;
  }
}

bool SimHost::Step() {
  const bool haveTimer = !timers_.empty(), haveDelivery = !deliveries_.empty();
  if (!haveTimer && !haveDelivery) return false;
  // Whole keys are compared, time first and then sequence number, so at equal times the event made
  // first runs first.
  const bool timerFirst =
      haveTimer && (!haveDelivery || timers_.begin()->first < deliveries_.begin()->first);
  if (timerFirst) {
    auto it = timers_.begin();
    // Receive charges may have moved the clock past this event's time, and it must not go back: at
    // 5.002, an event due at 5.001 runs at 5.002.
    now_ = std::max(now_, it->first.first);
    // Copied and erased before the call, so the callback can add or cancel timers freely and will
    // not find its own entry still pending.
    const Timer t = it->second;
    timers_.erase(it);
    t.callback(t.clientData);
  } else {
    auto it = deliveries_.begin();
    now_ = std::max(now_, it->first.first);
    const Delivery d = std::move(it->second);
    deliveries_.erase(it);
    Deliver(d);
  }
  return true;
}

void SimHost::RunUntil(double t) {
  for (;;) {
    double next = -1;
    if (!timers_.empty()) next = timers_.begin()->first.first;
    if (!deliveries_.empty()) {
      const double d = deliveries_.begin()->first.first;
      next = next < 0 ? d : std::min(next, d);
    }
    // The head is looked up anew each round, so events that callbacks add up to time t run in this
    // call too.
    if (next < 0 || next > t) break;
    Step();
  }
  now_ = std::max(now_, t);
}

}  // namespace kyx::testing
