// Host names against a certificate's common name and alternative names.
#include <arpa/inet.h>
#include <ctype.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "lib/misc/log_hooks.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/ssl_wrappers.h"

namespace {

// The longest common name taken as text.
constexpr int kMaxCommonName = 255;

bool Allowed(unsigned char c) {
  return (c < 128 && isalnum(c)) || c == '-' || c == '.' || c == ':';
}

// `name` (a common name) against `host`: a leading "*." stands for the
// host's first label; otherwise every character must match (without case),
// and only letters, digits, '-', '.' and ':' may appear on either side.
bool MatchName(const char* name, size_t nameLength, const char* host, size_t hostLength) {
  size_t n = 0, h = 0;
  if (nameLength > 0 && name[0] == '*') {
    if (nameLength < 2 || name[1] != '.') return false;
    n = 2;
    const char* dot = static_cast<const char*>(memchr(host, '.', hostLength));
    // A host without '.' has no label to stand for.
    if (dot == nullptr) return false;
    h = static_cast<size_t>(dot - host) + 1;
  }
  for (; n < nameLength && h < hostLength; ++n, ++h) {
    const unsigned char a = static_cast<unsigned char>(name[n]);
    const unsigned char b = static_cast<unsigned char>(host[h]);
    if (!Allowed(a) || !Allowed(b) || tolower(a) != tolower(b)) return false;
  }
  return n == nameLength && h == hostLength;
}

bool EqualNoCase(const unsigned char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (tolower(a[i]) != tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool SSL_MatchX509SubjectName(X509* certificate, const SSLPeerCheckParams* params) {
  X509_NAME* subject = ossl::X509_get_subject_name(certificate);
  if (subject == nullptr) return false;
  const int index = ossl::X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return false;
  ASN1_STRING* data = ossl::X509_NAME_ENTRY_get_data(ossl::X509_NAME_get_entry(subject, index));
  if (data == nullptr) return false;
  const int length = ossl::ASN1_STRING_length(data);
  const char* text = reinterpret_cast<const char*>(ossl::ASN1_STRING_get0_data(data));
  if (text == nullptr || length < 0) return false;
  const size_t visible = strnlen(text, static_cast<size_t>(length));
  if (visible != static_cast<size_t>(length)) {
    TOVA_Warning(
        "%s: Certificate with embedded NUL in the CN rejected: CN is \"%s\", yet length is claimed "
        "as %u.\n",
        "SSL_MatchX509SubjectName", std::string(text, visible).c_str(),
        static_cast<unsigned>(length));
    return false;
  }
  // A name that does not fit is no name: cut, it could match a shorter host.
  if (length > kMaxCommonName) return false;
  const size_t hostLength = strnlen(params->hostName, sizeof params->hostName);
  return MatchName(text, static_cast<size_t>(length), params->hostName, hostLength);
}

bool SSLMatchSubjectAltName(X509* certificate, int type, const char* host, size_t hostLength) {
  auto* names = static_cast<GENERAL_NAMES*>(
      ossl::X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  unsigned char address[16];
  size_t addressLength = 0;
  if (type == GEN_IPADD) {
    char text[66];
    if (hostLength > 65) {
      ossl::GENERAL_NAMES_free(names);
      return false;
    }
    memcpy(text, host, hostLength);
    text[hostLength] = '\0';
    if (inet_pton(AF_INET, text, address) == 1) {
      addressLength = 4;
    } else if (inet_pton(AF_INET6, text, address) == 1) {
      addressLength = 16;
    } else {
      ossl::GENERAL_NAMES_free(names);
      return false;
    }
  }
  bool matched = false;
  // The stack macros would call OpenSSL directly: go through the wrappers.
  const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(names);
  const int count = ossl::OPENSSL_sk_num(stack);
  for (int i = 0; i < count && !matched; ++i) {
    const auto* name = static_cast<const GENERAL_NAME*>(ossl::OPENSSL_sk_value(stack, i));
    if (name == nullptr || name->type != type) continue;
    const ASN1_STRING* value = type == GEN_DNS ? name->d.dNSName : name->d.iPAddress;
    const int length = ossl::ASN1_STRING_length(value);
    const unsigned char* bytes = ossl::ASN1_STRING_get0_data(value);
    if (bytes == nullptr || length < 0) continue;
    const size_t n = static_cast<size_t>(length);
    if (type == GEN_IPADD) {
      matched = n == addressLength && memcmp(bytes, address, n) == 0;
    } else if (n == hostLength && EqualNoCase(bytes, host, n)) {
      matched = true;
    } else if (n >= 2 && bytes[0] == '*' && bytes[1] == '.') {
      // "*.example.com" stands for one label; a host without '.' never
      // matches a wildcard.
      const char* dot = static_cast<const char*>(memchr(host, '.', hostLength));
      if (dot != nullptr) {
        const size_t rest = hostLength - static_cast<size_t>(dot - host);
        matched = rest == n - 1 && EqualNoCase(bytes + 1, dot, rest);
      }
    }
  }
  ossl::GENERAL_NAMES_free(names);
  return matched;
}
