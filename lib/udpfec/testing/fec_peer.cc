// fec_peer: one end of FEC connections in a process of its own, for
// cross-process tests. Prints one line per event on stdout and ends when
// stdin closes (or reads "quit"), resetting what is still open.
//
//   fec_peer listen <address> <port>     "listening <port>", then
//                                        "accepted <host>:<port>" per child
//   fec_peer connect <address> <port> <n>
//                                        "established <local port>" per
//                                        connection, "closed <reason>" when
//                                        one closes before
//   fec_peer recv <address> <port> [raw] "listening <port>" (with raw then
//                                        "raw <port>"), per connection
//                                        "accepted", then "received <bytes>
//                                        <SHA-256 hex>" at the end of its
//                                        stream (or "closed after <bytes>")
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/testing/seeded_stream.h"

namespace {

using kyx::platform::SocketAddress;

std::mutex gOut;
// Accepted connections still open; a closed one is let go at once, so a
// long run keeps only live ones.
std::mutex gAcceptedLock;
std::set<FECSocket*> gAccepted;

void Line(const std::string& text) {
  std::lock_guard<std::mutex> guard(gOut);
  fprintf(stdout, "%s\n", text.c_str());
  fflush(stdout);
}

bool Resolve(const char* host, const char* port, SocketAddress* out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, port, &hints, &list) != 0 || list == nullptr) return false;
  memcpy(&out->storage, list->ai_addr, list->ai_addrlen);
  out->length = list->ai_addrlen;
  freeaddrinfo(list);
  return true;
}

std::string Text(const SocketAddress& a) {
  std::string host;
  kyx::platform::SocketNumericHost(a, &host);
  return host + ":" + std::to_string(a.port());
}

void OnChildState(FECSocket* child, void*) {
  if (FECSocket_GetState(child) != FEC_CLOSED) return;
  std::lock_guard<std::mutex> guard(gAcceptedLock);
  // The transition holds its own reference: releasing ours here is safe.
  if (gAccepted.erase(child) != 0) FECSocket_Release(child);
}

void OnAccept(FECSocket* listener, void*) {
  FECSocket* child;
  while (FECSocketDoAccept(listener, &child) == 0) {
    SocketAddress remote;
    FECSocket_GetRemoteAddr(child, &remote);
    {
      std::lock_guard<std::mutex> guard(gAcceptedLock);
      gAccepted.insert(child);
    }
    FECSocket_SetStateCb(child, OnChildState);
    Line("accepted " + Text(remote));
  }
}

void OnState(FECSocket* s, void*) {
  const FECSocketState state = FECSocket_GetState(s);
  if (state == FEC_ESTABLISHED) {
    SocketAddress local;
    FECSocket_GetLocalAddr(s, &local);
    Line("established " + std::to_string(local.port()));
  } else if (state == FEC_CLOSED) {
    Line("closed");
  }
}

void WaitForQuit() {
  char buf[256];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof(buf));
    if (n <= 0) return;
    if (memmem(buf, static_cast<size_t>(n), "quit", 4) != nullptr) return;
  }
}

// recv mode: connections one after another, each read to its end and its
// SHA-256 printed; with "raw", beside them a plain UDP receiver for the
// datagram path's anchor: it counts what arrives, sends the sender a credit
// (8 bytes: datagrams received) every 32 datagrams, and answers a 1-byte
// datagram (the end of a run) with the bytes received since the last one.
void RawSink(int fd, const std::atomic<bool>* quit) {
  std::vector<char> buf(65536);
  uint64_t bytes = 0, count = 0;
  while (!quit->load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    SocketAddress from;
    from.length = sizeof(from.storage);
    msghdr m{};
    iovec v{buf.data(), buf.size()};
    m.msg_name = from.get();
    m.msg_namelen = from.length;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &m, 0);
    if (n <= 0) continue;
    from.length = m.msg_namelen;
    if (n == 1) {
      sendto(fd, &bytes, sizeof(bytes), 0, from.get(), from.length);
      bytes = 0;
      continue;
    }
    bytes += static_cast<uint64_t>(n);
    if (++count % 32 == 0) sendto(fd, &count, sizeof(count), 0, from.get(), from.length);
  }
}

int Receive(FECHost* host, const SocketAddress& address, bool raw) {
  FECSocket* l = FECSocketCreate(host, true, 0, nullptr, 0, nullptr);
  if (FECSocket_Listen(l, &address, 1) != 0) {
    fprintf(stderr, "fec_peer: listen failed %d\n", FECSocket_GetLastError(l));
    return 1;
  }
  SocketAddress bound;
  FECSocket_GetRemoteAddr(l, &bound);
  Line("listening " + std::to_string(bound.port()));
  std::atomic<bool> quit{false};
  std::thread sink;
  int rawFd = -1;
  if (raw) {
    rawFd = socket(address.get()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 8 << 20;
    setsockopt(rawFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    SocketAddress any = address;
    reinterpret_cast<sockaddr_in*>(any.get())->sin_port = 0;  // same place in both families
    SocketAddress rawAt;
    rawAt.length = sizeof(rawAt.storage);
    if (bind(rawFd, any.get(), any.length) != 0 || getsockname(rawFd, rawAt.get(), &rawAt.length)) {
      fprintf(stderr, "fec_peer: raw bind failed\n");
      return 1;
    }
    Line("raw " + std::to_string(rawAt.port()));
    sink = std::thread(RawSink, rawFd, &quit);
  }
  std::thread waiter([&] {
    WaitForQuit();
    quit.store(true);
  });
  std::vector<char> buf(1 << 20);
  while (!quit.load()) {
    FECSocket* child = nullptr;
    if (FECSocketDoAccept(l, &child) != 0) {
      usleep(1000);
      continue;
    }
    Line("accepted");
    kyx::testing::Sha256 hash;
    uint64_t total = 0;
    while (!quit.load()) {
      const int n = FECSocket_Recv(child, buf.data(), buf.size());
      if (n > 0) {
        hash.Update(buf.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) {
        Line("received " + std::to_string(total) + " " + hash.Hex());
        break;
      }
      if (FECSocket_GetLastError(child) != 10035 || FECSocket_GetState(child) == FEC_CLOSED) {
        Line("closed after " + std::to_string(total));
        break;
      }
      usleep(200);
    }
    // It stays alive until its close completes.
    FECSocketDoClose(child);
    FECSocket_Release(child);
  }
  waiter.join();
  if (sink.joinable()) sink.join();
  if (rawFd >= 0) close(rawFd);
  FECSocketDoClose(l);
  FECSocket_Release(l);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: fec_peer listen|connect|recv <address> <port> [count]\n");
    return 2;
  }
  const std::string mode = argv[1];
  SocketAddress address;
  if (!Resolve(argv[2], argv[3], &address)) {
    fprintf(stderr, "fec_peer: bad address\n");
    return 2;
  }
  FECHost* host = FECHost_Create("fecHost");
  if (host == nullptr || !FECHost_StartThread(host, "fecHostThread")) return 1;
  if (mode == "recv") {
    const int rc = Receive(host, address, argc > 4 && strcmp(argv[4], "raw") == 0);
    usleep(100 * 1000);
    FECHost_StopThread(host);
    FECHost_Destroy(host);
    return rc;
  }
  std::vector<FECSocket*> sockets;
  if (mode == "listen") {
    FECSocket* l = FECSocketCreate(host, true, 0, nullptr, 0, nullptr);
    FECSocket_SetAcceptCb(l, OnAccept);
    if (FECSocket_Listen(l, &address, 1) != 0) {
      fprintf(stderr, "fec_peer: listen failed %d\n", FECSocket_GetLastError(l));
      return 1;
    }
    SocketAddress bound;
    FECSocket_GetRemoteAddr(l, &bound);
    Line("listening " + std::to_string(bound.port()));
    sockets.push_back(l);
  } else if (mode == "connect") {
    const int count = argc > 4 ? atoi(argv[4]) : 1;
    for (int i = 0; i < count; ++i) {
      FECSocket* c = FECSocketCreate(host, false, 0, nullptr, 0, nullptr);
      FECSocket_SetStateCb(c, OnState);
      if (FECSocketDoConnect(c, &address, 1, 0, -1) != 0) Line("closed");
      sockets.push_back(c);
    }
  } else {
    return 2;
  }
  WaitForQuit();
  std::set<FECSocket*> accepted;
  {
    // The lock is innermost (taken inside socket locks): swap only.
    std::lock_guard<std::mutex> guard(gAcceptedLock);
    accepted.swap(gAccepted);
  }
  sockets.insert(sockets.end(), accepted.begin(), accepted.end());
  for (FECSocket* s : sockets) {
    FECSocket_SetStateCb(s, nullptr);
    if (FECSocket_GetState(s) == FEC_PARENT) {
      FECSocketDoClose(s);
    } else {
      FECSocketResetAndClose(s, "fec_peer");
      FECSocketDoClose(s);
    }
    FECSocket_Release(s);
  }
  // The host lets go of the sockets on its own thread.
  usleep(100 * 1000);
  FECHost_StopThread(host);
  FECHost_Destroy(host);
  return 0;
}
