// Process-unique 64-bit ids.
//
// An id is (low 16 bits of the process id) << 48 | (low 16 bits of the
// process's session id) << 32 | a 32-bit counter shared by every caller in
// the process (the first id has 1 there). Ids handed to plain-number
// callbacks in place of object addresses.
#ifndef KYX_FOUNDATION_UNIQUE_ID_H_
#define KYX_FOUNDATION_UNIQUE_ID_H_

#include <cstdint>

namespace kyx {

// The high half of this process's ids.
uint64_t MakeUniqueIdBase();

// base | (the shared counter + 1); increments the counter atomically.
// Thread-safe.
uint64_t NextUniqueId(uint64_t base);

}  // namespace kyx

#endif  // KYX_FOUNDATION_UNIQUE_ID_H_
