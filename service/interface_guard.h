// The common frame of a table function: a TRACE scope under the function's
// name, and a catch-all that turns any exception into the failure value, so
// that nothing thrown inside the service crosses the C boundary.
#ifndef KYX_SERVICE_INTERFACE_GUARD_H_
#define KYX_SERVICE_INTERFACE_GUARD_H_

#include "foundation/log.h"

namespace kyx {

// Runs body(trace) and returns its result; `failure` when it throws.
// `name` must be a string literal.
template <typename Result, typename Body>
Result GuardedCall(const char* name, Result failure, Body&& body) {
  FunctionTrace trace(kLogTrace, name, nullptr, "");
  try {
    return body(trace);
  } catch (...) {
    KYX_LOG(kLogDebug, name, "exception caught\n");
    return failure;
  }
}

// The same without a trace scope.
template <typename Result, typename Body>
Result CatchAll(const char* name, Result failure, Body&& body) {
  try {
    return body();
  } catch (...) {
    KYX_LOG(kLogDebug, name, "exception caught\n");
    return failure;
  }
}

inline KYX_BOOL ToAbi(bool value) {
  return value ? KYX_TRUE : KYX_FALSE;
}

}  // namespace kyx

#endif  // KYX_SERVICE_INTERFACE_GUARD_H_
