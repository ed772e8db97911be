/*
 * Formats a GUID as fixed-width hexadecimal text, zero-padded, so a data1 of 0x1A prints as
 * 0000001A; data4 supplies the last two groups.
 */
#include "foundation/qx_guid.h"

#include "foundation/string_utils.h"

namespace kyx {

std::string QXguid::ToString() const {
  char buffer[128];
  StringUtils::SafeSprintf(
      buffer, sizeof(buffer), "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", guid_.data1,
      guid_.data2, guid_.data3, guid_.data4[0], guid_.data4[1], guid_.data4[2], guid_.data4[3],
      guid_.data4[4], guid_.data4[5], guid_.data4[6], guid_.data4[7]);
  return std::string(buffer);
}

}  // namespace kyx
