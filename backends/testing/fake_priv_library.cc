// A stand-in for the maker's private service library and its shim in the
// loader's tests. FAKE_SHIM builds the shim's entries, else the private
// library's; FAKE_NO_EXIT leaves the exit entry out, FAKE_NO_JEX the shim's
// JEX entry. The side-channel answer is $FAKE_PRIV_SC_RESULT (default 1).
// Every call is appended to the file named by $FAKE_PRIV_CALL_LOG.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backends/testing/call_log.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  kyx::backends::testing::AppendCallLine("FAKE_PRIV_CALL_LOG", format, args);
  va_end(args);
}

struct SideChannel {
  uint32_t version;
  uint32_t pad;
  void* entries[3];
};

uint8_t Request(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, void*) {
  return 1;
}
uint8_t Cancel(uint32_t, uint32_t) {
  return 1;
}

uint32_t Side(uint32_t version, SideChannel* iface) {
  Note("GetSidechannelInterface(%u)", version);
  iface->version = version;
  iface->entries[0] = reinterpret_cast<void*>(Request);
  iface->entries[1] = reinterpret_cast<void*>(Cancel);
  const char* result = std::getenv("FAKE_PRIV_SC_RESULT");
  return result != nullptr ? static_cast<uint32_t>(std::atoi(result)) : 1;
}

typedef void (*LogFn)(const char*, int, const char*, ...);

}  // namespace

#ifdef FAKE_SHIM
EXPORT void KyxIEUtilPrivShim_Init(LogFn log) {
  Note("Init(%s)", log != nullptr ? "log" : "null");
}
EXPORT uint32_t KyxIEUtilPrivShim_GetSidechannelInterface(uint32_t version, SideChannel* iface) {
  return Side(version, iface);
}
#ifndef FAKE_NO_JEX
// A 224-byte session-aware table with one slot set (the open slot, 0x20).
EXPORT uint32_t KyxIEUtilPrivShim_GetJexChannelInterface(void* table) {
  Note("GetJexChannelInterface");
  std::memset(table, 0, 224);
  void* marker = reinterpret_cast<void*>(Cancel);
  std::memcpy(static_cast<uint8_t*>(table) + 0x20, &marker, sizeof(marker));
  return 1;
}
#endif
#ifndef FAKE_NO_EXIT
EXPORT void KyxIEUtilPrivShim_Exit() {
  Note("Exit");
}
#endif
#else
EXPORT void KyxservicePriv_Init(LogFn log) {
  Note("Init(%s)", log != nullptr ? "log" : "null");
}
EXPORT uint32_t KyxservicePriv_GetSidechannelInterface(uint32_t version, SideChannel* iface) {
  return Side(version, iface);
}
#ifndef FAKE_NO_EXIT
EXPORT void KyxservicePriv_Exit() {
  Note("Exit");
}
#endif
#endif
