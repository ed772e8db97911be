/* A plugin for the plugin-class tests. Its token is read from the
 * environment variable KYX_FAKE_PLUGIN_TOKEN on every call, and it counts
 * what the service called (FakePlugin_Count). */
#include <stdlib.h>
#include <string.h>

#include "kyxServicePlugin.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

enum { kInit, kInitWithPath, kExit, kStartupArgs, kCreate, kDestroy, kCount };
static int g_calls[kCount];
static char g_startup[512];

FAKE_EXPORT int FakePlugin_Count(int which) {
  return which >= 0 && which < kCount ? g_calls[which] : -1;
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
  ++g_calls[kInit];
  return KYX_TRUE;
}
FAKE_EXPORT KYX_BOOL KYXService_PluginInitWithPath(const KYXService_QueryInterfaceInfo* info,
                                                   const char* path) {
  ++g_calls[kInitWithPath];
  return info != NULL && info->version == KYX_QUERY_INTERFACE_VERSION && path != NULL;
}
FAKE_EXPORT KYX_BOOL KYXService_PluginExit(void) {
  ++g_calls[kExit];
  return KYX_TRUE;
}
FAKE_EXPORT KYX_BOOL KYXService_PluginSetStartupArgs(const char* args) {
  ++g_calls[kStartupArgs];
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
  ++g_calls[kCreate];
  *instance = &g_calls[kCreate];
  return KYX_TRUE;
}
FAKE_EXPORT KYX_BOOL KYXService_PluginDestroyInstance(void* instance) {
  if (instance == &g_calls[kCreate]) ++g_calls[kDestroy];
  return KYX_TRUE;
}
