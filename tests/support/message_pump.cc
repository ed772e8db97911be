/*
 * Drains the calling thread's message queue after a bounded wait. PumpUntil repeats this in slices
 * of 10 ms, so a condition that changes without any message arriving is still noticed soon.
 */
#include "tests/support/message_pump.h"

#include <chrono>

#include "platform/messages.h"
#include "platform/waitable.h"

namespace kyx::testing {

void PumpMessages(uint32_t ms) {
  platform::WaitForMultipleOrMessage({}, false, ms);
  platform::Message message;
  while (platform::Peek(&message, {}, true)) {
    if (message.id == platform::kQuitMessage) return;
    platform::Dispatch(message);
  }
}

bool PumpUntil(const std::function<bool()>& done, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    PumpMessages(10);
  }
  return true;
}

}  // namespace kyx::testing
