// Running a dispatcher thread's queued messages, for test programs whose
// thread owns a channel (the test process or an agent).
#ifndef KYX_TESTS_SUPPORT_MESSAGE_PUMP_H_
#define KYX_TESTS_SUPPORT_MESSAGE_PUMP_H_

#include <cstdint>
#include <functional>

namespace kyx::testing {

// Waits up to `ms` for a message to the calling thread, then dispatches
// every queued one. Stops at a quit message, which it takes from the queue
// without dispatching.
void PumpMessages(uint32_t ms);

// Pumps the calling thread's messages until `done` answers true (true) or
// about `ms` have passed (false).
bool PumpUntil(const std::function<bool()>& done, int ms = 60000);

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_MESSAGE_PUMP_H_
