// TLS on TCP sockets of the poll loop: stepwise connect and accept against
// gnutls-serv, openssl s_server/s_client and Python's ssl module, and the
// blocking slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/asyncsocket/asyncsocket.h"
#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/asyncsocket/tcp_socket.h"
#include "lib/asyncsocket/testing/poll_loop_fixture.h"
#include "lib/asyncsocket/testing/tcp_peer.h"
#include "lib/misc/preference.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/ssl/ssl_socket.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/test_pki.h"
#include "lib/ssl/testing/tls_test_support.h"
#include "lib/user/userlock.h"

namespace {

using kyx::testing::ClearCapturedLogLines;
using kyx::testing::Logged;
using kyx::testing::OpenSslServer;
using kyx::testing::PeerProcess;
using kyx::testing::StartGnutlsEcho;
using kyx::testing::TcpPeer;
using kyx::testing::TestPki;

// What the socket's callbacks saw.
struct Owner {
  // The counters are atomic because callbacks raise them on the poll thread while the test thread
  // waits on them.
  std::atomic<int> connects{0};
  std::atomic<int> errors{0};
  // Stays -1 until an error is reported, so it cannot be mistaken for a real code from the
  // handler.
  std::atomic<int> lastError{-1};
  std::atomic<int> tlsDone{0};
  std::atomic<int> tlsOk{0};
  std::atomic<AsyncSocket*> accepted{nullptr};
  std::mutex m;
  std::string received;
  // Each receive writes here, so recvSize must not exceed these 65536 bytes.
  std::vector<char> buffer = std::vector<char>(65536);
  std::atomic<size_t> bytes{0};
  int recvSize = 65536;
  // True takes whatever has arrived, up to recvSize; false calls back only for a full recvSize
  // bytes.
  bool partial = true;
};

void OnConnect(AsyncSocket* asock, void* data) {
  auto* o = static_cast<Owner*>(data);
  // Stored before the count goes up: a test that has seen connects reach 1 can load the pointer at
  // once. For a listener this is the newly accepted socket, not the listener.
  o->accepted = asock;
  o->connects++;
}

void OnError(int error, AsyncSocket*, void* data) {
  auto* o = static_cast<Owner*>(data);
  o->lastError = error;
  o->errors++;
}

void OnTlsDone(bool ok, AsyncSocket*, void* data) {
  auto* o = static_cast<Owner*>(data);
  // Raised before tlsDone, so a test woken by tlsDone already sees the final tlsOk.
  if (ok) o->tlsOk++;
  o->tlsDone++;
}

// Keeps receiving into the owner's text, on the poll thread.
void OnRecv(void* buf, int len, AsyncSocket* asock, void* data) {
  auto* o = static_cast<Owner*>(data);
  {
    std::lock_guard<std::mutex> hold(o->m);
    o->received.append(static_cast<char*>(buf), static_cast<size_t>(len));
  }
  // Raised only after the text is appended; a test that sees the expected count therefore finds
  // all those bytes in received.
  o->bytes += static_cast<size_t>(len);
  // Asks for the next bytes into the same buffer, which is free again because its content was
  // copied above. Without this the stream would stop after one callback.
  const int r = o->partial
                    ? AsyncSocket_RecvPartial(asock, o->buffer.data(), o->recvSize, OnRecv, o)
                    : asock->vt->recv(asock, o->buffer.data(), o->recvSize, 0, OnRecv, o);
  EXPECT_EQ(r, 0);
}

// Builds repeatable text, the same for the same seed, with a newline at index 255, 511 and so on.
// A size that is a multiple of 256 ends in a newline; 3000 = 11 * 256 + 184 leaves the last 184
// characters without one.
std::string RandomLines(size_t n, unsigned seed) {
  static const char digits[] = "0123456789abcdef";
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = i % 256 == 255 ? '\n' : digits[rng() & 15];
  return s;
}

class TcpSslTest : public kyx::testing::PollLoopFixture {
 protected:
  static void SetUpTestSuite() {
    folder_ = new kyx::testing::TlsTestFolder;
    pki_ = new TestPki;
    ASSERT_TRUE(pki_->Make(folder_->path())) << "openssl could not make the certificates";
    // Set before the library is initialised, so the test root is in place whenever the trusted
    // certificates are loaded.
    setenv("KYX_SYSTEM_TRUST_FILE", pki_->Path("root.crt").c_str(), 1);
    Preference_Init();
    SSL_Init(nullptr, nullptr, nullptr);
    // A server context of the test's own (the default context would load
    // its certificate through the authorization service).
    server_ = SSL_DefaultContext();
    // This call takes only the first certificate of the PEM file. The key follows it, so that
    // OpenSSL can check that the two belong together.
    ASSERT_EQ(ossl::SSL_CTX_use_certificate_file(server_, pki_->Path("leaf_chain.pem").c_str(),
                                                 SSL_FILETYPE_PEM),
              1);
    ASSERT_EQ(ossl::SSL_CTX_use_PrivateKey_file(server_, pki_->Path("leaf.key").c_str(),
                                                SSL_FILETYPE_PEM),
              1);
  }
  static void TearDownTestSuite() {
    // The context goes before SSL_Exit shuts down the library that made it, and the folder goes
    // last because pki_ made its files there.
    ossl::SSL_CTX_free(server_);
    SSL_Exit();
    delete pki_;
    delete folder_;
  }
  void SetUp() override {
    PollLoopFixture::SetUp();
    ClearCapturedLogLines();
    // One recursive lock serves all sockets of a test, passed to each through params_.
    lock_ = MXUser_CreateRecLock("tcpSslTest", 0);
    params_ = AsyncSocketPollParams{0, lock_, POLL_CS_MAIN, nullptr};
  }
  void TearDown() override {
    // The fixture is taken down first, since the lock must outlive any poll callback that could
    // still take it.
    PollLoopFixture::TearDown();
    MXUser_DestroyRecLock(lock_);
  }

  // Returns a socket after waiting up to 5 seconds for the TCP connection, with o's handlers
  // installed. A null result or a timeout is recorded as a test failure but does not stop the
  // test, so callers still assert on the pointer; after a timeout the socket is returned all the
  // same.
  AsyncSocket* Connect(int port, Owner* owner) {
    int error = -1;
    AsyncSocket* s = AsyncSocket_Connect("127.0.0.1", static_cast<unsigned>(port), OnConnect, owner,
                                         0, &params_, &error);
    EXPECT_NE(s, nullptr) << error;
    if (s == nullptr) return nullptr;
    AsyncSocket_SetErrorFn(s, OnError, owner);
    EXPECT_EQ(AsyncSocket_WaitForConnection(s, 5000), 0);
    return s;
  }

  // Slot 10 under the socket's lock, as the public calls do.
  static int ConnectAsync(AsyncSocket* s, SSLPeerCheckParams* params, Owner* o) {
    AsyncSocketLock(s);
    // The null context selects the default one. OnTlsDone can run inside this call if the first
    // step already settles the handshake.
    const int r = s->vt->sslConnectAsync(s, params, nullptr, OnTlsDone, o);
    AsyncSocketUnlock(s);
    return r;
  }

  // Starts the chain that OnRecv keeps going. The partial form has a public call; the full form
  // goes through the slot, so the lock is taken here.
  static int StartRecv(AsyncSocket* s, Owner* o) {
    if (o->partial) return AsyncSocket_RecvPartial(s, o->buffer.data(), o->recvSize, OnRecv, o);
    AsyncSocketLock(s);
    const int r = s->vt->recv(s, o->buffer.data(), o->recvSize, 0, OnRecv, o);
    AsyncSocketUnlock(s);
    return r;
  }

  static kyx::testing::TlsTestFolder* folder_;
  static TestPki* pki_;
  static SSL_CTX* server_;
  MXUserRecLock* lock_ = nullptr;
  AsyncSocketPollParams params_{};
};
kyx::testing::TlsTestFolder* TcpSslTest::folder_ = nullptr;
TestPki* TcpSslTest::pki_ = nullptr;
SSL_CTX* TcpSslTest::server_ = nullptr;

TEST_F(TcpSslTest, ConnectAsyncThenEchoThroughGnutls) {
  PeerProcess server;
  int port = 0;
  ASSERT_TRUE(StartGnutlsEcho(&server, *pki_, &port)) << server.Output();
  Owner o;
  AsyncSocket* s = Connect(port, &o);
  ASSERT_NE(s, nullptr);
  SSLPeerCheckParams params{};
  snprintf(params.hostName, sizeof params.hostName, "localhost");
  ASSERT_EQ(ConnectAsync(s, &params, &o), 0);
  ASSERT_TRUE(WaitFor([&] { return o.tlsDone.load() == 1; }));
  EXPECT_EQ(o.tlsOk.load(), 1);
  EXPECT_EQ(params.status, 5);

  // 16 MiB of lines (gnutls-serv echoes line by line) queued at once.
  const std::string data = RandomLines(16 << 20, 9);
  // Receiving starts before the first send, because echoed lines come back while later blocks are
  // still queued; with nobody reading, both directions could fill up and stall.
  ASSERT_EQ(StartRecv(s, &o), 0);
  // 16 MiB in blocks of 65536 makes 256 sends, each holding 256 whole lines. The text stays in
  // scope until after the close, so queued blocks never point at freed memory.
  for (size_t at = 0; at < data.size(); at += 65536) {
    ASSERT_EQ(AsyncSocket_Send(s, const_cast<char*>(data.data()) + at, 65536, nullptr, nullptr), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return o.bytes.load() >= data.size(); }, 60000)) << o.bytes.load();
  {
    std::lock_guard<std::mutex> hold(o.m);
    // Compared as a plain condition so that a mismatch does not print two 16 MiB strings.
    EXPECT_TRUE(o.received == data);
  }
  EXPECT_EQ(o.errors.load(), 0);
  AsyncSocket_Close(s);
}

// openssl s_server -rev answers a line reversed, in one record. Received 100
// bytes at a time, all but the first part come from what TLS already holds:
// the socket has nothing more to announce.
TEST_F(TcpSslTest, DecryptedBytesArriveWithoutReadReadyEvent) {
  OpenSslServer server;
  ASSERT_TRUE(server.Start(pki_->Path("s_server.out"),
                           {"-rev", "-cert", pki_->Path("leaf.crt"), "-key", pki_->Path("leaf.key"),
                            "-cert_chain", pki_->Path("inter.crt")}));
  Owner o;
  o.partial = false;
  // The 2000-byte answer divides evenly into 20 receives of 100; a remainder would never complete
  // a full receive, and the wait below would time out.
  o.recvSize = 100;
  AsyncSocket* s = Connect(server.port(), &o);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ConnectAsync(s, nullptr, &o), 0);
  ASSERT_TRUE(WaitFor([&] { return o.tlsDone.load() == 1; }));
  ASSERT_EQ(o.tlsOk.load(), 1);
  std::string line(1999, 'a');
  for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  line += '\n';
  ASSERT_EQ(StartRecv(s, &o), 0);
  ASSERT_EQ(AsyncSocket_Send(s, line.data(), static_cast<int>(line.size()), nullptr, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] { return o.bytes.load() >= 2000; })) << o.bytes.load();
  // Skips the newline at the end and reverses the other 1999 characters. The last letter sits at
  // index 1998, and 1998 % 26 = 22, so the answer starts with "wvu".
  std::string expected(line.rbegin() + 1, line.rend());
  expected += '\n';
  {
    std::lock_guard<std::mutex> hold(o.m);
    EXPECT_EQ(o.received, expected);
  }
  AsyncSocket_Close(s);
}

TEST_F(TcpSslTest, BlockingConnectToOpenSslServer) {
  OpenSslServer server;
  ASSERT_TRUE(server.Start(pki_->Path("s_server.out"),
                           {"-rev", "-cert", pki_->Path("leaf.crt"), "-key", pki_->Path("leaf.key"),
                            "-cert_chain", pki_->Path("inter.crt")}));
  Owner o;
  AsyncSocket* s = Connect(server.port(), &o);
  ASSERT_NE(s, nullptr);
  SSLPeerCheckParams params{};
  // Checks the peer against the address, where the gnutls test uses "localhost"; both expect the
  // same status.
  snprintf(params.hostName, sizeof params.hostName, "127.0.0.1");
  // The slot is called directly, so the test holds the socket's lock for the whole handshake, as
  // the public calls would.
  AsyncSocketLock(s);
  EXPECT_TRUE(s->vt->sslConnectBlocking(s, &params, nullptr));
  AsyncSocketUnlock(s);
  EXPECT_EQ(params.status, 5);
  char line[] = "kyx\n";
  int done = 0;
  EXPECT_EQ(AsyncSocket_SendBlocking(s, line, 4, &done, 5000), 0);
  char back[4];
  AsyncSocketLock(s);
  EXPECT_EQ(s->vt->recvBlocking(s, back, 4, &done, 5000), 0);
  AsyncSocketUnlock(s);
  EXPECT_EQ(std::string(back, 4), "xyk\n");
  // A long line comes back in one record; after a partial read the rest is
  // held decrypted, and the wait finds the socket ready without asking the
  // system.
  std::string longLine(3000, 'k');
  // The line is 2999 letters and a newline, and being all the same letter it reads the same
  // reversed.
  longLine.back() = '\n';
  EXPECT_EQ(
      AsyncSocket_SendBlocking(s, longLine.data(), static_cast<int>(longLine.size()), &done, 5000),
      0);
  char part[100];
  EXPECT_EQ(AsyncSocket_RecvPartialBlocking(s, part, sizeof part, &done, 5000), 0);
  EXPECT_EQ(done, 100);
  AsyncSocket* one[] = {s};
  int index = -1;
  AsyncSocketLock(s);
  // 3000 - 100 leaves 2900 bytes of the answer still to be read.
  EXPECT_GT(SSLSocket_Pending(static_cast<AsyncTCPSocket*>(s)->sslSock), 0);
  // With a timeout of 0 the call cannot wait for new data, so success means the socket counted as
  // readable right away.
  EXPECT_EQ(s->vt->waitForReadable(one, 1, 0, &index), 0);
  AsyncSocketUnlock(s);
  EXPECT_EQ(index, 0);
  // A receive asked for now finds its bytes through the 0 µs timer: no
  // read-ready event will come for what TLS already holds.
  ClearCapturedLogLines();
  ASSERT_EQ(StartRecv(s, &o), 0);
  // The owner's count is still 0 here because blocking receives bypass OnRecv. A partial receive
  // is satisfied by the 2900 bytes although it offers room for 65536.
  EXPECT_TRUE(WaitFor([&] { return o.bytes.load() >= longLine.size() - 100; })) << o.bytes.load();
  EXPECT_TRUE(Logged("installing recv RTime poll callback"));
  AsyncSocket_Close(s);
}

// A socket accepted from a listener takes TLS stepwise for `openssl s_client`.
TEST_F(TcpSslTest, AcceptAsyncServesOpenSslClient) {
  Owner listenerOwner;
  int error = -1;
  AsyncSocket* listener =
      AsyncTCPSocket_Listen("127.0.0.1", 0, OnConnect, &listenerOwner, &params_, &error);
  ASSERT_NE(listener, nullptr) << error;
  AsyncSocket_SetErrorFn(listener, OnError, &listenerOwner);
  const int port = AsyncSocket_GetPort(listener);
  const std::string input = RandomLines(3000, 4);
  // This file becomes the client's standard input, which it sends once the handshake is done.
  kyx::testing::WriteWholeFile(pki_->Path("s_client.in"), input);
  PeerProcess client;
  // -quiet also keeps s_client connected after its input ends, so it is still there to print the
  // answer; -nocommands stops it from treating input lines as commands.
  ASSERT_TRUE(client.Start({KYX_OPENSSL_PROGRAM, "s_client", "-quiet", "-nocommands", "-connect",
                            "127.0.0.1:" + std::to_string(port)},
                           pki_->Path("s_client.out"), {}, pki_->Path("s_client.in")));
  ASSERT_TRUE(WaitFor([&] { return listenerOwner.connects.load() == 1; }));
  AsyncSocket* s = listenerOwner.accepted.load();
  Owner o;
  // The accepted socket gets its own owner, so its errors and bytes stay apart from the
  // listener's.
  AsyncSocket_SetErrorFn(s, OnError, &o);
  AsyncSocketLock(s);
  EXPECT_EQ(s->vt->sslAcceptAsync(s, server_, OnTlsDone, &o), 0);
  AsyncSocketUnlock(s);
  ASSERT_TRUE(WaitFor([&] { return o.tlsDone.load() == 1; }));
  ASSERT_EQ(o.tlsOk.load(), 1);
  // Started only once TLS is up, since a receive during the handshake would compete with the steps
  // for the same bytes.
  ASSERT_EQ(StartRecv(s, &o), 0);
  ASSERT_TRUE(WaitFor([&] { return o.bytes.load() >= input.size(); })) << o.bytes.load();
  {
    std::lock_guard<std::mutex> hold(o.m);
    EXPECT_EQ(o.received, input);
  }
  char answer[] = "served by kyx over TLS\n";
  int sent = 0;
  EXPECT_EQ(AsyncSocket_SendBlocking(s, answer, static_cast<int>(strlen(answer)), &sent, 5000), 0);
  EXPECT_TRUE(WaitFor([&] { return client.Output().find(answer) != std::string::npos; }));
  AsyncSocket_Close(s);
  AsyncSocket_Close(listener);
}

// The blocking accept (one accept call; the handshake completes in the reads).
TEST_F(TcpSslTest, AcceptBlockingServesOpenSslClient) {
  Owner listenerOwner;
  int error = -1;
  AsyncSocket* listener =
      AsyncTCPSocket_Listen("127.0.0.1", 0, OnConnect, &listenerOwner, &params_, &error);
  ASSERT_NE(listener, nullptr) << error;
  AsyncSocket_SetErrorFn(listener, OnError, &listenerOwner);
  const std::string input = RandomLines(1024, 8);
  kyx::testing::WriteWholeFile(pki_->Path("s_client_blocking.in"), input);
  PeerProcess client;
  ASSERT_TRUE(client.Start({KYX_OPENSSL_PROGRAM, "s_client", "-quiet", "-nocommands", "-connect",
                            "127.0.0.1:" + std::to_string(AsyncSocket_GetPort(listener))},
                           pki_->Path("s_client_blocking.out"), {},
                           pki_->Path("s_client_blocking.in")));
  ASSERT_TRUE(WaitFor([&] { return listenerOwner.connects.load() == 1; }));
  AsyncSocket* s = listenerOwner.accepted.load();
  Owner o;
  AsyncSocket_SetErrorFn(s, OnError, &o);
  AsyncSocketLock(s);
  EXPECT_TRUE(s->vt->sslAcceptBlocking(s, server_));
  AsyncSocketUnlock(s);
  std::string got(input.size(), '\0');
  int received = 0;
  AsyncSocketLock(s);
  // A full receive: it returns success only when all 1024 bytes are in, within the 5 seconds, so
  // the input length must match what the client sends.
  EXPECT_EQ(s->vt->recvBlocking(s, got.data(), static_cast<int>(got.size()), &received, 5000), 0);
  AsyncSocketUnlock(s);
  EXPECT_EQ(got, input);
  AsyncSocket_Close(s);
  AsyncSocket_Close(listener);
}

TEST_F(TcpSslTest, SecondOperationWhilePendingIsRefused) {
  TcpPeer silent({"silent"});
  Owner o;
  AsyncSocket* s = Connect(silent.port(), &o);
  ASSERT_NE(s, nullptr);
  // Succeeds although the peer never answers: the first step has run and now waits in the poll
  // loop.
  ASSERT_EQ(ConnectAsync(s, nullptr, &o), 0);
  EXPECT_EQ(o.tlsDone.load(), 0);  // waits for the server's answer
  ClearCapturedLogLines();
  // 1 is the generic error. A refused call does not run its callback, which is why tlsDone can
  // still be 0 at the end.
  EXPECT_EQ(ConnectAsync(s, nullptr, &o), 1);
  EXPECT_TRUE(Logged("An SSL operation was already initiated.\n"));
  AsyncSocketLock(s);
  // Accept is refused as well, because a pending operation of either kind blocks both.
  EXPECT_EQ(s->vt->sslAcceptAsync(s, server_, OnTlsDone, &o), 1);
  // Non-zero shows that the refusals left the first operation's poll registration in place.
  EXPECT_NE(static_cast<AsyncTCPSocket*>(s)->sslPollFlags, 0);
  AsyncSocketUnlock(s);
  // Close takes the waiting step's callback away; it never runs.
  AsyncSocket_Close(s);
  // Ending the peer would wake a registration that was still there; the pause gives such a stray
  // callback time to show up.
  silent.Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(o.tlsDone.load(), 0);
}

TEST_F(TcpSslTest, GarbageFromServerFailsTheConnectOnce) {
  TcpPeer garbage({"send", "--count", "4096"});
  Owner o;
  AsyncSocket* s = Connect(garbage.port(), &o);
  ASSERT_NE(s, nullptr);
  // The result is not checked, because the handshake's failure is reported through OnTlsDone.
  ConnectAsync(s, nullptr, &o);
  ASSERT_TRUE(WaitFor([&] { return o.tlsDone.load() >= 1; }));
  // The wait above ends at the first report, so this pause lets a second one arrive and turn the
  // count into 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(o.tlsDone.load(), 1);
  EXPECT_EQ(o.tlsOk.load(), 0);
  AsyncSocket_Close(s);
}

// The peer's close_notify after its data: the data arrives, then the error
// handler hears 4 once, and the socket does not spin on the closed stream.
TEST_F(TcpSslTest, CloseNotifyMidStreamIsARemoteDisconnect) {
  TcpPeer peer({"send", "--count", "5000", "--cert", pki_->Path("leaf.crt"), "--key",
                pki_->Path("leaf.key")});
  Owner o;
  AsyncSocket* s = Connect(peer.port(), &o);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ConnectAsync(s, nullptr, &o), 0);
  ASSERT_TRUE(WaitFor([&] { return o.tlsDone.load() == 1; }));
  ASSERT_EQ(o.tlsOk.load(), 1);
  ASSERT_EQ(StartRecv(s, &o), 0);
  // Waiting for the error rather than the bytes checks the order: when it arrives, all 5000 bytes
  // must already have been counted.
  ASSERT_TRUE(WaitFor([&] { return o.errors.load() >= 1; }));
  EXPECT_EQ(o.lastError.load(), ASOCKERR_REMOTE_DISCONNECT);
  EXPECT_EQ(o.bytes.load(), 5000u);
  // Time for a repeated report; a socket that kept reading the closed stream would push the count
  // past 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(o.errors.load(), 1);
  AsyncSocket_Close(s);
}

}  // namespace
