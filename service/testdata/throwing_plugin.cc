// A C++ plugin that throws from the entry named by THROWING_PLUGIN_ENTRY
// ("init", "exit", "token", "startup", "args", "create", "destroy"; read on
// every call, unset: "create"), for the tests that the host survives every
// one of them. It counts its destroy calls (ThrowingPlugin_Destroyed).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kyxServicePlugin.h"

#define THROWING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int> gDestroyed{0};

void MaybeThrow(const char* entry) {
  const char* chosen = std::getenv("THROWING_PLUGIN_ENTRY");
  if (chosen == nullptr) chosen = "create";
  if (std::strcmp(chosen, entry) == 0) throw std::runtime_error(std::string(entry) + " failed");
}
}  // namespace

THROWING_EXPORT int ThrowingPlugin_Destroyed() {
  return gDestroyed.load();
}

THROWING_EXPORT KYX_BOOL KYXService_PluginInit(const KYXService_QueryInterfaceInfo*) {
  MaybeThrow("init");
  return KYX_TRUE;
}
THROWING_EXPORT KYX_BOOL KYXService_PluginExit() {
  MaybeThrow("exit");
  return KYX_TRUE;
}
THROWING_EXPORT KYX_BOOL KYXService_PluginGetTokenName(char* buffer, uint32_t) {
  MaybeThrow("token");
  std::strcpy(buffer, "Thrower");
  return KYX_TRUE;
}
THROWING_EXPORT KYX_BOOL KYXService_PluginSetStartupArgs(const char*) {
  MaybeThrow("startup");
  return KYX_TRUE;
}
THROWING_EXPORT KYX_BOOL KYXService_PluginSetArgs(const char*) {
  MaybeThrow("args");
  return KYX_TRUE;
}
THROWING_EXPORT KYX_BOOL KYXService_PluginCreateInstance(KYXService_Channel*, void**) {
  MaybeThrow("create");
  return KYX_TRUE;
}
THROWING_EXPORT KYX_BOOL KYXService_PluginDestroyInstance(void*) {
  ++gDestroyed;
  MaybeThrow("destroy");
  return KYX_TRUE;
}
