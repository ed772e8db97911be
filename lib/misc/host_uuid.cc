/*
 * Finds a text that names the machine by trying a registry cache, the SMBIOS table, a kernel text
 * file and finally the installation's machine GUID. UUIDReadHostUUIDFrom runs that chain and
 * reports through its settled flag whether the answer may be kept. UUID_GetHostUUID stores a
 * settled answer in gState and serves later calls from there, while an unsettled one is looked up
 * again on the next call. Firmware answers are also written to the registry cache, which the chain
 * reads first. gState is shared without a lock.
 */
#include "lib/misc/host_uuid.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

using kyx::platform::RegistryKey;
using kyx::platform::RegistryRoot;

constexpr char kVolatileKey[] = "SOFTWARE\\Tarvex, Inc.\\volatile";
constexpr char kCryptographyKey[] = "SOFTWARE\\Microsoft\\Cryptography";

// A REG_SZ value as UTF-8 (at most maxBytes of text), or false.
bool ReadStringValue(const char* keyPath, const char* name, size_t maxBytes, std::string* out) {
  RegistryKey key;
  if (RegistryKey::Open(RegistryRoot::kMachine, keyPath, kyx::platform::kKeyRead, &key) !=
      kyx::platform::kErrorSuccess) {
    return false;
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // A value of another registry type counts as absent, so the callers move on to their next
  // source.
  if (key.QueryValue(name, &type, &data) != kyx::platform::kErrorSuccess ||
      type != kyx::platform::kRegSz || data.empty()) {
    return false;
  }
  // Halving the size drops an odd trailing byte. The bytes are copied rather than cast because a
  // byte buffer need not be aligned for char16_t.
  std::u16string wide(data.size() / 2, u'\0');
  memcpy(wide.data(), data.data(), wide.size() * 2);
  while (!wide.empty() && wide.back() == u'\0') wide.pop_back();
  std::string text;
  if (!kyx::platform::Utf16ToUtf8(wide, &text)) return false;
  if (text.size() > maxBytes) text.resize(maxBytes);
  *out = text;
  return true;
}

void WriteCache(const std::string& text) {
  RegistryKey key;
  if (RegistryKey::Create(RegistryRoot::kMachine, kVolatileKey, kyx::platform::kKeyWrite, &key) !=
      kyx::platform::kErrorSuccess) {
    return;
  }
  std::u16string wide;
  if (!kyx::platform::Utf8ToUtf16(text, &wide)) return;
  // The stored string includes its terminator, and the byte count below covers it; ReadStringValue
  // strips it again.
  wide.push_back(u'\0');
  key.SetValue(
      "UUIDHost", kyx::platform::kRegSz,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wide.data()), wide.size() * 2));
}

// A file that can't be opened gives the same "" as an empty one, so callers treat both as a source
// without an answer.
std::string ReadWholeFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string text;
  char c;
  while (text.size() < limit && in.get(c)) text.push_back(c);
  return text;
}

// The casts matter: isspace is undefined for negative values, which a plain char above 127 can
// produce.
std::string Trim(std::string s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

// The settled answer of the process; written by the first callers only.
struct HostUUIDState {
  bool settled = false;
  std::string text;
  // Kept apart from settled so that repeated unsettled lookups log the SMBIOS result once.
  bool smbiosLogged = false;
};
HostUUIDState gState;

HostUUIDSources& Sources() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static HostUUIDSources* sources = new HostUUIDSources();
  return *sources;
}

}  // namespace

void UUIDFormatBytes(char* buf, const uint8_t b[16]) {
  // 16 pairs of digits and 15 separators make 47 characters, which with the terminator fill the 48
  // bytes exactly.
  snprintf(buf, 48,
           "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x", b[0],
           b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
           b[15]);
}

bool UUIDParse(const char* text, uint8_t bytes[16]) {
  if (strlen(text) < 36) return false;
  unsigned int first = 0;
  unsigned short second = 0, third = 0;
  if (sscanf(text, "%x-%hx-%hx", &first, &second, &third) != 3) return false;
  // Offset 18 is the hyphen before the fourth group: 8 + 1 + 4 + 1 + 4 characters precede it. The
  // length check above keeps this offset inside the text.
  unsigned int b[8];
  if (sscanf(text + 18, "-%2x%2x-%2x%2x%2x%2x%2x%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
             &b[6], &b[7]) != 8) {
    return false;
  }
  memcpy(bytes, &first, 4);  // the GUID layout stores its fields little-endian
  memcpy(bytes + 4, &second, 2);
  memcpy(bytes + 6, &third, 2);
  for (int i = 0; i < 8; i++) {
    // Two hex digits can't exceed 255, but the scan also accepts a sign: "-1" fills the
    // two-character field and converts to a huge unsigned value.
    if (b[i] > 255) return false;
    bytes[8 + i] = static_cast<uint8_t>(b[i]);
  }
  return true;
}

std::string UUIDFromSmbiosTable(const uint8_t* table, size_t size) {
  std::string found;
  size_t pos = 0;
  while (pos + 4 <= size) {
    uint8_t type = table[pos];
    uint8_t length = table[pos + 1];
    if (length < 4) break;  // a broken structure ends the walk
    // The UUID takes 16 bytes from offset 8, so both the declared length and the bytes left in the
    // table must reach 24.
    if (type == 1 && length >= 24 && pos + 24 <= size) {
      const uint8_t* uuid = table + pos + 8;
      // Sixteen equal bytes, such as all 0x00 or all 0xFF, mean that no UUID was set; the walk
      // goes on and a later type-1 structure may still supply one.
      bool allSame = true;
      for (int i = 1; i < 16; i++) allSame = allSame && uuid[i] == uuid[0];
      if (!allSame) {
        char buf[48];
        UUIDFormatBytes(buf, uuid);
        found = buf;
      }
    }
    // Skip the formatted area and the string area, which ends with two NULs.
    size_t next = pos + length;
    while (next + 1 < size && !(table[next] == 0 && table[next + 1] == 0)) next++;
    // Steps over both NULs. For a 27-byte area followed by "Maker", NUL, "Model" and two NULs, the
    // scan stops at 38 and the next structure starts at 40. Without a terminator the position
    // lands past the end and stops the loop.
    next += 2;
    if (type == 127) break;  // end of table
    pos = next;
  }
  return found;
}

std::string UUIDReadHostUUIDFrom(const HostUUIDSources& sources, bool* settled) {
  *settled = false;
  std::string cached;
  if (ReadStringValue(kVolatileKey, "UUIDHost", 47, &cached) && !cached.empty()) {
    *settled = true;
    return cached;
  }
  std::string text;
  std::string table = ReadWholeFile(sources.smbiosTablePath, 1 << 20);
  if (!table.empty()) {
    text = UUIDFromSmbiosTable(reinterpret_cast<const uint8_t*>(table.data()), table.size());
    if (!gState.smbiosLogged) {
      gState.smbiosLogged = true;
      if (!text.empty()) {
        TOVA_Log("UUID: SMBIOS UUID is reported as '%s'.\n", text.c_str());
      } else {
        TOVA_Log("UUID: SMBIOS UUID could not be located.\n");
      }
    }
  }
  if (text.empty()) {
    std::string reported = Trim(ReadWholeFile(sources.productUuidPath, 256));
    if (!reported.empty()) {
      uint8_t bytes[16];
      if (UUIDParse(reported.c_str(), bytes)) {
        char buf[48];
        UUIDFormatBytes(buf, bytes);
        text = buf;
      } else {
        // Firmware text that isn't a UUID still names the machine, so it is kept as it stands, cut
        // to the 47 characters that the cache read allows.
        text = reported.substr(0, 47);
      }
    }
  }
  if (text.empty()) {
    TOVA_Log("UUID: Failed to obtain host UUID\n");
    // This return leaves *settled false and skips the cache, so a firmware answer that another
    // user caches later can still replace the machine GUID.
    return UUIDReadMachineGUIDFrom(sources);
  }
  // The firmware sources are readable by root only: the answer is kept in
  // the machine store, which every user reads first, so that every user of
  // the machine names it alike (a caller that may not write the store only
  // skips this).
  WriteCache(text);
  *settled = true;
  return text;
}

std::string UUIDReadMachineGUIDFrom(const HostUUIDSources& sources) {
  std::string guid;
  if (ReadStringValue(kCryptographyKey, "MachineGuid", 47, &guid) && !guid.empty()) return guid;
  return Trim(ReadWholeFile(sources.machineIdPath, 47));
}

void UUID_SetSourcesForTesting(const HostUUIDSources& sources) {
  Sources() = sources;
  // Without this reset a host UUID settled earlier would hide the new sources.
  gState = HostUUIDState{};
}

char* UUID_GetMachineGUID() {
  return Util_SafeStrdup(UUIDReadMachineGUIDFrom(Sources()).c_str());
}

char* UUID_GetHostUUID() {
  if (!gState.settled) {
    bool settled = false;
    std::string text = UUIDReadHostUUIDFrom(Sources(), &settled);
    if (!settled) return Util_SafeStrdup(text.c_str());
    gState.text = text;
    gState.settled = true;
  }
  return Util_SafeStrdup(gState.text.c_str());
}
