/* A plugin for the plugin-class tests. Its token is read from the
 * environment variable KYX_FAKE_PLUGIN_TOKEN on every call, and it counts
 * what the service called (FakePlugin_Count). */
#include <stdlib.h>
#include <string.h>

#include "kyxServicePlugin.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

enum { kInit, kInitWithPath, kExit, kStartupArgs, kCreate, kDestroy, kCount };
/* Instances run on threads of their own: the counters are atomic. */
static int g_calls[kCount];
#define BUMP(counter) __atomic_fetch_add(&(counter), 1, __ATOMIC_SEQ_CST)
static char g_startup[512];

FAKE_EXPORT int FakePlugin_Count(int which) {
  return which >= 0 && which < kCount ? __atomic_load_n(&g_calls[which], __ATOMIC_SEQ_CST) : -1;
}
FAKE_EXPORT const char* FakePlugin_StartupArgs(void) {
  return g_startup;
}
FAKE_EXPORT void FakePlugin_Reset(void) {
  memset(g_calls, 0, sizeof(g_calls));
  g_startup[0] = '\0';
}

FAKE_EXPORT KYX_BOOL KYXService_PluginInit(const KYXService_QueryInterfaceInfo* info) {
  (void)info;
  BUMP(g_calls[kInit]);
  return KYX_TRUE;
}
FAKE_EXPORT KYX_BOOL KYXService_PluginInitWithPath(const KYXService_QueryInterfaceInfo* info,
                                                   const char* path) {
  BUMP(g_calls[kInitWithPath]);
  return info != NULL && info->version == KYX_QUERY_INTERFACE_VERSION && path != NULL;
}
FAKE_EXPORT KYX_BOOL KYXService_PluginExit(void) {
  BUMP(g_calls[kExit]);
  return KYX_TRUE;
}
FAKE_EXPORT KYX_BOOL KYXService_PluginSetStartupArgs(const char* args) {
  BUMP(g_calls[kStartupArgs]);
  strncpy(g_startup, args, sizeof(g_startup) - 1);
  return KYX_TRUE;
}
FAKE_EXPORT KYX_BOOL KYXService_PluginGetTokenName(char* buffer, uint32_t size) {
  const char* token = getenv("KYX_FAKE_PLUGIN_TOKEN");
  (void)size;
  if (token == NULL) return KYX_FALSE;
  /* Deliberately ignores `size`: the service must cope with a long token. */
  strncpy(buffer, token, 127);
  return KYX_TRUE;
}
FAKE_EXPORT KYX_BOOL KYXService_PluginCreateInstance(KYXService_Channel* channel, void** instance) {
  (void)channel;
  BUMP(g_calls[kCreate]);
  *instance = &g_calls[kCreate];
  return KYX_TRUE;
}
FAKE_EXPORT KYX_BOOL KYXService_PluginDestroyInstance(void* instance) {
  if (instance == &g_calls[kCreate]) BUMP(g_calls[kDestroy]);
  return KYX_TRUE;
}
