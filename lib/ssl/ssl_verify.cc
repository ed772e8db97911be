/*
 * Holds the vocabulary of certificate problems as single bits, the sentence for each, and the two
 * ways they are used. SSLProblemFromVerifyError turns an OpenSSL verification result into one bit,
 * and SSLAppendProblem gathers sentences and bits in an SSLPeerCheckParams. The two do not call
 * each other: a caller looks up the sentence for a bit in the table and passes both on. Many
 * problems have two bits, one worded for the chain and one for the certificate itself, the second
 * being the first shifted left by 20: 0x4 and 0x400000 for time validity.
 */
#include "lib/ssl/ssl_verify.h"

#include <cstring>

// clang-format off
const SSLCertProblemText kSSLCertProblems[40] = {
    {0x1ull,
     "The host's certificate is self-signed."},
    {0x2ull,
     "The host name used for the connection does not match the subject name on the host certificate."},
    {0x4ull,
     "A certificate in the host's chain is not time-valid."},
    {0x8ull,
     "Certificates in the host's certificate chain are not properly time-nested."},
    {0x10ull,
     "Trust for a certificate in the host's chain has been revoked."},
    {0x20ull,
     "A certificate in the host's chain does not have a valid signature."},
    {0x40ull,
     "A certificate in the host's chain is not valid in its proposed usage."},
    {0x80ull,
     "A certificate in the host's chain is based on an untrusted root."},
    {0x100ull,
     "A certificate in the host's chain has an unknown revocation status."},
    {0x200ull,
     "A cycle in the certificate chain of trust was detected."},
    {0x400ull,
     "A certificate in the host's chain is explicitly not trusted."},
    {0x800ull,
     "One of the certificates has an invalid extension."},
    {0x1000ull,
     "The certificate or one of the certificates in the certificate chain has a policy constraints extension, and one of the issued certificates has a disallowed policy mapping extension or a missing required issuance policies extension."},
    {0x2000ull,
     "The certificate or one of the certificates in the certificate chain has a basic constraints extension, and either the certificate cannot be used to issue other certificates, or the chain path length has been exceeded."},
    {0x4000ull,
     "The certificate or one of the certificates in the certificate chain has an invalid name constraints extension."},
    {0x8000ull,
     "The name constraints extension of the certificate or one of the certificates in the certificate chain contains unsupported fields. The minimum and maximum fields are not supported. Minimum must always be zero and maximum must always be absent."},
    {0x10000ull,
     "The certificate or one of the certificates in the certificate chain has a name constraints extension and there is no name constraint for one of the name choices in the end certificate."},
    {0x20000ull,
     "The certificate or one of the certificates in the certificate chain has a name constraints extension, and a permitted name constraint is missing for one of the name choices in the end certificate."},
    {0x40000ull,
     "The certificate or one of the certificates in the certificate chain has a name constraints extension, and there is a name choice in the end certificate that is explicitly excluded."},
    {0x80000ull,
     "The certificate or one of the certificates in the certificate chain has an offline or stale revocation status."},
    {0x100000ull,
     "The end certificate has no resultant issuance policies, and there is an issuing certification authority certificate that has a policy constraints extension requiring it."},
    {0x200000ull,
     "The certificate does not support a critical extension."},
    {0x400000ull,
     "The certificate is not time-valid."},
    {0x800000ull,
     "The certificate is not properly time-nested."},
    {0x1000000ull,
     "Trust for the certificate has been revoked."},
    {0x2000000ull,
     "The certificate has no valid signature."},
    {0x4000000ull,
     "The certificate is invalid for its proposed usage."},
    {0x8000000ull,
     "The certificate is based on an untrusted root."},
    {0x10000000ull,
     "The revocation status of the certificate is unknown."},
    {0x20000000ull,
     "The certificate is part of a cycle in its chain of trust."},
    {0x40000000ull,
     "The certificate is explicitly not trusted."},
    {0x80000000ull,
     "The host certificate chain is incomplete."},
    {0x100000000ull,
     "A certificate trust list used to create this chain was not time-valid."},
    {0x200000000ull,
     "A certificate trust list used to create this chain did not have a valid signature."},
    {0x400000000ull,
     "A certificate trust list used to create this chain is not valid for this usage."},
    {0x800000000ull,
     "There was an error when trying to check the server's SSL certificate."},
    {0x1000000000ull,
     "The length of the certificate key is too short."},
    {0x2000000000ull,
     "The certificate uses an unsafe digest algorithm."},
    {0x4000000000ull,
     "The certificate version is invalid."},
    {0x8000000000ull,
     "This certificate's extended key usage extension does not allow it to be used for server authentication."},
};
// clang-format on

uint64_t SSLProblemFromVerifyError(int error) {
  // OpenSSL's verification error numbers (0-50 are the same in OpenSSL 3).
  switch (error) {
    case 0:
      return 0;
    // A missing issuer (2, 20) and a self-signed certificate further up the chain (19) both count
    // as an untrusted root. A lone self-signed certificate is 18 and has its own bit below.
    case 2:
    case 19:
    case 20:
      return 0x8000000;
    // These concern a revocation list that cannot be obtained or read, so the status is unknown
    // rather than revoked, which is 23.
    case 3:
    case 5:
    case 33:
      return 0x10000000;
    case 4:
    case 6:
    case 7:
    case 8:
    case 21:
    case 22:
    case 32:
    case 35:
    case 39:
      return 0x2000000;
    // Covers revocation lists outside their validity period (11, 12) as well as certificates (9,
    // 10). The bit is the one for the certificate itself, even if the error arose higher in the
    // chain.
    case 9:
    case 10:
    case 11:
    case 12:
      return 0x400000;
    case 13:
    case 14:
    case 15:
    case 16:
    case 24:
    case 26:
    case 29:
    case 30:
    case 31:
    case 37:
    case 38:
    case 40:
      return 0x4000000;
    // Running out of memory (17) and an application's own refusal (50) say nothing specific about
    // the certificate, so they get the general check failure bit.
    case 17:
    case 50:
      return 0x800000000;
    case 18:
      return 0x1;
    case 23:
      return 0x1000000;
    case 25:
      return 0x20000000;
    case 27:
    case 28:
      return 0x40000000;
    // Unhandled critical extensions. This is bit 40, one above the table's last row at bit 39, so
    // a lookup in kSSLCertProblems finds no sentence for it.
    case 34:
    case 36:
      return 0x10000000000;
    // An unlisted number still gives a problem bit, so a new OpenSSL error is not taken for
    // success.
    default:
      return kSSLCertProblemOther;
  }
}

// Adds one bullet to the text and its bits to the mask. With an empty text and "The certificate is
// not time-valid.", the heading takes 47 characters, the bullet prefix 4 and the sentence 34, so
// used ends at 85 if the buffer has room. Repeating a problem adds a second bullet but leaves the
// mask as it was.
void SSLAppendProblem(SSLPeerCheckParams* params, const char* text, uint64_t bits) {
  char* p = params->problems;
  // sizeof gives the buffer size only while problems is an array member; with a pointer it would
  // give the pointer's size.
  const size_t capacity = sizeof params->problems;
  // The text must already be NUL-terminated, since the length found here is where appending
  // starts. New params need an empty string in problems.
  size_t used = strnlen(p, capacity);
  auto append = [&](const char* s) {
    const size_t n = strlen(s);
    // One byte is held back for the NUL. Once the text is full, room is 0 and further appends only
    // rewrite the terminator, so long lists are cut off without an error.
    const size_t room = capacity - 1 - used;
    const size_t take = n < room ? n : room;
    memcpy(p + used, s, take);
    used += take;
    p[used] = '\0';
  };
  // Only the first problem brings the heading; later calls find text present and go straight to
  // their bullet.
  if (used == 0) append("The remote host certificate has these problems:");
  append("\n\n* ");
  append(text);
  // Set even if the sentence was cut, so the mask stays complete when the text is not.
  params->problemMask |= bits;
}
