/*
 * Forwards datagrams between a client and a server through a model that decides the fate of each.
 * Start opens both sockets and a wake pipe, resets the state and only then launches the thread. In
 * that thread Run alternates between sending what is due and reading what has come; Read asks the
 * model, records the answer and queues survivors in pending_ by arrival time. Only the records and
 * counts are shared under lock_; the blackhole switches are atomics, and Stop joins the thread
 * before it touches sockets or queue.
 */
#include "tests/support/udp_impair_relay/udp_impair_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace kyx::testing {

using kyx::platform::SocketAddress;

namespace {

double Monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Returns a bound socket, or -1 with *error set. The socket must be non-blocking, because Read
// keeps receiving until a call fails.
int OpenBound(const SocketAddress& at, std::string* error) {
  const int fd = socket(at.get()->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return -1;
  }
  // Room for the bursts a fast sender makes while this thread is busy.
  const int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  if (bind(fd, at.get(), at.length) != 0) {
    *error = std::string("bind: ") + strerror(errno);
    // The message is built before this close, which could change errno.
    close(fd);
    return -1;
  }
  return fd;
}

// The wildcard-port address of `a`'s family on `a`'s host.
SocketAddress AnyPort(const SocketAddress& a) {
  SocketAddress out = a;
  if (a.family() == kyx::platform::kFamilyInet6) {
    reinterpret_cast<sockaddr_in6*>(out.get())->sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in*>(out.get())->sin_port = 0;
  }
  return out;
}

}  // namespace

SocketAddress LoopbackAddress(uint16_t port) {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(a.get());
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(port);
  a.length = sizeof(sockaddr_in);
  return a;
}

bool UdpImpairRelay::Start(const SocketAddress& listen, const SocketAddress& server,
                           const SimLink& up, const SimLink& down, uint64_t seed,
                           std::string* error) {
  // A relay that is already running is ended first, so Start can be called again on the same
  // object.
  Stop();
  fd_[kRelayUp] = OpenBound(listen, error);
  if (fd_[kRelayUp] < 0) return false;
  fd_[kRelayDown] = OpenBound(AnyPort(server), error);
  if (fd_[kRelayDown] < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error->empty()) *error = std::string("pipe: ") + strerror(errno);
    Stop();
    return false;
  }
  SocketAddress bound;
  bound.length = sizeof(bound.storage);
  // When port 0 was asked for, only the socket knows which port it got.
  getsockname(fd_[kRelayUp], bound.get(), &bound.length);
  port_ = bound.port();
  server_ = server;
  haveClient_ = false;
  model_[kRelayUp] = LinkModel(up);
  model_[kRelayDown] = LinkModel(down);
  rng_[kRelayUp].seed(seed);
  // Each direction draws from its own generator, so traffic one way does not shift the random
  // choices made the other way.
  rng_[kRelayDown].seed(seed + 1);
  pending_.clear();
  {
    std::lock_guard<std::mutex> guard(lock_);
    records_.clear();
    counts_[0] = counts_[1] = RelayCounts{};
  }
  start_ = Monotonic();
  running_ = true;
  // The thread starts last: it uses the sockets, models and server address without a lock, so they
  // must be complete by now.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void UdpImpairRelay::Stop() {
  if (running_) {
    // One byte makes the pipe readable, which wakes ppoll even when it has no timeout, and Run
    // returns.
    const char c = 'q';
    (void)!write(wake_[1], &c, 1);
    thread_.join();
    running_ = false;
  }
  // This also cleans up after a Start that failed halfway, when no thread runs and some
  // descriptors are still -1. Records and counts stay readable until the next Start.
  for (int* fd : {&fd_[0], &fd_[1], &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  pending_.clear();
}

double UdpImpairRelay::Now() const {
  return Monotonic() - start_;
}

RelayCounts UdpImpairRelay::Counts(RelayDirection direction) const {
  std::lock_guard<std::mutex> guard(lock_);
  return counts_[direction];
}

std::vector<RelayRecord> UdpImpairRelay::Records() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_;
}

void UdpImpairRelay::Run() {
  for (;;) {
    double now = Now();
    // The map is ordered by arrival time, so the first entry is the earliest and the loop can stop
    // at the first one not yet due.
    while (!pending_.empty() && pending_.begin()->first <= now) {
      Send(pending_.begin()->second);
      pending_.erase(pending_.begin());
    }
    timespec wait{};
    const timespec* timeout = nullptr;
    if (!pending_.empty()) {
      // Everything due has been sent, so left is positive: 0.0025 s becomes 0 seconds and about
      // 2500000 nanoseconds. With nothing queued the timeout stays null and ppoll waits for input
      // alone.
      const double left = pending_.begin()->first - now;
      wait.tv_sec = static_cast<time_t>(left);
      wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
      timeout = &wait;
    }
    pollfd fds[3] = {
        {fd_[kRelayUp], POLLIN, 0}, {fd_[kRelayDown], POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // After an interrupted wait the revents fields are still 0, so the loop simply goes round
    // again.
    if (ppoll(fds, 3, timeout, nullptr) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
    now = Now();
    if (fds[0].revents != 0) Read(kRelayUp, now);
    if (fds[1].revents != 0) Read(kRelayDown, now);
  }
}

void UdpImpairRelay::Read(RelayDirection direction, double now) {
  char buf[65536];
  // The cap of 256 datagrams a call lets queued sends and the other direction have their turn
  // under a flood.
  for (int i = 0; i < 256; ++i) {
    SocketAddress from;
    from.length = sizeof(from.storage);
    const ssize_t n = recvfrom(fd_[direction], buf, sizeof(buf), 0, from.get(), &from.length);
    // Normally this means the socket is empty. A datagram of length 0 gives n == 0 and is handled
    // like the rest.
    if (n < 0) return;
    if (direction == kRelayUp) {
      // The client's address is learned from each datagram, even one the model then drops, so
      // answers follow a client that changes port.
      client_ = from;
      haveClient_ = true;
    } else if (from.length != server_.length ||
               memcmp(from.get(), server_.get(), from.length) != 0) {
      continue;  // only the server answers here
    }
    LinkModel& model = model_[direction];
    // The switch is read again for each datagram, so SetBlackhole acts from the next one read.
    model.config.blackhole = blackhole_[direction].load();
    const LinkFate f = model.Decide(now, static_cast<size_t>(n), SimAction{}, rng_[direction]);
    {
      std::lock_guard<std::mutex> guard(lock_);
      records_.push_back(RelayRecord{direction, now, static_cast<size_t>(n), f});
      RelayCounts& c = counts_[direction];
      ++c.read;
      c.lost += f.kind == LinkFate::kLost;
      c.queueDropped += f.kind == LinkFate::kQueueDrop;
      c.blackholed += f.kind == LinkFate::kBlackholed;
      // The other effects count only for delivered datagrams: a lost one adds to read and lost
      // alone.
      if (f.kind == LinkFate::kDelivered) {
        ++c.forwarded;
        c.duplicated += f.duplicated;
        c.reordered += f.reordered;
        c.truncated += f.truncated;
        c.corrupted += f.corrupted;
      }
    }
    if (f.kind != LinkFate::kDelivered) continue;
    // f.length sets how much is kept, and the corrupting XOR then applies to this copy, so a
    // duplicate carries the same damage.
    Pending p{direction, std::string(buf, f.length)};
    if (f.corrupted) p.bytes[f.corruptAt] = static_cast<char>(p.bytes[f.corruptAt] ^ f.corruptMask);
    // Both copies get the same arrival time; a multimap keeps equal keys in insertion order, so
    // they leave one after the other.
    if (f.duplicated) pending_.emplace(f.arrivesAt, p);
    pending_.emplace(f.arrivesAt, std::move(p));
  }
}

void UdpImpairRelay::Send(const Pending& p) {
  // Upward traffic leaves by the server-facing socket, which makes the server answer to that
  // socket, where Read(kRelayDown) picks it up.
  if (p.direction == kRelayUp) {
    sendto(fd_[kRelayDown], p.bytes.data(), p.bytes.size(), 0, server_.get(), server_.length);
  } else if (haveClient_) {
    sendto(fd_[kRelayUp], p.bytes.data(), p.bytes.size(), 0, client_.get(), client_.length);
  }
}

// Items are applied as they are read, so "loss=0.1,speed=1" returns false with loss already set.
// Fields not named keep their values.
bool ParseSimLink(const std::string& text, SimLink* link) {
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    char* end = nullptr;
    const double v = strtod(value.c_str(), &end);
    // strtod must consume the whole value: "0.1x" stops at the x and fails. An empty value also
    // stops at the terminator, hence its separate test.
    if (value.empty() || *end != '\0' || v < 0) return false;
    const std::map<std::string, double*> keys = {
        {"delay", &link->delay},
        {"jitter", &link->jitter},
        {"rate", &link->rate},
        {"loss", &link->loss},
        {"burst_start", &link->burstStart},
        {"burst_end", &link->burstEnd},
        {"reorder", &link->reorder},
        {"reorder_delay", &link->reorderDelay},
        {"duplicate", &link->duplicate},
        {"corrupt", &link->corrupt},
        {"truncate", &link->truncate},
    };
    // queueBytes is a size_t and cannot sit in the table of double pointers; a fraction is cut
    // off.
    if (key == "queue") {
      link->queueBytes = static_cast<size_t>(v);
      continue;
    }
    auto it = keys.find(key);
    if (it == keys.end()) return false;
    *it->second = v;
  }
  return true;
}

}  // namespace kyx::testing
