// A plugin whose create entry throws, for the instance thread's clean-up
// test. It counts its destroy calls (ThrowingPlugin_Destroyed).
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "kyxServicePlugin.h"

#define THROWING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int> gDestroyed{0};
}

THROWING_EXPORT int ThrowingPlugin_Destroyed() {
  return gDestroyed.load();
}

THROWING_EXPORT KYX_BOOL KYXService_PluginInit(const KYXService_QueryInterfaceInfo*) {
  return KYX_TRUE;
}
THROWING_EXPORT KYX_BOOL KYXService_PluginExit() {
  return KYX_TRUE;
}
THROWING_EXPORT KYX_BOOL KYXService_PluginGetTokenName(char* buffer, uint32_t) {
  std::strcpy(buffer, "Thrower");
  return KYX_TRUE;
}
THROWING_EXPORT KYX_BOOL KYXService_PluginCreateInstance(KYXService_Channel*, void**) {
  throw std::runtime_error("create failed");
}
THROWING_EXPORT KYX_BOOL KYXService_PluginDestroyInstance(void*) {
  ++gDestroyed;
  return KYX_TRUE;
}
