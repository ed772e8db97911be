/*
 * Publishes one table pointer across threads through an atomic whose release store pairs with the
 * acquire load.
 */
#include "backends/jex_api_table.h"

#include <atomic>

namespace kyx {

namespace {
std::atomic<JexApiTable*> gJexApi{nullptr};
}  // namespace

JexApiTable* JexApi() {
  return gJexApi.load(std::memory_order_acquire);
}

void SetJexApi(JexApiTable* table) {
  gJexApi.store(table, std::memory_order_release);
}

}  // namespace kyx
