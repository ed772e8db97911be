/*
 * Builds unsigned certificates in memory with the names a case asks for, puts them through the two
 * matching functions and compares the answers with tables of expected results. A helper for each
 * function makes the certificate, asks one question and frees it, so cases share nothing but the
 * library state that the fixture sets up and tears down around each test. The last test needs no
 * certificate: it checks how problem texts and bits add up in a record and how verification errors
 * map to those bits.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/testing/tls_test_support.h"

namespace {

// Certificates with exactly the names a case needs, made with OpenSSL
// itself (this test links libcrypto; the loader then uses the same copy).
// Matching does not look at signatures, so they stay unsigned.
struct Names {
  std::string commonName;  // may hold a NUL
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // raw 4- or 16-byte addresses
};

// The caller owns the result and frees it with X509_free. An empty common name leaves the subject
// empty, and two empty lists leave out the alternative name extension altogether.
X509* Make(const Names& names) {
  X509* x = X509_new();
  // The encoded version counts from zero, so 2 means an X.509 v3 certificate, the kind that may
  // carry extensions.
  X509_set_version(x, 2);
  if (!names.commonName.empty()) {
    // The size is passed explicitly: with -1 OpenSSL would call strlen and drop what follows an
    // embedded NUL.
    X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(names.commonName.data()),
                               static_cast<int>(names.commonName.size()), -1, 0);
  }
  if (!names.dns.empty() || !names.ips.empty()) {
    GENERAL_NAMES* all = sk_GENERAL_NAME_new_null();
    for (const std::string& d : names.dns) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
      // Ownership moves inwards: `g` takes over `s` and the stack takes over `g`, so only the
      // stack is freed below.
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(all, g);
    }
    for (const std::string& ip : names.ips) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(ip.data()),
                            static_cast<int>(ip.size()));
      GENERAL_NAME_set0_value(g, GEN_IPADD, s);
      sk_GENERAL_NAME_push(all, g);
    }
    // The extension is encoded into the certificate here, which is why the stack can be freed
    // straight after.
    X509_add1_ext_i2d(x, NID_subject_alt_name, all, 0, 0);
    GENERAL_NAMES_free(all);
  }
  return x;
}

std::string Address(int family, const char* text) {
  unsigned char bytes[16];
  EXPECT_EQ(inet_pton(family, text, bytes), 1);
  // For AF_INET only the first four of the sixteen bytes were written, so the family decides the
  // length.
  return std::string(reinterpret_cast<char*>(bytes), family == AF_INET ? 4 : 16);
}

bool CommonNameMatches(const Names& names, const std::string& host) {
  X509* x = Make(names);
  SSLPeerCheckParams params{};
  snprintf(params.hostName, sizeof params.hostName, "%s", host.c_str());
  const bool matched = SSL_MatchX509SubjectName(x, &params);
  X509_free(x);
  return matched;
}

bool AltNameMatches(const Names& names, int type, const std::string& host) {
  X509* x = Make(names);
  const bool matched = SSLMatchSubjectAltName(x, type, host.data(), host.size());
  X509_free(x);
  return matched;
}

class SslNameMatchTest : public ::testing::Test {
 protected:
  void SetUp() override { SSL_Init(nullptr, nullptr, nullptr); }
  void TearDown() override { SSL_Exit(); }
  kyx::testing::TlsTestFolder folder_;
};

// For "a.b.example.com" the wildcard skips "a." and compares "example.com" with "b.example.com",
// which fails at the first character. "host_name" fails although both sides are equal, because '_'
// is not an allowed character. The 255-character host would match the long name if that name were
// cut to 255.
TEST_F(SslNameMatchTest, CommonNames) {
  const std::string longName = std::string(296, 'a') + ".com";  // 300 characters
  struct Case {
    std::string name, host;
    bool matches;
  } cases[] = {
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "A.Example.COM", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", false},
      {"*.example.com", "localhost", false},
      {"*", "localhost", false},
      {"server.example.com", "server.example.com", true},
      {"server.example.com", "server.example.co", false},
      {"host_name", "host_name", false},
      {"h\xc3\xa9llo", "h\xc3\xa9llo", false},
      {"fe80::1", "FE80::1", true},
      {longName, longName.substr(0, 255), false},
      {longName, longName, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommonNameMatches({c.name, {}, {}}, c.host), c.matches) << c.name << " / " << c.host;
  }
}

TEST_F(SslNameMatchTest, EmbeddedNulInTheCommonNameIsRefusedButAltNamesMatch) {
  kyx::testing::ClearCapturedLogLines();
  // The count is 16 + 1 + 9 = 26; without it the string would end at the NUL.
  const Names names{std::string("good.example.com\0.evil.com", 26), {"good.example.com"}, {}};
  EXPECT_FALSE(CommonNameMatches(names, "good.example.com"));
  const auto lines = kyx::testing::CapturedLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text,
            "SSL_MatchX509SubjectName: Certificate with embedded NUL in the CN rejected: CN is "
            "\"good.example.com\", yet length is claimed as 26.\n");
  EXPECT_TRUE(AltNameMatches(names, GEN_DNS, "good.example.com"));
}

TEST_F(SslNameMatchTest, AlternativeNames) {
  // For "a.example.com" the part from the first dot has 12 characters, as has "*.example.com"
  // without its star. For "a.b.example.com" it has 14, so the lengths already differ. The bare "*"
  // is no wildcard and equals none of the hosts.
  const Names names{"",
                    {"*.example.com", "*", "exact.test"},
                    {Address(AF_INET, "10.0.0.1"), Address(AF_INET6, "::1")}};
  struct Case {
    int type;
    std::string host;
    bool matches;
  } cases[] = {
      {GEN_DNS, "a.example.com", true},
      {GEN_DNS, "example.com", false},
      {GEN_DNS, "a.b.example.com", false},
      {GEN_DNS, "localhost", false},
      {GEN_DNS, "EXACT.test", true},
      {GEN_DNS, "exact.tes", false},
      {GEN_IPADD, "10.0.0.1", true},
      {GEN_IPADD, "10.0.0.2", false},
      {GEN_IPADD, "::1", true},
      {GEN_IPADD, "::2", false},
      {GEN_IPADD, "not an address", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AltNameMatches(names, c.type, c.host), c.matches) << c.type << " " << c.host;
  }
  // 10.0.0.1 matches a 4-byte entry only, not the same address in 16 bytes.
  EXPECT_FALSE(
      AltNameMatches({"", {}, {Address(AF_INET6, "::ffff:10.0.0.1")}}, GEN_IPADD, "10.0.0.1"));
  EXPECT_FALSE(AltNameMatches({"cn.example", {}, {}}, GEN_DNS, "cn.example"))
      << "no alternative names";
}

TEST(SslProblemTest, AppendingAndMapping) {
  SSLPeerCheckParams params{};
  SSLAppendProblem(&params, "first", 0x2);
  EXPECT_STREQ(params.problems, "The remote host certificate has these problems:\n\n* first");
  for (int i = 0; i < 20; ++i) SSLAppendProblem(&params, kSSLCertProblems[12].text, 0x1000);
  // Twenty appends overrun the buffer: the text is cut to fill it, with the last byte kept for the
  // terminator.
  EXPECT_EQ(strlen(params.problems), sizeof params.problems - 1);
  // Repeated bits are combined, not summed: 0x2 | 0x1000 = 0x1002.
  EXPECT_EQ(params.problemMask, 0x1002u);
  EXPECT_EQ(kSSLCertProblems[0].bit, 0x1u);
  EXPECT_EQ(kSSLCertProblems[39].bit, 0x8000000000ull);
  EXPECT_EQ(SSLProblemFromVerifyError(10), 0x400000u);   // expired
  EXPECT_EQ(SSLProblemFromVerifyError(18), 0x1u);        // self-signed leaf
  EXPECT_EQ(SSLProblemFromVerifyError(20), 0x8000000u);  // issuer not found
  EXPECT_EQ(SSLProblemFromVerifyError(0), 0u);
  EXPECT_EQ(SSLProblemFromVerifyError(51), kSSLCertProblemOther);
}

}  // namespace
