#include "tests/support/message_pump.h"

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

}  // namespace kyx::testing
