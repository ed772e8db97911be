// The library's member record (any bytes, texts unterminated or not) copied
// into the application's: the copy stays within both records and both
// texts of the result are terminated within their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "backends/jex_vchan_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly the record's size on the heap, so a read past it is caught.
  auto* from = static_cast<kyx::JexMsgChannelInfo*>(std::malloc(sizeof(kyx::JexMsgChannelInfo)));
  std::memset(from, 0, sizeof(*from));
  std::memcpy(from, data, size < sizeof(*from) ? size : sizeof(*from));
  auto* to =
      static_cast<_KYXService_MsgChannelInfo*>(std::malloc(sizeof(_KYXService_MsgChannelInfo)));
  std::memset(to, 0x7f, sizeof(*to));
  kyx::JexVchanManager::CopyMsgChannelInfo(*from, to);
  if (to->reserved != 0x7f7f7f7fu) std::abort();
  if (to->processId != from->value) std::abort();
  if (strnlen(to->token, sizeof(to->token)) == sizeof(to->token)) std::abort();
  if (strnlen(to->name, sizeof(to->name)) == sizeof(to->name)) std::abort();
  if (std::strncmp(to->name, from->name, std::strlen(to->name)) != 0) std::abort();
  std::free(to);
  std::free(from);
  return 0;
}
