// fec_async_peer: one end of FEC connections through the asynchronous-socket
// calls, in a process of its own: the default poll loop runs class 0 on a
// thread, as the socket library's poll thread does. Prints one line per
// event on stdout and ends when stdin closes, closing what is open.
//
//   fec_async_peer listen <host> <port> <mode>   "listening <port>", then
//                                                "accepted" per connection
//   fec_async_peer connect <host> <port> <mode>  "connected"
//
// Modes: "echo" sends back what arrives; "send:<n>" sends n bytes of the
// test stream (byte i is StreamByte(i)) and closes once all were taken;
// "sink" reads and counts. Every connection prints "received <total>" at
// its end, "error <code>" for errors, and "offthread" when a callback runs
// anywhere but on the poll thread.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lib/pollDefault/poll.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/udpfec/testing/fec_test_stream.h"
#include "lib/user/userlock.h"

namespace {

std::mutex gOut;
std::thread::id gPollThread;
MXUserRecLock* gLock = nullptr;
AsyncSocketPollParams gParams{};
std::string gMode;

void Line(const std::string& text) {
  std::lock_guard<std::mutex> guard(gOut);
  fprintf(stdout, "%s\n", text.c_str());
  fflush(stdout);
}

void CheckThread() {
  if (std::this_thread::get_id() != gPollThread) Line("offthread");
}

// One connection's state; lives until its socket closes (under gLock).
struct Conn {
  AsyncSocket* sock = nullptr;
  uint8_t buf[65536];
  uint64_t received = 0;
  uint64_t toSend = 0, sent = 0;
  size_t queued = 0;  // echo bytes not yet sent back
  bool recvPaused = false;
  bool closed = false;
};
std::set<Conn*> gConns;

constexpr size_t kEchoQueueMax = 4 << 20;

void Finish(Conn* c) {
  if (c->closed) return;
  c->closed = true;
  Line("received " + std::to_string(c->received));
  AsyncSocket_Close(c->sock);
}

void OnRecv(void* buf, int len, AsyncSocket* sock, void* data);

void PostRecv(Conn* c) {
  c->recvPaused = false;
  int r = AsyncSocket_RecvPartial(c->sock, c->buf, sizeof(c->buf), OnRecv, c);
  if (r != 0) Line("recv failed " + std::to_string(r));
}

void OnEchoSent(void* buf, int len, AsyncSocket*, void* data) {
  CheckThread();
  auto* c = static_cast<Conn*>(data);
  delete[] static_cast<uint8_t*>(buf);
  c->queued -= static_cast<size_t>(len);
  if (c->recvPaused && !c->closed && c->queued < kEchoQueueMax / 2) PostRecv(c);
}

void OnRecv(void* buf, int len, AsyncSocket*, void* data) {
  CheckThread();
  auto* c = static_cast<Conn*>(data);
  c->received += static_cast<uint64_t>(len);
  if (gMode != "echo") return;
  auto* copy = new uint8_t[len];
  memcpy(copy, buf, static_cast<size_t>(len));
  c->queued += static_cast<size_t>(len);
  AsyncSocket_Send(c->sock, copy, len, OnEchoSent, c);
  if (c->queued >= kEchoQueueMax) {
    c->recvPaused = true;
    AsyncSocket_CancelRecv(c->sock, nullptr, nullptr, nullptr);
  }
}

void SendMore(Conn* c);

void OnStreamSent(void* buf, int, AsyncSocket*, void* data) {
  CheckThread();
  delete[] static_cast<uint8_t*>(buf);
  SendMore(static_cast<Conn*>(data));
}

// Keeps one chunk queued beyond what the socket took; closes after the last.
void SendMore(Conn* c) {
  if (c->closed) return;
  if (c->sent >= c->toSend) {
    if (!AsyncSocket_Close(c->sock)) c->closed = true;
    Line("sent " + std::to_string(c->sent));
    return;
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(c->toSend - c->sent, 65536));
  auto* chunk = new uint8_t[n];
  kyx::testing::FillStream(c->sent, chunk, n);
  c->sent += n;
  AsyncSocket_Send(c->sock, chunk, static_cast<int>(n), OnStreamSent, c);
}

void OnError(int error, AsyncSocket*, void* data) {
  CheckThread();
  Line("error " + std::to_string(error));
  Finish(static_cast<Conn*>(data));
}

void Start(AsyncSocket* sock) {
  auto* c = new Conn;
  c->sock = sock;
  gConns.insert(c);
  AsyncSocket_SetErrorFn(sock, OnError, c);
  PostRecv(c);
  if (gMode.rfind("send:", 0) == 0) {
    c->toSend = strtoull(gMode.c_str() + 5, nullptr, 10);
    SendMore(c);
  }
}

void OnAccept(AsyncSocket* sock, void*) {
  CheckThread();
  Line("accepted " + std::to_string(AsyncSocket_GetState(sock)));
  Start(sock);
}

void OnConnect(AsyncSocket* sock, void*) {
  CheckThread();
  Line("connected");
  Start(sock);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: fec_async_peer listen|connect host port mode\n");
    return 2;
  }
  const std::string role = argv[1];
  gMode = argv[4];
  Poll_InstallDefault();
  std::atomic<bool> exitLoop{false};
  std::atomic<bool> started{false};
  std::thread loop([&] {
    gPollThread = std::this_thread::get_id();
    started = true;
    Poll_RunLoop(true, &exitLoop, POLL_CLASS_MAIN);
  });
  while (!started) std::this_thread::yield();
  if (!FECAsyncSocket_Init()) return 3;
  gLock = MXUser_CreateRecLock("fecAsyncPeer", 0);
  gParams = AsyncSocketPollParams{0, gLock, POLL_CS_MAIN, nullptr};
  const unsigned port = static_cast<unsigned>(atoi(argv[3]));
  int error = 0;
  AsyncSocket* listener = nullptr;
  MXUser_AcquireRecLock(gLock);
  if (role == "listen") {
    listener =
        FECAsyncSocketListen(-1, argv[2], port, 1, OnAccept, nullptr, &gParams, nullptr, &error);
    if (listener == nullptr) {
      Line("listen failed " + std::to_string(error));
    } else {
      Line("listening " + std::to_string(AsyncSocket_GetPort(listener)));
    }
  } else {
    AsyncSocket* s = FECAsyncSocketConnect(-1, argv[2], port, OnConnect, nullptr, 0, &gParams, 0,
                                           nullptr, 0, nullptr, &error);
    if (s == nullptr) Line("connect failed " + std::to_string(error));
  }
  MXUser_ReleaseRecLock(gLock);

  char line[256];
  while (fgets(line, sizeof(line), stdin) != nullptr) {
  }

  MXUser_AcquireRecLock(gLock);
  for (Conn* c : gConns) {
    if (!c->closed) AsyncSocket_Close(c->sock);
  }
  if (listener != nullptr) AsyncSocket_Close(listener);
  MXUser_ReleaseRecLock(gLock);
  exitLoop = true;
  Poll_AddCallback(
      POLL_CS_MAIN, 0, [](void*) {}, nullptr, POLL_REALTIME, 0, nullptr);
  loop.join();
  FECAsyncSocket_Exit();
  for (Conn* c : gConns) delete c;
  Poll_Exit();
  MXUser_DestroyRecLock(gLock);
  return 0;
}
