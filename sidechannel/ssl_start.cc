/*
 * Starts the TLS library under a process-wide lock, so concurrent callers wait until the first
 * start has finished and then return at once. The first caller's fipsMode settles the mode, and
 * the registry is read before the lock is taken.
 */
#include "sidechannel/ssl_start.h"

#include <mutex>
#include <string>

#include "foundation/log.h"
#include "foundation/registry_value.h"
#include "lib/misc/panic.h"
#include "lib/misc/preference.h"
#include "lib/ssl/ssl_state.h"

namespace kyx {

namespace {

constexpr char kSslInstallPath[] =
    "HKLM\\Software\\Tarvex, Inc.\\Tarvex WZN\\PalvoAgent\\SslInstallPath";

std::mutex& StartLock() {
  static auto* lock = new std::mutex();
  return *lock;
}
bool gStarted = false;  // guarded by StartLock()

}  // namespace

bool KyxInitOpenSSL(bool fipsMode) {
  static const char fn[] = "KyxInitOpenSSL()";
  std::string folder = StringUtils::GetRegistryValueWow64(kSslInstallPath);
  // No separator is added: a stored value of "D:\tls\" becomes "D:\tls\x64".
  if (!folder.empty()) folder += "x64";
  std::lock_guard<std::mutex> hold(StartLock());
  if (gStarted) return true;
  if (fipsMode) {
    KYX_LOG(kLogDebug, fn, "FIPS mode is set by kyxArgs.\n");
    SSL_SetFIPSMode();
  }
  if (!folder.empty()) {
    KYX_LOG(kLogDebug, fn, "Init SSL from [%s].\n", folder.c_str());
    SSL_Init(nullptr, folder.c_str(), nullptr);
  } else {
    KYX_LOG(kLogDebug, fn, "Init SSL from default location.\n");
    SSL_Init(Preference_GetStringUnchecked, nullptr, "libdir");
  }
  // The mode is read back after SSL_Init, and gStarted is set after this check has passed.
  if (fipsMode) {
    if (!SSL_IsFIPSMode()) {
      KYX_LOG(kLogError, fn, "kyxService set to FIPS mode failed.\n");
      Panic("kyxService set to FIPS mode failed.");
    }
    KYX_LOG(kLogInfo, fn, "kyxService is running in FIPS mode.\n");
  }
  gStarted = true;
  return true;
}

}  // namespace kyx
