// Byte streams across the impaired-link bed (tests/support/link_emulator),
// for the tests and benchmarks that set the FEC transport beside the
// kernel's TCP on the same link: a connected pair of ends, the sender in
// namespace a (198.18.0.1), the receiver in b (198.18.0.2), either a TCP
// connection with a chosen congestion control or an FEC connection on a
// given host, and a bulk transfer between them.
#ifndef KYX_LIB_UDPFEC_TESTING_BED_STREAMS_H_
#define KYX_LIB_UDPFEC_TESTING_BED_STREAMS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "tests/support/link_emulator/link_emulator.h"

namespace kyx::testing {

inline double BedClock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline sockaddr_in BedAddress(const char* host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

// TCP descriptors or FEC sockets (the others unset).
struct BedEnds {
  int tx = -1, rx = -1;
  FECSocket* ftx = nullptr;
  FECSocket* frx = nullptr;
};

// A TCP connection across the bed with congestion control `cc` ("cubic",
// "bbr"), Nagle off.
inline bool BedTcpPair(const LinkEmulator& bed, const char* cc, uint16_t port, BedEnds* ends) {
  struct Ctx {
    const char* cc;
    uint16_t port;
    int listener = -1, tx = -1;
  } ctx{cc, port};
  bed.RunIn(
      false,
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(c->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        const sockaddr_in a = BedAddress("198.18.0.2", c->port);
        if (bind(c->listener, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 ||
            listen(c->listener, 1) != 0) {
          close(c->listener);
          c->listener = -1;
        }
      },
      &ctx);
  if (ctx.listener < 0) return false;
  bed.RunIn(
      true,
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->tx = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(c->tx, IPPROTO_TCP, TCP_CONGESTION, c->cc, strlen(c->cc));
        const int one = 1;
        setsockopt(c->tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const sockaddr_in a = BedAddress("198.18.0.2", c->port);
        if (connect(c->tx, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
          close(c->tx);
          c->tx = -1;
          return;
        }
        // Blocked writes look at the stop mark again (set after the
        // connect, which the time-out would cut short when a SYN is lost).
        const timeval wait{0, 200000};
        setsockopt(c->tx, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
      },
      &ctx);
  if (ctx.tx < 0) {
    close(ctx.listener);
    return false;
  }
  ends->rx = accept(ctx.listener, nullptr, nullptr);
  close(ctx.listener);
  ends->tx = ctx.tx;
  const int one = 1;
  setsockopt(ends->rx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const timeval wait{0, 1000};
  setsockopt(ends->rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  return ends->rx >= 0;
}

// An FEC connection across the bed on `host` (its congestion control).
inline bool BedFecPair(const LinkEmulator& bed, FECHost* host, uint16_t port, BedEnds* ends) {
  struct Ctx {
    FECHost* host;
    uint16_t port;
    FECSocket* listener = nullptr;
    FECSocket* client = nullptr;
  } ctx{host, port};
  // The descriptors are made in the namespaces of the threads that ask.
  bed.RunIn(
      false,
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->listener = FECSocketCreate(c->host, true, 0, nullptr, 0, nullptr);
        kyx::platform::SocketAddress a;
        const sockaddr_in in = BedAddress("198.18.0.2", c->port);
        memcpy(a.get(), &in, sizeof(in));
        a.length = sizeof(in);
        FECSocket_Listen(c->listener, &a, 1);
      },
      &ctx);
  bed.RunIn(
      true,
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->client = FECSocketCreate(c->host, false, 0, nullptr, 0, nullptr);
        kyx::platform::SocketAddress a;
        const sockaddr_in in = BedAddress("198.18.0.2", c->port);
        memcpy(a.get(), &in, sizeof(in));
        a.length = sizeof(in);
        FECSocketDoConnect(c->client, &a, 1, 0, -1);
      },
      &ctx);
  FECSocket* child = nullptr;
  const double until = BedClock() + 10;
  while (FECSocketDoAccept(ctx.listener, &child) != 0 && BedClock() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FECSocketDoClose(ctx.listener);
  FECSocket_Release(ctx.listener);
  while (child != nullptr && FECSocket_GetState(ctx.client) != FEC_ESTABLISHED &&
         BedClock() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ends->ftx = ctx.client;
  ends->frx = child;
  return child != nullptr && FECSocket_GetState(ctx.client) == FEC_ESTABLISHED;
}

inline void BedClose(BedEnds* e) {
  for (int fd : {e->tx, e->rx}) {
    if (fd >= 0) close(fd);
  }
  for (FECSocket* s : {e->ftx, e->frx}) {
    if (s == nullptr) continue;
    FECSocketResetAndClose(s, "bed");
    FECSocketDoClose(s);
    FECSocket_Release(s);
  }
  *e = BedEnds{};
}

// Writes all of `data` (retrying a full socket); false when it closes or
// `stop` is set.
inline bool BedWrite(const BedEnds& e, const char* data, size_t n,
                     const std::atomic<bool>* stop = nullptr) {
  size_t at = 0;
  while (at < n) {
    if (stop != nullptr && stop->load()) return false;
    if (e.ftx == nullptr) {
      const ssize_t w = send(e.tx, data + at, n - at, MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
      continue;
    }
    int error = 0;
    const int w = FECSocket_Send(e.ftx, data + at, n - at, &error);
    if (w > 0) {
      at += static_cast<size_t>(w);
    } else if (error == 10035) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    } else {
      return false;
    }
  }
  return true;
}

// Bytes read, 0 at the end, -1 when it failed, -2 when nothing was there
// yet (TCP after its 1-ms receive time-out).
inline long BedRead(const BedEnds& e, char* buf, size_t n) {
  if (e.frx == nullptr) {
    const ssize_t r = recv(e.rx, buf, n, 0);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : r;
  }
  const int r = FECSocket_Recv(e.frx, buf, n);
  if (r >= 0) return r;
  if (FECSocket_GetLastError(e.frx) != 10035 || FECSocket_GetState(e.frx) == FEC_CLOSED) {
    return -1;
  }
  return -2;
}

// Sends up to `bytes` as fast as the stream takes them for at most
// `seconds`; *got is what arrived. Returns the seconds it took.
inline double BedBulk(const BedEnds& e, size_t bytes, double seconds, size_t* got) {
  static const std::vector<char> chunk(65536, 'b');
  const double start = BedClock();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
      if (!BedWrite(e, chunk.data(), chunk.size(), &stop)) return;
    }
  });
  std::vector<char> buf(1 << 20);
  *got = 0;
  while (*got < bytes && BedClock() - start < seconds) {
    const long n = BedRead(e, buf.data(), buf.size());
    if (n == -2) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    if (n <= 0) break;
    *got += static_cast<size_t>(n);
  }
  const double took = BedClock() - start;
  stop.store(true);
  writer.join();
  return took;
}

}  // namespace kyx::testing

#endif  // KYX_LIB_UDPFEC_TESTING_BED_STREAMS_H_
