/*
 * Exercises the socket layer against real kernel sockets and checks that failures come back as
 * WinSock error numbers. Peers come from three sources: a forked Python server for behaviour on
 * the far side of a TCP connection, Unix socket pairs for readiness waits, and a forked child in
 * an empty network namespace. Calls report failure by return value and most leave the code in
 * SocketLastError, which has to be read before another socket call; SocketResolve returns its code
 * directly. Tests that change signal handlers or descriptor limits act on the whole process.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace kyx::platform {
namespace {

// A Python process that listens on a free loopback port, runs `body` for each
// accepted connection `c`, and is stopped by the destructor.
class PythonPeer {
 public:
  // The port is printed only after listen, so whoever reads it can connect at once. If the pipe,
  // the fork or the interpreter fails, port() stays 0, which callers check before connecting.
  explicit PythonPeer(const std::string& body) {
    std::string program =
        "import socket, struct, sys, time\n"
        "s = socket.socket()\n"
        "s.bind(('127.0.0.1', 0))\n"
        "s.listen(8)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "while True:\n"
        "    c, _ = s.accept()\n";
    // Indents each line of the body by four more spaces so that it falls inside the accept loop.
    // For "a\nb" the passes cover offsets 0 to 1 and 2 to 3, then start becomes 4 and the loop
    // ends.
    for (size_t start = 0; start < body.size();) {
      size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      program += "    " + body.substr(start, end - start) + "\n";
      start = end + 1;
    }
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      // The program text was built before the fork, so the child only rearranges descriptors and
      // executes.
      execl(KYX_PYTHON3, KYX_PYTHON3, "-c", program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // With the parent's write end closed, a child that dies before printing gives end of file here
    // instead of a read that blocks forever.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    if (f == nullptr || fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f != nullptr) fclose(f);
  }
  ~PythonPeer() {
    // The check matters beyond tidiness: kill with a pid of -1 would signal every process this
    // user may signal. The wait afterwards reaps the child so no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Going through SocketResolve means that a broken resolver shows up as a failure here, in addition
// to the failure of the test that called it.
SocketAddress Loopback4(int port) {
  SocketAddress a;
  EXPECT_EQ(
      SocketResolve("127.0.0.1", std::to_string(port).c_str(), kFamilyInet, false, &a, nullptr), 0);
  return a;
}

// A blocking connection to 127.0.0.1:port.
SocketHandle ConnectTo(int port) {
  SocketHandle s = SocketCreate(kFamilyInet, kSocketStream);
  EXPECT_NE(s, kInvalidSocket);
  EXPECT_EQ(SocketConnect(s, Loopback4(port)), 0) << SocketLastError();
  return s;
}

// The set is local because SocketWait rewrites it to hold just the ready sockets. End of file and
// a pending reset count as readable too, which the tests below rely on.
bool WaitReadable(SocketHandle s, int timeoutMs) {
  SocketSet r;
  r.Add(s);
  return SocketWait(&r, nullptr, nullptr, timeoutMs) == 1;
}

// Covers both ways a descriptor comes into being, creation and accept, since on Linux an accepted
// socket does not inherit the flag from its listener.
TEST(SocketTest, EverySocketIsCloseOnExec) {
  for (int type : {kSocketStream, kSocketDatagram}) {
    SocketHandle s = SocketCreate(kFamilyInet6, type);
    ASSERT_NE(s, kInvalidSocket);
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    SocketClose(s);
  }
  PythonPeer peer("c.close()");
  ASSERT_NE(peer.port(), 0);
  SocketHandle listener = SocketCreate(kFamilyInet, kSocketStream);
  SocketAddress any;
  // Port 0 lets the kernel choose a free port; SocketLocalAddress then tells which one it was.
  ASSERT_EQ(SocketResolve("127.0.0.1", "0", kFamilyInet, true, &any, nullptr), 0);
  ASSERT_EQ(SocketBind(listener, any), 0);
  ASSERT_EQ(SocketListen(listener, 4), 0);
  SocketAddress bound;
  ASSERT_EQ(SocketLocalAddress(listener, &bound), 0);
  // A blocking connect finishes from the listen backlog, before anyone accepts, so one thread can
  // play both sides in this order.
  SocketHandle c = ConnectTo(bound.port());
  SocketAddress from;
  SocketHandle accepted = SocketAccept(listener, &from);
  ASSERT_NE(accepted, kInvalidSocket);
  EXPECT_TRUE(fcntl(accepted, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(from.family(), kFamilyInet);
  SocketClose(accepted);
  SocketClose(c);
  SocketClose(listener);
}

TEST(SocketTest, RefusedConnectReportsConnectionRefused) {
  // A port that was just free on loopback: nothing listens there.
  SocketHandle probe = SocketCreate(kFamilyInet, kSocketStream);
  SocketAddress any;
  ASSERT_EQ(SocketResolve("127.0.0.1", "0", kFamilyInet, true, &any, nullptr), 0);
  ASSERT_EQ(SocketBind(probe, any), 0);
  SocketAddress bound;
  ASSERT_EQ(SocketLocalAddress(probe, &bound), 0);
  SocketClose(probe);

  SocketHandle s = SocketCreate(kFamilyInet, kSocketStream);
  // Non-blocking mode lets the refusal arrive through the wait, the path a caller with its own
  // event loop takes.
  ASSERT_EQ(SocketSetNonBlocking(s, true), 0);
  int rc = SocketConnect(s, bound);
  if (rc != 0) {
    ASSERT_EQ(SocketLastError(), kSocketWouldBlock);
    SocketSet w, e;
    w.Add(s);
    e.Add(s);
    // A failed connect must appear in the exception set alone, as WinSock's select does it. Plain
    // poll would also flag the socket as writable, so this catches a direct translation of its
    // result.
    ASSERT_EQ(SocketWait(nullptr, &w, &e, 5000), 1);
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(e.count, 1u);
  }
  int err = 0, len = sizeof(err);
  // The outcome of an asynchronous connect is fetched through the error option, and its value must
  // already be in WinSock numbering.
  ASSERT_EQ(SocketGetOption(s, kLevelSocket, kOptionError, &err, &len), 0);
  EXPECT_EQ(err, kSocketConnectionRefused);
  EXPECT_EQ(len, 4);
  SocketClose(s);
}

TEST(SocketTest, PeerResetGivesConnectionResetWithoutSigpipe) {
  // signal returns the previous disposition, so this also proves that nothing earlier ignored
  // SIGPIPE. Under the default action a stray SIGPIPE would kill the test run.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  // Lingering switched on with a zero time makes close send a reset instead of an orderly end of
  // stream.
  PythonPeer peer(
      "c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
      "c.close()");
  ASSERT_NE(peer.port(), 0);

  SocketHandle r = ConnectTo(peer.port());
  ASSERT_TRUE(WaitReadable(r, 5000));
  char buf[16];
  EXPECT_EQ(SocketRecv(r, buf, sizeof(buf), 0), -1);
  EXPECT_EQ(SocketLastError(), kSocketConnectionReset);
  SocketClose(r);

  // A second connection is needed because the receive above already consumed the first one's
  // pending error. The peer's loop resets this one in the same way.
  SocketHandle w = ConnectTo(peer.port());
  // Without waiting for the reset to arrive, the first send could still succeed into the local
  // buffer.
  ASSERT_TRUE(WaitReadable(w, 5000));
  EXPECT_EQ(SocketSend(w, "x", 1, 0), -1);
  EXPECT_EQ(SocketLastError(), kSocketConnectionReset);
  // The connection is gone now; the next send is the one that would raise
  // SIGPIPE and end this process.
  EXPECT_EQ(SocketSend(w, "x", 1, 0), -1);
  EXPECT_EQ(SocketLastError(), kSocketPipeClosing);
  SocketClose(w);
}

// The peer sends the bytes back reversed, so the answer cannot be mistaken for the data that was
// sent.
TEST(SocketTest, EchoThroughPythonPeer) {
  PythonPeer peer(
      "d = c.recv(100)\n"
      "c.sendall(d[::-1])\n"
      "c.close()");
  ASSERT_NE(peer.port(), 0);
  SocketHandle s = ConnectTo(peer.port());
  int one = 1;
  EXPECT_EQ(SocketSetOption(s, kLevelTcp, kOptionTcpNoDelay, &one, sizeof(one)), 0);
  ASSERT_EQ(SocketSend(s, "abc", 3, 0), 3);
  // Zero filled and longer than the three byte reply, so the received text is terminated for the
  // string comparison.
  char buf[8] = {};
  ASSERT_TRUE(WaitReadable(s, 5000));
  EXPECT_EQ(SocketRecv(s, buf, sizeof(buf), 0), 3);
  EXPECT_STREQ(buf, "cba");
  // The peer has closed by now: end of stream wakes the wait, and the receive returns 0 instead of
  // an error.
  ASSERT_TRUE(WaitReadable(s, 5000));
  EXPECT_EQ(SocketRecv(s, buf, sizeof(buf), 0), 0);
  SocketAddress peerAddr;
  ASSERT_EQ(SocketPeerAddress(s, &peerAddr), 0);
  EXPECT_EQ(SocketAddressToString(peerAddr), "127.0.0.1:" + std::to_string(peer.port()));
  std::string host;
  EXPECT_EQ(SocketNumericHost(peerAddr, &host), 0);
  EXPECT_EQ(host, "127.0.0.1");
  SocketClose(s);
}

TEST(SocketTest, OptionsInTheWinSockNumbering) {
  // An IPv6 socket, because the IPv6-only option in the table does not apply to an IPv4 one.
  SocketHandle s = SocketCreate(kFamilyInet6, kSocketStream);
  struct Case {
    int level, option;
    bool supported;
  } cases[] = {
      {kLevelSocket, kOptionSendBuffer, true},
      {kLevelSocket, kOptionReceiveBuffer, true},
      {kLevelSocket, kOptionReuseAddress, true},
      {kLevelTcp, kOptionTcpNoDelay, true},
      {kLevelIpv6, kOptionIpv6Only, true},
      {kLevelTcp, 2, false},
      {kLevelSocket, 0x1008, false},
      {7, 1, false},
      {1, 1, false},  // the system's own SOL_SOCKET number is not taken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << "/" << c.option);
    int v = 1, len = sizeof(v);
    // Cleared on each pass so that a code left by the previous row cannot satisfy the check, and
    // so that a successful call is seen to leave it at 0.
    SetSocketLastError(0);
    EXPECT_EQ(SocketSetOption(s, c.level, c.option, &v, sizeof(v)), c.supported ? 0 : -1);
    EXPECT_EQ(SocketLastError(), c.supported ? 0 : kSocketBadOption);
    EXPECT_EQ(SocketGetOption(s, c.level, c.option, &v, &len), c.supported ? 0 : -1);
  }
  // The loop set this option to 1, so reading it back shows that the value reached the socket.
  // Only nonzero is required, not exactly 1.
  int v = 0, len = sizeof(v);
  ASSERT_EQ(SocketGetOption(s, kLevelTcp, kOptionTcpNoDelay, &v, &len), 0);
  EXPECT_NE(v, 0);
  // SO_ERROR is read-only.
  EXPECT_EQ(SocketSetOption(s, kLevelSocket, kOptionError, &v, sizeof(v)), -1);
  EXPECT_EQ(SocketLastError(), kSocketBadOption);
  // A value too small for the option.
  uint16_t small = 1;
  EXPECT_EQ(SocketSetOption(s, kLevelTcp, kOptionTcpNoDelay, &small, sizeof(small)), -1);
  EXPECT_EQ(SocketLastError(), kSocketFault);
  SocketClose(s);
}

// Pins down the strict input rules: a literal of the wrong family is an unknown host, ports must
// be decimal and at most 65535, service names are refused, and port 0 is left out of the printed
// text.
TEST(SocketTest, ResolutionTable) {
  struct Case {
    const char* host;
    const char* port;
    int family;
    SocketError result;
    const char* text;
  } cases[] = {
      {"127.0.0.1", "9427", kFamilyInet, 0, "127.0.0.1:9427"},
      {"127.0.0.1", "9427", kFamilyInet6, kSocketHostNotFound, nullptr},
      {"::1", "9427", kFamilyInet6, 0, "[::1]:9427"},
      {"::1", "9427", kFamilyInet, kSocketHostNotFound, nullptr},
      {"::1", "9427", kFamilyUnspecified, 0, "[::1]:9427"},
      {"localhost", "80", kFamilyInet, 0, "127.0.0.1:80"},
      {"127.0.0.1", "0", kFamilyInet, 0, "127.0.0.1"},
      {"127.0.0.1", "65536", kFamilyInet, kSocketTypeNotFound, nullptr},
      {"127.0.0.1", "http", kFamilyInet, kSocketTypeNotFound, nullptr},
      {"127.0.0.1", "", kFamilyInet, kSocketTypeNotFound, nullptr},
      {"127.0.0.1", "1", 5, kSocketFamilyNotSupported, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << " " << c.port << " " << c.family);
    SocketAddress a;
    // The sentinel shows that a failed lookup leaves the caller's text alone.
    std::string text = "untouched";
    SetSocketLastError(0);
    EXPECT_EQ(SocketResolve(c.host, c.port, c.family, false, &a, &text), c.result);
    // The result travels in the return value only; the last error must stay as it was, even on
    // failure.
    EXPECT_EQ(SocketLastError(), 0);
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(a.family(), c.family == kFamilyUnspecified ? kFamilyInet6 : c.family);
    } else {
      EXPECT_EQ(text, "untouched");
    }
  }
  SocketAddress passive;
  std::string text;
  // A null host in passive mode stands for the wildcard address, ready to be bound.
  ASSERT_EQ(SocketResolve(nullptr, "5000", kFamilyInet, true, &passive, &text), 0);
  EXPECT_EQ(text, "0.0.0.0:5000");
}

// Two errno values may share one code: EAGAIN and EINPROGRESS both become 10035, so callers need a
// single would-block check.
TEST(SocketTest, SocketErrorsHaveSystemTexts) {
  struct Case {
    int err;
    SocketError code;
  } cases[] = {
      {EAGAIN, 10035},       {EINPROGRESS, 10035}, {EINTR, 10004},       {EACCES, 10013},
      {EINVAL, 10022},       {EADDRINUSE, 10048},  {ENETUNREACH, 10051}, {ECONNABORTED, 10053},
      {ECONNRESET, 10054},   {ENOTCONN, 10057},    {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065}, {EPIPE, 232},         {ENOPROTOOPT, 10042}, {EILSEQ, 10107},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SocketErrorFromErrno(c.err), c.code) << c.err;
    // rfind with position 0 can match only at the start of the text, so npos means that the text
    // does not begin with the fallback wording.
    EXPECT_EQ(ErrorText(static_cast<ErrorCode>(c.code)).rfind("Unknown error", 0),
              std::string::npos)
        << c.code;
  }
  EXPECT_EQ(ErrorText(10061),
            "No connection could be made because the target machine actively refused it.");
  EXPECT_EQ(ErrorText(10054), "An existing connection was forcibly closed by the remote host.");
  for (SocketError code : {10109, 11001, 11002, 11003, 11004}) {
    EXPECT_NE(SocketErrorText(static_cast<uint32_t>(code)), nullptr) << code;
  }
  EXPECT_EQ(SocketErrorFromResolver(EAI_NONAME, 0), 11001);
  EXPECT_EQ(SocketErrorFromResolver(EAI_AGAIN, 0), 11002);
  EXPECT_EQ(SocketErrorFromResolver(EAI_FAIL, 0), 11003);
  EXPECT_EQ(SocketErrorFromResolver(EAI_NODATA, 0), 11004);
  EXPECT_EQ(SocketErrorFromResolver(EAI_SERVICE, 0), 10109);
  EXPECT_EQ(SocketStartup(), 0);
}

// In a network namespace of its own (no interface up), a child process can
// neither reach loopback nor resolve a name through the network.
TEST(SocketTest, IsolatedNetworkGivesUnreachableAndUnresolved) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The namespace change is confined to a child, which sends plain numbers over the pipe because
  // test assertions made there would not reach the parent's results.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    int results[3] = {-1, -1, -1};
    // The first form needs privilege; the second gains it through a new user namespace. The value
    // -2 sets a refused setup apart from a failed connect, which gives -1.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      results[0] = -2;
    } else {
      SocketHandle s = SocketCreate(kFamilyInet, kSocketStream);
      SocketAddress a;
      SocketResolve("127.0.0.1", "9427", kFamilyInet, false, &a, nullptr);
      results[0] = SocketConnect(s, a);
      results[1] = SocketLastError();
      results[2] =
          SocketResolve("kyx-no-such-host.example", "9427", kFamilyInet, false, &a, nullptr);
    }
    (void)!write(report[1], results, sizeof(results));
    // Leaves without running the exit handlers or flushing the buffers copied from the parent.
    _exit(0);
  }
  // Must come before the read, so that a child that crashes yields end of file and a failed
  // assertion instead of a hang.
  close(report[1]);
  int results[3] = {};
  ASSERT_EQ(read(report[0], results, sizeof(results)), static_cast<ssize_t>(sizeof(results)));
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_NE(results[0], -2) << "no network namespace could be made";
  EXPECT_EQ(results[0], -1);
  EXPECT_EQ(results[1], kSocketNetworkUnreachable);
  // Which resolver failure comes back depends on the host's name service setup, so any code in the
  // range is accepted.
  EXPECT_GE(results[2], kSocketHostNotFound);
  EXPECT_LE(results[2], kSocketNoData);
}

// Connected Unix sockets where ours[i] talks to theirs[i]: a byte written to one makes the other
// readable. The object owns both ends and closes them, so it must not be copied.
struct Pairs {
  std::vector<int> ours, theirs;
  explicit Pairs(int n) {
    for (int i = 0; i < n; ++i) {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      ours.push_back(sv[0]);
      theirs.push_back(sv[1]);
    }
  }
  ~Pairs() {
    for (int fd : ours) close(fd);
    for (int fd : theirs) close(fd);
  }
};

TEST(SocketWaitTest, ReportsTheOneReadableSocketOfSixtyFour) {
  Pairs p(64);
  SocketSet r;
  for (int fd : p.ours) ASSERT_TRUE(r.Add(fd));
  EXPECT_FALSE(r.Add(12345));     // a 65th distinct one does not fit
  EXPECT_TRUE(r.Add(p.ours[0]));  // one already there does
  // Waiting overwrites the set with its result, so the idle check works on a copy and r keeps all
  // 64 entries for the second wait.
  SocketSet idle = r;
  EXPECT_EQ(SocketWait(&idle, nullptr, nullptr, 0), 0);
  EXPECT_EQ(idle.count, 0u);
  ASSERT_EQ(::write(p.theirs[37], "x", 1), 1);
  ASSERT_EQ(SocketWait(&r, nullptr, nullptr, 5000), 1);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.sockets[0], p.ours[37]);
}

TEST(SocketWaitTest, RefusesMoreThanSixtyFourDistinctSockets) {
  Pairs p(65);
  SocketSet r, w;
  for (int i = 0; i < 64; ++i) r.Add(p.ours[i]);
  // Each set is within its own capacity; it is the union, 64 plus 1, that exceeds the limit.
  w.Add(p.ours[64]);
  EXPECT_EQ(SocketWait(&r, &w, nullptr, 0), -1);
  EXPECT_EQ(SocketLastError(), kSocketInvalidArgument);
  // The same 64 in two sets count once.
  SocketSet r2, w2;
  for (int i = 0; i < 64; ++i) {
    r2.Add(p.ours[i]);
    w2.Add(p.ours[i]);
  }
  // The return value counts ready entries across the sets: none readable plus 64 writable gives
  // 64.
  EXPECT_EQ(SocketWait(&r2, &w2, nullptr, 0), 64);  // all writable
  EXPECT_EQ(r2.count, 0u);
  // With nothing to watch the wait is an error, not a sleep for the length of the time-out.
  SocketSet none;
  EXPECT_EQ(SocketWait(&none, nullptr, nullptr, 0), -1);
  EXPECT_EQ(SocketLastError(), kSocketInvalidArgument);
}

// select's fd_set holds descriptors below 1024, so numbers 1100 and 1101 fail in any
// implementation built on it.
TEST(SocketWaitTest, DescriptorsAboveTheSelectLimitWork) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_max, 1200u) << "the hard descriptor limit is below the test's need";
  rlimit raised = lim;
  if (raised.rlim_cur < 1200) raised.rlim_cur = 1200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  Pairs p(2);
  // dup2 picks the exact numbers, which works only once the soft limit is above them. The copies
  // are closed separately below, since Pairs knows only the originals.
  int high[2] = {dup2(p.ours[0], 1100), dup2(p.ours[1], 1101)};
  ASSERT_EQ(high[0], 1100);
  ASSERT_EQ(high[1], 1101);
  ASSERT_EQ(::write(p.theirs[1], "x", 1), 1);
  SocketSet r;
  r.Add(1100);
  r.Add(1101);
  EXPECT_EQ(SocketWait(&r, nullptr, nullptr, 5000), 1);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.sockets[0], 1101);
  close(1100);
  close(1101);
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Changed inside a signal handler, where a lock-free atomic is permitted and taking a lock is not.
std::atomic<int> gSignals{0};
void CountSignal(int) {
  gSignals.fetch_add(1);
}

TEST(SocketWaitTest, SignalIsReportedAsInterruption) {
  // The zeroed flags leave SA_RESTART off, so the handler does not ask for interrupted calls to be
  // resumed.
  struct sigaction sa {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Pairs p(1);
  std::atomic<bool> waiting{false};
  std::atomic<int> result{0}, error{0};
  std::thread t([&] {
    SocketSet r;
    r.Add(p.ours[0]);
    waiting = true;
    // Stored before the error, and the sending loop watches only this value; the error is
    // therefore read after the join.
    result = SocketWait(&r, nullptr, nullptr, -1);
    error = SocketLastError();
  });
  while (!waiting) std::this_thread::yield();
  // The signal may land just before the wait begins; send until it returns.
  while (result.load() == 0) {
    // Aimed at the waiting thread, since a signal sent to the process could be handled by another
    // one. The thread is joined only later, so its handle is still valid.
    pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (gSignals.load() > 200) break;
  }
  t.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(error.load(), kSocketInterrupted);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(SocketWaitTest, ClosedDescriptorIsRefused) {
  int fd;
  {
    Pairs p(1);
    // Only the number outlives the block. Nothing opens a descriptor before the wait, so it still
    // refers to nothing.
    fd = p.ours[0];
  }
  SocketSet r;
  r.Add(fd);
  EXPECT_EQ(SocketWait(&r, nullptr, nullptr, 0), -1);
  EXPECT_EQ(SocketLastError(), kSocketBadHandle);
}

}  // namespace
}  // namespace kyx::platform
