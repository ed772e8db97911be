// TLS over FEC against OpenSSL's own server and client and Python's ssl
// module (through fec_tcp_bridge), and between our own client and listener:
// handshakes, data, verification, the edge cases and the faults.
#include "lib/udpfec/fec_ssl_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/asyncsocket/asyncsocket_int.h"
#include "lib/asyncsocket/testing/tcp_peer.h"
#include "lib/misc/preference.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/test_pki.h"
#include "lib/ssl/testing/tls_test_support.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/udpfec/fec_async_socket_internal.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/fec_ssl_socket_internal.h"
#include "lib/udpfec/testing/fec_async_fixture.h"
#include "lib/udpfec/testing/line_process.h"
#include "tests/support/udp_impair_relay/udp_impair_relay.h"

namespace {

using kyx::testing::ClearCapturedLogLines;
using kyx::testing::LineProcess;
using kyx::testing::ListeningPort;
using kyx::testing::Logged;

// Whole lines of random letters, `n` bytes in all.
std::string Lines(size_t n, unsigned seed) {
  // A fixed seed gives the same text on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s(n, '\n');
  // Every hundredth byte and the last one keep the newline they were filled with. For 1048576
  // bytes that gives lines of 99 letters and a final one of 75. The bound is written as i + 1 < n
  // so that n = 0 does not wrap around.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (i % 100 != 99) s[i] = static_cast<char>('a' + rng() % 26);
  }
  return s;
}

std::string ReverseLines(const std::string& in) {
  std::string out;
  size_t at = 0;
  while (at < in.size()) {
    size_t nl = in.find('\n', at);
    // A last line without a newline is treated as if it had one, and the output gains that
    // newline.
    if (nl == std::string::npos) nl = in.size();
    // The reverse range starts at the character before the newline and stops at the line's first.
    // In "abc\nde\n", 7 bytes long, the first line has at 0 and nl 3: the range from rbegin + 4 to
    // rbegin + 7 yields "cba".
    out.append(in.rbegin() + static_cast<long>(in.size() - nl),
               in.rbegin() + static_cast<long>(in.size() - at));
    out.push_back('\n');
    at = nl + 1;
  }
  return out;
}

// A UDP descriptor bound to 127.0.0.1 with a free port.
int BoundUdp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zero initialisation leaves the port at 0, which makes the kernel choose a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What one socket's callbacks saw; under the test's lock. Kept by the
// fixture, so it outlives the socket.
struct Owner {
  AsyncSocket* sock = nullptr;
  bool connected = false;
  // With this set OnError closes the socket and clears sock, so a test can tell from a null sock
  // that the handler ran. HandshakeEdges turns it off to go on using a socket after an error.
  bool closeOnError = true;
  // When false, Arm installs the error handler but posts no receive, which leaves decrypted data
  // waiting in the TLS layer.
  bool postRecv = true;
  bool echo = false;
  std::vector<int> errors;
  std::string received;
  uint8_t buf[65536];
};

class FecSslTest : public kyx::testing::FecAsyncFixture {
 protected:
  static void SetUpTestSuite() {
    folder_ = new kyx::testing::TlsTestFolder;
    const std::string dir = folder_->path();
    ASSERT_TRUE(kyx::testing::MakeSelfSigned(dir, "srv"));
    // The listener looks for the fixed name "srv.cert" in the current directory, so the generated
    // file is renamed to it.
    std::filesystem::rename(dir + "/srv.crt", dir + "/srv.cert");
    ASSERT_TRUE(kyx::testing::MakeSelfSigned(dir, "other"));
    // Set before Preference_Init and SSL_Init, so that the variable is already in place whichever
    // of them looks at it.
    setenv("KYX_SYSTEM_TRUST_FILE", (dir + "/srv.cert").c_str(), 1);
    Preference_Init();
    SSL_Init(nullptr, nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    SSL_Exit();
    delete folder_;
  }
  static std::string Path(const std::string& name) { return folder_->path() + "/" + name; }

  static void OnError(int error, AsyncSocket* sock, void* data) {
    auto* o = static_cast<Owner*>(data);
    o->errors.push_back(error);
    if (o->closeOnError) {
      // Cleared before the close, so that nothing running during the close finds a socket that is
      // going away.
      o->sock = nullptr;
      AsyncSocket_Close(sock);
    }
  }
  static void OnRecv(void* buf, int len, AsyncSocket* sock, void* data) {
    auto* o = static_cast<Owner*>(data);
    o->received.append(static_cast<char*>(buf), static_cast<size_t>(len));
    if (o->echo) AsyncSocket_Send(sock, buf, len, nullptr, nullptr);
  }
  static void Arm(Owner* o, AsyncSocket* sock) {
    AsyncSocket_SetErrorFn(sock, OnError, o);
    // The buffer is part of the Owner, which the fixture keeps, so it stays valid for as long as
    // the socket may write into it.
    if (o->postRecv) AsyncSocket_RecvPartial(sock, o->buf, sizeof(o->buf), OnRecv, o);
  }
  static void OnConnect(AsyncSocket* sock, void* data) {
    auto* o = static_cast<Owner*>(data);
    o->connected = true;
    Arm(o, sock);
  }

  // Our TLS client to `port`.
  AsyncSocket* Connect(int port, Owner* o, const SSLPeerCheckParams* check, bool tls = true) {
    // Starts at a value the call does not report for success, so the check for 0 below also proves
    // that outError was written.
    int error = -1;
    // Connecting and setting the error handler share one hold of the lock. The poll thread cannot
    // report a failure in between, where no handler would hear it.
    Locked([&] {
      o->sock =
          AsyncSslSocket_Connect("127.0.0.1", static_cast<unsigned>(port), OnConnect, o, 0,
                                 &params_, tls, nullptr, check, 0, nullptr, 0, nullptr, &error);
      if (o->sock != nullptr) {
        Hold(o->sock);
        AsyncSocket_SetErrorFn(o->sock, OnError, o);
      }
    });
    EXPECT_EQ(error, 0);
    return o->sock;
  }

  // Our listener: each accepted socket gets an owner of its own. Kept by the
  // fixture, as its owners are.
  struct Listener {
    FecSslTest* test;
    AsyncSocket* sock = nullptr;
    std::vector<std::unique_ptr<Owner>> accepted;
    bool echo = true;
    std::string greeting;  // sent as soon as a connection is accepted
  };
  static void OnAccept(AsyncSocket* sock, void* data) {
    auto* l = static_cast<Listener*>(data);
    l->accepted.push_back(std::make_unique<Owner>());
    Owner* o = l->accepted.back().get();
    o->sock = sock;
    // Records the state as it is inside the accept callback. The tests use it to prove that the
    // callback came after the handshake and not before.
    o->connected = AsyncSocket_GetState(sock) == ASYNCSOCKET_STATE_CONNECTED;
    o->echo = l->echo;
    l->test->Hold(sock);
    Arm(o, sock);
    // This send runs inside the completion callback, before DataArrived does its own flush, so the
    // greeting leaves together with whatever the last handshake step produced.
    if (!l->greeting.empty()) {
      AsyncSocket_Send(sock, l->greeting.data(), static_cast<int>(l->greeting.size()), nullptr,
                       nullptr);
    }
  }
  // Listens on a new bound UDP descriptor; the port, or 0.
  int Listen(Listener* l, bool tls, SSL_CTX* ctx, int* error = nullptr) {
    l->test = this;
    const int fd = BoundUdp();
    int err = -1;
    Locked([&] {
      l->sock = AsyncSslSocket_Listen(fd, OnAccept, l, &params_, tls, ctx, nullptr, &err);
      if (l->sock != nullptr) Hold(l->sock);
    });
    if (error != nullptr) *error = err;
    if (l->sock == nullptr) {
      // A refused listen has not taken over the descriptor, so it is closed here.
      close(fd);
      return 0;
    }
    int port = 0;
    Locked([&] { port = AsyncSocket_GetPort(l->sock); });
    return port;
  }

  SSLPeerCheckParams Pinned(const std::string& cert) {
    SSLPeerCheckParams check{};
    snprintf(check.hostName, sizeof check.hostName, "localhost");
    check.mode = 2;
    // The thumbprint comes from an outside tool and not from the code under test. Naming a
    // certificate that the server does not use gives a check that has to fail.
    snprintf(check.expectedThumbprint, sizeof check.expectedThumbprint, "%s",
             kyx::testing::ToolFingerprint(Path(cert), "sha256").c_str());
    return check;
  }

  static void SendAll(AsyncSocket* sock, const std::string& data) {
    // Cuts the data into pieces of 16384 bytes, so 1 MiB becomes 64 sends. No send callback is
    // needed, because the TLS socket has encrypted a piece by the time the call returns.
    for (size_t at = 0; at < data.size(); at += 16384) {
      const size_t n = std::min<size_t>(16384, data.size() - at);
      ASSERT_EQ(AsyncSocket_Send(sock, const_cast<char*>(data.data()) + at, static_cast<int>(n),
                                 nullptr, nullptr),
                0);
    }
  }

  // The current directory, for the listener's "srv.cert" and "srv.key".
  class InFolder {
   public:
    // The old directory is read before the change and restored by the destructor, also when an
    // assertion leaves the test early. The current directory belongs to the whole process, so a
    // leftover change would reach the tests that follow.
    explicit InFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
      std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(old_); }

   private:
    std::filesystem::path old_;
  };

  static kyx::testing::TlsTestFolder* folder_;
};
kyx::testing::TlsTestFolder* FecSslTest::folder_ = nullptr;

// openssl s_server behind the bridge (FEC in, TCP out).
struct OpensslBehindBridge {
  kyx::testing::OpenSslServer server;
  std::unique_ptr<LineProcess> bridge;
  int udpPort = 0;
  bool Start(const std::string& dir) {
    // With -rev the server sends every line back reversed, so the answer shows that it decrypted
    // the text and did not just return bytes.
    if (!server.Start(dir + "/s_server.out",
                      {"-cert", dir + "/srv.cert", "-key", dir + "/srv.key", "-rev"})) {
      return false;
    }
    // Started after the server because it needs the server's TCP port as an argument. Its own UDP
    // port is then read from what it prints.
    bridge = std::make_unique<LineProcess>(
        KYX_FEC_TCP_BRIDGE,
        std::vector<std::string>{"fec-to-tcp", "127.0.0.1", std::to_string(server.port())});
    udpPort = ListeningPort(*bridge);
    return udpPort > 0;
  }
};

TEST_F(FecSslTest, OurClientAgainstOpensslServer) {
  OpensslBehindBridge peer;
  ASSERT_TRUE(peer.Start(folder_->path())) << peer.server.process().Output();
  Owner& o = *Keep<Owner>();
  const SSLPeerCheckParams check = Pinned("srv.cert");
  ASSERT_NE(Connect(peer.udpPort, &o, &check), nullptr);
  // Waits for either outcome, so that a failed handshake ends the wait at once instead of running
  // into the timeout.
  ASSERT_TRUE(WaitLocked([&] { return o.connected || !o.errors.empty(); }));
  EXPECT_TRUE(o.errors.empty());
  EXPECT_TRUE(Logged("faSSL: SSL connect requested"));
  EXPECT_TRUE(Logged("faSSL: SSL connection established"));
  const std::string data = Lines(1 << 20, 7);
  Locked([&] { SendAll(o.sock, data); });
  ASSERT_TRUE(
      WaitLocked([&] { return o.received.size() >= data.size() || !o.errors.empty(); }, 60000))
      << o.received.size();
  Locked([&] {
    EXPECT_TRUE(o.errors.empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of a megabyte each.
    EXPECT_TRUE(o.received == ReverseLines(data));
    AsyncSocket_Close(o.sock);
  });
}

TEST_F(FecSslTest, AnotherThumbprintFailsTheHandshake) {
  OpensslBehindBridge peer;
  ASSERT_TRUE(peer.Start(folder_->path()));
  Owner& o = *Keep<Owner>();
  // The server presents srv.cert while the client expects the thumbprint of other.crt, so the
  // transport connects and the verify callback then turns the handshake down.
  const SSLPeerCheckParams check = Pinned("other.crt");
  ASSERT_NE(Connect(peer.udpPort, &o, &check), nullptr);
  ASSERT_TRUE(WaitLocked([&] { return !o.errors.empty(); }));
  Locked([&] {
    EXPECT_FALSE(o.connected);
    // Exactly one error is expected: the handler closes the socket, and DataArrived ignores
    // whatever comes in after that.
    EXPECT_EQ(o.errors, std::vector<int>{ASOCKERR_GENERIC});
  });
  // Which of the two lines appears depends on whether SSL_connect returned a negative value or 0,
  // and the test accepts both.
  EXPECT_TRUE(Logged("faSSL: SSL connection derailed, reason") ||
              Logged("faSSL: SSL connection failed, reason"));
  EXPECT_TRUE(Logged("faSSL: AsyncSslSocket error 1"));
}

TEST_F(FecSslTest, OpensslAndPythonClientsAgainstOurListener) {
  // Must come before Listen, which loads the certificate and key by relative name when it is given
  // no context.
  InFolder here(folder_->path());
  Listener& l = *Keep<Listener>();
  const int port = Listen(&l, true, nullptr);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(Logged("faSSL: SSL listen requested"));
  LineProcess bridge(KYX_FEC_TCP_BRIDGE, {"tcp-to-fec", "127.0.0.1", std::to_string(port)});
  const int tcpPort = ListeningPort(bridge);
  ASSERT_GT(tcpPort, 0);
  // The sleep keeps standard input open, so that s_client is still there when the echo returns.
  // The timeout keeps a hanging client from blocking the test.
  const std::string out = kyx::testing::RunShell(
      "(printf 'ping over fec\\n'; sleep 2) | timeout 20 " + std::string(KYX_OPENSSL_PROGRAM) +
      " s_client -brief -connect 127.0.0.1:" + std::to_string(tcpPort) + " 2>&1");
  EXPECT_NE(out.find("Protocol version: TLSv1."), std::string::npos) << out;
  EXPECT_NE(out.find("Peer certificate: CN = localhost"), std::string::npos) << out;
  EXPECT_NE(out.find("ping over fec"), std::string::npos) << out;

  // The certificate is self-signed, so the script turns verification off. Python refuses CERT_NONE
  // while check_hostname is on, which fixes the order of those two lines. The loop reads up to the
  // newline because recv may return the answer in pieces.
  const std::string script =
      "import socket, ssl\n"
      "c = ssl.create_default_context()\n"
      "c.check_hostname = False\n"
      "c.verify_mode = ssl.CERT_NONE\n"
      "s = c.wrap_socket(socket.create_connection(('127.0.0.1', " +
      std::to_string(tcpPort) +
      ")))\n"
      "s.sendall(b'python over fec\\n')\n"
      "got = b''\n"
      "while not got.endswith(b'\\n'):\n"
      "    got += s.recv(100)\n"
      "print(s.version(), got.decode().strip())\n";
  kyx::testing::WriteWholeFile(Path("client.py"), script);
  const std::string py =
      kyx::testing::RunShell("timeout 20 " + std::string(KYX_PYTHON3) + " " + Path("client.py"));
  EXPECT_NE(py.find("python over fec"), std::string::npos) << py;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // script prints the TLS version first.
  EXPECT_EQ(py.rfind("TLSv1.", 0), 0u) << py;
  Locked([&] {
    // One connection from s_client and one from Python. Both must have been connected when their
    // accept callback ran.
    EXPECT_EQ(l.accepted.size(), 2u);
    for (auto& a : l.accepted) EXPECT_TRUE(a->connected);
  });
}

TEST_F(FecSslTest, SixteenMiBBetweenOurClientAndOurListenerAtFivePercentLoss) {
  // The certificate is loaded into a context that the test owns, so this listener does not depend
  // on the current directory.
  SSL_CTX* ctx = SSL_DefaultContext();
  ASSERT_EQ(ossl::SSL_CTX_use_certificate_file(ctx, Path("srv.cert").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(ossl::SSL_CTX_use_PrivateKey_file(ctx, Path("srv.key").c_str(), SSL_FILETYPE_PEM), 1);
  Listener& l = *Keep<Listener>();
  const int port = Listen(&l, true, ctx);
  ASSERT_GT(port, 0);
  kyx::testing::SimLink lossy;
  lossy.delay = 0.001;
  lossy.loss = 0.05;
  kyx::testing::UdpImpairRelay relay;
  std::string relayError;
  // The relay stands between client and listener and drops five percent of the datagrams in both
  // directions. The client connects to the relay's port, not to the listener's.
  ASSERT_TRUE(relay.StartOnLoopback(static_cast<uint16_t>(port), lossy, lossy, 9, &relayError))
      << relayError;
  Owner& o = *Keep<Owner>();
  ASSERT_NE(Connect(relay.port(), &o, nullptr), nullptr);
  ASSERT_TRUE(WaitLocked([&] { return o.connected; }));
  std::string data(16 << 20, '\0');
  std::mt19937 rng(3);
  // Random bytes instead of text, so that the data holds zeros, newlines and every other value.
  for (char& c : data) c = static_cast<char>(rng());
  // The 16 MiB go out as 1024 sends under one hold of the lock, so the poll thread handles no echo
  // until all of them have been accepted.
  Locked([&] { SendAll(o.sock, data); });
  ASSERT_TRUE(
      WaitLocked([&] { return o.received.size() >= data.size() || !o.errors.empty(); }, 120000));
  Locked([&] {
    EXPECT_TRUE(o.errors.empty());
    EXPECT_TRUE(o.received == data);
    ASSERT_EQ(l.accepted.size(), 1u);
    EXPECT_EQ(l.accepted[0]->received.size(), data.size());
    // A listener's context is shared, never its own.
    auto* child = static_cast<AsyncSslSocket*>(l.accepted[0]->sock);
    // The child shares the listener's record, whose count is 2 here. The closes below bring it to
    // 0, which frees the record but leaves the context, because owned is false.
    EXPECT_EQ(child->ctxRec->ctx, ctx);
    EXPECT_FALSE(child->ctxRec->owned);
    AsyncSocket_Close(o.sock);
    AsyncSocket_Close(l.accepted[0]->sock);
    AsyncSocket_Close(l.sock);
  });
  // Makes sure that packets really were lost, since without loss the transfer would prove nothing
  // about recovery.
  EXPECT_GT(relay.Counts(kyx::testing::kRelayUp).lost, 0u);
  relay.Stop();
  // Still the caller's and whole after every socket went.
  EXPECT_NE(ossl::SSL_CTX_get_options(ctx) & SSL_OP_NO_SSLv3, 0u);
  // The listener never took the context over, so the test frees it, and does so after all three
  // sockets were closed.
  ossl::SSL_CTX_free(ctx);
}

TEST_F(FecSslTest, APlainConnectIsTheFecSocket) {
  Listener& l = *Keep<Listener>();
  const int port = Listen(&l, false, nullptr);
  ASSERT_GT(port, 0);
  Owner& o = *Keep<Owner>();
  ASSERT_NE(Connect(port, &o, nullptr, /*tls=*/false), nullptr);
  ASSERT_TRUE(WaitLocked([&] { return o.connected && l.accepted.size() == 1; }));
  Locked([&] {
    // The function table tells the two kinds apart: without TLS the caller gets the FEC socket
    // itself, with no TLS socket wrapped around it.
    EXPECT_EQ(o.sock->vt, &kFECAsyncSocketVTable);
    EXPECT_EQ(l.sock->vt, &kFECAsyncSocketVTable);
    EXPECT_TRUE(l.accepted[0]->connected);
    // Static so that the bytes outlive the lambda, as the plain transport may still be using them
    // after the call returns.
    static char hello[] = "plain";
    AsyncSocket_Send(o.sock, hello, 5, nullptr, nullptr);
  });
  ASSERT_TRUE(WaitLocked([&] { return o.received == "plain"; }));
}

TEST_F(FecSslTest, HandshakeEdges) {
  SSL_CTX* ctx = SSL_DefaultContext();
  ASSERT_EQ(ossl::SSL_CTX_use_certificate_file(ctx, Path("srv.cert").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(ossl::SSL_CTX_use_PrivateKey_file(ctx, Path("srv.key").c_str(), SSL_FILETYPE_PEM), 1);
  Listener& l = *Keep<Listener>();
  l.greeting = "sent with the end of the handshake";
  l.echo = false;
  const int port = Listen(&l, true, ctx);
  ASSERT_GT(port, 0);
  Owner& o = *Keep<Owner>();
  // The sends below are meant to fail, and the socket has to survive them for the later steps.
  o.closeOnError = false;
  o.postRecv = false;
  ASSERT_NE(Connect(port, &o, nullptr), nullptr);
  // Before the handshake ends a send is refused with 3.
  Locked([&] {
    static char early[] = "too early";
    EXPECT_EQ(AsyncSocket_Send(o.sock, early, 9, nullptr, nullptr), ASOCKERR_NOTCONNECTED);
    // The refusal shows up both in the return value and in the error handler. The list is then
    // cleared so that later checks start from nothing.
    EXPECT_EQ(o.errors, std::vector<int>{ASOCKERR_NOTCONNECTED});
    o.errors.clear();
  });
  ASSERT_TRUE(WaitLocked([&] { return o.connected; }));
  // The greeting waits in the TLS layer until a receive is posted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Locked([&] {
    EXPECT_TRUE(o.received.empty());
    // Posting the receive delivers the waiting greeting within this very call, which is why the
    // next line can compare it without waiting.
    EXPECT_EQ(AsyncSocket_RecvPartial(o.sock, o.buf, sizeof(o.buf), OnRecv, &o), 0);
    EXPECT_EQ(o.received, l.greeting);
  });
  // A cancelled receive leaves the ciphertext coming: a new one still gets
  // what follows.
  Locked([&] {
    // This cancels the application's receive on the TLS socket. The ciphertext receive that
    // StartHandshake posted on the transport is a separate one and goes on.
    EXPECT_EQ(AsyncSocket_CancelRecv(o.sock, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(AsyncSocket_RecvPartial(o.sock, o.buf, sizeof(o.buf), OnRecv, &o), 0);
    ASSERT_EQ(l.accepted.size(), 1u);
    static char more[] = "and more";
    AsyncSocket_Send(l.accepted[0]->sock, more, 8, nullptr, nullptr);
  });
  ASSERT_TRUE(WaitLocked([&] { return o.received == l.greeting + "and more"; }));
  // The forwarded slots.
  Locked([&] {
    EXPECT_EQ(AsyncSocket_GetFd(o.sock), -1);
    EXPECT_GT(AsyncSocket_GetPort(o.sock), 0);
    uint32_t dscp = 46;
    EXPECT_EQ(AsyncSocket_SetOption(o.sock, kFECAsyncOptionLayer, kFECAsyncOptionDscp, &dscp, 4),
              0);
    // A transport that refuses the ciphertext: the send fails with its code
    // and the chunk it could not take is freed (LSan).
    EXPECT_EQ(o.sock->vt->cancelCallbacks(o.sock), 0);
    static char last[] = "refused";
    // The socket is still connected, so SSL_write succeeds and the failure comes from the flush,
    // which passes on the transport's code unchanged.
    EXPECT_EQ(AsyncSocket_Send(o.sock, last, 7, nullptr, nullptr), ASOCKERR_INVAL);
    EXPECT_TRUE(Logged("faSSL: transport send failed, error 5"));
    AsyncSocket_Close(o.sock);
    // The state is tested before anything else, so a closed socket gives CLOSED and not the
    // NOTCONNECTED of the early send.
    EXPECT_EQ(AsyncSocket_Send(o.sock, last, 7, nullptr, nullptr), ASOCKERR_CLOSED);
    EXPECT_TRUE(Logged("faSSL: Send attempted on Closed socket"));
    // Closing cleared the transport pointer, so the calls that are normally passed on to the
    // transport have nowhere to go and answer for themselves.
    EXPECT_EQ(AsyncSocket_GetPort(o.sock), -1);
    EXPECT_EQ(AsyncSocket_SetOption(o.sock, kFECAsyncOptionLayer, 0, &dscp, 1), ASOCKERR_CLOSED);
    EXPECT_TRUE(
        Logged("faSSL: AsyncSslSocketSetOption: Option layer [66535], option [0] is not "
               "set because transport socket does not exist or not yet connected."));
  });
  ossl::SSL_CTX_free(ctx);
}

TEST_F(FecSslTest, ListenRefusals) {
  const std::string empty = Path("empty");
  std::filesystem::create_directories(empty);
  const std::string loose = Path("loose");
  std::filesystem::create_directories(loose);
  std::filesystem::copy_file(Path("srv.cert"), loose + "/srv.cert",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(Path("srv.key"), loose + "/srv.key",
                             std::filesystem::copy_options::overwrite_existing);
  // This folder holds a certificate and key that match, so the group write bit is the one thing
  // left to refuse. chmod sets it whatever the umask is.
  chmod((loose + "/srv.key").c_str(), 0664);
  const std::string mismatched = Path("mismatched");
  std::filesystem::create_directories(mismatched);
  std::filesystem::copy_file(Path("srv.cert"), mismatched + "/srv.cert",
                             std::filesystem::copy_options::overwrite_existing);
  // Both files load as PEM, but the key belongs to the other certificate, so the pair does not
  // match.
  std::filesystem::copy_file(Path("other.key"), mismatched + "/srv.key",
                             std::filesystem::copy_options::overwrite_existing);
  struct Case {
    const char* name;
    std::string dir;
    const char* line;
  } cases[] = {
      {"no files", empty, "faSSL: failed to load server certificate"},
      {"key writable by the group", loose, "faSSL: refusing the server key \"srv.key\""},
      {"key of another certificate", mismatched, "faSSL: failed to load server certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two of the cases expect the same log line, so lines from an earlier case have to be removed
    // before this one is judged.
    ClearCapturedLogLines();
    // Restored at the end of each turn, so every case starts from the original directory.
    InFolder here(c.dir);
    Listener& l = *Keep<Listener>();
    int error = 0;
    EXPECT_EQ(Listen(&l, true, nullptr, &error), 0);
    EXPECT_EQ(error, ASOCKERR_LISTEN);
    EXPECT_TRUE(Logged(c.line));
  }
  int error = 0;
  // The null client data is never used, because the descriptor is refused before anything else is
  // looked at.
  EXPECT_EQ(AsyncSslSocket_Listen(-1, OnAccept, nullptr, &params_, true, nullptr, nullptr, &error),
            nullptr);
  EXPECT_EQ(error, ASOCKERR_INVAL);
  EXPECT_TRUE(Logged("faSSL: AsyncSslSocket_Listen: no UDP socket to listen on"));
}

TEST_F(FecSslTest, GarbageInsteadOfAHandshake) {
  // A plain TCP echo behind the bridge sends our ClientHello back.
  kyx::testing::TcpPeer echo({"echo"});
  const int tcpPort = echo.port();
  ASSERT_GT(tcpPort, 0);
  LineProcess bridge(KYX_FEC_TCP_BRIDGE, {"fec-to-tcp", "127.0.0.1", std::to_string(tcpPort)});
  const int port = ListeningPort(bridge);
  ASSERT_GT(port, 0);
  Owner& o = *Keep<Owner>();
  ASSERT_NE(Connect(port, &o, nullptr), nullptr);
  ASSERT_TRUE(WaitLocked([&] { return !o.errors.empty(); }));
  Locked([&] {
    EXPECT_FALSE(o.connected);
    // The peer sent no usable TLS, and the owner still gets the same single code as for a
    // certificate that was turned down.
    EXPECT_EQ(o.errors, std::vector<int>{ASOCKERR_GENERIC});
  });
  EXPECT_TRUE(Logged("faSSL: SSL connection derailed, reason") ||
              Logged("faSSL: SSL connection failed, reason"));
}

TEST_F(FecSslTest, ThePeerKilledMidTransferReachesTheErrorHandler) {
  OpensslBehindBridge peer;
  ASSERT_TRUE(peer.Start(folder_->path()));
  Owner& o = *Keep<Owner>();
  ASSERT_NE(Connect(peer.udpPort, &o, nullptr), nullptr);
  ASSERT_TRUE(WaitLocked([&] { return o.connected; }));
  const std::string data = Lines(4 << 20, 11);
  Locked([&] { SendAll(o.sock, data); });
  // Waits for more than 64 KiB of the 4 MiB to come back, so that the kill falls in the middle of
  // a running transfer.
  ASSERT_TRUE(WaitLocked([&] { return o.received.size() > (64u << 10); }));
  // Killing the bridge takes away the FEC peer without any closing message. The client has to
  // learn of it from its transport, hence the longer wait below.
  peer.bridge->Kill();
  ASSERT_TRUE(WaitLocked([&] { return !o.errors.empty(); }, 60000));
  Locked([&] {
    // One error and no more: OnError closes the socket, and the close removes the transport's
    // error function, so nothing further can be forwarded.
    EXPECT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.sock, nullptr);
  });
  // The code is left open because ForwardError passes on whatever number the transport gave.
  EXPECT_TRUE(Logged("faSSL: AsyncSslSocket error "));
}

}  // namespace
