#include "lib/ssl/ssl_state.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "lib/misc/app_data.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/misc/preference.h"
#include "lib/ssl/ssl_loader.h"
#include "lib/ssl/ssl_state_internal.h"
#include "lib/ssl/ssl_wrappers.h"

namespace kyx::ssl {

namespace {

std::atomic<MXUserRecLock*> gStateLock{nullptr};

// Under the state lock; `initialised` is also read without it.
std::atomic<bool> gInitialised{false};
bool gFipsRequested = false;
SSL_CTX* gDefaultContext = nullptr;
std::atomic<int> gExDataIndex{-1};

}  // namespace

MXUserRecLock* StateLock() {
  return MXUser_CreateRecLockOnce(&gStateLock, "sslStateLock", 0xF0007085);
}

StateFiles& Files() {
  static StateFiles files;
  return files;
}

namespace {

// The five files of the machine-wide "SSL" folder. Without that folder (a
// process that may not create it) they stay empty: loading certificates then
// fails with its own lines, while the crypto library keeps working.
void SetFilePaths() {
  StateFiles& files = Files();
  files = StateFiles{};
  char* folder = Util_GetCommonAppDataFilePath("SSL");
  if (folder == nullptr) {
    TOVA_Warning("lib/ssl: no application-data folder; certificate files are not available.\n");
    return;
  }
  const std::string base = folder;
  free(folder);
  files.certificate = base + "/zol.crt";
  files.key = base + "/zol.key";
  files.dh[0] = base + "/dh1024.pem";
  files.dh[1] = base + "/dh2048.pem";
  files.dh[2] = base + "/dh4096.pem";
}

void LogRandMethod() {
  if (ossl::RAND_get_rand_method() == ossl::RAND_OpenSSL()) {
    TOVA_Log("lib/ssl: OpenSSL using RAND_SSLeay for RAND\n");
  } else {
    TOVA_Log("lib/ssl: OpenSSL using FIPS_drbg for RAND\n");
  }
}

}  // namespace
}  // namespace kyx::ssl

using namespace kyx::ssl;

void SSLLogErrorQueue(bool warning) {
  for (unsigned long e; (e = ossl::ERR_get_error()) != 0;) {
    char text[256];
    ossl::ERR_error_string_n(e, text, sizeof text);
    if (warning) {
      TOVA_Warning("SSL Error: %s\n", text);
    } else {
      TOVA_Log("SSL Error: %s\n", text);
    }
  }
}

void SSL_Init(SSLLibDirCallback getLibDir, const char* libDir, const char* arg) {
  if (gInitialised.load(std::memory_order_acquire)) return;
  Preference_Init();
  StateLockHolder hold;
  if (gInitialised.load(std::memory_order_acquire)) return;

  char* folder = nullptr;
  if (getLibDir != nullptr) {
    MXUser_ReleaseRecLock(StateLock());
    folder = getLibDir(libDir, arg);
    MXUser_AcquireRecLock(StateLock());
    if (gInitialised.load(std::memory_order_acquire)) {
      free(folder);
      return;
    }
  }
  if (folder == nullptr && libDir != nullptr) folder = Util_SafeStrdup(libDir);

  SSLLoadSharedLibraries(folder);
  // Without the machine's openssl.cnf: that file could change protocols,
  // providers and security levels under this library.
  ossl::OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                             OPENSSL_INIT_NO_LOAD_CONFIG,
                         nullptr);
  free(folder);

  if (gFipsRequested) {
    SSLFipsModeSetFn set = SSLFipsModeSetEntry();
    SSLFipsModeFn get = SSLFipsModeEntry();
    if (set == nullptr || get == nullptr) Panic("SSL Error: FIPS APIs are not available.\n");
    if (get() == 0 && set(1) != 1) {
      SSLLogErrorQueue(false);
      Panic("SSL Error: Failed to enable FIPS mode.\n");
    }
  }

  ossl::OPENSSL_init_crypto(
      OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
      nullptr);
  ossl::RAND_status();
  LogRandMethod();

  // OpenSSL 3 has neither static locks nor locking callbacks: it locks its
  // own data, so there is nothing to create or install here.

  gDefaultContext = SSL_DefaultContext();
  if (gExDataIndex.load() < 0) {
    // Once per process: OpenSSL cannot give an index back.
    gExDataIndex.store(ossl::SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr));
  }
  SetFilePaths();

  ossl::ENGINE_register_all_ciphers();
  ossl::ENGINE_register_all_digests();
  ossl::ERR_clear_error();
  gInitialised.store(true, std::memory_order_release);
}

void SSL_Exit() {
  StateLockHolder hold;
  if (!gInitialised.load(std::memory_order_acquire)) return;
  ossl::SSL_CTX_free(gDefaultContext);
  gDefaultContext = nullptr;
  // OPENSSL_cleanup is not called: it can never be undone in a process, and
  // a later SSL_Init must work.
  gInitialised.store(false, std::memory_order_release);
  Files() = StateFiles{};
  ResetDHParameters();
  // The state lock stays: another thread may be waiting for it.
}

bool SSL_IsInitialized() {
  return gInitialised.load(std::memory_order_acquire);
}

void SSL_SetFIPSMode() {
  StateLockHolder hold;
  if (gFipsRequested) return;
  if (gInitialised.load(std::memory_order_acquire)) {
    SSLFipsModeSetFn set = SSLFipsModeSetEntry();
    if (set == nullptr) {
      MXUser_ReleaseRecLock(StateLock());
      Panic("SSL Error: FIPS_mode_set is missing.\n");
    }
    if (set(1) != 1) {
      unsigned long error = ossl::ERR_peek_last_error();
      MXUser_ReleaseRecLock(StateLock());
      SSLLogErrorQueue(false);
      Panic("SSL Error: FIPS_mode_set failed %llx.\n", static_cast<unsigned long long>(error));
    }
  }
  gFipsRequested = true;
}

bool SSL_IsFIPSMode() {
  StateLockHolder hold;
  if (!gInitialised.load(std::memory_order_acquire)) return false;
  SSLFipsModeFn get = SSLFipsModeEntry();
  return get != nullptr && get() == 1;
}

SSL_CTX* SSL_GetDefaultContext() {
  StateLockHolder hold;
  return gDefaultContext;
}

int SSL_GetExDataIndex() {
  return gExDataIndex.load();
}
