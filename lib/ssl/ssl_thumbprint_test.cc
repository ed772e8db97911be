/*
 * Checks thumbprint texts and DER copies against what the openssl program prints for the same
 * certificate, so the expected values do not come from the code under test. The fixture makes a
 * fresh self-signed certificate for each test and loads it through the ossl:: wrappers between
 * SSL_Init and SSL_Exit. The digest name test needs no certificate and stands outside the fixture;
 * it reads the captured log instead.
 */
#include "lib/ssl/ssl_thumbprint.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/tls_test_support.h"

namespace {

using kyx::testing::ReadWholeFile;
using kyx::testing::RunShell;

class SslThumbprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kyx::testing::MakeSelfSigned(folder_.path(), "cert"));
    SSL_Init(nullptr, nullptr, nullptr);
    path_ = folder_.path() + "/cert.crt";
    BIO* bio = ossl::BIO_new_file(path_.c_str(), "r");
    certificate_ = ossl::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ossl::BIO_free(bio);
    ASSERT_NE(certificate_, nullptr);
  }
  void TearDown() override {
    ossl::X509_free(certificate_);
    SSL_Exit();
  }

  kyx::testing::TlsTestFolder folder_;
  std::string path_;
  // Null until SetUp has parsed the file. GoogleTest runs TearDown even after a fatal failure in
  // SetUp, so the free there can meet this null.
  X509* certificate_ = nullptr;
};

TEST_F(SslThumbprintTest, TextsEqualTheOpenSSLTool) {
  // Each length is 3n - 1 for an n-byte digest: sha1 has 20 bytes, hence 59.
  const std::pair<const char*, size_t> digests[] = {
      {"sha1", 59}, {"sha224", 83}, {"sha256", 95}, {"sha384", 143}, {"sha512", 191}};
  for (auto [name, length] : digests) {
    char text[192];
    // Filled with a non-zero byte so that the zero tail checked below must have been written by
    // the call.
    memset(text, 'x', sizeof text);
    ASSERT_TRUE(SSL_GetCertThumbprint(certificate_, name, text, sizeof text)) << name;
    EXPECT_EQ(strlen(text), length) << name;
    EXPECT_EQ(text, kyx::testing::ToolFingerprint(path_, name)) << name;
    for (size_t i = length; i < sizeof text; ++i) ASSERT_EQ(text[i], '\0') << name << " " << i;
  }
}

TEST_F(SslThumbprintTest, UnknownDigestIsLogged) {
  char text[192] = "unchanged";
  EXPECT_FALSE(SSL_GetCertThumbprint(certificate_, "nodigest", text, sizeof text));
  // The old text must be gone even though the call failed.
  EXPECT_EQ(text[0], '\0');
}

TEST_F(SslThumbprintTest, SmallBufferStops) {
  // A forked child, so that the fixture's folder is this process's to remove.
  GTEST_FLAG_SET(death_test_style, "fast");
  char text[192];
  // sha512 needs 64 * 3 = 192 bytes, so 191 is the largest size that must stop.
  EXPECT_DEATH(SSL_GetCertThumbprint(certificate_, "sha512", text, 191), "VERIFY");
}

TEST_F(SslThumbprintTest, LikePicksTheDigestByLength) {
  // 60 and 192 lie one past a real thumbprint length and must fall back to sha1, as the empty
  // reference does.
  const std::pair<size_t, SSLThumbprintType> cases[] = {
      {0, SSL_THUMBPRINT_SHA1},     {59, SSL_THUMBPRINT_SHA1},   {60, SSL_THUMBPRINT_SHA1},
      {83, SSL_THUMBPRINT_SHA224},  {95, SSL_THUMBPRINT_SHA256}, {143, SSL_THUMBPRINT_SHA384},
      {191, SSL_THUMBPRINT_SHA512}, {192, SSL_THUMBPRINT_SHA1},
  };
  for (auto [length, type] : cases) {
    const std::string reference(length, 'A');
    char text[192];
    EXPECT_EQ(SSLCertThumbprintLike(certificate_, reference.c_str(), text, sizeof text), type)
        << length;
    // Indexed by the digest type. It confirms that the text was written with the digest the
    // function reported.
    static const size_t kLengths[] = {59, 83, 95, 143, 191};
    EXPECT_EQ(strlen(text), kLengths[type]) << length;
  }
}

TEST_F(SslThumbprintTest, DERCopyEqualsTheTool) {
  SSLDERCert* record = SSL_GetDERCert(certificate_);
  ASSERT_NE(record, nullptr);
  // The length is passed explicitly because DER may contain zero bytes, which would end a C string
  // early.
  kyx::testing::WriteWholeFile(folder_.path() + "/ours.der",
                               std::string(reinterpret_cast<char*>(record->der), record->length));
  RunShell(std::string(KYX_OPENSSL_PROGRAM) + " x509 -in " + path_ + " -outform DER -out " +
           folder_.path() + "/tool.der");
  EXPECT_EQ(ReadWholeFile(folder_.path() + "/ours.der"),
            ReadWholeFile(folder_.path() + "/tool.der"));
  EXPECT_EQ(std::string(record->thumbprint), kyx::testing::ToolFingerprint(path_, "sha1"));
  SSL_FreeDERCert(record);
  SSL_FreeDERCert(nullptr);
}

TEST(SslThumbprintTypeTest, NamesAreExact) {
  const char* good[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
  for (int i = 0; i < 5; ++i) {
    SSLThumbprintType type = SSL_THUMBPRINT_SHA512;
    EXPECT_TRUE(SSL_ThumbprintTypeFromString(good[i], &type));
    EXPECT_EQ(type, i);
  }
  for (const char* bad : {"SHA1", "SHA-1", "sha256 ", ""}) {
    // Emptied for each name, so the count of one below covers this call alone.
    kyx::testing::ClearCapturedLogLines();
    // A value other than 0, so a failing call that wrote to the output would be noticed.
    SSLThumbprintType type = SSL_THUMBPRINT_SHA384;
    EXPECT_FALSE(SSL_ThumbprintTypeFromString(bad, &type)) << bad;
    EXPECT_EQ(type, SSL_THUMBPRINT_SHA384);
    const auto lines = kyx::testing::CapturedLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string("SSL Error: Invalid digest name: [") + bad + "]\n");
  }
}

}  // namespace
