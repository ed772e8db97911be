#include "foundation/unique_id.h"

#include <atomic>

#include "foundation/process_utils.h"
#include "platform/process.h"

namespace kyx {
namespace {

// The one counter every handle map of the process draws from.
std::atomic<uint32_t> gUniqueIdCounter{0};

}  // namespace

uint64_t MakeUniqueIdBase() {
  uint32_t process = platform::CurrentProcessId();
  uint32_t session = ProcessUtils::GetSessionID(false, 0xFFFFFFFFu);
  uint32_t high = (process << 16) | (session & 0xFFFFu);
  return uint64_t{high} << 32;
}

uint64_t NextUniqueId(uint64_t base) {
  uint32_t low = gUniqueIdCounter.fetch_add(1) + 1;
  return base | low;
}

}  // namespace kyx
