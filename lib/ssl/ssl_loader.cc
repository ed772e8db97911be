/*
 * Picks one libcrypto/libssl pair at run time and binds its exported functions into the wrappers'
 * table. SSLLoadSharedLibraries takes the mutex, has SSLOpenLibraries try the possible places in
 * turn, fills the table and raises gLoaded last. A pair found on disk passes through LoadPair,
 * which checks the files before loading them, because loading a library already runs its start-up
 * code. An unusable candidate on disk is passed over and the search goes on; an old pair already
 * in the process, an exhausted search or an unresolved entry ends in Panic.
 */
#include "lib/ssl/ssl_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/misc/hostinfo.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/misc/w32util.h"
#include "lib/misc/win32u.h"
#include "lib/ssl/ssl_wrappers.h"

using kyx::platform::ModuleHandle;

namespace {

using VersionFn = unsigned long (*)();

// The layouts under a given library folder, tried in order. A layout with
// three conversions takes (folder, name, name), one with two (folder, name).
struct FolderPattern {
  const char* format;
  int names;
};
// With the folder /opt/x and libcrypto.so.3 the candidates are
// /opt/x/lib/libcrypto.so.3-x86-64/libcrypto.so.3, /opt/x/lib/libcrypto.so.3/libcrypto.so.3,
// /opt/x/lib/libcrypto.so.3 and /opt/x/libcrypto.so.3. The count must match the format, or
// snprintf would read an argument that was not passed.
constexpr FolderPattern kFolderPatterns[] = {
    {"%s/lib/%s-x86-64/%s", 2},
    {"%s/lib/%s/%s", 2},
    {"%s/lib/%s", 1},
    {"%s/%s", 1},
};

std::mutex gLoadMutex;
std::atomic<bool> gLoaded{false};
// The addresses in the wrappers' table point into these two modules, so both must stay loaded as
// long as a wrapper can be called.
ModuleHandle gCrypto;
ModuleHandle gSsl;
std::atomic<SSLFipsModeSetFn> gFipsModeSet{nullptr};
std::atomic<SSLFipsModeFn> gFipsMode{nullptr};
// Set by FipsModeSetOverProviders, whose callers hold the TLS state lock.
OSSL_PROVIDER* gFipsProvider = nullptr;

std::string FormatPattern(const FolderPattern& pattern, const char* folder, const char* name) {
  char buffer[4096];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = pattern.names == 2 ? snprintf(buffer, sizeof buffer, pattern.format, folder, name, name)
                             : snprintf(buffer, sizeof buffer, pattern.format, folder, name);
#pragma GCC diagnostic pop
  // A path of 4096 characters or more was cut short and could name a different file. The empty
  // string returned instead is refused by LoadPair.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
  return buffer;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "/usr/lib/x.so" gives "/usr/lib". For "/x.so" the slash is at 0 and substr would give an empty
  // string, so the root is named explicitly.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A library is code that will run in this process: one that someone other
// than its owner (root or us) could have replaced is not taken.
bool CandidateIsSafe(const std::string& path) {
  static const char fn[] = "SSLOpenLibraries";
  const std::string folder = FolderOf(path);
  // The folder is judged as well as the file: whoever can write to it can replace the file
  // whatever the file's own mode is.
  if (!W32Util_IsDirectorySafe(folder.c_str())) {
    TOVA_Warning("%s: Skipping \"%s\": its folder is not safe.\n", fn, path.c_str());
    return false;
  }
  struct stat st;
  // stat follows a symbolic link, so type, owner and mode are those of the target. Mode 0644
  // passes, while 0664 fails on S_IWGRP.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    TOVA_Warning("%s: Skipping \"%s\": not a file that only its owner can change.\n", fn,
                 path.c_str());
    return false;
  }
  return true;
}

// Loads the crypto library, then the TLS library, and checks the crypto
// library's version. Whatever was loaded is released again on failure.
bool LoadPair(const std::string& cryptoPath, const std::string& sslPath, bool checkVersion,
              ModuleHandle* crypto, ModuleHandle* ssl) {
  static const char fn[] = "SSLOpenLibraries";
  if (cryptoPath.empty() || sslPath.empty()) return false;
  // An absent file is the ordinary case while layouts are being tried, so it ends here without a
  // log line, before the checks that warn.
  if (access(cryptoPath.c_str(), F_OK) != 0 || access(sslPath.c_str(), F_OK) != 0) return false;
  if (!CandidateIsSafe(cryptoPath) || !CandidateIsSafe(sslPath)) return false;

  ModuleHandle c = Win32U_LoadLibrary(cryptoPath.c_str());
  // libssl depends on libcrypto, so the chosen crypto library must be in the process before it. If
  // the crypto library fails to load, the TLS library is not attempted.
  ModuleHandle s = c ? Win32U_LoadLibrary(sslPath.c_str()) : ModuleHandle{};
  bool ok = c && s;
  if (ok && checkVersion) {
    kyx::platform::ErrorCode error = kyx::platform::kErrorSuccess;
    // The entry is looked up directly in the module because the wrappers' table is not filled
    // until a pair has been chosen.
    auto version = reinterpret_cast<VersionFn>(
        kyx::platform::FindSymbol(c, ossl::EntryName(ossl::detail::k_OpenSSL_version_num), &error));
    if (version == nullptr) {
      TOVA_Warning("GetProcAddress: Failed to resolve %s: %d\n",
                   ossl::EntryName(ossl::detail::k_OpenSSL_version_num), static_cast<int>(error));
      TOVA_Warning("%s: Skipping \"%s\": no version entry.\n", fn, cryptoPath.c_str());
      ok = false;
    } else if (unsigned long v = version(); v < kSSLMinimumVersion) {
      TOVA_Warning("%s: Skipping \"%s\": version %lX is older than %lX.\n", fn, cryptoPath.c_str(),
                   v, kSSLMinimumVersion);
      ok = false;
    }
  }
  if (!ok) {
    // Released in reverse order of loading, and either handle may be empty here. The caller's
    // handles are written only on success, so a failed candidate leaves them as they were.
    if (s) kyx::platform::UnloadModule(s);
    if (c) kyx::platform::UnloadModule(c);
    return false;
  }
  *crypto = c;
  *ssl = s;
  return true;
}

// Step 1: a host that already loaded OpenSSL gets its own copy used, and a
// copy older than ours cannot be worked around in this process.
bool UseLoadedPair(bool checkVersion, ModuleHandle* crypto, ModuleHandle* ssl) {
  ModuleHandle c, s;
  if (kyx::platform::FindLoadedModule(kSSLCryptoLibraryName, &c) != kyx::platform::kErrorSuccess) {
    return false;
  }
  if (kyx::platform::FindLoadedModule(kSSLTlsLibraryName, &s) != kyx::platform::kErrorSuccess) {
    // A found module is given back on the paths that return false and kept on success. One library
    // without its partner is not a usable pair, so the search moves on.
    kyx::platform::UnloadModule(c);
    return false;
  }
  auto version = reinterpret_cast<VersionFn>(
      kyx::platform::FindSymbol(c, ossl::EntryName(ossl::detail::k_OpenSSL_version_num)));
  if (version == nullptr) {
    kyx::platform::UnloadModule(s);
    kyx::platform::UnloadModule(c);
    return false;
  }
  if (checkVersion && version() < kSSLMinimumVersion) {
    Panic("OpenSSL library is older than our library (%llX < %llX)\n",
          static_cast<unsigned long long>(version()),
          static_cast<unsigned long long>(OPENSSL_VERSION_NUMBER));
  }
  *crypto = c;
  *ssl = s;
  return true;
}

bool IsAbsolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

// The FIPS entries of ours (OpenSSL 3 has neither export).
int FipsModeSetOverProviders(int on) {
  // The provider is loaded the first time the mode is switched on and stays loaded when it is
  // switched off. Loading precedes the property change: if it fails, 0 is returned and the default
  // properties are untouched.
  if (on && gFipsProvider == nullptr) {
    gFipsProvider = ossl::OSSL_PROVIDER_load(nullptr, "fips");
    if (gFipsProvider == nullptr) return 0;
  }
  return ossl::EVP_default_properties_enable_fips(nullptr, on ? 1 : 0);
}

int FipsModeOverProviders() {
  return ossl::EVP_default_properties_is_fips_enabled(nullptr);
}

// Whether the providers' folder of the loaded OpenSSL holds a fips provider.
bool FipsProviderPresent() {
  // This is a call through the wrappers' table, so the function may run only after the table is
  // filled.
  const char* modules = ossl::OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  if (modules == nullptr) return false;
  const std::string path = std::string(modules) + "/fips.so";
  return access(path.c_str(), R_OK) == 0;
}

}  // namespace

bool SSLOpenLibrariesDerived(const char* path, const char* cryptoName, const char* sslName,
                             bool checkVersion, ModuleHandle* crypto, ModuleHandle* ssl) {
  const char* slash = path != nullptr ? strrchr(path, '/') : nullptr;
  if (slash == nullptr) {
    TOVA_Log("%s: Valid path not specified (%s).\n", "SSLOpenLibrariesDerived",
             path != nullptr ? path : "(null)");
    return false;
  }
  // For "/x" the folder is empty, and the slash added below still yields "/libcrypto.so.3".
  const std::string folder(path, static_cast<size_t>(slash - path));
  return LoadPair(folder + "/" + cryptoName, folder + "/" + sslName, checkVersion, crypto, ssl);
}

bool SSLOpenLibraries(const char* libDir, bool checkVersion, ModuleHandle* crypto,
                      ModuleHandle* ssl) {
  *crypto = ModuleHandle{};
  *ssl = ModuleHandle{};
  // Tried before any file is opened, so that a second OpenSSL is not brought in beside one the
  // process already uses.
  if (UseLoadedPair(checkVersion, crypto, ssl)) return true;

  // The address of this very function identifies the module that contains it, be it a shared
  // library or the executable. The returned string belongs to the caller and is freed below.
  char* own = W32Util_GetModulePathFromAddress(reinterpret_cast<const void*>(&SSLOpenLibraries));
  // A relative path would be resolved against the current directory, which need not be where the
  // module lies.
  bool found =
      IsAbsolute(own) && SSLOpenLibrariesDerived(own, kSSLCryptoLibraryName, kSSLTlsLibraryName,
                                                 checkVersion, crypto, ssl);
  free(own);
  if (found) return true;

  char* exe = Hostinfo_GetModulePath(0);
  found = exe != nullptr && SSLOpenLibrariesDerived(exe, kSSLCryptoLibraryName, kSSLTlsLibraryName,
                                                    checkVersion, crypto, ssl);
  free(exe);
  if (found) return true;

  if (libDir != nullptr) {
    for (const FolderPattern& pattern : kFolderPatterns) {
      // Both names go through the same pattern, so a crypto library from one layout is not
      // combined with a TLS library from another.
      if (LoadPair(FormatPattern(pattern, libDir, kSSLCryptoLibraryName),
                   FormatPattern(pattern, libDir, kSSLTlsLibraryName), checkVersion, crypto, ssl)) {
        return true;
      }
    }
  }

  // Where the distribution installs OpenSSL; by absolute path, so no search
  // path of the environment decides which library runs.
  const std::string system = KYX_SSL_SYSTEM_LIBDIR;
  return LoadPair(system + "/" + kSSLCryptoLibraryName, system + "/" + kSSLTlsLibraryName,
                  checkVersion, crypto, ssl);
}

void SSLLoadSharedLibraries(const char* libDir) {
  std::lock_guard<std::mutex> hold(gLoadMutex);
  // Checked under the mutex: a thread that waited for another's load returns here, and its libDir
  // has no effect.
  if (gLoaded.load(std::memory_order_acquire)) return;
  ModuleHandle crypto, ssl;
  if (!SSLOpenLibraries(libDir, true, &crypto, &ssl)) {
    Panic("%s: Failed to load OpenSSL libraries. libdir is %s\n", "SSLLoadSharedLibraries",
          libDir != nullptr ? libDir : "(null)");
  }
  for (size_t i = 0; i < ossl::kEntryCount; ++i) {
    const char* name = ossl::EntryName(i);
    kyx::platform::ErrorCode error = kyx::platform::kErrorSuccess;
    // Each entry is looked up in the library it is declared for. The error code is wanted only for
    // the message below.
    void* address = kyx::platform::FindSymbol(
        ossl::EntryLibrary(i) == ossl::Library::kCrypto ? crypto : ssl, name, &error);
    if (address == nullptr) {
      Panic("GetProcAddress: Failed to resolve %s: %d\n", name, static_cast<int>(error));
    }
    ossl::SetEntry(i, address);
  }
  gCrypto = crypto;
  gSsl = ssl;
  // Must follow the loop above, since the check and both FIPS functions call through the table.
  if (FipsProviderPresent()) {
    gFipsModeSet.store(&FipsModeSetOverProviders, std::memory_order_release);
    gFipsMode.store(&FipsModeOverProviders, std::memory_order_release);
  }
  // Stored last with release order: a thread that reads true with acquire also sees the filled
  // table and the FIPS pointers.
  gLoaded.store(true, std::memory_order_release);
}

SSLFipsModeSetFn SSLFipsModeSetEntry() {
  return gFipsModeSet.load(std::memory_order_acquire);
}

SSLFipsModeFn SSLFipsModeEntry() {
  return gFipsMode.load(std::memory_order_acquire);
}

bool SSLSharedLibrariesLoaded() {
  return gLoaded.load(std::memory_order_acquire);
}
