// Unique session numbers for pairs of a session id and a protocol session.
//
// A multi-session agent serves several protocol sessions of one session;
// each pair (session id, protocol session handle) gets a small number of its
// own, counted from 65537 so it never collides with a real session id.
#ifndef KYX_FOUNDATION_SESSION_UTILS_H_
#define KYX_FOUNDATION_SESSION_UTILS_H_

#include <cstddef>
#include <cstdint>

namespace kyx {
namespace SessionUtils {

// The number of the pair, created on first use; the same pair always gives
// the same number while it is known. Thread-safe.
uint32_t AddUniqueSid(uint32_t sessionId, uint64_t protocolSession);

// The number of the pair when it is known (never creates one): true and
// *uniqueSid filled (may be null); false otherwise.
bool FindUniqueSid(uint32_t sessionId, uint64_t protocolSession, uint32_t* uniqueSid);

// True and both outputs filled (each may be null) when the number is known;
// false and the outputs untouched otherwise.
bool LookupUniqueSid(uint32_t uniqueSid, uint32_t* sessionId, uint64_t* protocolSession);

// Forgets the number; true only when both of its entries were found
// consistent and removed. An unknown number gives false without a log line.
bool RemoveUniqueSid(uint32_t uniqueSid);

// The numbers known now (tests and diagnostics).
size_t KnownCount();

}  // namespace SessionUtils
}  // namespace kyx

#endif  // KYX_FOUNDATION_SESSION_UTILS_H_
