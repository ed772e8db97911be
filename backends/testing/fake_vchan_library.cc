// A stand-in for the vendor's vchan library in the loader's tests. Which
// entry points it exports is chosen at build time:
//   FAKE_GET_INTERFACE_EX  exports pcoip_vchan_get_interface_ex
//   FAKE_GET_INTERFACE     exports pcoip_vchan_get_interface
//   FAKE_ENTRIES           exports the sixteen table entries by name
//   FAKE_NO_LOG_MSG        ... except pcoip_vchan_log_msg
//   FAKE_INIT2             exports the "2" registration entries, else the plain ones
//   FAKE_EMPTY_TABLE       the get-interface functions fill nothing
// Every call into the library is appended, one per line, to the file named by
// $FAKE_VCHAN_CALL_LOG, so a test can see what was called even after the
// library has been unloaded.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backends/testing/call_log.h"

// Two sets of table entries answer here with fixed values: the plain ones, and the Ex ones that
// take a session first. The plain set can be reached through a filled table or through exported
// wrappers that call the same functions; the Ex set is reached through its table. No channel state
// is kept, so an answer does not depend on earlier calls, and a test judges order and arguments
// from the log. The macro gives an entry C linkage and default visibility, so that a loader finds
// it by its plain name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Lets the compiler check each caller's arguments against its format. It sits on a separate
// declaration because GCC does not take the attribute after the parameter list of a definition.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The helper opens, appends and closes the file on each call, so a line is kept even if the
  // library is unloaded right afterwards. Without the variable nothing is written.
  kyx::backends::testing::AppendCallLine("FAKE_VCHAN_CALL_LOG", format, args);
  va_end(args);
}

// The callbacks handed in are neither kept nor called, so no connect or channel event comes out of
// this library.
typedef void (*Cb)(void*, uint32_t, int32_t, void*);

// Registrations get handle 7 and opened channels 9, so the log shows a mix-up: a correct close
// reads close(9), not close(7).
int32_t RegisterCb(const char* name, Cb, void*, uint32_t* handle) {
  Note("register_connect_cback(%s)", name);
  *handle = 7;
  return 0;
}
int32_t UnregisterCb(uint32_t handle) {
  Note("unregister_connect_cback(%u)", handle);
  return 0;
}
int32_t Open(const char* name, uint32_t, uint32_t cfg, uint32_t, Cb, void*, uint32_t* handle) {
  Note("open(%s,0x%x)", name, cfg);
  *handle = 9;
  return 0;
}
int32_t Close(uint32_t handle, uint32_t, uint32_t) {
  Note("close(%u)", handle);
  return 0;
}
// Claims the full size as sent without reading the data or logging, so a partial send cannot be
// played through here.
int32_t Send(uint32_t, const void*, uint32_t size, uint32_t* sent, uint32_t) {
  *sent = size;
  return 0;
}
// Sets the count to 0 as well as failing, so a caller that looks at the count alone also sees no
// data. This agrees with NumRx, which reports nothing waiting.
int32_t Recv(uint32_t, void*, uint32_t, uint32_t* read, uint32_t) {
  *read = 0;
  return -506;
}
int32_t NumRx(uint32_t, uint32_t* count) {
  *count = 0;
  return 0;
}
// Writes the state when its pointer is given and leaves the other outputs untouched, so a caller
// must set those beforehand.
int32_t Info(uint32_t, char*, uint32_t*, uint32_t* state, uint32_t*, uint32_t*, uint32_t*,
             uint32_t*) {
  if (state) *state = 3;
  return 0;
}
int32_t ConnectState() {
  return 1;
}

// The ex_ prefix and the leading session tell this set from the plain one in the log: session 11
// and name x give ex_register_connect_cback(11,x).
int32_t ExRegisterCb(uint32_t s, const char* name, Cb, void*, uint32_t* handle) {
  Note("ex_register_connect_cback(%u,%s)", s, name);
  *handle = 7;
  return 0;
}
int32_t ExUnregisterCb(uint32_t s, uint32_t handle) {
  Note("ex_unregister_connect_cback(%u,%u)", s, handle);
  return 0;
}
int32_t ExOpen(uint32_t s, const char* name, uint32_t, uint32_t cfg, uint32_t, Cb, void*,
               uint32_t* handle) {
  Note("ex_open(%u,%s,0x%x)", s, name, cfg);
  *handle = 9;
  return 0;
}
int32_t ExClose(uint32_t s, uint32_t handle, uint32_t, uint32_t) {
  Note("ex_close(%u,%u)", s, handle);
  return 0;
}
int32_t ExSend(uint32_t, uint32_t, const void*, uint32_t size, uint32_t* sent, uint32_t) {
  *sent = size;
  return 0;
}
int32_t ExRecv(uint32_t, uint32_t, void*, uint32_t, uint32_t* read, uint32_t) {
  *read = 0;
  return -506;
}
int32_t ExNumRx(uint32_t, uint32_t, uint32_t* count) {
  *count = 0;
  return 0;
}
int32_t ExInfo(uint32_t, uint32_t, char*, uint32_t*, uint32_t* state, uint32_t*, uint32_t*,
               uint32_t*, uint32_t*) {
  if (state) *state = 3;
  return 0;
}
// Logged, unlike the plain ConnectState, so a test can see which session was asked about.
int32_t ExConnectState(uint32_t s) {
  Note("ex_get_connect_state(%u)", s);
  return 1;
}

}  // namespace

#ifdef FAKE_GET_INTERFACE_EX
// Returns nothing, so the loader can judge success by the table alone. With FAKE_EMPTY_TABLE the
// call is logged but the table stays as the caller passed it.
EXPORT void pcoip_vchan_get_interface_ex(uint32_t version, void* table) {
  Note("get_interface_ex(%u)", version);
#ifndef FAKE_EMPTY_TABLE
  // The slots start two pointers in, at byte 16 with 8-byte pointers, which puts slot 12 at 16 +
  // 96 = 112. The bytes before them are not written.
  void** slots = static_cast<void**>(table) + 2;
  slots[0] = reinterpret_cast<void*>(&ExRegisterCb);
  slots[1] = reinterpret_cast<void*>(&ExUnregisterCb);
  slots[2] = reinterpret_cast<void*>(&ExOpen);
  // Slots follow the order of the named exports below. Slots 3, 5, 7 and 9 (reject and datagram
  // entries) and those after 12 keep whatever the caller had there.
  slots[4] = reinterpret_cast<void*>(&ExClose);
  slots[6] = reinterpret_cast<void*>(&ExSend);
  slots[8] = reinterpret_cast<void*>(&ExRecv);
  slots[10] = reinterpret_cast<void*>(&ExNumRx);
  slots[11] = reinterpret_cast<void*>(&ExInfo);
  slots[12] = reinterpret_cast<void*>(&ExConnectState);
#else
  (void)table;
#endif
}
#endif

#ifdef FAKE_GET_INTERFACE
EXPORT void pcoip_vchan_get_interface(uint32_t version, void* table) {
  Note("get_interface(%u)", version);
#ifndef FAKE_EMPTY_TABLE
  uint32_t* words = static_cast<uint32_t*>(table);
  // Unlike the Ex table, this one gets its first 32-bit word set; the slots start one pointer in,
  // so slot 12 is at 8 + 96 = 104.
  words[0] = 1;
  void** slots = static_cast<void**>(table) + 1;
  slots[0] = reinterpret_cast<void*>(&RegisterCb);
  slots[1] = reinterpret_cast<void*>(&UnregisterCb);
  slots[2] = reinterpret_cast<void*>(&Open);
  slots[4] = reinterpret_cast<void*>(&Close);
  slots[6] = reinterpret_cast<void*>(&Send);
  slots[8] = reinterpret_cast<void*>(&Recv);
  slots[10] = reinterpret_cast<void*>(&NumRx);
  slots[11] = reinterpret_cast<void*>(&Info);
  slots[12] = reinterpret_cast<void*>(&ConnectState);
#else
  (void)table;
#endif
}
#endif

#ifdef FAKE_ENTRIES
// The wrappers forward to the functions the plain table holds, so a call by name and a call
// through the table leave the same log line.
EXPORT int32_t pcoip_vchan_register_connect_cback(const char* n, Cb cb, void* c, uint32_t* h) {
  return RegisterCb(n, cb, c, h);
}
EXPORT int32_t pcoip_vchan_unregister_connect_cback(uint32_t h) {
  return UnregisterCb(h);
}
EXPORT int32_t pcoip_vchan_open(const char* n, uint32_t v, uint32_t cfg, uint32_t r, Cb cb, void* c,
                                uint32_t* h) {
  return Open(n, v, cfg, r, cb, c, h);
}
EXPORT int32_t pcoip_vchan_open_reject(const char*, uint32_t) {
  return 0;
}
EXPORT int32_t pcoip_vchan_close(uint32_t h, uint32_t l, uint32_t r) {
  return Close(h, l, r);
}
// The datagram and lookup entries exist so that their names resolve, but fail with -511 and leave
// their outputs unwritten.
EXPORT int32_t pcoip_vchan_send_dgram(uint32_t, const void*, uint32_t, uint32_t) {
  return -511;
}
EXPORT int32_t pcoip_vchan_send(uint32_t h, const void* d, uint32_t s, uint32_t* o, uint32_t w) {
  return Send(h, d, s, o, w);
}
EXPORT int32_t pcoip_vchan_recv_dgram(uint32_t, void*, uint32_t, uint32_t*, uint32_t) {
  return -511;
}
EXPORT int32_t pcoip_vchan_recv(uint32_t h, void* b, uint32_t s, uint32_t* o, uint32_t w) {
  return Recv(h, b, s, o, w);
}
EXPORT int32_t pcoip_vchan_get_num_rx_dgrams(uint32_t, uint32_t*) {
  return -511;
}
EXPORT int32_t pcoip_vchan_get_num_rx_bytes(uint32_t h, uint32_t* c) {
  return NumRx(h, c);
}
EXPORT int32_t pcoip_vchan_get_info(uint32_t h, char* n, uint32_t* a, uint32_t* b, uint32_t* c,
                                    uint32_t* d, uint32_t* e, uint32_t* f) {
  return Info(h, n, a, b, c, d, e, f);
}
EXPORT int32_t pcoip_vchan_get_connect_state() {
  return ConnectState();
}
EXPORT int32_t pcoip_vchan_get_state_by_name(const char*, uint32_t*) {
  return -511;
}
EXPORT int32_t pcoip_vchan_get_max_dgram_size(uint32_t, uint32_t*) {
  return -511;
}
#ifndef FAKE_NO_LOG_MSG
EXPORT int32_t pcoip_vchan_log_msg(uint32_t, const char*) {
  return 0;
}
#endif
#endif

#ifdef FAKE_INIT2
// Here 1 means success and 0 failure, the reverse of the table entries. The variable's presence
// decides, whatever its value, and the call is logged before the outcome, so a failed start shows
// too.
EXPORT int32_t pcoip_vchan_plugin_app_init2(uint32_t session) {
  Note("plugin_app_init2(%u)", session);
  return std::getenv("FAKE_VCHAN_INIT_FAILS") ? 0 : 1;
}
EXPORT int32_t pcoip_vchan_plugin_app_exit2(uint32_t session) {
  Note("plugin_app_exit2(%u)", session);
  return 1;
}
// The caller should hand 42 back later, which then shows as unregister_onexit2(42).
EXPORT uint32_t pcoip_vchan_register_onexit2(void (*)(uint32_t), uint32_t session) {
  Note("register_onexit2(%u)", session);
  return 42;
}
EXPORT void pcoip_vchan_unregister_onexit2(uint32_t registration) {
  Note("unregister_onexit2(%u)", registration);
}
#else
EXPORT int32_t pcoip_vchan_plugin_app_init() {
  Note("plugin_app_init()");
  return std::getenv("FAKE_VCHAN_INIT_FAILS") ? 0 : 1;
}
EXPORT int32_t pcoip_vchan_plugin_app_exit() {
  Note("plugin_app_exit()");
  return 1;
}
// The plain form has no registration number and is undone by passing the callback again. The log
// says cb or null because an address would differ between runs.
EXPORT void pcoip_vchan_register_onexit(void (*cb)(uint32_t), uint32_t reserved) {
  Note("register_onexit(%s,%u)", cb ? "cb" : "null", reserved);
}
EXPORT void pcoip_vchan_unregister_onexit(void (*cb)(uint32_t)) {
  Note("unregister_onexit(%s)", cb ? "cb" : "null");
}
#endif
