/*
 * Runs the socket wrapper against real TLS peers (GnuTLS, Python, the openssl program and
 * in-process clients) in both roles, and as a plain socket. The suite creates its certificates, a
 * certificate service and the library state once, and the tests share them. Small helpers turn
 * would-block results into poll waits, so the same echo routine works on blocking and non-blocking
 * sockets. Besides moving data, the tests check how failures appear to the caller: the return
 * value, the last socket error, the failure flag, and whether the descriptor stays open.
 */
#include "lib/ssl/ssl_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/preference.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/ssl/ssl_socket_bio.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/test_pki.h"
#include "lib/ssl/testing/tls_test_support.h"
#include "platform/socket.h"

namespace {

using kyx::testing::Logged;
using kyx::testing::OpenSslServer;
using kyx::testing::PeerProcess;
using kyx::testing::StartGnutlsEcho;
using kyx::testing::TestPki;
namespace plat = kyx::platform;

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool WaitFor(int fd, short events, int ms = 10000) {
  pollfd p{fd, events, 0};
  // True also when poll reports only an error or hang-up; the next read or write then shows what
  // happened. A timeout gives false.
  return poll(&p, 1, ms) == 1;
}

// Writes all of `data` through the wrapper of a non-blocking socket.
bool WriteAll(SSLSocket* s, const char* data, size_t n) {
  while (n > 0) {
    const int w = SSLSocket_Write(s, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
    } else if (plat::SocketLastError() == plat::kSocketWouldBlock) {
      // A TLS write may have to wait for incoming data, so the direction comes from the
      // connection. `data` and `n` are unchanged at this point, so the retry repeats the same
      // write, as OpenSSL requires by default.
      if (!WaitFor(s->fd, SSLSocket_WantsRead(s) ? POLLIN : POLLOUT)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads exactly n bytes; bytes TLS already holds are taken without waiting.
bool ReadExactly(SSLSocket* s, char* out, size_t n) {
  while (n > 0) {
    const int r = SSLSocket_Read(s, out, n);
    if (r > 0) {
      out += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && plat::SocketLastError() == plat::kSocketWouldBlock) {
      // Polling while TLS still holds decrypted bytes could wait for data that has already
      // arrived.
      if (SSLSocket_Pending(s) == 0 && !WaitFor(s->fd, POLLIN)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Lines of hex digits, for a line-oriented echo.
std::string RandomLines(size_t n, unsigned seed) {
  static const char digits[] = "0123456789abcdef";
  std::string s = RandomBytes(n, seed);
  for (size_t i = 0; i < n; ++i) {
    // Each line is 63 digits and a newline. A 64 KiB step is therefore exactly 1024 whole lines; a
    // step that ended in mid-line would leave a line echo waiting for the rest, and the read would
    // time out.
    s[i] = i % 64 == 63 ? '\n' : digits[static_cast<unsigned char>(s[i]) & 15];
  }
  return s;
}

// Sends `data` in 64 KiB steps and reads each step back.
void EchoThrough(SSLSocket* s, const std::string& data) {
  const size_t total = data.size();
  std::string back(65536, '\0');
  // Writing and reading take turns so that at most one step is in flight. If everything were sent
  // first, both sides could fill their buffers and wait for each other. A failed ASSERT leaves
  // only this function; the calling test goes on.
  for (size_t at = 0; at < total; at += 65536) {
    const size_t n = std::min<size_t>(65536, total - at);
    ASSERT_TRUE(WriteAll(s, data.data() + at, n)) << "write at " << at;
    ASSERT_TRUE(ReadExactly(s, back.data(), n)) << "read at " << at;
    ASSERT_EQ(memcmp(back.data(), data.data() + at, n), 0) << "bytes differ at " << at;
  }
}

class SslSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the certificates are made inside the folder, the service gets its paths
    // from it, and the library starts only when files, environment and service are ready.
    folder_ = new kyx::testing::TlsTestFolder;
    pki_ = new TestPki;
    ASSERT_TRUE(pki_->Make(folder_->path())) << "openssl could not make the certificates";
    // The server role's certificate and key, read through kyx-authsvc.
    const std::string ssl = folder_->SslFolder();
    kyx::testing::WriteWholeFile(ssl + "/zol.crt", pki_->Pem("leaf.crt"));
    kyx::testing::WriteWholeFile(ssl + "/zol.key", pki_->Pem("leaf.key"));
    Preference_Init();
    Preference_SetFromString("tessd.forceUseForStandaloneQRV=TRUE", true);
    const std::string socket = folder_->path() + "/authsvc.sock";
    setenv("KYX_AUTHSVC_SOCKET", socket.c_str(), 1);
    service_ = new PeerProcess;
    ASSERT_TRUE(service_->Start(
        {KYX_AUTHSVC_BINARY, "--socket", socket, "--allow-dir", folder_->path() + "/appdata/Tarvex",
         "--allow-uid", std::to_string(getuid())},
        folder_->path() + "/authsvc.out"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Start returns before the service is ready, so its output is polled every 5 ms for at most 10
    // seconds.
    while (service_->Output().find("listening") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "kyx-authsvc did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    setenv("KYX_SYSTEM_TRUST_FILE", pki_->Path("root.crt").c_str(), 1);
    SSL_Init(nullptr, nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    // Torn down in reverse order, with the folder last because the others keep their files in it.
    SSL_Exit();
    delete service_;
    delete pki_;
    delete folder_;
  }
  // Lines logged by an earlier test must not satisfy a later test's check.
  void SetUp() override { kyx::testing::ClearCapturedLogLines(); }
  // Restores the normal limit even when a test that shortened it stopped at a failed ASSERT.
  void TearDown() override { SSLSocket_SetConnectLimitForTest(0); }

  // A Python TLS peer (testdata/tls_peer.py); for a server mode, its port.
  static int StartPython(PeerProcess* p, const std::vector<std::string>& args) {
    std::vector<std::string> all = {KYX_PYTHON3, KYX_TLS_PEER};
    all.insert(all.end(), args.begin(), args.end());
    // A separate output file for each peer, so that the port line of an earlier one is never taken
    // for this one's.
    static int n = 0;
    const std::string out = pki_->Path("python" + std::to_string(n++) + ".out");
    EXPECT_TRUE(p->Start(all, out));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = p->Output();
      const size_t at = text.find("PORT ");
      // The newline must be there too: the file may be read while the number is only partly
      // written.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        return std::stoi(text.substr(at + 5));
      }
      // Any result but -1 means the peer has already ended, so there is no point in waiting out
      // the 10 seconds.
      if (p->Wait(std::chrono::milliseconds(0)) != -1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  static kyx::testing::TlsTestFolder* folder_;
  static TestPki* pki_;
  static PeerProcess* service_;
};
kyx::testing::TlsTestFolder* SslSocketTest::folder_ = nullptr;
TestPki* SslSocketTest::pki_ = nullptr;
PeerProcess* SslSocketTest::service_ = nullptr;

TEST_F(SslSocketTest, BlockingConnectEchoesThroughGnutls) {
  PeerProcess server;
  int port = 0;
  ASSERT_TRUE(StartGnutlsEcho(&server, *pki_, &port)) << server.Output();
  const int fd = kyx::testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  // Made non-blocking so that the connect limit can take effect and the echo goes through the
  // would-block paths.
  SetNonBlocking(fd);
  SSLSocket* s = SSLSocket_Create(fd, true);
  SSLPeerCheckParams params{};  // judged by the system engine, which trusts the root
  snprintf(params.hostName, sizeof params.hostName, "localhost");
  ASSERT_TRUE(SSLSocket_Connect(s, &params, SSL_GetDefaultContext()));
  EXPECT_EQ(params.status, 5);
  // The record lives on this test's stack, so the connection must have let go of it by now.
  EXPECT_EQ(ossl::SSL_get_ex_data(s->sslCnx, SSL_GetExDataIndex()), nullptr);
  EXPECT_EQ(s->encrypted, 1);
  // gnutls-serv echoes line by line.
  EchoThrough(s, RandomLines(1 << 20, 5));
  EXPECT_EQ(SSLSocket_Close(s), 0);
}

TEST_F(SslSocketTest, BlockingConnectEchoesThroughPython) {
  PeerProcess server;
  const int port =
      StartPython(&server, {"server-echo", pki_->Path("leaf.crt"), pki_->Path("leaf.key")});
  ASSERT_GT(port, 0) << server.Output();
  const int fd = kyx::testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  SetNonBlocking(fd);
  SSLSocket* s = SSLSocket_Create(fd, true);
  // Without a record no verification callback is installed for this connection; the context's own
  // settings apply.
  ASSERT_TRUE(SSLSocket_Connect(s, nullptr, SSL_GetDefaultContext()));
  // This peer echoes raw bytes, not lines, so arbitrary data will do: 8 MiB in 128 steps.
  EchoThrough(s, RandomBytes(8 << 20, 7));
  EXPECT_EQ(SSLSocket_Close(s), 0);
}

TEST_F(SslSocketTest, StepwiseConnectEchoesThroughGnutls) {
  PeerProcess server;
  int port = 0;
  ASSERT_TRUE(StartGnutlsEcho(&server, *pki_, &port)) << server.Output();
  const int fd = kyx::testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  SetNonBlocking(fd);
  SSLSocket* s = SSLSocket_Create(fd, true);
  ASSERT_TRUE(SSLSocket_PrepareConnect(s, nullptr, SSL_GetDefaultContext()));
  EXPECT_EQ(s->encrypted, 0);
  // With the server stopped nothing can answer the hello, so the first step
  // cannot finish: it must hand back and ask to read, whatever the timing.
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  EXPECT_EQ(SSLSocket_ConnectStep(s), 0);
  EXPECT_TRUE(SSLSocket_WantsRead(s));
  EXPECT_EQ(s->encrypted, 0);
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  int r = 0;
  do {
    // The wait comes before each step because the previous step returned 0; stepping again at once
    // would only spin.
    ASSERT_TRUE(WaitFor(fd, SSLSocket_WantsRead(s) ? POLLIN : POLLOUT));
  } while ((r = SSLSocket_ConnectStep(s)) == 0);
  ASSERT_EQ(r, 1);
  EXPECT_EQ(s->encrypted, 1);
  EchoThrough(s, RandomLines(1 << 20, 6));
  SSLSocket_Close(s);
}

TEST_F(SslSocketTest, ConnectToOpenSslServer) {
  OpenSslServer server;
  ASSERT_TRUE(server.Start(pki_->Path("s_server.out"),
                           {"-rev", "-cert", pki_->Path("leaf.crt"), "-key", pki_->Path("leaf.key"),
                            "-cert_chain", pki_->Path("inter.crt")}));
  const int fd = kyx::testing::ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // The socket stays blocking here, so the handshake can finish within the first step, without the
  // 100 ms sleeps.
  SSLSocket* s = SSLSocket_Create(fd, true);
  ASSERT_TRUE(SSLSocket_Connect(s, nullptr, SSL_GetDefaultContext()));
  // -rev answers each line reversed.
  ASSERT_EQ(SSLSocket_Write(s, "kyxservice\n", 11), 11);
  char back[64] = {};
  size_t got = 0;
  // The answer may come in pieces, so reading goes on until all 11 bytes are there: ten letters
  // and the newline.
  while (got < 11) {
    const int r = SSLSocket_Read(s, back + got, sizeof back - got);
    ASSERT_GT(r, 0);
    got += static_cast<size_t>(r);
  }
  EXPECT_EQ(std::string(back, 10), "ecivresxyk");
  SSLSocket_Close(s);
}

// Our server role (the default context, certificates through kyx-authsvc)
// against Python's ssl module: 8 MiB echoed.
TEST_F(SslSocketTest, AcceptEchoesToPython) {
  int port = 0;
  const int listener = kyx::testing::ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  PeerProcess client;
  ASSERT_TRUE(client.Start(
      {KYX_PYTHON3, KYX_TLS_PEER, "client-echo", std::to_string(port), std::to_string(8 << 20)},
      pki_->Path("python-client.out")));
  const int fd = kyx::testing::AcceptWithin(listener, 10000);
  close(listener);
  ASSERT_GE(fd, 0);
  SSLSocket* s = SSLSocket_Create(fd, true);
  // On this blocking socket the single accept call waits for the client and carries the handshake
  // through.
  ASSERT_TRUE(SSLSocket_AcceptDefault(s));
  std::vector<char> buffer(65536);
  size_t echoed = 0;
  while (true) {
    const int r = SSLSocket_Read(s, buffer.data(), buffer.size());
    // The end of the TLS session arrives as -1, not 0; the checks after the loop tell it from a
    // real failure.
    if (r <= 0) break;
    ASSERT_EQ(SSLSocket_Write(s, buffer.data(), static_cast<size_t>(r)), r);
    echoed += static_cast<size_t>(r);
  }
  EXPECT_EQ(echoed, static_cast<size_t>(8 << 20));
  // The client's close_notify ends the stream as a disconnect.
  EXPECT_EQ(s->sslError, SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(plat::SocketLastError(), plat::kSocketConnectionReset);
  SSLSocket_Close(s);  // our close_notify ends the client's unwrap
  EXPECT_NE(client.Wait(std::chrono::seconds(10)), -1);
  EXPECT_NE(client.Output().find("OK"), std::string::npos) << client.Output();
}

// The stepwise accept driven by poll(2), against `openssl s_client`.
TEST_F(SslSocketTest, StepwiseAcceptServesOpenSslClient) {
  const std::string input = RandomBytes(200000, 3);
  kyx::testing::WriteWholeFile(pki_->Path("s_client.in"), input);
  int port = 0;
  const int listener = kyx::testing::ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  PeerProcess client;
  // -quiet keeps the client running after its input ends, so it can still receive the answer.
  // -nocommands stops it from taking random input bytes for its interactive commands.
  ASSERT_TRUE(client.Start({KYX_OPENSSL_PROGRAM, "s_client", "-quiet", "-nocommands", "-connect",
                            "127.0.0.1:" + std::to_string(port)},
                           pki_->Path("s_client.out"), {}, pki_->Path("s_client.in")));
  const int fd = kyx::testing::AcceptWithin(listener, 10000);
  close(listener);
  ASSERT_GE(fd, 0);
  SetNonBlocking(fd);
  SSLSocket* s = SSLSocket_Create(fd, true);
  ASSERT_TRUE(SSLSocket_PrepareAccept(s, SSL_GetDefaultContext()));
  // The flag is already set although no handshake step has run, unlike after preparing a connect.
  EXPECT_EQ(s->encrypted, 1);
  int r = 0;
  while ((r = SSLSocket_AcceptStep(s)) == 0) {
    ASSERT_TRUE(WaitFor(fd, SSLSocket_WantsRead(s) ? POLLIN : POLLOUT));
  }
  ASSERT_EQ(r, 1);
  std::string got(input.size(), '\0');
  ASSERT_TRUE(ReadExactly(s, got.data(), got.size()));
  EXPECT_EQ(got, input);
  const std::string answer = "served by kyx\n";
  ASSERT_TRUE(WriteAll(s, answer.data(), answer.size()));
  // The client prints on its own schedule, so its output is polled before the session is closed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (client.Output().find(answer) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(client.Output().find(answer), std::string::npos);
  SSLSocket_Close(s);
}

// A server that takes the connection and never answers: the connect gives
// up at its limit, and the wrapper refuses all I/O afterwards.
TEST_F(SslSocketTest, SilentServerConnectGivesUp) {
  int port = 0;
  const int listener = kyx::testing::ListenLoopback(&port);
  ASSERT_GE(listener, 0);
  // The kernel completes the TCP connection from the listen queue although nobody calls accept, so
  // only the TLS handshake is left without an answer.
  const int fd = kyx::testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  SetNonBlocking(fd);
  SSLSocket_SetConnectLimitForTest(300);
  SSLSocket* s = SSLSocket_Create(fd, true);
  SSLPeerCheckParams params{};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SSLSocket_Connect(s, &params, SSL_GetDefaultContext()));
  // Only the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // The 2 is SSL_ERROR_WANT_READ: the connect was still waiting for data when time ran out, and no
  // TLS error had occurred.
  EXPECT_TRUE(Logged("SSL: connect failed (2)"));
  EXPECT_EQ(s->connectFailed, 1);
  EXPECT_EQ(ossl::SSL_get_ex_data(s->sslCnx, SSL_GetExDataIndex()), nullptr);
  char b[16];
  // Cleared so that the following check sees an error set by the read itself, not one left from
  // the connect.
  plat::SetSocketLastError(0);
  EXPECT_EQ(SSLSocket_Read(s, b, sizeof b), -1);
  EXPECT_EQ(plat::SocketLastError(), plat::kSocketAccessDenied);
  EXPECT_EQ(SSLSocket_Write(s, b, sizeof b), -1);
  EXPECT_EQ(plat::SocketLastError(), plat::kSocketAccessDenied);
  int passed = 0;
  EXPECT_EQ(SSLSocket_ReadWithFd(s, b, sizeof b, &passed), -1);
  // The descriptor result is reset even when the read is refused.
  EXPECT_EQ(passed, -1);
  SSLSocket_Close(s);
  close(listener);
}

TEST_F(SslSocketTest, GarbageFromClientFailsTheAccept) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const char garbage[] = "GET / HTTP/1.0\r\n\r\nthis is not TLS at all, not even close\r\n";
  // The bytes are in the socket buffer before the accept starts, so the blocking call has
  // something to reject and cannot hang. The count includes the terminating NUL.
  ASSERT_EQ(write(pair[1], garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
  SSLSocket* s = SSLSocket_Create(pair[0], true);
  EXPECT_FALSE(SSLSocket_AcceptDefault(s));
  EXPECT_EQ(s->connectFailed, 1);
  char b[16];
  EXPECT_EQ(SSLSocket_Read(s, b, sizeof b), -1);
  EXPECT_EQ(plat::SocketLastError(), plat::kSocketAccessDenied);
  SSLSocket_Close(s);
  // Only the peer's end is closed by hand; the wrapper was created as the owner of the other.
  close(pair[1]);
}

TEST_F(SslSocketTest, PeerCloseNotifyReadsAsDisconnect) {
  PeerProcess server;
  const int port =
      StartPython(&server, {"server-close-notify", pki_->Path("leaf.crt"), pki_->Path("leaf.key")});
  ASSERT_GT(port, 0) << server.Output();
  const int fd = kyx::testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  timeval limit{10, 0};
  // A guard for the blocking reads: if the close is never noticed, the read gives up after 10
  // seconds as would-block and the checks below fail instead of hanging.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSLSocket* s = SSLSocket_Create(fd, true);
  ASSERT_TRUE(SSLSocket_Connect(s, nullptr, SSL_GetDefaultContext()));
  std::string got;
  char b[4096];
  int r = 0;
  // A would-block left over from the handshake must not survive the close.
  plat::SetSocketLastError(plat::kSocketWouldBlock);
  while ((r = SSLSocket_Read(s, b, sizeof b)) > 0) got.append(b, static_cast<size_t>(r));
  // Data sent before the close_notify must be delivered in full before the disconnect is reported.
  EXPECT_EQ(got, std::string(1000, 'x'));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(s->sslError, SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(plat::SocketLastError(), plat::kSocketConnectionReset);
  SSLSocket_Close(s);
}

TEST_F(SslSocketTest, PeerKilledWhileWeRead) {
  OpenSslServer server;
  ASSERT_TRUE(server.Start(pki_->Path("s_server.out"), {"-rev", "-cert", pki_->Path("leaf.crt"),
                                                        "-key", pki_->Path("leaf.key")}));
  const int fd = kyx::testing::ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSLSocket* s = SSLSocket_Create(fd, true);
  ASSERT_TRUE(SSLSocket_Connect(s, nullptr, SSL_GetDefaultContext()));
  std::thread killer([&] {
    // The delay gives the main thread time to block in its read, so the peer goes away during the
    // read and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.process().Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  char b[64];
  plat::SetSocketLastError(plat::kSocketWouldBlock);
  EXPECT_EQ(SSLSocket_Read(s, b, sizeof b), -1);
  // Five seconds is well below the 10-second receive timeout, so passing shows that the peer's
  // end, not the timeout, woke the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(plat::SocketLastError(), plat::kSocketConnectionReset);
  // The thread uses `server` by reference, so it must finish before the test returns.
  killer.join();
  SSLSocket_Close(s);
}

TEST_F(SslSocketTest, PeerResetDuringWritesRaisesNoSignal) {
  PeerProcess server;
  const int port =
      StartPython(&server, {"server-reset", pki_->Path("leaf.crt"), pki_->Path("leaf.key")});
  ASSERT_GT(port, 0) << server.Output();
  const int fd = kyx::testing::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  SSLSocket* s = SSLSocket_Create(fd, true);
  ASSERT_TRUE(SSLSocket_Connect(s, nullptr, SSL_GetDefaultContext()));
  const std::string block(65536, 'z');
  int r = 0;
  // The first writes may succeed because they only reach the kernel's buffer. Writing goes on,
  // with a short pause for the reset to arrive, until one fails or 2000 tries have passed. A
  // SIGPIPE on the way would by default end the whole test process.
  for (int i = 0; i < 2000 && r >= 0; ++i) {
    r = SSLSocket_Write(s, block.data(), block.size());
    if (r >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(r, -1);
  const plat::SocketError e = plat::SocketLastError();
  // Which error appears depends on timing: the write that first meets the reset reports it, while
  // a later one finds the pipe closed.
  EXPECT_TRUE(e == plat::kSocketConnectionReset || e == plat::kSocketPipeClosing) << e;
  SSLSocket_Close(s);  // the shutdown to a reset peer raises nothing either
}

TEST_F(SslSocketTest, PlainWrapper) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  SSLSocket* s = SSLSocket_Create(pair[0], false);
  ASSERT_EQ(write(pair[1], "abc", 3), 3);
  EXPECT_TRUE(WaitFor(pair[0], POLLIN));
  EXPECT_EQ(SSLSocket_Pending(s), 0);
  char b[8];
  // A value the call never stores, so the check for -1 proves that it was written.
  int passed = 7;
  EXPECT_EQ(SSLSocket_ReadWithFd(s, b, sizeof b, &passed), 3);
  EXPECT_EQ(passed, -1);
  EXPECT_EQ(SSLSocket_Write(s, "de", 2), 2);
  ASSERT_EQ(read(pair[1], b, sizeof b), 2);
  // The three bytes have been read and nothing else is coming, so a blocking read would hang here.
  SetNonBlocking(pair[0]);
  passed = 7;
  EXPECT_EQ(SSLSocket_ReadWithFd(s, b, sizeof b, &passed), -1);
  EXPECT_EQ(plat::SocketLastError(), plat::kSocketWouldBlock);
  EXPECT_EQ(passed, -1);
  EXPECT_EQ(SSLSocket_Close(s), 0);
  // F_GETFD fails on a closed descriptor, so this shows that a wrapper without the close flag
  // leaves it open.
  EXPECT_NE(fcntl(pair[0], F_GETFD), -1) << "the descriptor was closed";
  // A second wrapper on the same descriptor, again created without ownership, so that the later
  // call alone causes the close.
  SSLSocket* owning = SSLSocket_Create(pair[0], false);
  SSLSocket_SetCloseOnShutdown(owning);
  EXPECT_EQ(SSLSocket_Close(owning), 0);
  EXPECT_EQ(fcntl(pair[0], F_GETFD), -1);
  close(pair[1]);
}

// Two servers with certificates of their own; two threads connect at once on
// the default context, each trusting only its own server. Each connection is
// judged by its own list.
TEST_F(SslSocketTest, TrustedListsStayWithTheirConnection) {
  ASSERT_TRUE(kyx::testing::MakeSelfSigned(folder_->path(), "a"));
  ASSERT_TRUE(kyx::testing::MakeSelfSigned(folder_->path(), "b"));
  // With no system trust file to fall back on, a connection can succeed only through the list in
  // its own record.
  setenv("KYX_SYSTEM_TRUST_FILE", pki_->Path("no-such-store.pem").c_str(), 1);
  constexpr int kRounds = 12;
  OpenSslServer servers[2];
  const char* names[2] = {"a", "b"};
  std::string pems[2];
  for (int i = 0; i < 2; ++i) {
    // Each server takes exactly as many connections as its thread makes, so it ends by itself
    // after the last round.
    ASSERT_TRUE(servers[i].Start(
        pki_->Path(std::string("s_server_") + names[i] + ".out"),
        {"-rev", "-cert", pki_->Path(std::string(names[i]) + ".crt"), "-key",
         pki_->Path(std::string(names[i]) + ".key"), "-naccept", std::to_string(kRounds)}));
    pems[i] = pki_->Pem(std::string(names[i]) + ".crt");
  }
  std::atomic<int> failures{0};
  auto run = [&](int i) {
    // The record holds a pointer to this array, which in turn points into `pems`; both stay
    // unchanged while the connects run.
    const char* list[] = {pems[i].c_str()};
    for (int round = 0; round < kRounds; ++round) {
      const int fd = kyx::testing::ConnectLoopback(servers[i].port());
      if (fd < 0) {
        ++failures;
        continue;
      }
      SSLSocket* s = SSLSocket_Create(fd, true);
      SSLPeerCheckParams params{};
      snprintf(params.hostName, sizeof params.hostName, "localhost");
      params.trustedCertificates = list;
      params.trustedCount = 1;
      // The status is looked at only after a successful connect. Failures are counted, because a
      // failed ASSERT would leave only the thread's function.
      if (!SSLSocket_Connect(s, &params, SSL_GetDefaultContext()) || params.status != 5) {
        ++failures;
      }
      SSLSocket_Close(s);
    }
  };
  std::thread t0(run, 0), t1(run, 1);
  t0.join();
  t1.join();
  EXPECT_EQ(failures.load(), 0);
  // Put back for the tests that follow, and only after both threads have ended, since changing the
  // environment while another thread reads it is unsafe.
  setenv("KYX_SYSTEM_TRUST_FILE", pki_->Path("root.crt").c_str(), 1);
}

// 32 accepts on the default context at once, each loading its certificates
// again, while in-process clients connect.
TEST_F(SslSocketTest, ConcurrentAcceptsWhileCertificatesReload) {
  constexpr int kThreads = 32;
  // The clients use a context of their own, so the reloads of the default context are exercised by
  // the accepts alone. By default such a context does not verify the server's certificate.
  SSL_CTX* clientCtx = ossl::SSL_CTX_new(ossl::TLS_method());
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop moves on while the thread runs.
    threads.emplace_back([&, i] {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
      // The client needs its own thread: both ends are blocking, and each side of the handshake
      // waits for the other.
      std::thread client([&, fd = pair[1]] {
        SSL* c = ossl::SSL_new(clientCtx);
        SSLAttachSocketBio(c, fd);  // no SIGPIPE when our side has closed
        if (ossl::SSL_connect(c) == 1) {
          char b = 0;
          // Waiting for one byte keeps the client's end in use until the server has sent its
          // answer.
          ossl::SSL_read(c, &b, 1);
        }
        ossl::SSL_free(c);
        ossl::ERR_clear_error();
      });
      SSLSocket* s = SSLSocket_Create(pair[0], true);
      if (SSLSocket_AcceptDefault(s)) {
        const char one = static_cast<char>('a' + i % 26);
        if (SSLSocket_Write(s, &one, 1) == 1) ++served;
      }
      // Closed before the join: if the accept failed, the client is still waiting in its
      // handshake, and only the closed socket lets it end.
      SSLSocket_Close(s);
      client.join();
      close(pair[1]);
    });
  }
  for (std::thread& t : threads) t.join();
  ossl::SSL_CTX_free(clientCtx);
  // A thread that could not get its socket pair returns early without counting, so that shows up
  // here as well.
  EXPECT_EQ(served.load(), kThreads);
}

TEST_F(SslSocketTest, LengthsBeyondIntMaxAreClamped) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread client([fd = pair[1]] {
    SSL_CTX* ctx = ossl::SSL_CTX_new(ossl::TLS_method());
    SSL* c = ossl::SSL_new(ctx);
    SSLAttachSocketBio(c, fd);
    if (ossl::SSL_connect(c) == 1) ossl::SSL_write(c, "hello", 5);
    char b[8];
    // Keeps the client's connection alive until the server closes; that close is what ends this
    // read.
    ossl::SSL_read(c, b, sizeof b);
    ossl::SSL_free(c);
    ossl::SSL_CTX_free(ctx);
    ossl::ERR_clear_error();
  });
  SSLSocket* s = SSLSocket_Create(pair[0], true);
  ASSERT_TRUE(SSLSocket_AcceptDefault(s));
  char b[16];
  // A length that would turn negative as an int still reads what came.
  const size_t huge = static_cast<size_t>(UINT32_MAX) + 8;
  // The small buffer is enough despite the huge length, because the client sends only five bytes
  // and a TLS read returns what has arrived instead of waiting to fill the length.
  EXPECT_EQ(SSLSocket_Read(s, b, huge), 5);
  EXPECT_EQ(std::string(b, 5), "hello");
  // The close must come before the join, because the client thread is waiting in its last read.
  SSLSocket_Close(s);
  client.join();
  close(pair[1]);
}

}  // namespace
