/*
 * Relays UDP datagrams between clients that send to one loopback port and agents listening on
 * loopback ports of their own. Start opens the socket and a wake pipe and launches a thread; Run
 * polls these and one socket per flow, a flow being a client address paired with an agent port.
 * FromClient lets Admit check a datagram and read the agent port from its tag, then forwards it
 * unchanged through the flow's socket, and FromAgent carries answers back. While the thread runs,
 * only it touches flows_, and Stop joins it before clearing them, so mu_ guards just the counters.
 */
#include "hosts/jex/ruvo_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kyx::jex {

namespace {

// The datagram layout of the UDP transport: a 16-byte authentication
// field, a 28-byte header whose first big-endian word is the tag, then the
// payload.
constexpr size_t kMacSize = 16;
constexpr size_t kHeaderSize = 28;
constexpr size_t kMinDatagram = kMacSize + kHeaderSize;
// Above the largest UDP payload over IPv4, 65507 bytes, so a receive never cuts a datagram short.
constexpr size_t kMaxDatagram = 65536;
// A flow nobody used for this long is forgotten (its socket closed).
constexpr uint64_t kFlowIdleMs = 120000;
// At most this many flows at once; a new one beyond it is refused.
constexpr size_t kMaxFlows = 1024;

// Monotonic, so setting the system's clock neither expires flows early nor keeps them longer.
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int DigestByName(const std::string& name) {
  if (name == "sha1") return GNUTLS_MAC_SHA1;
  if (name == "sha224") return GNUTLS_MAC_SHA224;
  if (name == "sha256") return GNUTLS_MAC_SHA256;
  if (name == "sha384") return GNUTLS_MAC_SHA384;
  if (name == "sha512") return GNUTLS_MAC_SHA512;
  return GNUTLS_MAC_UNKNOWN;
}

// Compares without an early exit, so the time taken tells nothing of where
// a forged field differs.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t size) {
  uint8_t diff = 0;
  for (size_t i = 0; i < size; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool RuvoGateway::Start(uint16_t port, uint32_t label, const uint8_t* key, uint32_t keySize,
                        const std::string& digest, std::string* error) {
  // Ends an earlier run first, since the thread reads key_, label_ and digest_ without a lock;
  // they may change only while it is not running.
  Stop();
  digest_ = DigestByName(digest);
  if (digest_ == GNUTLS_MAC_UNKNOWN) {
    *error = "unknown RUVO digest " + digest;
    return false;
  }
  if (key == nullptr || keySize == 0 || keySize > 64) {
    *error = "RUVO key of a bad size";
    return false;
  }
  key_.assign(key, key + keySize);
  label_ = label;
  // Non-blocking because FromClient reads until the socket has nothing left; a blocking socket
  // would hold the thread there, away from the wake pipe and the agents.
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  socklen_t length = sizeof at;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("RUVO gateway socket: ") + std::strerror(errno);
    Stop();
    return false;
  }
  // Taken from getsockname, so with port 0 this is the port the system chose.
  port_ = ntohs(at.sin_port);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void RuvoGateway::Stop() {
  if (thread_.joinable()) {
    // The byte makes wake_[0] readable, which ends Run's poll at once. Sockets are closed only
    // after the join, because until then the thread may still be using them.
    char byte = 1;
    ssize_t ignored = write(wake_[1], &byte, 1);
    (void)ignored;
    thread_.join();
  }
  for (auto& [key, flow] : flows_) close(flow.fd);
  flows_.clear();
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  std::fill(key_.begin(), key_.end(), 0);
  key_.clear();
}

RuvoGatewayCounts RuvoGateway::Counts() const {
  std::lock_guard<std::mutex> hold(mu_);
  return counts_;
}

bool RuvoGateway::Admit(const uint8_t* datagram, size_t size, uint16_t* agentPort) const {
  if (size < kMinDatagram || key_.empty()) return false;
  uint32_t tag;
  std::memcpy(&tag, datagram + kMacSize, sizeof tag);
  tag = ntohl(tag);
  // The upper half of the tag must equal that of label_, and the lower half is the agent port.
  // With a label of 0x12340000, tag 0x1234C350 leads to port 50000, while 0x12340000 is refused
  // for its port 0. This cheap test comes before the HMAC.
  if ((tag >> 16) != (label_ >> 16) || (tag & 0xFFFF) == 0) return false;
  // Holds the longest digest on offer, SHA-512 with 64 bytes. The datagram carries only the first
  // 16 bytes, so just those are compared; the HMAC covers everything after them.
  uint8_t mac[64];
  if (gnutls_hmac_fast(static_cast<gnutls_mac_algorithm_t>(digest_), key_.data(), key_.size(),
                       datagram + kMacSize, size - kMacSize, mac) != 0) {
    return false;
  }
  if (!SameBytes(mac, datagram, kMacSize)) return false;
  *agentPort = static_cast<uint16_t>(tag & 0xFFFF);
  return true;
}

void RuvoGateway::Run() {
  std::vector<pollfd> fds;
  std::vector<FlowKey> keys;
  for (;;) {
    // Rebuilt each round because flows come and go. Slots 0 and 1 are the pipe and the client
    // socket, so the flow at fds[i] has its key at keys[i - 2].
    fds.clear();
    keys.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({fd_, POLLIN, 0});
    for (const auto& [key, flow] : flows_) {
      fds.push_back({flow.fd, POLLIN, 0});
      keys.push_back(key);
    }
    // The timeout lets ExpireFlows run about once a second even without traffic.
    int n = poll(fds.data(), fds.size(), 1000);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) FromClient();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = flows_.find(keys[i - 2]);
      if (it != flows_.end()) FromAgent(it->second);
    }
    ExpireFlows(NowMs());
  }
}

RuvoGateway::Flow* RuvoGateway::FlowFor(const FlowKey& key) {
  auto it = flows_.find(key);
  if (it != flows_.end()) return &it->second;
  if (flows_.size() >= kMaxFlows) return nullptr;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in agent{};
  agent.sin_family = AF_INET;
  agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  agent.sin_port = htons(key.second);
  // Connecting fixes the destination for send and makes the kernel deliver only datagrams from
  // that agent port.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  Flow& flow = flows_[key];
  flow.fd = fd;
  flow.client = key.first;
  std::lock_guard<std::mutex> hold(mu_);
  ++counts_.flows;
  return &flow;
}

void RuvoGateway::FromClient() {
  uint8_t buffer[kMaxDatagram];
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t got =
        recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) return;  // nothing more now (or an error the next round sees again)
    // Tested before Admit, so everything that arrives meanwhile counts as dropped, not refused.
    // Flows are not marked as used either, so a long drop lets them expire.
    if (dropAll_.load()) {
      std::lock_guard<std::mutex> hold(mu_);
      ++counts_.dropped;
      continue;
    }
    uint16_t agentPort = 0;
    if (!Admit(buffer, static_cast<size_t>(got), &agentPort)) {
      std::lock_guard<std::mutex> hold(mu_);
      ++counts_.refused;
      continue;
    }
    // The raw address bytes serve as the key and later as the destination that FromAgent passes to
    // sendto.
    FlowKey key(std::string(reinterpret_cast<const char*>(&from), fromLength), agentPort);
    Flow* flow = FlowFor(key);
    if (flow == nullptr) {
      std::lock_guard<std::mutex> hold(mu_);
      ++counts_.refused;
      continue;
    }
    // FlowFor does not set this time, so it must be set here before ExpireFlows next looks at the
    // flow.
    flow->lastUsedMs = NowMs();
    // A full socket buffer or an agent port that is gone is loss, as on
    // any path; the transport repairs it.
    if (send(flow->fd, buffer, static_cast<size_t>(got), 0) == got) {
      std::lock_guard<std::mutex> hold(mu_);
      ++counts_.up;
    }
  }
}

void RuvoGateway::FromAgent(Flow& flow) {
  uint8_t buffer[kMaxDatagram];
  for (;;) {
    ssize_t got = recv(flow.fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;  // an ICMP error of an earlier send; read on
    }
    if (dropAll_.load()) {
      std::lock_guard<std::mutex> hold(mu_);
      ++counts_.dropped;
      continue;
    }
    flow.lastUsedMs = NowMs();
    // Sent from fd_, not the flow's socket, so the client sees the answer come from the port it
    // wrote to.
    if (sendto(fd_, buffer, static_cast<size_t>(got), 0,
               reinterpret_cast<const sockaddr*>(flow.client.data()),
               static_cast<socklen_t>(flow.client.size())) == got) {
      std::lock_guard<std::mutex> hold(mu_);
      ++counts_.down;
    }
  }
}

void RuvoGateway::ExpireFlows(uint64_t nowMs) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    // The times come from the same monotonic clock on one thread, so the unsigned difference does
    // not wrap. A flow idle for exactly 120000 ms is still kept.
    if (nowMs - it->second.lastUsedMs > kFlowIdleMs) {
      close(it->second.fd);
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kyx::jex
