// The plugin argument text as the display client publishes it: unterminated
// bytes of any content, taken through the JEX query and decoded into the
// map, then written out and decoded again.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "backends/jex_api_table.h"
#include "backends/jex_vchan_table.h"
#include "service/plugin_args.h"

namespace {

const uint8_t* gData = nullptr;
size_t gSize = 0;

int32_t Query(uint32_t type, uint64_t, const void*, uint32_t, void* buffer, uint32_t* size) {
  if (type != 4) return 1;
  if (buffer == nullptr) {
    *size = static_cast<uint32_t>(gSize);
    return 0;
  }
  size_t n = *size < gSize ? *size : gSize;
  if (n != 0) std::memcpy(buffer, gData, n);
  *size = static_cast<uint32_t>(n);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kyx::JexApiTable table = [] {
    kyx::JexApiTable t{};
    t.QueryInfo = Query;
    return t;
  }();
  kyx::SetJexApi(&table);
  gData = data;
  gSize = size;
  std::unique_ptr<char[]> text = kyx::GetKyxPluginArgs();
  if (text == nullptr) return 0;
  kyx::PluginArgs map;
  kyx::PluginArgs_Parse(map, text.get());
  kyx::PluginArgs again;
  kyx::PluginArgs_Parse(again, kyx::PluginArgs_Serialize(map));
  return 0;
}
