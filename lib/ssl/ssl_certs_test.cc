#include "lib/ssl/ssl_certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/misc/preference.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_state_internal.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/tls_test_support.h"

namespace {

namespace fs = std::filesystem;
using kyx::testing::Logged;
using kyx::testing::PeerProcess;
using kyx::testing::ReadWholeFile;
using kyx::testing::RunShell;
using kyx::testing::WriteWholeFile;

std::string AllLogged() {
  std::string all;
  for (const kyx::testing::CapturedLine& line : kyx::testing::CapturedLogLines()) {
    all += line.text;
  }
  return all;
}

std::string ContextFingerprint(SSL_CTX* ctx) {
  X509* certificate = ossl::SSL_CTX_get0_certificate(ctx);
  if (certificate == nullptr) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ossl::X509_digest(certificate, ossl::EVP_sha256(), md, &n);
  return kyx::testing::ColonHex(md, n);
}

// Certificates of the "SSL" folder, the authorization service on a socket of
// the test's own, and the TLS library started.
class SslCertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ssl_ = folder_.SslFolder();
    ASSERT_TRUE(kyx::testing::MakeSelfSigned(ssl_, "zol"));
    ASSERT_TRUE(kyx::testing::MakeSelfSigned(folder_.path(), "other", "/CN=other"));
    Preference_Init();
    // Root too goes through the service.
    Preference_SetFromString("tessd.forceUseForStandaloneQRV=TRUE", true);
    const std::string socket = folder_.path() + "/authsvc.sock";
    setenv("KYX_AUTHSVC_SOCKET", socket.c_str(), 1);
    ASSERT_TRUE(service_.Start(
        {KYX_AUTHSVC_BINARY, "--socket", socket, "--allow-dir", folder_.path() + "/appdata/Tarvex",
         "--allow-uid", std::to_string(getuid())},
        folder_.path() + "/authsvc.out"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service_.Output().find("listening") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "kyx-authsvc did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    SSL_Init(nullptr, nullptr, nullptr);
    ctx_ = ossl::SSL_CTX_new(ossl::SSLv23_method());
    kyx::testing::ClearCapturedLogLines();
  }
  void TearDown() override {
    ossl::SSL_CTX_free(ctx_);
    SSL_Exit();
    service_.Stop();
  }

  kyx::testing::TlsTestFolder folder_;
  std::string ssl_;
  PeerProcess service_;
  SSL_CTX* ctx_ = nullptr;
};

TEST_F(SslCertsTest, ThroughTheServiceLoadsAndServes) {
  SSL_CTX* ctx = SSL_GetDefaultContext();
  ASSERT_TRUE(SSLLoadCertificates(ctx, SSL_CERTS_THROUGH_AUTH_SERVICE)) << AllLogged();
  EXPECT_TRUE(Logged("Create Memory BIO succeeded."));
  EXPECT_EQ(ContextFingerprint(ctx), kyx::testing::ToolFingerprint(ssl_ + "/zol.crt", "sha256"));
  bool accepted = false;
  const std::string out =
      kyx::testing::ServeOneHandshake(ctx, folder_.path(), {"-tls1_2", "-brief"}, &accepted);
  EXPECT_TRUE(accepted) << out;
  EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
}

struct LoadCase {
  const char* name;
  void (*arrange)(SslCertsTest* t, const std::string& ssl, const std::string& folder);
  bool loads;
  const char* throughService;  // the line of mechanism 2 (null: no check)
  const char* fromFiles;       // the line of mechanism 0 (null: no check)
  bool loadsFromFiles;
};

class SslCertsCaseTest : public SslCertsTest, public ::testing::WithParamInterface<LoadCase> {};

void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

TEST_P(SslCertsCaseTest, BothFileMechanisms) {
  const LoadCase& c = GetParam();
  c.arrange(this, ssl_, folder_.path());
  for (int mechanism : {SSL_CERTS_THROUGH_AUTH_SERVICE, SSL_CERTS_FROM_FILES}) {
    SCOPED_TRACE(mechanism);
    kyx::testing::ClearCapturedLogLines();
    SSL_CTX* ctx = ossl::SSL_CTX_new(ossl::SSLv23_method());
    const size_t descriptors = kyx::testing::OpenDescriptorCount();
    const bool loaded = SSLLoadCertificates(ctx, mechanism);
    EXPECT_EQ(kyx::testing::OpenDescriptorCount(), descriptors);
    const bool expected = mechanism == SSL_CERTS_FROM_FILES ? c.loadsFromFiles : c.loads;
    EXPECT_EQ(loaded, expected) << AllLogged();
    const char* line = mechanism == SSL_CERTS_FROM_FILES ? c.fromFiles : c.throughService;
    if (line != nullptr) {
      EXPECT_TRUE(Logged(line)) << AllLogged();
    }
    ossl::SSL_CTX_free(ctx);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SslCertsCaseTest,
    ::testing::Values(
        LoadCase{"Good", [](SslCertsTest*, const std::string&, const std::string&) {}, true,
                 nullptr, nullptr, true},
        LoadCase{"MissingCertificate",
                 [](SslCertsTest*, const std::string& ssl, const std::string&) {
                   fs::remove(ssl + "/zol.crt");
                 },
                 false, "Error opening server certificate", "Error loading server certificate",
                 false},
        LoadCase{"MissingKey",
                 [](SslCertsTest*, const std::string& ssl, const std::string&) {
                   fs::remove(ssl + "/zol.key");
                 },
                 false, "Error opening server private key", "SSL Error:", false},
        LoadCase{"KeyOfAnotherCertificate",
                 [](SslCertsTest*, const std::string& ssl, const std::string& folder) {
                   fs::copy_file(folder + "/other.key", ssl + "/zol.key",
                                 fs::copy_options::overwrite_existing);
                 },
                 // OpenSSL 3 refuses the key when it is used, before the check.
                 false, "key values mismatch", "key values mismatch", false},
        LoadCase{"OneByteTooLarge",
                 [](SslCertsTest*, const std::string& ssl, const std::string&) {
                   const std::string pem = ReadWholeFile(ssl + "/zol.crt");
                   WriteWholeFile(ssl + "/zol.crt", std::string(0xA00001 - pem.size(), '\n') + pem);
                 },
                 false, "Size of SSL certs file is larger than 10485760 bytes.", nullptr, true},
        LoadCase{"ExactlyTheLimit",
                 [](SslCertsTest*, const std::string& ssl, const std::string&) {
                   const std::string pem = ReadWholeFile(ssl + "/zol.crt");
                   WriteWholeFile(ssl + "/zol.crt", std::string(0xA00000 - pem.size(), '\n') + pem);
                 },
                 true, nullptr, nullptr, true},
        LoadCase{"GarbageKey",
                 [](SslCertsTest*, const std::string& ssl, const std::string&) {
                   WriteWholeFile(ssl + "/zol.key", "this is no key\n");
                 },
                 false, "Error reading server private key from BIO", "SSL Error:", false},
        // An encrypted key fails at once: nothing prompts for its password.
        LoadCase{"EncryptedKey",
                 [](SslCertsTest*, const std::string& ssl, const std::string&) {
                   RunShell(std::string(KYX_OPENSSL_PROGRAM) + " pkey -in " + ssl +
                            "/zol.key -aes128 -passout pass:secret -out " + ssl + "/enc.key");
                   fs::rename(ssl + "/enc.key", ssl + "/zol.key");
                 },
                 false, "Error reading server private key from BIO", "SSL Error:", false},
        LoadCase{"OutsideTheServicesFolder",
                 [](SslCertsTest*, const std::string& ssl, const std::string& folder) {
                   fs::create_directories(folder + "/outside");
                   fs::copy_file(ssl + "/zol.crt", folder + "/outside/zol.crt");
                   kyx::ssl::StateLockHolder hold;
                   kyx::ssl::Files().certificate = folder + "/outside/zol.crt";
                 },
                 false, "Error opening server certificate", nullptr, true}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST_F(SslCertsTest, UnknownMechanismIsRefused) {
  EXPECT_FALSE(SSLLoadCertificates(ctx_, 7));
  EXPECT_TRUE(Logged("SSLLoadCertificates: Unsupported load mechanism: 7"));
}

// The machine store of mechanism 1.
class SslCertStoreTest : public SslCertsTest {
 protected:
  void SetUp() override {
    SslCertsTest::SetUp();
    root_ = folder_.path() + "/certstore";
    setenv("KYX_CERT_STORE_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/My");
    chmod((root_ + "/My").c_str(), 0755);
    ASSERT_TRUE(kyx::testing::MakeSelfSigned(folder_.path(), "first", "/CN=web.example/O=First"));
    ASSERT_TRUE(kyx::testing::MakeSelfSigned(folder_.path(), "second", "/CN=web.example/O=Second"));
  }
  void TearDown() override {
    SSLSetCertificateStoreSelection(nullptr, nullptr);
    SslCertsTest::TearDown();
  }
  void Entry(const std::string& file, const std::string& certificate, const std::string& key,
             const std::string& marker = "") {
    WriteWholeFile(root_ + "/My/" + file,
                   marker + ReadWholeFile(folder_.path() + "/" + certificate + ".crt") +
                       ReadWholeFile(folder_.path() + "/" + key + ".key"));
  }
  std::string root_;
};

TEST_F(SslCertStoreTest, FirstMatchingEntryLoads) {
  Entry("1.pem", "first", "first");
  Entry("2.pem", "second", "second");
  SSLSetCertificateStoreSelection("My", "web.example");
  ASSERT_TRUE(SSLLoadCertificates(ctx_, SSL_CERTS_FROM_STORE)) << AllLogged();
  EXPECT_EQ(ContextFingerprint(ctx_),
            kyx::testing::ToolFingerprint(folder_.path() + "/first.crt", "sha256"));
  SSLSetCertificateStoreSelection("My", "O=Second");
  ASSERT_TRUE(SSLLoadCertificatesFromWindowsStore(ctx_)) << AllLogged();
  EXPECT_EQ(ContextFingerprint(ctx_),
            kyx::testing::ToolFingerprint(folder_.path() + "/second.crt", "sha256"));
}

TEST_F(SslCertStoreTest, FailuresAreLogged) {
  Entry("1.pem", "first", "first", "kyx-key-storage-provider\n");
  Entry("2.pem", "second", "other");
  struct Case {
    const char* store;
    const char* subject;
    const char* line;
  } cases[] = {
      {"My", "O=First", "NCrypt Key Spec!"},
      {"Nope", "web", "SSLLoadCertificatesFromWindowsStore: Unable to open store with error 0x2."},
      {"My", "nobody",
       "SSLLoadCertificatesFromWindowsStore: Unable to find certificate in store error "
       "0x80092004."},
      {"My", "O=Second", "key values mismatch"},
  };
  for (const Case& c : cases) {
    kyx::testing::ClearCapturedLogLines();
    SSLSetCertificateStoreSelection(c.store, c.subject);
    SSL_CTX* ctx = ossl::SSL_CTX_new(ossl::SSLv23_method());
    EXPECT_FALSE(SSLLoadCertificatesFromWindowsStore(ctx)) << c.line;
    EXPECT_TRUE(Logged(c.line)) << AllLogged();
    ossl::SSL_CTX_free(ctx);
  }
}

TEST_F(SslCertsTest, TrustedListSkipsBadEntriesAndVerifiesAChain) {
  const std::string f = folder_.path();
  ASSERT_TRUE(kyx::testing::MakeSelfSigned(f, "ca1", "/CN=First CA"));
  ASSERT_TRUE(kyx::testing::MakeSelfSigned(f, "ca2", "/CN=Second CA"));
  const std::string openssl = KYX_OPENSSL_PROGRAM;
  ASSERT_EQ(RunShell(openssl + " req -newkey rsa:2048 -nodes -subj /CN=leaf -keyout " + f +
                     "/leaf.key -out " + f + "/leaf.csr >/dev/null 2>&1 && " + openssl +
                     " x509 -req -days 2 -in " + f + "/leaf.csr -CA " + f + "/ca1.crt -CAkey " + f +
                     "/ca1.key -CAcreateserial -out " + f + "/leaf.crt >/dev/null 2>&1 && echo ok"),
            "ok\n");
  const std::string ca1 = ReadWholeFile(f + "/ca1.crt");
  const std::string ca2 = ReadWholeFile(f + "/ca2.crt");
  const char* texts[] = {ca1.c_str(), "-----BEGIN CERTIFICATE-----\ngarbage\n", ca2.c_str()};
  SSLSetTrustedCertificates(ctx_, texts, 3);
  EXPECT_TRUE(Logged("SSL: Invalid certificate in list (1)."));
  X509_STORE* store = ossl::SSL_CTX_get_cert_store(ctx_);
  EXPECT_EQ(ossl::sk_X509_OBJECT_num(ossl::X509_STORE_get0_objects(store)), 2);

  BIO* bio = ossl::BIO_new_file((f + "/leaf.crt").c_str(), "r");
  X509* leaf = ossl::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ossl::BIO_free(bio);
  ASSERT_NE(leaf, nullptr);
  X509_STORE_CTX* verify = ossl::X509_STORE_CTX_new();
  ossl::X509_STORE_CTX_init(verify, store, leaf, nullptr);
  EXPECT_EQ(ossl::X509_verify_cert(verify), 1)
      << ossl::X509_verify_cert_error_string(ossl::X509_STORE_CTX_get_error(verify));
  ossl::X509_STORE_CTX_free(verify);
  ossl::X509_free(leaf);
}

}  // namespace
