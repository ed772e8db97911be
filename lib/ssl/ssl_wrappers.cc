#include "lib/ssl/ssl_wrappers.h"

#include <type_traits>

#include "lib/misc/panic.h"

namespace ossl {
namespace detail {

std::atomic<void*> gEntries[kEntryCount] = {};

void InvokedUninitialized(const char* name) {
  Panic("SSL wrapper: invoked uninitialized function %s!\n", name);
}

// Each wrapper's signature is the one OpenSSL declares for its export, so a
// slip in the list fails here, at compile time, instead of in a call. Many of
// the functions are deprecated in OpenSSL 3; naming them is all we do here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define KYX_SSL_CHECK(lib, name, ret, params, args)               \
  static_assert(std::is_same_v<decltype(&::name), ret(*) params>, \
                #name " differs from OpenSSL's declaration");
KYX_SSL_ENTRY_POINTS(KYX_SSL_CHECK)
#undef KYX_SSL_CHECK
#pragma GCC diagnostic pop

namespace {

struct EntryInfo {
  const char* name;
  Library library;
};

constexpr Library kLib_CRYPTO = Library::kCrypto;
constexpr Library kLib_SSL = Library::kSsl;

constexpr EntryInfo kEntries[kEntryCount] = {
#define KYX_SSL_INFO(lib, name, ret, params, args) {#name, kLib_##lib},
    KYX_SSL_ENTRY_POINTS(KYX_SSL_INFO)
#undef KYX_SSL_INFO
};

}  // namespace
}  // namespace detail

const char* EntryName(size_t index) {
  VERIFY(index < kEntryCount);
  return detail::kEntries[index].name;
}

Library EntryLibrary(size_t index) {
  VERIFY(index < kEntryCount);
  return detail::kEntries[index].library;
}

bool EntryFilled(size_t index) {
  VERIFY(index < kEntryCount);
  return detail::gEntries[index].load(std::memory_order_acquire) != nullptr;
}

void SetEntry(size_t index, void* address) {
  VERIFY(index < kEntryCount);
  detail::gEntries[index].store(address, std::memory_order_release);
}

}  // namespace ossl
