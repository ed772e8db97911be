// Runs one OpenSSL loading scenario in a process of its own (loading happens
// once per process) and prints what was loaded, for the loader's tests.
//
//   ssl_probe [--preload DIR] [--dir LIBDIR | --null]
//
// --preload loads DIR/libcrypto.so.3 and DIR/libssl.so.3 first, as a host
// process that already uses OpenSSL would. Prints "version=<hex>",
// "crypto=<path>" and "ssl=<path>" (the files the entry points come from) on
// standard output; log lines go to standard error as "LOG: <text>".
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/ssl/ssl_loader.h"
#include "lib/ssl/ssl_wrappers.h"

void TOVA_Log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  fputs("LOG: ", stderr);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

void TOVA_Warning(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  fputs("LOG: ", stderr);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

namespace {

const char* FileOf(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "?";
}

}  // namespace

int main(int argc, char** argv) {
  const char* libDir = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--preload") == 0 && i + 1 < argc) {
      const std::string dir = argv[++i];
      for (const char* name : {kSSLCryptoLibraryName, kSSLTlsLibraryName}) {
        if (dlopen((dir + "/" + name).c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
          fprintf(stderr, "preload failed: %s\n", dlerror());
          return 2;
        }
      }
    } else if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      libDir = argv[++i];
    } else if (strcmp(argv[i], "--null") != 0) {
      fprintf(stderr, "usage: ssl_probe [--preload DIR] [--dir LIBDIR | --null]\n");
      return 2;
    }
  }
  SSLLoadSharedLibraries(libDir);
  printf("version=%lx\n", ossl::OpenSSL_version_num());
  printf("crypto=%s\n", FileOf(reinterpret_cast<const void*>(
                            ossl::detail::gEntries[ossl::detail::k_OpenSSL_version_num].load())));
  printf("ssl=%s\n", FileOf(reinterpret_cast<const void*>(
                         ossl::detail::gEntries[ossl::detail::k_TLS_method].load())));
  return 0;
}
