// FEC connection set-up beside its anchors, in the same run:
//   - connections per second between two processes on loopback: an FEC
//     connect until the listener (fec_peer, another process) has accepted,
//     then a reset, beside a TCP connect to a process that accepts and
//     closes, each waiting for the acceptor's word over a pipe;
//   - a listener's dispatch of datagrams from 1000 children (sources on
//     127.0.0.x) into them, beside a plain recvmsg loop draining the same
//     datagrams from that descriptor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/udpfec/fec_format.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/fec_socket_internal.h"

namespace {

using kyx::platform::SocketAddress;

// Times FEC connection set-up against a listener in another process, and a listener's dispatch of
// datagrams to 1000 child sockets, each beside a plain-socket counterpart. The connect benchmarks
// open one connection per pass and wait on a pipe for word from the acceptor. The dispatch pair
// builds the same DispatchBed, where raw UDP sockets play the clients with hand-made headers and
// the benchmark thread runs the listener's receive function itself. Each of those passes queues a
// burst with the clock paused, then times the draining. Addresses are given in host byte order.
SocketAddress V4(uint32_t host, uint16_t port) {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(a.get());
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(host);
  in->sin_port = htons(port);
  a.length = sizeof(sockaddr_in);
  return a;
}

// A child process writing to `out`, read a line (or a byte) at a time.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its stdout
  int in = -1;   // its stdin
  // Bytes already read beyond the last returned line, kept for the next call.
  std::string buffer;

  // Reads in chunks but returns one line without its newline: "accepted a\nacc" gives "accepted a"
  // and keeps "acc". An empty string also stands for end of file or a read error, so callers test
  // for an expected prefix.
  std::string Line() {
    for (;;) {
      const size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      const ssize_t n = read(out, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  // Closes the child's stdin, ends it and reaps it, in that order; fields still at -1 are skipped,
  // so a Child that never started can be stopped too.
  void Stop() {
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

// If a pipe cannot be made, the returned Child keeps its -1 descriptors; its first Line is then
// empty and the caller reports that nobody listened.
Child SpawnFecPeer() {
  Child c;
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    close(out[0]);
    close(in[1]);
    execl(KYX_FEC_PEER, KYX_FEC_PEER, "listen", "127.0.0.1", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  c.out = out[0];
  c.in = in[1];
  return c;
}

void BM_FecConnect(benchmark::State& state) {
  Child peer = SpawnFecPeer();
  const std::string first = peer.Line();
  if (first.rfind("listening ", 0) != 0) {
    state.SkipWithError("fec_peer did not listen");
    peer.Stop();
    return;
  }
  // The prefix "listening " is 10 characters long, so "listening 40123" gives 40123.
  const uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(10)));
  FECHost* host = FECHost_Create("fecHost");
  FECHost_StartThread(host, "fecHostThread");
  const SocketAddress to = V4(INADDR_LOOPBACK, port);
  // Two consecutive spans in seconds: from creating the socket until it leaves the SYN-sent state,
  // and from there until the peer's line arrives. The second does not include the first.
  double toEstablished = 0, toAccepted = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    FECSocket* c = FECSocketCreate(host, false, 0, nullptr, 0, nullptr);
    FECSocketDoConnect(c, &to, 1, 0, -1);
    while (FECSocket_GetState(c) == FEC_SYN_SENT) std::this_thread::yield();
    const auto t1 = std::chrono::steady_clock::now();
    // Reading one line per connection keeps the peer's output in step with the passes, so a line
    // cannot be credited to a later connection.
    if (peer.Line().rfind("accepted ", 0) != 0) state.SkipWithError("not accepted");
    const auto t2 = std::chrono::steady_clock::now();
    toEstablished += std::chrono::duration<double>(t1 - t0).count();
    toAccepted += std::chrono::duration<double>(t2 - t1).count();
    FECSocketResetAndClose(c, "bench");
    FECSocketDoClose(c);
    FECSocket_Release(c);
  }
  state.SetItemsProcessed(state.iterations());
  // Seconds become microseconds per connection: 0.5 s over 1000 passes is reported as 500.
  state.counters["established_us"] = 1e6 * toEstablished / static_cast<double>(state.iterations());
  state.counters["accepted_us"] = 1e6 * toAccepted / static_cast<double>(state.iterations());
  peer.Stop();
  // Let the host's deferred work release the sockets before it stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  FECHost_StopThread(host);
  FECHost_Destroy(host);
}
BENCHMARK(BM_FecConnect)->UseRealTime();

void BM_TcpConnectAcceptClose(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SocketAddress at = V4(INADDR_LOOPBACK, 0);
  bind(listener, at.get(), at.length);
  listen(listener, 128);
  socklen_t len = sizeof(at.storage);
  // Port 0 let the kernel choose; the real port is written back into the address that the connects
  // below use.
  getsockname(listener, at.get(), &len);
  at.length = len;
  int word[2];
  if (pipe(word) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(word[0]);
    for (;;) {
      const int s = accept(listener, nullptr, nullptr);
      if (s < 0) _exit(0);
      // The connection is closed before the byte is written, so a byte received by the parent
      // means that accept and close are both done.
      close(s);
      if (write(word[1], "a", 1) != 1) _exit(0);
    }
  }
  // The parent must not keep a write end, or its read would hang instead of returning 0 if the
  // acceptor died.
  close(word[1]);
  for (auto _ : state) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(s, at.get(), at.length);
    char b;
    if (read(word[0], &b, 1) != 1) state.SkipWithError("acceptor gone");
    close(s);
  }
  state.SetItemsProcessed(state.iterations());
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(word[0]);
  close(listener);
}
BENCHMARK(BM_TcpConnectAcceptClose)->UseRealTime();

// ---------------------------------------------------------------------------
// Dispatch: one thread, no host thread: the listener's receive function is
// called directly on its real descriptor.

constexpr int kChildren = 1000;
constexpr int kBurst = 250;  // datagrams queued per drain

struct Raw {
  int fd;
  SocketAddress address;
  // First holds the listener's handshake reply, then the ACK sent in answer, which Queue sends
  // again in each burst.
  FECHeader last{};
};

// Puts the header after kFECMacSize zero bytes, the same offset at which ReadHeader looks for it.
std::string Datagram(const FECHeader& h) {
  uint8_t header[kFECHeaderSize];
  FECHeader_Write(header, &h);
  return std::string(kFECMacSize, '\0') +
         std::string(reinterpret_cast<char*>(header), sizeof(header));
}

// Waits up to a second for one datagram; a timeout, or a datagram shorter than kFECOverhead, gives
// false and leaves h untouched.
bool ReadHeader(int fd, FECHeader* h) {
  uint8_t buf[2048];
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return false;
  const ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n < static_cast<ssize_t>(kFECOverhead)) return false;
  FECHeader_Read(buf + kFECMacSize, kFECHeaderSize, h);
  return true;
}

struct DispatchBed {
  FECHost* host = nullptr;
  FECSocket* listener = nullptr;
  int fd = -1;
  SocketAddress at;
  std::vector<Raw> peers;
  std::vector<FECSocket*> children;

  bool Build() {
    host = FECHost_Create("fecHost");
    listener = FECSocketCreate(host, true, 0, nullptr, 0, nullptr);
    const SocketAddress any = V4(INADDR_LOOPBACK, 0);
    if (FECSocket_Listen(listener, &any, 1) != 0) return false;
    FECSocket_GetRemoteAddr(listener, &at);
    fd = listener->fd;
    for (int i = 0; i < kChildren; ++i) {
      Raw r;
      r.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      r.address = V4(0x7F000001 + static_cast<uint32_t>(i % 250), 0);
      if (bind(r.fd, r.address.get(), r.address.length) != 0) return false;
      peers.push_back(r);
    }
    // Handshakes in groups within the accept queue and the half-open bound.
    for (int first = 0; first < kChildren; first += 50) {
      for (int i = first; i < first + 50; ++i) {
        FECHeader syn{};
        syn.flags = kFECFlagSYN;
        syn.seq = 100;
        syn.pktNum = 9;
        syn.codingMode = 2;
        Send(peers[i], syn);
      }
      // No host thread is running, so the queued SYNs are answered only when this thread drains
      // them. That must happen before the replies are awaited below.
      Drain();
      for (int i = first; i < first + 50; ++i) {
        if (!ReadHeader(peers[i].fd, &peers[i].last)) return false;
        FECHeader ack{};
        ack.flags = kFECFlagACK;
        ack.seq = 101;
        // A SYN takes up one sequence number, so the listener's number is acknowledged plus one,
        // just as this side moved from 100 to 101.
        ack.ack = FECSeqAdd(peers[i].last.seq, 1);
        ack.pktNum = 9;
        ack.echoPktNum = peers[i].last.pktNum;
        ack.inSync = 1;
        ack.wnd = 2;
        // Overwritten only after the reply's seq and pktNum have been copied into the ACK.
        peers[i].last = ack;
        Send(peers[i], ack);
      }
      Drain();
      // The ACKs drained above complete the handshakes; accepting until the queue is empty makes
      // room for the next group of 50.
      FECSocket* child;
      while (FECSocketDoAccept(listener, &child) == 0) children.push_back(child);
      for (int i = first; i < first + 50; ++i) {
        FECHeader ignored;
        ReadHeader(peers[i].fd, &ignored);  // the child's first bare ACK
      }
    }
    return static_cast<int>(children.size()) == kChildren;
  }
  void Send(const Raw& r, const FECHeader& h) {
    const std::string d = Datagram(h);
    sendto(r.fd, d.data(), d.size(), 0, at.get(), at.length);
  }
  // Returns when the descriptor has nothing left to read; the zero timeout means it does not wait
  // for late arrivals.
  void Drain() {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return;
      FECSocketParentRecvCb(listener, fd);
    }
  }
  // Wraps around the clients: starts of 0, 250, 500 and 750 cover the 1000 children in four
  // bursts, and 1000 begins again at client 0.
  void Queue(int from) {
    for (int i = 0; i < kBurst; ++i)
      Send(peers[(from + i) % kChildren], peers[(from + i) % kChildren].last);
  }
  // Also cleans up after a Build that stopped half-way, hence the null tests. Sockets are closed
  // before the host they belong to is destroyed.
  ~DispatchBed() {
    for (FECSocket* c : children) {
      FECSocketResetAndClose(c, "bench");
      FECSocket_Release(c);
    }
    if (listener != nullptr) {
      FECSocketDoClose(listener);
      FECSocket_Release(listener);
    }
    for (Raw& r : peers) close(r.fd);
    if (host != nullptr) {
      // The deferred closes and reference drops run on the host thread.
      FECHost_StartThread(host, "fecHostThread");
      // Gives the host thread time to work through the deferred items before it is stopped.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      FECHost_StopThread(host);
      FECHost_Destroy(host);
    }
  }
};

void BM_ListenerDispatch(benchmark::State& state) {
  DispatchBed bed;
  if (!bed.Build()) {
    state.SkipWithError("handshakes failed");
    return;
  }
  int from = 0;
  for (auto _ : state) {
    // Sending the burst is left out of the timing, which then covers receiving and dispatch.
    state.PauseTiming();
    bed.Queue(from);
    from += kBurst;
    state.ResumeTiming();
    bed.Drain();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_ListenerDispatch);

void BM_PlainRecvmsgLoop(benchmark::State& state) {
  // The full bed is built here as well, so the same datagrams arrive on the same kind of
  // descriptor; the loop below takes them off without calling the listener.
  DispatchBed bed;
  if (!bed.Build()) {
    state.SkipWithError("handshakes failed");
    return;
  }
  int from = 0;
  uint8_t buffer[kFECReceiveBufferSize];
  for (auto _ : state) {
    state.PauseTiming();
    bed.Queue(from);
    from += kBurst;
    state.ResumeTiming();
    for (;;) {
      sockaddr_storage source;
      iovec iov{buffer, sizeof(buffer)};
      // Set up again for each datagram, because recvmsg overwrites msg_namelen with the length of
      // the source address.
      msghdr m{};
      m.msg_name = &source;
      m.msg_namelen = sizeof(source);
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      // MSG_DONTWAIT makes the call fail once the queue is empty, and that ends the pass.
      if (recvmsg(bed.fd, &m, MSG_DONTWAIT) < 0) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PlainRecvmsgLoop);

}  // namespace

BENCHMARK_MAIN();
