// fec_tcp_bridge: joins plain FEC connections to TCP connections, so that
// programs that speak TCP (the openssl tool, Python) can be peers of FEC
// sockets. Bytes are copied both ways unchanged; when either side ends, both
// close. Ends when stdin closes.
//
//   fec_tcp_bridge fec-to-tcp <tcp-host> <tcp-port>
//       listens for FEC connections on 127.0.0.1 ("listening <udp-port>")
//       and joins each to a new TCP connection to the address
//   fec_tcp_bridge tcp-to-fec <fec-host> <fec-port>
//       listens for TCP connections on 127.0.0.1 ("listening <tcp-port>")
//       and joins each to a new FEC connection to the address
//
// The FEC side runs on the default poll loop (class 0) on a thread; each TCP
// connection has a reader thread.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/pollDefault/poll.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/user/userlock.h"

namespace {

MXUserRecLock* gLock = nullptr;
AsyncSocketPollParams gParams{};
std::mutex gOut;

void Line(const std::string& text) {
  std::lock_guard<std::mutex> guard(gOut);
  fprintf(stdout, "%s\n", text.c_str());
  fflush(stdout);
}

constexpr size_t kQueueMax = 4 << 20;

// One joined pair. The FEC fields under gLock; FEC bytes for the TCP side
// wait in `out` for the writer thread, so the poll thread never blocks on
// TCP.
struct Join {
  AsyncSocket* fec = nullptr;  // null once closed
  int tcp = -1;
  size_t queued = 0;  // TCP bytes handed to the FEC socket, not yet taken
  bool recvPaused = false;
  uint8_t buf[65536];
  std::mutex outMu;
  std::condition_variable outCv;
  std::string out;
  bool outClosed = false;  // the FEC side ended: write what is left, then end
  std::thread reader, writer;
};
std::vector<std::unique_ptr<Join>> gJoins;

void CloseFec(Join* j) {
  if (j->fec != nullptr) {
    AsyncSocket* fec = j->fec;
    j->fec = nullptr;
    AsyncSocket_Close(fec);
  }
  std::lock_guard<std::mutex> guard(j->outMu);
  j->outClosed = true;
  j->outCv.notify_all();
}

void OnFecRecv(void* buf, int len, AsyncSocket* sock, void* data) {
  auto* j = static_cast<Join*>(data);
  std::lock_guard<std::mutex> guard(j->outMu);
  j->out.append(static_cast<char*>(buf), static_cast<size_t>(len));
  j->outCv.notify_all();
  if (j->out.size() > kQueueMax) {
    j->recvPaused = true;
    AsyncSocket_CancelRecv(sock, nullptr, nullptr, nullptr);
  }
}

void WriteTcp(Join* j) {
  for (;;) {
    std::string chunk;
    bool closed;
    {
      std::unique_lock<std::mutex> lock(j->outMu);
      j->outCv.wait(lock, [&] { return !j->out.empty() || j->outClosed; });
      chunk.swap(j->out);
      closed = j->outClosed;
    }
    bool failed = false;
    for (size_t done = 0; done < chunk.size() && !failed;) {
      const ssize_t n = send(j->tcp, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
      if (n <= 0) failed = true;
      done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (failed) {
      MXUser_AcquireRecLock(gLock);
      CloseFec(j);
      MXUser_ReleaseRecLock(gLock);
      break;
    }
    if (closed && chunk.empty()) break;
    MXUser_AcquireRecLock(gLock);
    if (j->recvPaused && j->fec != nullptr) {
      j->recvPaused = false;
      AsyncSocket_RecvPartial(j->fec, j->buf, sizeof(j->buf), OnFecRecv, j);
    }
    MXUser_ReleaseRecLock(gLock);
  }
  shutdown(j->tcp, SHUT_RDWR);
}

void OnFecError(int, AsyncSocket*, void* data) {
  CloseFec(static_cast<Join*>(data));
}

void OnTaken(void* buf, int len, AsyncSocket*, void* data) {
  delete[] static_cast<uint8_t*>(buf);
  static_cast<Join*>(data)->queued -= static_cast<size_t>(len);
}

// TCP to FEC until the TCP side ends; then the FEC side closes once it took
// everything.
void ReadTcp(Join* j) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = recv(j->tcp, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    bool alive = true;
    MXUser_AcquireRecLock(gLock);
    if (j->fec == nullptr) {
      alive = false;
    } else {
      auto* copy = new uint8_t[n];
      memcpy(copy, chunk, static_cast<size_t>(n));
      j->queued += static_cast<size_t>(n);
      if (AsyncSocket_Send(j->fec, copy, static_cast<int>(n), OnTaken, j) != 0) {
        delete[] copy;
        j->queued -= static_cast<size_t>(n);
        alive = false;
      }
    }
    MXUser_ReleaseRecLock(gLock);
    if (!alive) break;
    for (;;) {
      MXUser_AcquireRecLock(gLock);
      const bool full = j->fec != nullptr && j->queued > kQueueMax;
      MXUser_ReleaseRecLock(gLock);
      if (!full) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    MXUser_AcquireRecLock(gLock);
    const bool waiting = j->fec != nullptr && j->queued > 0;
    if (!waiting) CloseFec(j);
    MXUser_ReleaseRecLock(gLock);
    if (!waiting || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  MXUser_AcquireRecLock(gLock);
  CloseFec(j);
  MXUser_ReleaseRecLock(gLock);
}

// Under gLock: the FEC side is connected; reading starts both ways.
void Start(Join* j) {
  AsyncSocket_SetErrorFn(j->fec, OnFecError, j);
  AsyncSocket_RecvPartial(j->fec, j->buf, sizeof(j->buf), OnFecRecv, j);
  j->reader = std::thread(ReadTcp, j);
  j->writer = std::thread(WriteTcp, j);
}

int ConnectTcp(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, port, &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

std::string gHost, gPort;

void OnFecAccept(AsyncSocket* sock, void*) {
  const int tcp = ConnectTcp(gHost.c_str(), gPort.c_str());
  if (tcp < 0) {
    Line("tcp connect failed");
    AsyncSocket_Close(sock);
    return;
  }
  gJoins.push_back(std::make_unique<Join>());
  Join* j = gJoins.back().get();
  j->fec = sock;
  j->tcp = tcp;
  Line("joined");
  Start(j);
}

void OnFecConnected(AsyncSocket*, void* data) {
  Line("joined");
  Start(static_cast<Join*>(data));
}

// A failed FEC connect: the TCP side goes.
void OnFecConnectError(int, AsyncSocket*, void* data) {
  auto* j = static_cast<Join*>(data);
  CloseFec(j);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: fec_tcp_bridge fec-to-tcp|tcp-to-fec host port\n");
    return 2;
  }
  const std::string mode = argv[1];
  gHost = argv[2];
  gPort = argv[3];
  Poll_InstallDefault();
  std::atomic<bool> exitLoop{false};
  std::thread loop([&] { Poll_RunLoop(true, &exitLoop, POLL_CLASS_MAIN); });
  if (!FECAsyncSocket_Init()) return 3;
  gLock = MXUser_CreateRecLock("fecTcpBridge", 0);
  gParams = AsyncSocketPollParams{0, gLock, POLL_CS_MAIN, nullptr};

  AsyncSocket* listener = nullptr;
  int tcpListener = -1;
  std::thread acceptor;
  if (mode == "fec-to-tcp") {
    int error = 0;
    MXUser_AcquireRecLock(gLock);
    listener = FECAsyncSocketListen(-1, "127.0.0.1", 0, 1, OnFecAccept, nullptr, &gParams, nullptr,
                                    &error);
    if (listener != nullptr) Line("listening " + std::to_string(AsyncSocket_GetPort(listener)));
    MXUser_ReleaseRecLock(gLock);
    if (listener == nullptr) Line("listen failed " + std::to_string(error));
  } else {
    tcpListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(tcpListener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(tcpListener, 16) != 0 ||
        getsockname(tcpListener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Line("listen failed");
    } else {
      Line("listening " + std::to_string(ntohs(a.sin_port)));
    }
    acceptor = std::thread([&] {
      for (;;) {
        const int tcp = accept4(tcpListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (tcp < 0) return;
        MXUser_AcquireRecLock(gLock);
        gJoins.push_back(std::make_unique<Join>());
        Join* j = gJoins.back().get();
        j->tcp = tcp;
        int error = 0;
        j->fec =
            FECAsyncSocketConnect(-1, gHost.c_str(), static_cast<unsigned>(atoi(gPort.c_str())),
                                  OnFecConnected, j, 0, &gParams, 0, nullptr, 0, nullptr, &error);
        if (j->fec == nullptr) {
          Line("fec connect failed " + std::to_string(error));
          close(tcp);
          j->tcp = -1;
        } else {
          AsyncSocket_SetErrorFn(j->fec, OnFecConnectError, j);
        }
        MXUser_ReleaseRecLock(gLock);
      }
    });
  }

  char line[256];
  while (fgets(line, sizeof(line), stdin) != nullptr) {
  }

  if (tcpListener >= 0) {
    shutdown(tcpListener, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    close(tcpListener);
  }
  MXUser_AcquireRecLock(gLock);
  for (auto& j : gJoins) CloseFec(j.get());
  if (listener != nullptr) AsyncSocket_Close(listener);
  MXUser_ReleaseRecLock(gLock);
  for (auto& j : gJoins) {
    if (j->reader.joinable()) j->reader.join();
    if (j->writer.joinable()) j->writer.join();
    if (j->tcp >= 0) close(j->tcp);
  }
  exitLoop = true;
  Poll_AddCallback(
      POLL_CS_MAIN, 0, [](void*) {}, nullptr, POLL_REALTIME, 0, nullptr);
  loop.join();
  FECAsyncSocket_Exit();
  Poll_Exit();
  MXUser_DestroyRecLock(gLock);
  return 0;
}
