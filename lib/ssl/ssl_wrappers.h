// The only way the program calls OpenSSL: one wrapper per entry point of
// ssl_entry_points.h, in namespace ossl, with OpenSSL's own name and
// signature (`ossl::EVP_DigestUpdate(ctx, data, size)`).
//
// A wrapper calls through the entry table that SSLLoadSharedLibraries fills
// (ssl_loader.h) and returns OpenSSL's result unchanged. Called before the
// table is filled, it stops the process with
// "SSL wrapper: invoked uninitialized function <name>!". The table is
// written once, before loading returns, and only read afterwards: any thread
// may call a wrapper once loading has happened before it (through SSL_Init's
// lock, or a thread started afterwards).
//
// OpenSSL's headers are included for their types and constants only; the
// program links neither libcrypto nor libssl.
#ifndef KYX_LIB_SSL_SSL_WRAPPERS_H_
#define KYX_LIB_SSL_SSL_WRAPPERS_H_

#include <atomic>
#include <cstddef>

#include "lib/ssl/ssl_entry_points.h"

namespace ossl {

// Which library an entry is resolved from.
enum class Library { kCrypto, kSsl };

namespace detail {

enum EntryId : size_t {
#define KYX_SSL_ID(lib, name, ret, params, args) k_##name,
  KYX_SSL_ENTRY_POINTS(KYX_SSL_ID)
#undef KYX_SSL_ID
      kEntryCount
};

// The table; null entries until loading has filled them.
extern std::atomic<void*> gEntries[kEntryCount];

// Stops the process: `name`'s entry was called before loading.
[[noreturn]] void InvokedUninitialized(const char* name);

}  // namespace detail

#define KYX_SSL_WRAPPER(lib, name, ret, params, args)                                 \
  inline ret name params {                                                            \
    void* entry = detail::gEntries[detail::k_##name].load(std::memory_order_acquire); \
    if (__builtin_expect(entry == nullptr, 0)) detail::InvokedUninitialized(#name);   \
    return reinterpret_cast<ret(*) params>(entry) args;                               \
  }
KYX_SSL_ENTRY_POINTS(KYX_SSL_WRAPPER)
#undef KYX_SSL_WRAPPER

// The table, for the loader and for tests.
inline constexpr size_t kEntryCount = detail::kEntryCount;
// The export name and library of entry `index` (< kEntryCount).
const char* EntryName(size_t index);
Library EntryLibrary(size_t index);
// Whether entry `index` has been resolved.
bool EntryFilled(size_t index);
// Fills entry `index`. Only the loader calls it, before it returns.
void SetEntry(size_t index, void* address);

}  // namespace ossl

#endif  // KYX_LIB_SSL_SSL_WRAPPERS_H_
