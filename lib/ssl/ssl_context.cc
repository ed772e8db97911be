// The default TLS context and its Diffie-Hellman parameters.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/misc/preference.h"
#include "lib/ssl/ssl_certs.h"
#include "lib/ssl/ssl_dh_groups.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_state_internal.h"
#include "lib/ssl/ssl_wrappers.h"

namespace kyx::ssl {
namespace {

constexpr char kDefaultProtocols[] = "tls1.2";
constexpr char kDefaultCiphers[] =
    "!aNULL:kECDH+AESGCM:ECDH+AESGCM:RSA+AESGCM:kECDH+AES:ECDH+AES:RSA+AES";
constexpr char kDefaultCurves[] = "secp521r1:secp384r1:prime256v1";

// Every protocol OpenSSL 3 knows, disabled. SSLv2 no longer exists in it.
constexpr uint64_t kAllProtocolsOff =
    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;

// The options every context gets besides the protocol mask. The single-use
// Diffie-Hellman options are always on in OpenSSL 3 (their bits are 0).
constexpr uint64_t kFixedOptions = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_SINGLE_DH_USE |
                                   SSL_OP_SINGLE_ECDH_USE | SSL_OP_NO_COMPRESSION |
                                   SSL_OP_NO_TICKET | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS;

// Computed once per process; the first published value stays.
constexpr uint64_t kMaskUnset = ~uint64_t{0};
std::atomic<uint64_t> gProtocolMask{kMaskUnset};
std::atomic<char*> gCipherList{nullptr};
std::atomic<char*> gCurveList{nullptr};

uint64_t ProtocolMask() {
  uint64_t mask = gProtocolMask.load(std::memory_order_acquire);
  if (mask != kMaskUnset) return mask;
  char* text = Preference_GetString(kDefaultProtocols, "tls.protocols");
  TOVA_Log("lib/ssl: protocol list %s\n", text != nullptr ? text : "");
  mask = SSLProtocolMaskFromText(text);
  TOVA_Log("lib/ssl: protocol list %s (openssl flags %#lx)\n", text != nullptr ? text : "",
           static_cast<unsigned long>(mask));
  free(text);
  uint64_t expected = kMaskUnset;
  if (!gProtocolMask.compare_exchange_strong(expected, mask, std::memory_order_acq_rel)) {
    return expected;
  }
  return mask;
}

// A preference text kept for the process (never freed).
const char* CachedList(std::atomic<char*>* cache, const char* key, const char* defaultValue) {
  char* value = cache->load(std::memory_order_acquire);
  if (value != nullptr) return value;
  char* mine = Preference_GetString(defaultValue, key);
  if (mine == nullptr) mine = Util_SafeStrdup("");
  char* expected = nullptr;
  if (!cache->compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    free(mine);
    return expected;
  }
  return mine;
}

// Diffie-Hellman parameters per size (1024, 2048, 4096), under the state
// lock: those read from the size's file (tried once) and the built-in ones.
struct DHSlot {
  bool fileTried = false;
  DH* fromFile = nullptr;
  DH* builtIn = nullptr;
};
DHSlot gDH[3];

struct BuiltInGroup {
  const unsigned char* prime;
  size_t size;
};
constexpr BuiltInGroup kBuiltIn[3] = {
    {kGroup1024, sizeof kGroup1024},
    {kGroup2048, sizeof kGroup2048},
    {kGroup4096, sizeof kGroup4096},
};

DH* MakeBuiltIn(const BuiltInGroup& group) {
  DH* dh = ossl::DH_new();
  BIGNUM* p = ossl::BN_bin2bn(group.prime, static_cast<int>(group.size), nullptr);
  BIGNUM* g = ossl::BN_bin2bn(kGroupGenerator, sizeof kGroupGenerator, nullptr);
  if (dh == nullptr || p == nullptr || g == nullptr || ossl::DH_set0_pqg(dh, p, nullptr, g) != 1) {
    ossl::BN_free(p);
    ossl::BN_free(g);
    ossl::DH_free(dh);
    return nullptr;
  }
  return dh;
}

DH* ReadDHFile(const std::string& path) {
  if (path.empty()) return nullptr;
  BIO* bio = ossl::BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return nullptr;  // no such file: the built-in group serves
  DH* dh = ossl::PEM_read_bio_DHparams(bio, nullptr, nullptr, nullptr);
  ossl::BIO_free(bio);
  if (dh == nullptr) TOVA_Warning("Error reading DH parameter file \"%s\".\n", path.c_str());
  return dh;
}

// The security callback OpenSSL gives a new context, kept to defer to.
using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);
std::atomic<SecurityCallback> gOpenSSLSecurityCallback{nullptr};

// A 1024-bit Diffie-Hellman group (80 bits of security) is permitted even
// where OpenSSL's compiled-in security level would refuse it; every other
// judgement stays OpenSSL's.
int PermitDH1024(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other,
                 void* ex) {
  if (op == SSL_SECOP_TMP_DH && bits >= 80) return 1;
  SecurityCallback next = gOpenSSLSecurityCallback.load(std::memory_order_acquire);
  return next != nullptr ? next(s, ctx, op, bits, nid, other, ex) : 0;
}

}  // namespace

void ResetDHParameters() {
  for (DHSlot& slot : gDH) {
    ossl::DH_free(slot.fromFile);
    ossl::DH_free(slot.builtIn);
    slot = DHSlot{};
  }
}

}  // namespace kyx::ssl

using namespace kyx::ssl;

uint64_t SSLProtocolMaskFromText(const char* text) {
  uint64_t mask = kAllProtocolsOff;
  if (text == nullptr) return mask;
  const char* p = text;
  while (*p != '\0') {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') ++p;
    const size_t length = static_cast<size_t>(p - start);
    auto is = [&](const char* token) {
      return length == strlen(token) && strncasecmp(start, token, length) == 0;
    };
    if (is("ssl3")) {
      mask &= ~uint64_t{SSL_OP_NO_SSLv3};
    } else if (is("tls1.0")) {
      mask &= ~uint64_t{SSL_OP_NO_TLSv1};
    } else if (is("tls1.1")) {
      mask &= ~uint64_t{SSL_OP_NO_TLSv1_1};
    } else if (is("tls1.2")) {
      mask &= ~uint64_t{SSL_OP_NO_TLSv1_2};
    }
  }
  return mask;
}

SSL_CTX* SSL_DefaultContext() {
  SSL_CTX* ctx = ossl::SSL_CTX_new(ossl::SSLv23_method());
  if (ctx == nullptr) {
    SSLLogErrorQueue();
    Panic("Error Starting Up Default SSL context\n");
  }
  ossl::SSL_CTX_set_options(ctx, ProtocolMask() | kFixedOptions);
  ossl::SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  ossl::SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  ossl::SSL_CTX_set_quiet_shutdown(ctx, 1);
  // An encrypted key must fail to load, not prompt on a terminal.
  ossl::SSL_CTX_set_default_passwd_cb(ctx, &SSLNoPasswordCallback);

  const char* ciphers = CachedList(&gCipherList, "tls.ciphers", kDefaultCiphers);
  TOVA_Log("lib/ssl: cipher list %s\n", ciphers);
  if (ossl::SSL_CTX_set_cipher_list(ctx, ciphers) != 1) SSLLogErrorQueue();
  const char* curves = CachedList(&gCurveList, "tls.curves", kDefaultCurves);
  TOVA_Log("lib/ssl: curves list %s\n", curves);
  if (ossl::SSL_CTX_set1_groups_list(ctx, curves) != 1) SSLLogErrorQueue();
  // Automatic curve selection is always on in OpenSSL 3.

  ossl::SSL_CTX_set_tmp_dh_callback(ctx, &SSLTempDHCallback);
  SecurityCallback current = ossl::SSL_CTX_get_security_callback(ctx);
  if (current != &PermitDH1024) {
    SecurityCallback expected = nullptr;
    gOpenSSLSecurityCallback.compare_exchange_strong(expected, current);
    ossl::SSL_CTX_set_security_callback(ctx, &PermitDH1024);
  }
  return ctx;
}

DH* SSLTempDHCallback(SSL* ssl, int /*isExport*/, int keyLength) {
  StateLockHolder hold;
  if (!SSL_IsInitialized()) return nullptr;
  // Up to 1024 bits the 1024-bit group is permitted. OpenSSL 3 asks with
  // 1024 whatever the suite, so DHE handshakes get that group.
  const int index = keyLength <= 1024 ? 0 : keyLength > 2048 ? 2 : 1;
  DHSlot& slot = gDH[index];
  if (!slot.fileTried) {
    slot.fileTried = true;
    slot.fromFile = ReadDHFile(Files().dh[index]);
  }
  if (slot.fromFile != nullptr) return slot.fromFile;
  ossl::ERR_clear_error();
  if (slot.builtIn == nullptr) slot.builtIn = MakeBuiltIn(kBuiltIn[index]);
  if (ssl != nullptr) ossl::SSL_set_options(ssl, SSL_OP_SINGLE_DH_USE);
  return slot.builtIn;
}
