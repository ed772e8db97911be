// A stand-in for the maker's JEX library in the JEX loader's tests. Which
// entry points it exports is chosen at build time:
//   FAKE_NO_INIT, FAKE_NO_INITEX, FAKE_NO_GETINTFVER, FAKE_NO_UNINIT
//                     leave that entry out
// JEX_Init fails with 7 when $FAKE_JEX_INIT_FAILS is set. JEX_InitEx (hub
// mode) also fills the listener entries, the hub ones and OpenChannel, which
// note their calls; every hub session's platform session is 9, and
// FakeJexHubConnect(hub session) runs the connect callback of the last hub
// listener as the library's thread would. Every call is
// appended, one per line, to the file named by $FAKE_JEX_CALL_LOG, so a test
// can see what was called even after the library has been unloaded.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "backends/testing/call_log.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  kyx::backends::testing::AppendCallLine("FAKE_JEX_CALL_LOG", format, args);
  va_end(args);
}

struct Version {
  uint16_t major;
  uint16_t minor;
};

// The table's layout: size, version, then 32 pointer slots.
struct Table {
  uint64_t size;
  uint32_t version;
  uint32_t reserved;
  void* slots[32];
};
static_assert(sizeof(Table) == 272);

int32_t CurrentSession(uint32_t* session) {
  *session = 42;
  return 0;
}

uint8_t Compare(uint64_t, const char* id) {
  return std::strcmp(id, "fake-id") == 0 ? 1 : 0;
}

char gListener;  // what every listener handle points at

int32_t CreateListener(uint32_t session, const char* name, const void*, void*, void** listener) {
  Note("CreateListener(%u,%s)", session, name);
  *listener = &gListener;
  return 0;
}
int32_t ActivateListener(void*) {
  return 0;
}
int32_t CloseListener(void*) {
  return 0;
}
typedef void (*ConnectFn)(const char* name, void* connection, uint64_t hub, int32_t value,
                          uint32_t session, void* clientData);
struct HubListener {
  char name[64];
  ConnectFn connect;
  void* clientData;
} gLastHubListener;
// Channels of several sessions register their listeners from threads of
// their own, as with the maker's library.
std::mutex gHubListenerMutex;
char gConnection;

int32_t CreateHubListener(uint64_t hub, const char* name, const void* callbacks, void* clientData,
                          void** listener) {
  Note("CreateHubListener(0x%llx,%s)", static_cast<unsigned long long>(hub), name);
  {
    std::lock_guard<std::mutex> hold(gHubListenerMutex);
    std::snprintf(gLastHubListener.name, sizeof gLastHubListener.name, "%s", name);
    std::memcpy(&gLastHubListener.connect, callbacks, sizeof(ConnectFn));
    gLastHubListener.clientData = clientData;
  }
  *listener = &gListener;
  return 0;
}
char gChannel;
int32_t OpenChannel(void*, const char* name, uint64_t session, const void*, uint32_t constant,
                    uint32_t, uint32_t flags, uint64_t, uint64_t, void*, void** channel) {
  Note("OpenChannel(%s,0x%llx,0x%x,%u)", name, static_cast<unsigned long long>(session), constant,
       flags);
  *channel = &gChannel;
  return 0;
}
uint32_t PlatformSession(uint64_t) {
  return 9;
}

void Set(Table* table, size_t offset, void* entry) {
  table->slots[(offset - 16) / 8] = entry;
}

int32_t Fill(Version* version, Table* table) {
  if (version == nullptr || table == nullptr || table->size < 272) return 2;
  // The slot of JEX_GetCurrentProcessSessionId (0xb0) and of
  // CompareSerializedId (0x108).
  table->slots[(0xb0 - 16) / 8] = reinterpret_cast<void*>(CurrentSession);
  table->slots[(0x108 - 16) / 8] = reinterpret_cast<void*>(Compare);
  return 0;
}

}  // namespace

#ifndef FAKE_NO_GETINTFVER
EXPORT int32_t JEX_GetIntfVer(Version* version) {
  Note("JEX_GetIntfVer");
  version->major = 2;
  version->minor = 7;
  return 0;
}
#endif

#ifndef FAKE_NO_INIT
EXPORT int32_t JEX_Init(Version* version, uint32_t flag, Table* table) {
  Note("JEX_Init(%u.%u,%u,size=%llu,version=%u)", version->major, version->minor, flag,
       static_cast<unsigned long long>(table->size), table->version);
  if (std::getenv("FAKE_JEX_INIT_FAILS") != nullptr) return 7;
  return Fill(version, table);
}
#endif

#ifndef FAKE_NO_INITEX
EXPORT int32_t JEX_InitEx(Version* version, uint32_t mode, uint32_t session, uint32_t reserved,
                          void*, Table* table) {
  Note("JEX_InitEx(%u.%u,%u,0x%x,%u)", version->major, version->minor, mode, session, reserved);
  if (std::getenv("FAKE_JEX_INIT_FAILS") != nullptr) return 7;
  int32_t rc = Fill(version, table);
  if (rc != 0) return rc;
  Set(table, 0x10, reinterpret_cast<void*>(CreateListener));
  Set(table, 0x18, reinterpret_cast<void*>(ActivateListener));
  Set(table, 0x20, reinterpret_cast<void*>(CloseListener));
  Set(table, 0xd8, reinterpret_cast<void*>(CreateHubListener));
  Set(table, 0xe0, reinterpret_cast<void*>(PlatformSession));
  Set(table, 0x40, reinterpret_cast<void*>(OpenChannel));
  return 0;
}
#endif

EXPORT void FakeJexHubConnect(uint64_t hub) {
  HubListener last;
  {
    std::lock_guard<std::mutex> hold(gHubListenerMutex);
    last = gLastHubListener;
  }
  // Called without the lock: the callback may register listeners.
  if (last.connect != nullptr) last.connect(last.name, &gConnection, hub, 0, 5, last.clientData);
}

#ifndef FAKE_NO_UNINIT
EXPORT void JEX_Uninit() {
  Note("JEX_Uninit");
}
#endif
