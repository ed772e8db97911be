#include "hosts/priv/privd_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "hosts/common/owner_folder.h"
#include "hosts/priv/privd_registry.h"

namespace kyx::priv {
namespace {

// How long a requester may take to send its request, and a TCP client its
// auth id, before the connection is closed.
constexpr std::chrono::seconds kRequestDeadline{5};
constexpr std::chrono::seconds kAuthIdDeadline{10};
// How long a client whose auth id nobody waits for yet is kept: the agent
// sends the secret to the client over the main channel before it asks for
// the connection, so a quick client can arrive a moment before the
// registration it proves.
constexpr std::chrono::seconds kUnmatchedGrace{2};

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = "kyx-privd: ";
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  line += text;
  fputs(line.c_str(), stderr);
}

struct Requester {
  uint32_t pid = 0;
  Clock::time_point deadline;  // for the request; none once registered
  bool registered = false;
};

struct Client {
  uint8_t authId[kAuthIdLength] = {};
  size_t have = 0;
  Clock::time_point deadline;
  std::string peer;
  // The whole id is there and matched no registration: the client waits
  // (nothing more is read from it) until one comes or its grace is over.
  bool waiting = false;
};

std::string PeerText(int fd) {
  struct sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return "?";
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool SetBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return fcntl(fd, F_SETFL, flags) == 0;
}

class Daemon {
 public:
  explicit Daemon(const DaemonOptions& options) : options_(options) {}
  ~Daemon() {
    for (auto& [fd, r] : requesters_) close(fd);
    for (auto& [fd, c] : clients_) close(fd);
    if (tcpListener_ >= 0) close(tcpListener_);
    if (unixListener_ >= 0) {
      close(unixListener_);
      unlink(options_.socketPath.c_str());
    }
  }

  bool Listen(uint16_t* port);
  void Serve(int stopFd);

 private:
  void AcceptRequester();
  void AcceptClient();
  void OnRequester(int fd);
  void OnClient(int fd);
  void HandOver(int clientFd, const Registration& r);
  // A registration was added: a client that waits for it is handed over.
  void MatchWaitingClients();
  void Expire(Clock::time_point now);
  void DropRequester(int fd);
  void DropClient(int fd);
  void Reply(int fd, uint32_t result, const Request& request, int passFd);
  int Timeout(Clock::time_point now) const;

  DaemonOptions options_;
  int unixListener_ = -1;
  int tcpListener_ = -1;
  Registry registry_;
  std::map<int, Requester> requesters_;
  std::map<int, Client> clients_;
};

bool Daemon::Listen(uint16_t* port) {
  const std::string& path = options_.socketPath;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    Log("the socket path '%s' is not usable\n", path.c_str());
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  unixListener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (unixListener_ < 0) return false;
  // A socket file left by a daemon that died is taken over; one that still
  // answers belongs to a daemon that runs, and is left alone.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  bool live =
      probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  if (probe >= 0) close(probe);
  if (live) {
    Log("another kyx-privd serves '%s'\n", path.c_str());
    close(unixListener_);
    unixListener_ = -1;
    return false;
  }
  unlink(path.c_str());
  // Only the daemon's own user is served, so nobody else needs the socket.
  mode_t old = umask(0077);
  int rc = bind(unixListener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0 || listen(unixListener_, 64) != 0) {
    Log("cannot listen on '%s': %s\n", path.c_str(), strerror(errno));
    close(unixListener_);
    unixListener_ = -1;
    return false;
  }

  tcpListener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (tcpListener_ < 0) return false;
  int one = 1;
  setsockopt(tcpListener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(options_.port);
  socklen_t len = sizeof in;
  if (bind(tcpListener_, reinterpret_cast<struct sockaddr*>(&in), sizeof in) != 0 ||
      listen(tcpListener_, 128) != 0 ||
      getsockname(tcpListener_, reinterpret_cast<struct sockaddr*>(&in), &len) != 0) {
    Log("cannot listen on 127.0.0.1:%u: %s\n", options_.port, strerror(errno));
    return false;
  }
  *port = ntohs(in.sin_port);
  return true;
}

int Daemon::Timeout(Clock::time_point now) const {
  std::optional<Clock::time_point> next = registry_.NextDeadline();
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [fd, r] : requesters_) {
    if (!r.registered) consider(r.deadline);
  }
  for (const auto& [fd, c] : clients_) consider(c.deadline);
  if (!next) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
}

void Daemon::Serve(int stopFd) {
  for (;;) {
    std::vector<struct pollfd> fds;
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({unixListener_, POLLIN, 0});
    fds.push_back({tcpListener_, POLLIN, 0});
    for (const auto& [fd, r] : requesters_) fds.push_back({fd, POLLIN, 0});
    const size_t firstClient = fds.size();
    // A waiting client is watched for its close only.
    for (const auto& [fd, c] : clients_) {
      fds.push_back({fd, static_cast<short>(c.waiting ? 0 : POLLIN), 0});
    }
    int ready = poll(fds.data(), fds.size(), Timeout(Clock::now()));
    if (ready < 0 && errno != EINTR) {
      Log("poll failed: %s\n", strerror(errno));
      return;
    }
    if (ready > 0) {
      if (fds[0].revents != 0) return;
      // Connections first, listeners last: nothing accepted in this round
      // can reuse the number of a connection closed earlier in it.
      for (size_t i = 3; i < fds.size(); i++) {
        if (fds[i].revents == 0) continue;
        if (i < firstClient) {
          if (requesters_.count(fds[i].fd) != 0) OnRequester(fds[i].fd);
        } else if (clients_.count(fds[i].fd) != 0) {
          OnClient(fds[i].fd);
        }
      }
      if (fds[1].revents != 0) AcceptRequester();
      if (fds[2].revents != 0) AcceptClient();
    }
    Expire(Clock::now());
  }
}

void Daemon::AcceptRequester() {
  int fd = accept4(unixListener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  uint32_t uid = 0;
  uint32_t pid = 0;
  if (!hosts::PeerCredentials(fd, &uid, &pid)) {
    Log("cannot identify a requester\n");
    close(fd);
    return;
  }
  if (uid != geteuid()) {
    Log("refused process %u of user %u\n", pid, uid);
    close(fd);
    return;
  }
  requesters_[fd] = Requester{pid, Clock::now() + kRequestDeadline, false};
}

void Daemon::AcceptClient() {
  int fd = accept4(tcpListener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  Client c;
  c.deadline = Clock::now() + kAuthIdDeadline;
  c.peer = PeerText(fd);
  clients_[fd] = c;
}

void Daemon::Reply(int fd, uint32_t result, const Request& request, int passFd) {
  Event event;
  event.type = EventType::kReply;
  event.result = result;
  event.pid = request.pid;
  event.handle = request.handle;
  if (passFd >= 0) {
    event.family = AF_INET;
    event.sockType = SOCK_DGRAM;
    event.protocol = IPPROTO_UDP;
  }
  uint8_t packet[kEventSize];
  EncodeEvent(event, packet);
  SendPacket(fd, packet, sizeof packet, passFd);
}

// A loopback UDP socket on a port of its own, for a RUVO side channel.
int MakeUdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  struct sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&in), sizeof in) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Daemon::OnRequester(int fd) {
  Requester& requester = requesters_[fd];
  uint8_t packet[kRequestSize];
  int stray = -1;
  ssize_t n = ReceivePacket(fd, packet, sizeof packet, &stray);
  if (stray >= 0) close(stray);
  if (requester.registered || n <= 0) {
    // A registered requester says nothing more: whatever comes is its close
    // (a cancel, or its process ended) or a fault, and ends the request.
    if (n > 0) Log("process %u sent more than its request\n", requester.pid);
    std::optional<Registration> r = registry_.TakeByOwner(fd);
    if (r && n == 0) Log("process %u withdrew its request for handle %u\n", r->pid, r->handle);
    DropRequester(fd);
    return;
  }
  Request request;
  std::string why;
  if (!DecodeRequest(packet, static_cast<size_t>(n), &request, &why)) {
    Log("a bad request from process %u: %s\n", requester.pid, why.c_str());
    DropRequester(fd);
    return;
  }
  if (request.pid != requester.pid) {
    Log("process %u asked for process %u: refused\n", requester.pid, request.pid);
    Reply(fd, 0, request, -1);
    DropRequester(fd);
    return;
  }
  if (request.type == RequestType::kUdp) {
    int udp = MakeUdpSocket();
    if (udp < 0) Log("no UDP socket for process %u: %s\n", request.pid, strerror(errno));
    Reply(fd, udp >= 0 ? 1 : 0, request, udp);
    if (udp >= 0) close(udp);
    DropRequester(fd);
    return;
  }
  Registration r;
  r.pid = request.pid;
  r.handle = request.handle;
  std::memcpy(r.authId, request.authId, kAuthIdLength);
  r.deadline = Clock::now() + std::chrono::milliseconds(request.ttlMs);
  r.owner = fd;
  Registry::AddResult added = registry_.Add(r);
  if (added != Registry::AddResult::kAdded) {
    Log("refused a request of process %u for handle %u: %s\n", r.pid, r.handle,
        added == Registry::AddResult::kDuplicateHandle ? "the handle waits already"
                                                       : "its auth id waits already");
    Reply(fd, 0, request, -1);
    DropRequester(fd);
    return;
  }
  requester.registered = true;
  Reply(fd, 1, request, -1);
  MatchWaitingClients();
}

void Daemon::MatchWaitingClients() {
  std::vector<int> waiting;
  for (const auto& [fd, c] : clients_) {
    if (c.waiting) waiting.push_back(fd);
  }
  for (int fd : waiting) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) continue;
    std::optional<Registration> r = registry_.TakeMatch(it->second.authId);
    if (r) HandOver(fd, *r);
  }
}

void Daemon::OnClient(int fd) {
  Client& client = clients_[fd];
  if (client.waiting) {
    Log("a connection from %s closed while its auth id waited\n", client.peer.c_str());
    DropClient(fd);
    return;
  }
  // Exactly the auth id is read: what follows it belongs to the agent.
  ssize_t n = recv(fd, client.authId + client.have, kAuthIdLength - client.have, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    Log("a connection from %s closed before its auth id\n", client.peer.c_str());
    DropClient(fd);
    return;
  }
  client.have += static_cast<size_t>(n);
  if (client.have < kAuthIdLength) return;
  std::optional<Registration> r = registry_.TakeMatch(client.authId);
  if (!r) {
    client.waiting = true;
    client.deadline = Clock::now() + kUnmatchedGrace;
    Log("a connection from %s waits for the registration of its auth id\n", client.peer.c_str());
    return;
  }
  HandOver(fd, *r);
}

void Daemon::HandOver(int clientFd, const Registration& r) {
  Client& client = clients_[clientFd];
  if (send(clientFd, client.authId, kAuthIdLength, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kAuthIdLength)) {
    // The client is gone before it heard its acknowledgement; the agent may
    // still get a connection that works within its time to live.
    Log("a connection from %s closed before its acknowledgement\n", client.peer.c_str());
    registry_.Add(r);
    DropClient(clientFd);
    return;
  }
  // The agent gets the socket as accept gives it.
  SetBlocking(clientFd, true);
  Event event;
  event.type = EventType::kHandover;
  event.result = 1;
  event.pid = r.pid;
  event.handle = r.handle;
  event.family = AF_INET;
  event.sockType = SOCK_STREAM;
  event.protocol = IPPROTO_TCP;
  uint8_t packet[kEventSize];
  EncodeEvent(event, packet);
  if (!SendPacket(r.owner, packet, sizeof packet, clientFd)) {
    Log("process %u is gone; the connection from %s is closed\n", r.pid, client.peer.c_str());
  }
  DropClient(clientFd);
  DropRequester(r.owner);
}

void Daemon::Expire(Clock::time_point now) {
  for (const Registration& r : registry_.TakeExpired(now)) {
    Log("the request of process %u for handle %u expired\n", r.pid, r.handle);
    Event event;
    event.type = EventType::kExpired;
    event.pid = r.pid;
    event.handle = r.handle;
    uint8_t packet[kEventSize];
    EncodeEvent(event, packet);
    SendPacket(r.owner, packet, sizeof packet, -1);
    DropRequester(r.owner);
  }
  std::vector<int> late;
  for (const auto& [fd, r] : requesters_) {
    if (!r.registered && r.deadline <= now) late.push_back(fd);
  }
  for (int fd : late) DropRequester(fd);
  late.clear();
  for (const auto& [fd, c] : clients_) {
    if (c.deadline <= now) late.push_back(fd);
  }
  for (int fd : late) {
    Log(clients_[fd].waiting ? "closed a connection from %s: unknown auth id\n"
                             : "closed a connection from %s: no auth id in time\n",
        clients_[fd].peer.c_str());
    DropClient(fd);
  }
}

void Daemon::DropRequester(int fd) {
  if (requesters_.erase(fd) != 0) close(fd);
}

void Daemon::DropClient(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  explicit_bzero(it->second.authId, sizeof it->second.authId);
  clients_.erase(it);
  close(fd);
}

}  // namespace

int RunDaemon(const DaemonOptions& options, int stopFd,
              const std::function<void(uint16_t port)>& ready) {
  Daemon daemon(options);
  uint16_t port = 0;
  if (!daemon.Listen(&port)) return 1;
  ready(port);
  daemon.Serve(stopFd);
  return 0;
}

}  // namespace kyx::priv
