/*
 * Certificate judging is tested from the outside, mostly through real handshakes with an `openssl
 * s_server` process whose outcome is read back from the caller's record. The system's chain engine
 * is also run directly, and its error bits are compared with what certtool and `openssl verify`
 * say about the same files. One set of generated certificates serves the whole suite. The
 * environment variable KYX_SYSTEM_TRUST_FILE selects the engine's store and is shared by the whole
 * process, so a test that depends on the store sets it before judging.
 */
#include "lib/ssl/ssl_verify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/preference.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/ssl/ssl_socket.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_thumbprint.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/test_pki.h"
#include "lib/ssl/testing/tls_test_support.h"
#include "platform/cert_chain.h"

namespace {

using kyx::testing::Logged;
using kyx::testing::OpenSslServer;
using kyx::testing::RunShell;
using kyx::testing::TestPki;

class SslVerifyTest : public ::testing::Test {
 protected:
  // This runs once for the suite. The certificates must exist before bad.crt can be derived from
  // leaf.crt, and a failed ASSERT here leaves the remaining steps undone.
  static void SetUpTestSuite() {
    folder_ = new kyx::testing::TlsTestFolder;
    pki_ = new TestPki;
    ASSERT_TRUE(pki_->Make(folder_->path())) << "openssl could not make the certificates";
    // A leaf whose signature no longer matches its contents.
    const std::string o = KYX_OPENSSL_PROGRAM;
    // The shell prints "ok" only when openssl exits with success, so comparing the output also
    // checks the exit status.
    ASSERT_EQ(RunShell("cd '" + folder_->path() + "' && '" + o +
                       "' x509 -in leaf.crt -outform DER -out leaf.der && echo ok"),
              "ok\n");
    std::string der = kyx::testing::ReadWholeFile(pki_->Path("leaf.der"));
    // The signature is the last field of a DER certificate. Flipping one bit of the final byte
    // leaves all lengths and the signed contents intact, so the file still parses and only the
    // signature check fails.
    der.back() = static_cast<char>(der.back() ^ 1);
    kyx::testing::WriteWholeFile(pki_->Path("bad.der"), der);
    ASSERT_EQ(RunShell("cd '" + folder_->path() + "' && '" + o +
                       "' x509 -inform DER -in bad.der -out bad.crt && echo ok"),
              "ok\n");
    Preference_Init();
    SSL_Init(nullptr, nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    SSL_Exit();
    unsetenv("KYX_SYSTEM_TRUST_FILE");
    delete pki_;
    delete folder_;
  }
  // Without this, Logged could find a line that an earlier test wrote.
  void SetUp() override { kyx::testing::ClearCapturedLogLines(); }

  // Static, because the suite's set-up and tear-down are static and all tests use the same files.
  // TearDownTestSuite deletes both.
  static kyx::testing::TlsTestFolder* folder_;
  static TestPki* pki_;
};
kyx::testing::TlsTestFolder* SslVerifyTest::folder_ = nullptr;
TestPki* SslVerifyTest::pki_ = nullptr;

// One handshake of ours against `openssl s_server` serving `leaf` (with
// `chain` after it), judged with `params`. Whether the connect succeeded.
bool Handshake(const TestPki& pki, const std::string& leaf, const std::string& key,
               const std::string& chain, SSLPeerCheckParams* params) {
  OpenSslServer server;
  // With "-naccept 1" the server takes a single connection and then ends, so each handshake starts
  // a server of its own.
  std::vector<std::string> args = {"-rev",     "-cert", pki.Path(leaf), "-key", pki.Path(key),
                                   "-naccept", "1"};
  if (!chain.empty()) {
    args.push_back("-cert_chain");
    args.push_back(pki.Path(chain));
  }
  EXPECT_TRUE(server.Start(pki.Path("s_server.out"), args)) << server.process().Output();
  const int fd = kyx::testing::ConnectLoopback(server.port());
  // EXPECT with an explicit return is used because gtest's ASSERT macros return without a value,
  // which a function returning bool cannot do.
  EXPECT_GE(fd, 0);
  if (fd < 0) return false;
  // A server that stops answering makes a read fail after 10 seconds instead of hanging the test
  // run.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSLSocket* s = SSLSocket_Create(fd, true);
  const bool connected = SSLSocket_Connect(s, params, SSL_GetDefaultContext());
  // The record is the caller's again once the connect is over.
  EXPECT_EQ(ossl::SSL_get_ex_data(s->sslCnx, SSL_GetExDataIndex()), nullptr);
  SSLSocket_Close(s);
  return connected;
}

// One row holds what the server presents, what the caller asks for, and what the record must say
// afterwards. The files are names within the PKI folder.
struct HandshakeCase {
  const char* name;
  const char* leaf;
  const char* key;
  const char* chain;
  const char* host;
  int mode;
  const char* systemTrust;  // the engine's store (a file of the PKI)
  const char* pin;          // the certificate whose SHA-256 thumbprint is pinned, or ""
  bool rootAsList;          // the root as the caller's trusted list
  bool connected;
  int status;            // -1: not checked
  uint64_t mustHave;     // bits the mask must hold
  const char* textHead;  // the problem text must start with this ("": empty text)
};

TEST_F(SslVerifyTest, HandshakesAgainstOpenSslServer) {
  const char* kHead = "The remote host certificate has these problems:";
  // Some rows show which rule decides. "wrong host" has a trusted chain but neither host nor pin,
  // so it ends at status 1. "self-signed, pinned" is accepted by the thumbprint alone, so it gets
  // 4 and the problems are wiped. "version 1, mode 2" lists its version problem but fails because
  // nothing is pinned. "clientAuth only, mode 1" passes with an empty text, since usage is judged
  // only in mode 0. "root as trusted list" names a store that does not exist, so its success must
  // come from the list.
  const HandshakeCase cases[] = {
      {"trusted chain, matching host", "leaf.crt", "leaf.key", "inter.crt", "localhost", 0,
       "root.crt", "", false, true, 5, 0, ""},
      {"matching IP address", "leaf.crt", "leaf.key", "inter.crt", "127.0.0.1", 0, "root.crt", "",
       false, true, 5, 0, ""},
      {"wrong host", "leaf.crt", "leaf.key", "inter.crt", "example.com", 0, "root.crt", "", false,
       false, 1, 0x2, kHead},
      {"expired leaf, mode 1", "expired.crt", "leaf.key", "inter.crt", "localhost", 1, "root.crt",
       "", false, true, 3, 0x400000, kHead},
      {"expired leaf, mode 0", "expired.crt", "leaf.key", "inter.crt", "localhost", 0, "root.crt",
       "", false, false, 1, 0x400000, kHead},
      {"self-signed, pinned", "self.crt", "self.key", "", "localhost", 0, "root.crt", "self.crt",
       false, true, 4, 0, ""},
      {"self-signed, other thumbprint", "self.crt", "self.key", "", "localhost", 0, "root.crt",
       "leaf.crt", false, false, 1, 0, kHead},
      {"version 1, mode 0", "v1.crt", "leaf.key", "inter.crt", "localhost", 0, "root.crt", "",
       false, false, 1, 0x4000000000ull, kHead},
      {"version 1, mode 2", "v1.crt", "leaf.key", "inter.crt", "localhost", 2, "root.crt", "",
       false, false, 1, 0x4000000000ull, kHead},
      {"version 1, mode 1", "v1.crt", "leaf.key", "inter.crt", "localhost", 1, "root.crt", "",
       false, true, 3, 0x4000000000ull, kHead},
      {"clientAuth only, mode 0", "client.crt", "leaf.key", "inter.crt", "localhost", 0, "root.crt",
       "", false, false, 1, 0x8000000000ull, kHead},
      {"clientAuth only, mode 1", "client.crt", "leaf.key", "inter.crt", "localhost", 1, "root.crt",
       "", false, true, -1, 0, ""},
      {"empty host", "leaf.crt", "leaf.key", "inter.crt", "", 0, "root.crt", "", false, false, 1, 0,
       ""},
      {"empty host, pinned", "leaf.crt", "leaf.key", "inter.crt", "", 0, "root.crt", "leaf.crt",
       false, true, 4, 0, ""},
      {"untrusted root, no list", "leaf.crt", "leaf.key", "chain_with_root.pem", "localhost", 0,
       "self.crt", "", false, false, 1, 0x80 | 0x8000000, kHead},
      {"root as trusted list", "leaf.crt", "leaf.key", "inter.crt", "localhost", 0,
       "no-such-store.pem", "", true, true, 5, 0, ""},
      {"mode 2, pinned", "leaf.crt", "leaf.key", "inter.crt", "localhost", 2, "root.crt",
       "leaf.crt", false, true, 4, 0, ""},
      {"mode 2, trusted but not pinned", "leaf.crt", "leaf.key", "inter.crt", "localhost", 2,
       "root.crt", "", false, false, 1, 0, ""},
  };
  const std::string rootPem = pki_->Pem("root.crt");
  // The list points into rootPem's buffer, so that string has to live as long as the loop.
  const char* list[] = {rootPem.c_str()};
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    kyx::testing::ClearCapturedLogLines();
    // The last argument makes setenv overwrite the store of the previous row.
    setenv("KYX_SYSTEM_TRUST_FILE", pki_->Path(c.systemTrust).c_str(), 1);
    // The braces zero the whole record, including the state bits. A leftover once-done bit would
    // skip the checks of the end certificate.
    SSLPeerCheckParams params{};
    snprintf(params.hostName, sizeof params.hostName, "%s", c.host);
    if (*c.pin != '\0') {
      snprintf(params.expectedThumbprint, sizeof params.expectedThumbprint, "%s",
               kyx::testing::ToolFingerprint(pki_->Path(c.pin), "sha256").c_str());
      // A SHA-256 digest has 32 bytes: 64 hex digits plus 31 separators make 95 characters. This
      // catches a failed tool run before its output is used as a pin.
      ASSERT_EQ(strlen(params.expectedThumbprint), 95u);
    }
    if (c.rootAsList) {
      params.trustedCertificates = list;
      params.trustedCount = 1;
    }
    params.mode = c.mode;
    EXPECT_EQ(Handshake(*pki_, c.leaf, c.key, c.chain, &params), c.connected);
    if (c.status >= 0) {
      EXPECT_EQ(params.status, c.status);
    }
    // Only the named bits are required and others may be set as well; a mustHave of 0 demands
    // nothing.
    EXPECT_EQ(params.problemMask & c.mustHave, c.mustHave) << std::hex << params.problemMask;
    // An accepted connect with no expected text must have an empty list and mask. A rejected row
    // with an empty head, such as "empty host", checks nothing here, because every text starts
    // with the empty string.
    if (*c.textHead == '\0' && c.connected) {
      EXPECT_STREQ(params.problems, "");
      EXPECT_EQ(params.problemMask, 0u);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a starts-with
      // test.
      EXPECT_EQ(std::string(params.problems).rfind(c.textHead, 0), 0u) << params.problems;
    }
    if (c.status == 5) {
      EXPECT_EQ(params.trusted, 1);
    }
    // The chain of v1.crt itself verifies, but the missing version bit keeps trusted at 0 in every
    // mode, also when mode 1 lets the connection go on.
    if (std::string(c.leaf) == "v1.crt") {
      EXPECT_NE(params.trusted, 1);
    }
    // Status 5 stands for a matched host, which an empty host name can never give, even with a
    // pin.
    if (*c.host == '\0') {
      EXPECT_NE(params.status, 5);
    }
    if (c.rootAsList) {
      // The list judged the chain; the system's engine was never asked.
      EXPECT_FALSE(Logged("CertGetCertificateChain failed"));
      EXPECT_FALSE(Logged("SSLVerifyCertAgainstExternalStore"));
    }
  }
}

TEST_F(SslVerifyTest, WrongHostListsItsText) {
  setenv("KYX_SYSTEM_TRUST_FILE", pki_->Path("root.crt").c_str(), 1);
  SSLPeerCheckParams params{};
  snprintf(params.hostName, sizeof params.hostName, "%s", "example.com");
  EXPECT_FALSE(Handshake(*pki_, "leaf.crt", "leaf.key", "inter.crt", &params));
  // The text is searched for anywhere in the list, since problems of the chain may be listed
  // before it.
  EXPECT_NE(
      strstr(params.problems, "\n\n* Host name does not match the subject name(s) in certificate."),
      nullptr)
      << params.problems;
  // The thumbprint of the certificate seen, with the digest of a SHA-1 text.
  EXPECT_EQ(params.thumbprintType, SSL_THUMBPRINT_SHA1);
  EXPECT_EQ(std::string(params.thumbprint),
            kyx::testing::ToolFingerprint(pki_->Path("leaf.crt"), "sha1"));
  // The leaf is issued by the intermediate, so its subject and issuer names differ.
  EXPECT_EQ(params.selfSigned, 0);
}

// Revocation is never fetched: off and lenient accept as without the check;
// strict and required leave only a pinned thumbprint to accept.
TEST_F(SslVerifyTest, RevocationSettings) {
  setenv("KYX_SYSTEM_TRUST_FILE", pki_->Path("root.crt").c_str(), 1);
  // Only strict together with TRUE makes the hook mark the record. Both chain bits are then
  // cleared, trusted becomes 0 and the connect fails with status 1; with the pin, the thumbprint
  // alone accepts and gives 4. The unknown word "whatever" is read as lenient, hence crlMode 2.
  struct {
    const char* mode;
    const char* required;
    bool pinned;
    bool connected;
    int status;
    int crlMode;
  } cases[] = {
      {"off", "TRUE", false, true, 5, 1},     {"lenient", "TRUE", false, true, 5, 2},
      {"strict", "FALSE", false, true, 5, 3}, {"whatever", "TRUE", false, true, 5, 2},
      {"strict", "TRUE", false, false, 1, 3}, {"strict", "TRUE", true, true, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " required=" + c.required + (c.pinned ? " pinned" : ""));
    // Preferences outlast a round of the loop, so both are set each time and no case inherits a
    // value from the one before.
    Preference_SetFromString((std::string("ssl.crl.mode=") + c.mode).c_str(), true);
    Preference_SetFromString((std::string("ssl.crl.required=") + c.required).c_str(), true);
    SSLPeerCheckParams params{};
    snprintf(params.hostName, sizeof params.hostName, "%s", "localhost");
    params.crlCheck = 1;
    if (c.pinned) {
      snprintf(params.expectedThumbprint, sizeof params.expectedThumbprint, "%s",
               kyx::testing::ToolFingerprint(pki_->Path("leaf.crt"), "sha256").c_str());
    }
    EXPECT_EQ(Handshake(*pki_, "leaf.crt", "leaf.key", "inter.crt", &params), c.connected);
    EXPECT_EQ(params.status, c.status);
    // The record started with crlMode 0, so the number found here shows that the setting was read
    // into it.
    EXPECT_EQ(params.crlMode, c.crlMode);
    if (!c.connected) {
      EXPECT_NE(params.problemMask & 0x10000000, 0u);
      EXPECT_NE(strstr(params.problems, "The revocation status of the certificate is unknown."),
                nullptr);
    }
  }
  // The mode is still strict from the last case. With required back at FALSE the hook's condition
  // no longer holds, so later records in this process are not marked.
  Preference_SetFromString("ssl.crl.required=FALSE", true);
  // A connection without a record on the context that now has the hook.
  OpenSslServer server;
  ASSERT_TRUE(server.Start(
      pki_->Path("s_server.out"),
      {"-rev", "-cert", pki_->Path("leaf.crt"), "-key", pki_->Path("leaf.key"), "-naccept", "1"}));
  const int fd = kyx::testing::ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  SSLSocket* s = SSLSocket_Create(fd, true);
  // The hook finds no record on this connection and returns 1, where reading the settings through
  // a null pointer would crash.
  EXPECT_TRUE(SSLSocket_Connect(s, nullptr, SSL_GetDefaultContext()));
  SSLSocket_Close(s);
}

// The system engine over GnuTLS against `certtool` and `openssl verify` on
// the same chains and stores.
TEST_F(SslVerifyTest, ChainEngineAgreesWithTools) {
  // The rows tell close failures apart. The leaf with only its intermediate and a foreign store
  // gives 0x10000 and OpenSSL error 20, because the issuer is not found; adding the root to the
  // extras gives 0x20 and error 19, because the root is found but not trusted. In both the end
  // certificate itself has no error. v1.crt and client.crt verify here, since version and usage
  // are judged by the callback and not by this engine.
  struct {
    const char* leaf;
    std::vector<const char*> extra;
    const char* trust;
    uint32_t chainErrors;
    uint32_t endErrors;
    const char* certtoolSays;  // after "Chain verification output: "
    const char* opensslSays;   // "OK" or "error <n> at"
  } cases[] = {
      {"leaf.crt", {"inter.crt"}, "root.crt", 0, 0, "Verified.", "OK"},
      {"v1.crt", {"inter.crt"}, "root.crt", 0, 0, "Verified.", "OK"},
      {"client.crt", {"inter.crt"}, "root.crt", 0, 0, "Verified.", "OK"},
      {"self.crt", {}, "self.crt", 0, 0, "Verified.", "OK"},
      {"expired.crt", {"inter.crt"}, "root.crt", 0x1, 0x1, "expired", "error 10 at"},
      {"leaf.crt", {"inter.crt"}, "self.crt", 0x10000, 0, "issuer is unknown", "error 20 at"},
      {"leaf.crt",
       {"inter.crt", "root.crt"},
       "self.crt",
       0x20,
       0,
       "issuer is unknown",
       "error 19 at"},
      {"self.crt", {}, "root.crt", 0x20, 0, "issuer is unknown", "error 18 at"},
      {"bad.crt", {"inter.crt"}, "root.crt", 0x8, 0x8, "signature", "error 7 at"},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.leaf) + " with";
    for (const char* e : c.extra) label += std::string(" ") + e;
    label += std::string(" trusting ") + c.trust;
    SCOPED_TRACE(label);
    setenv("KYX_SYSTEM_TRUST_FILE", pki_->Path(c.trust).c_str(), 1);
    const std::string pem = pki_->Pem(c.leaf);
    // chainFile holds the leaf followed by its issuers, the order certtool expects of a chain. The
    // second string leaves the leaf out, as openssl takes that as a separate argument.
    std::string chainFile = pem, untrusted;
    kyx::platform::CertificateCollection extra;
    for (const char* e : c.extra) {
      chainFile += pki_->Pem(e);
      untrusted += pki_->Pem(e);
      const std::string der = RunShell(std::string("'") + KYX_OPENSSL_PROGRAM + "' x509 -in '" +
                                       pki_->Path(e) + "' -outform DER");
      extra.Add(reinterpret_cast<const uint8_t*>(der.data()), der.size());
    }
    kyx::testing::WriteWholeFile(pki_->Path("case_chain.pem"), chainFile);
    kyx::testing::WriteWholeFile(pki_->Path("case_untrusted.pem"), untrusted);
    const std::string der = RunShell(std::string("'") + KYX_OPENSSL_PROGRAM + "' x509 -in '" +
                                     pki_->Path(c.leaf) + "' -outform DER");
    kyx::platform::ChainVerdict verdict;
    ASSERT_EQ(kyx::platform::VerifyCertificateChain(reinterpret_cast<const uint8_t*>(der.data()),
                                                    der.size(), &extra, &verdict),
              kyx::platform::kErrorSuccess);
    EXPECT_EQ(verdict.chainErrors, c.chainErrors);
    EXPECT_EQ(verdict.endErrors, c.endErrors);

    const std::string certtool =
        RunShell(std::string("'") + KYX_CERTTOOL_PROGRAM + "' --verify --load-ca-certificate '" +
                 pki_->Path(c.trust) + "' --infile '" + pki_->Path("case_chain.pem") + "' 2>&1");
    const size_t at = certtool.find("Chain verification output: ");
    ASSERT_NE(at, std::string::npos) << certtool;
    // Cutting out the single verdict line keeps words such as "expired" or "signature" elsewhere
    // in the output from satisfying the search.
    const std::string verdictText = certtool.substr(at, certtool.find('\n', at) - at);
    EXPECT_NE(verdictText.find(c.certtoolSays), std::string::npos) << verdictText;
    // Both sides must agree: no error bits exactly when certtool does not say "Not verified".
    EXPECT_EQ(c.chainErrors == 0, verdictText.find("Not verified") == std::string::npos);

    std::string command =
        std::string("'") + KYX_OPENSSL_PROGRAM + "' verify -CAfile '" + pki_->Path(c.trust) + "'";
    // The self-signed rows have no extras, so the file would be empty and the option is left out.
    if (!c.extra.empty()) command += " -untrusted '" + pki_->Path("case_untrusted.pem") + "'";
    const std::string openssl = RunShell(command + " '" + pki_->Path(c.leaf) + "' 2>&1");
    EXPECT_NE(openssl.find(c.opensslSays), std::string::npos) << openssl;
  }
}

// Three outcomes are covered: bytes that are no certificate, an expired certificate whose errors
// are mapped to problem bits, and a store that cannot be read. The engine reports expiry as 0x1
// for both the chain and the end certificate, and the mapping turns these into 0x4 and 0x400000,
// so the two remain distinct in one mask.
TEST_F(SslVerifyTest, SystemVerifyMapsAndFails) {
  setenv("KYX_SYSTEM_TRUST_FILE", pki_->Path("root.crt").c_str(), 1);
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(SSLSystemVerifyDERCert(junk, sizeof junk, nullptr), 0x800000000ull);
  EXPECT_TRUE(
      Logged("SSLSystemVerifyDERCert: Failed to create a Win32 certficate context for the "
             "peer sertificate."));
  kyx::testing::ClearCapturedLogLines();
  const std::string der = RunShell(std::string("'") + KYX_OPENSSL_PROGRAM + "' x509 -in '" +
                                   pki_->Path("expired.crt") + "' -outform DER");
  const std::string inter = RunShell(std::string("'") + KYX_OPENSSL_PROGRAM + "' x509 -in '" +
                                     pki_->Path("inter.crt") + "' -outform DER");
  kyx::platform::CertificateCollection extra;
  extra.Add(reinterpret_cast<const uint8_t*>(inter.data()), inter.size());
  extra.Add(reinterpret_cast<const uint8_t*>(inter.data()), inter.size());  // replaces
  // Adding the same certificate twice must leave one entry, so the chain below is judged with a
  // single intermediate.
  EXPECT_EQ(extra.certificates().size(), 1u);
  // Expired: the chain's bit and the end certificate's bit.
  EXPECT_EQ(
      SSLSystemVerifyDERCert(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &extra),
      0x4ull | 0x400000ull);
  // A store file that cannot be read: the chain cannot be judged.
  setenv("KYX_SYSTEM_TRUST_FILE", pki_->Path("missing.pem").c_str(), 1);
  // The certificate and extras are unchanged, so only the store explains the new answer. The
  // failure bit stands alone: the expiry bits are not reported when no chain could be judged.
  EXPECT_EQ(
      SSLSystemVerifyDERCert(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &extra),
      0x800000000ull);
  EXPECT_TRUE(Logged("SSLSystemVerifyDERCert: CertGetCertificateChain failed. LastError = "));
}

// The fresh context has no SSL object attached, so the callback's first VERIFY fails before a
// record is looked up. gtest runs the statement in a child process and matches "VERIFY" against
// its error output, so the test program itself survives.
TEST_F(SslVerifyTest, MissingRecordIsFatal) {
  // The callback on a store context without a connection stops the process.
  EXPECT_DEATH(
      {
        X509_STORE_CTX* ctx = ossl::X509_STORE_CTX_new();
        SSLVerifyCallback(1, ctx);
      },
      "VERIFY");
}

}  // namespace
