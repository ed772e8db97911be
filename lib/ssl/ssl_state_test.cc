/*
 * Drives the process-wide TLS state through start, use and exit, and checks what it leaves behind:
 * log lines, context options, file paths, Diffie-Hellman groups and the outcome of real
 * handshakes. The fixture prepares a fresh folder, a self-signed certificate and the preferences.
 * A test then sets its preference items and files before it starts the library, because start-up
 * is when they take effect, and the fixture exits the library afterwards. Peer tests go one step
 * further and let an external client negotiate with the default context, so that the result is
 * seen from the other end.
 */
#include "lib/ssl/ssl_state.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/preference.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/ssl/ssl_state_internal.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/tls_test_support.h"

namespace {

using kyx::testing::PeerProcess;
using kyx::testing::TlsTestFolder;

// Counts matching lines, not matches: `text` may stand anywhere in a line, and a line holding it
// twice still counts once. The count covers what was captured since the last clear.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const kyx::testing::CapturedLine& line : kyx::testing::CapturedLogLines()) {
    if (line.text.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Writes `dh` as PEM parameters to `path`.
void Write(DH* dh, const std::string& path) {
  // `dh` stays with its owner; only the BIO is freed here. Callers can therefore pass parameters
  // that belong to the library. A failed open returns from this helper alone, and the calling test
  // goes on.
  BIO* bio = ossl::BIO_new_file(path.c_str(), "w");
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(ossl::PEM_write_bio_DHparams(bio, dh), 1);
  ossl::BIO_free(bio);
}

// Each test runs in a process of its own (CTest runs them one by one), so
// that the once-per-process protocol mask and lists follow its settings.
class SslStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kyx::testing::MakeSelfSigned(folder_.path(), "server"));
    // SSL_Init makes this call too, but a test body adds its items with Set before that, so the
    // preferences must be up already.
    Preference_Init();
  }
  // Also fits tests that never started the library or have already exited it, since SSL_Exit
  // returns at once when nothing is started.
  void TearDown() override { SSL_Exit(); }

  // Sets preference items ("key=value") before SSL_Init reads them.
  void Set(const std::string& item) { Preference_SetFromString(item.c_str(), true); }

  // The certificate goes in before the key, because OpenSSL checks a key against the certificate
  // already in the context and refuses a mismatch. Both files come from SetUp, which made them
  // under the name "server".
  void UseServerCertificate(SSL_CTX* ctx) {
    ASSERT_EQ(ossl::SSL_CTX_use_certificate_file(ctx, (folder_.path() + "/server.crt").c_str(),
                                                 SSL_FILETYPE_PEM),
              1);
    ASSERT_EQ(ossl::SSL_CTX_use_PrivateKey_file(ctx, (folder_.path() + "/server.key").c_str(),
                                                SSL_FILETYPE_PEM),
              1);
  }

  // Built before SetUp and removed after TearDown, so the folder outlasts the library's use of it.
  TlsTestFolder folder_;
};

TEST_F(SslStateTest, ExitWithoutInitDoesNothing) {
  SSL_Exit();
  EXPECT_FALSE(SSL_IsInitialized());
  EXPECT_EQ(SSL_GetDefaultContext(), nullptr);
  // Holds only in a process that has never started the library: SSL_Exit keeps the index, as
  // OpenSSL cannot take one back.
  EXPECT_EQ(SSL_GetExDataIndex(), -1);
}

TEST_F(SslStateTest, SixteenThreadsStartOnce) {
  kyx::testing::ClearCapturedLogLines();
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([] { SSL_Init(nullptr, nullptr, nullptr); });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(SSL_IsInitialized());
  // This line is logged inside the locked part of SSL_Init, after the second check of the started
  // flag. A count of one shows that the other fifteen threads left at one of the two checks
  // without repeating the start.
  EXPECT_EQ(CountLines("lib/ssl: OpenSSL using RAND_SSLeay for RAND"), 1u);
  EXPECT_NE(SSL_GetDefaultContext(), nullptr);
  EXPECT_GE(SSL_GetExDataIndex(), 0);
}

TEST_F(SslStateTest, FiftyStartsAndExitsEachHandshake) {
  for (int i = 0; i < 50; ++i) {
    SSL_Init(nullptr, nullptr, nullptr);
    ASSERT_TRUE(SSL_IsInitialized());
    SSL_CTX* server = SSL_GetDefaultContext();
    // SSL_Exit frees the default context together with its certificate, so each round has to load
    // both files into the new one.
    UseServerCertificate(server);
    SSL_CTX* client = ossl::SSL_CTX_new(ossl::SSLv23_method());
    EXPECT_TRUE(kyx::testing::HandshakeInMemory(server, client)) << i;
    ossl::SSL_CTX_free(client);
    SSL_Exit();
    ASSERT_FALSE(SSL_IsInitialized());
  }
}

TEST_F(SslStateTest, CallbackGivesTheFolderWithoutTheLock) {
  // Static, so that the lambda needs no capture; only a captureless lambda converts to the plain
  // function pointer SSL_Init takes.
  static std::atomic<bool> called{false};
  SSL_Init(
      [](const char* libDir, const char* arg) -> char* {
        EXPECT_EQ(libDir, nullptr);
        EXPECT_STREQ(arg, "libdir");
        EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(kyx::ssl::StateLock()));
        called = true;
        return nullptr;  // the usual places
      },
      nullptr, "libdir");
  EXPECT_TRUE(called);
  EXPECT_TRUE(SSL_IsInitialized());
}

TEST_F(SslStateTest, DefaultContextOptions) {
  Set("tls.protocols=TLS1.1, tls1.2");
  SSL_Init(nullptr, nullptr, nullptr);
  const uint64_t options = ossl::SSL_CTX_get_options(SSL_GetDefaultContext());
  // The mask leaves just the protocol bits, since the context carries other options as well. The
  // two tokens, in mixed case, clear the bits for TLS 1.1 and 1.2; the other three stay set.
  EXPECT_EQ(options & (SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 |
                       SSL_OP_NO_TLSv1_3),
            uint64_t{SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_3});
  for (uint64_t bit : {uint64_t{SSL_OP_CIPHER_SERVER_PREFERENCE}, uint64_t{SSL_OP_NO_COMPRESSION},
                       uint64_t{SSL_OP_NO_TICKET}, uint64_t{SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS}}) {
    EXPECT_NE(options & bit, 0u) << std::hex << bit;
  }
  // The 1.0.2 number of "no TLS 1.2" is another option in OpenSSL 3.
  EXPECT_EQ(options & SSL_OP_NO_ANTI_REPLAY, 0u);
  EXPECT_EQ(ossl::SSL_CTX_get_session_cache_mode(SSL_GetDefaultContext()), SSL_SESS_CACHE_OFF);
  EXPECT_NE(ossl::SSL_CTX_get_mode(SSL_GetDefaultContext()) & SSL_MODE_AUTO_RETRY, 0);
  // The flags add up as 0x02000000 (SSLv3) + 0x04000000 (TLS 1.0) + 0x20000000 (TLS 1.3). The list
  // appears as it was written, with its case and blank kept.
  EXPECT_EQ(CountLines("lib/ssl: protocol list TLS1.1, tls1.2 (openssl flags 0x26000000)"), 1u)
      << "SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_3";
}

struct ProtocolCase {
  const char* text;
  uint64_t enabled;  // of the four named bits
};

// Needs no started library, as the mask depends on the text alone. For "tls1.0 tls1.2" the bits of
// SSLv3, TLS 1.1 and TLS 1.3 remain, which is 0x32000000. The last two rows show that empty tokens
// are skipped and that a token must match whole: neither "tls1.2x" nor "tls1." enables anything.
TEST(SslProtocolsTest, TokensEnableTheirProtocols) {
  const uint64_t all =
      SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
  const ProtocolCase cases[] = {
      {"TLS1.1, tls1.2", SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
      {"ssl3", SSL_OP_NO_SSLv3},
      {"tls1.0 tls1.2", SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_2},
      {"bogus", 0},
      {"", 0},
      {"tls1.3", 0},
      {",,tls1.2,,", SSL_OP_NO_TLSv1_2},
      {"tls1.2x tls1.", 0},
  };
  for (const ProtocolCase& c : cases) {
    EXPECT_EQ(SSLProtocolMaskFromText(c.text), all & ~c.enabled) << '"' << c.text << '"';
  }
  EXPECT_EQ(SSLProtocolMaskFromText(nullptr), all);
}

// Diffie-Hellman parameters by size, from files and built in.
class SslDHTest : public SslStateTest {
 protected:
  // Gives 0 for null, so a missing group fails the size comparison instead of crashing the test.
  static int Bits(DH* dh) { return dh != nullptr ? ossl::DH_bits(dh) : 0; }
};

TEST_F(SslDHTest, SizeFollowsTheKeyLength) {
  SSL_Init(nullptr, nullptr, nullptr);
  // Both limits belong to the smaller group: 1024 still gives 1024 bits and 2048 still gives 2048,
  // while 1536 and 3072 move up to the next size. Above 4096 the largest group serves.
  const std::pair<int, int> cases[] = {{512, 1024},  {1024, 1024}, {1536, 2048},
                                       {2048, 2048}, {3072, 4096}, {8192, 4096}};
  for (auto [asked, given] : cases) {
    EXPECT_EQ(Bits(SSLTempDHCallback(nullptr, 0, asked)), given) << asked;
  }
  // Made once: the same parameters every time.
  EXPECT_EQ(SSLTempDHCallback(nullptr, 0, 2048), SSLTempDHCallback(nullptr, 0, 1536));
}

TEST_F(SslDHTest, BuiltInGroupsPassTheOpenSSLCheck) {
  SSL_Init(nullptr, nullptr, nullptr);
  for (int bits : {1024, 2048, 4096}) {
    const std::string path = folder_.path() + "/builtin" + std::to_string(bits) + ".pem";
    Write(SSLTempDHCallback(nullptr, 0, bits), path);
    const std::string out = kyx::testing::RunShell(std::string(KYX_OPENSSL_PROGRAM) +
                                                   " dhparam -check -noout -in " + path + " 2>&1");
    EXPECT_NE(out.find("DH parameters appear to be ok."), std::string::npos) << bits << ": " << out;
  }
}

TEST_F(SslDHTest, FileIsReadOnceAndPreferred) {
  const std::string ssl = folder_.SslFolder();
  SSL_Init(nullptr, nullptr, nullptr);
  // A 1024-bit file: the built-in prime with generator 5, so its use shows.
  DH* builtIn1024 = SSLTempDHCallback(nullptr, 0, 1024);
  const BIGNUM* p = ossl::DH_get0_p(builtIn1024);
  unsigned char prime[128];
  // Guards the copy below: 1024 bits fill exactly the 128 bytes of `prime`, and a longer number
  // would run past its end.
  ASSERT_EQ(ossl::BN_num_bits(p), 1024);
  ASSERT_EQ(ossl::BN_bn2bin(p, prime), 128);
  // The prime had to be copied first, because the exit drops the parameters that own it. The exit
  // also forgets which files were tried; without it the files written below would not be looked
  // at.
  SSL_Exit();

  DH* custom = ossl::DH_new();
  unsigned char five = 5;
  // On success the DH object takes over both numbers, so freeing `custom` later frees them too.
  // The functions still work after SSL_Exit, which leaves OpenSSL loaded.
  ossl::DH_set0_pqg(custom, ossl::BN_bin2bn(prime, 128, nullptr), nullptr,
                    ossl::BN_bin2bn(&five, 1, nullptr));
  Write(custom, ssl + "/dh1024.pem");
  ossl::DH_free(custom);
  kyx::testing::WriteWholeFile(ssl + "/dh4096.pem", "not parameters\n");

  kyx::testing::ClearCapturedLogLines();
  SSL_Init(nullptr, nullptr, nullptr);
  DH* fromFile = SSLTempDHCallback(nullptr, 0, 1024);
  ASSERT_NE(fromFile, nullptr);
  const BIGNUM* g = nullptr;
  ossl::DH_get0_pqg(fromFile, nullptr, nullptr, &g);
  EXPECT_EQ(ossl::BN_get_word(g), 5u);
  // A bad file is logged once and the built-in group serves.
  EXPECT_EQ(Bits(SSLTempDHCallback(nullptr, 0, 4096)), 4096);
  EXPECT_EQ(Bits(SSLTempDHCallback(nullptr, 0, 4096)), 4096);
  EXPECT_EQ(CountLines("Error reading DH parameter file \"" + ssl + "/dh4096.pem\"."), 1u);

  // dh2048.pem is missing at the first request; written afterwards, it is
  // never read (a 1024-bit group in it would show).
  EXPECT_EQ(Bits(SSLTempDHCallback(nullptr, 0, 2048)), 2048);
  Write(fromFile, ssl + "/dh2048.pem");
  EXPECT_EQ(Bits(SSLTempDHCallback(nullptr, 0, 2048)), 2048);
}

TEST_F(SslStateTest, StartsWithoutAnApplicationDataFolder) {
  // A folder that cannot exist: as for a process that may not create it.
  setenv("KYX_COMMON_APPDATA_DIR", "/dev/null/kyx", 1);
  // The variable has to be set before this call, because the paths are worked out once, during
  // start-up.
  SSL_Init(nullptr, nullptr, nullptr);
  EXPECT_TRUE(SSL_IsInitialized());
  kyx::ssl::StateLockHolder hold;
  EXPECT_TRUE(kyx::ssl::Files().certificate.empty());
  EXPECT_TRUE(kyx::ssl::Files().key.empty());
  EXPECT_EQ(ossl::DH_bits(SSLTempDHCallback(nullptr, 0, 1024)), 1024);
}

TEST_F(SslStateTest, FilePathsAreInTheSslFolder) {
  SSL_Init(nullptr, nullptr, nullptr);
  // Files() is guarded by the state lock, so it is held while the paths are read. The files
  // themselves need not exist; start-up only composes their names.
  kyx::ssl::StateLockHolder hold;
  const std::string ssl = folder_.path() + "/appdata/Tarvex/SSL/";
  EXPECT_EQ(kyx::ssl::Files().certificate, ssl + "zol.crt");
  EXPECT_EQ(kyx::ssl::Files().key, ssl + "zol.key");
  EXPECT_EQ(kyx::ssl::Files().dh[0], ssl + "dh1024.pem");
  EXPECT_EQ(kyx::ssl::Files().dh[1], ssl + "dh2048.pem");
  EXPECT_EQ(kyx::ssl::Files().dh[2], ssl + "dh4096.pem");
}

TEST(SslFipsDeathTest, RequestWithoutFipsSupportStops) {
  // Forked children: the test's folder is made once, here, and removed by
  // this process (a re-executed child would leave its own behind).
  GTEST_FLAG_SET(death_test_style, "fast");
  TlsTestFolder folder;
  // Requested before the start, FIPS mode is merely noted, and it is SSL_Init that stops the
  // process. The next block reverses the order, so SSL_SetFIPSMode itself stops it, with a
  // different message.
  EXPECT_DEATH(
      {
        SSL_SetFIPSMode();
        SSL_Init(nullptr, nullptr, nullptr);
      },
      "SSL Error: FIPS APIs are not available.");
  EXPECT_DEATH(
      {
        SSL_Init(nullptr, nullptr, nullptr);
        SSL_SetFIPSMode();
      },
      "SSL Error: FIPS_mode_set is missing.");
  EXPECT_FALSE(SSL_IsFIPSMode());
  // The requests above were made in the children and never reached this process. Had one done so,
  // this start would stop as well.
  SSL_Init(nullptr, nullptr, nullptr);
  EXPECT_FALSE(SSL_IsFIPSMode());
  SSL_Exit();
}

// The default context as a TLS server against `openssl s_client`.
class SslPeerTest : public SslStateTest {
 protected:
  // Starts the library if needed and runs one handshake on its default context. Preference items
  // must be set before the first call. A second call in the same test reuses the running context
  // and loads the same certificate again.
  std::string Serve(const std::vector<std::string>& clientArgs, bool* accepted,
                    const std::vector<std::string>& clientEnv = {}) {
    SSL_Init(nullptr, nullptr, nullptr);
    SSL_CTX* ctx = SSL_GetDefaultContext();
    UseServerCertificate(ctx);
    std::string error;
    // `error` is appended by reference once the handshake call has returned, so the text holds
    // what that call wrote into it.
    return kyx::testing::ServeOneHandshake(ctx, folder_.path(), clientArgs, accepted, clientEnv,
                                           &error) +
           "\nserver: " + error;
  }
};

TEST_F(SslPeerTest, Tls12GetsEcdheGcmOnTheFirstCurve) {
  bool accepted = false;
  const std::string out = Serve({"-tls1_2", "-brief"}, &accepted);
  EXPECT_TRUE(accepted) << out;
  EXPECT_NE(out.find("Protocol version: TLSv1.2"), std::string::npos) << out;
  EXPECT_NE(out.find("Ciphersuite: ECDHE-RSA-AES256-GCM-SHA384"), std::string::npos) << out;
  EXPECT_NE(out.find("Server Temp Key: ECDH, secp521r1, 521 bits"), std::string::npos) << out;
}

TEST_F(SslPeerTest, Tls13AndTls11AreRefused) {
  for (const char* version : {"-tls1_3", "-tls1_1"}) {
    // Starts as true, so the check below passes only when the handshake helper has really reported
    // a refusal.
    bool accepted = true;
    const std::string out = Serve({version, "-brief"}, &accepted);
    EXPECT_FALSE(accepted) << version << ": " << out;
    EXPECT_EQ(out.find("CONNECTION ESTABLISHED"), std::string::npos) << version << ": " << out;
  }
}

TEST_F(SslPeerTest, DheSuiteGetsThe1024BitGroup) {
  // With one DHE suite on both sides, the handshake cannot avoid the Diffie-Hellman callback.
  Set("tls.ciphers=DHE-RSA-AES128-GCM-SHA256");
  bool accepted = false;
  // Debian's configuration and its compiled-in security level refuse
  // 1024-bit groups; the test's client runs without the one and below the
  // other.
  const std::string out =
      Serve({"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=1", "-brief"}, &accepted,
            {"OPENSSL_CONF="});
  EXPECT_TRUE(accepted) << out;
  EXPECT_NE(out.find("Ciphersuite: DHE-RSA-AES128-GCM-SHA256"), std::string::npos) << out;
  EXPECT_NE(out.find("Server Temp Key: DH, 1024 bits"), std::string::npos) << out;
}

TEST_F(SslPeerTest, DheSuiteUsesThe1024File) {
  Set("tls.ciphers=DHE-RSA-AES128-GCM-SHA256");
  // The 1024 file holds a 2048-bit group, so that its use shows at the peer.
  {
    // A short first run supplies a built-in 2048-bit group to write out. The exit then clears the
    // tried flags, so the start inside Serve finds the new file.
    SSL_Init(nullptr, nullptr, nullptr);
    Write(SSLTempDHCallback(nullptr, 0, 2048), folder_.SslFolder() + "/dh1024.pem");
    SSL_Exit();
  }
  bool accepted = false;
  // No lowered security level is needed here, unlike with the 1024-bit group: the client receives
  // 2048 bits.
  const std::string out = Serve({"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256", "-brief"},
                                &accepted, {"OPENSSL_CONF="});
  EXPECT_TRUE(accepted) << out;
  EXPECT_NE(out.find("Server Temp Key: DH, 2048 bits"), std::string::npos) << out;
}

}  // namespace
