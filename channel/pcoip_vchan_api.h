// The table record through which the channel core reaches a virtual-channel
// back end, and the call wrappers that choose the table form.
//
// A record holds either the session-less VChanInterface or the session-aware
// VChanInterfaceEx (never both). Every wrapper below calls the session-aware
// entry with the record's session id first when the record is session aware,
// else the session-less entry. A null record, a record in the empty state or
// a null entry gives vchan::kNotSupported (-511) and calls nothing.
//
// The record is plain data, owned by whoever holds it. Copying it copies the
// loader fields too; the core reads only sessionId, sessionAware and the two
// tables.
#ifndef KYX_CHANNEL_PCOIP_VCHAN_API_H_
#define KYX_CHANNEL_PCOIP_VCHAN_API_H_

#include <cstdint>
#include <type_traits>

#include "channel/vchan_interface.h"
#include "foundation/rc_object.h"

namespace kyx {

extern "C" {
// Exit notification of the vendor's library: its framework for that session
// goes away. Runs on a thread of the library; must not touch the record.
typedef void (*PCoIPVChanExitCallback)(uint32_t sessionId);
}

struct PCoIPVChanAPI {
  // The Windows session the record serves; all ones when empty.
  uint32_t sessionId;
  // Loader fields (see PCoIPVChanAPI::Load): 2 when registered with
  // pcoip_vchan_plugin_app_init2, 1 with pcoip_vchan_plugin_app_init, 0 empty.
  uint32_t initVersion;
  // What pcoip_vchan_register_onexit2 returned, else 0.
  uint32_t exitRegistration;
  // The loaded library (a platform module handle); null when none.
  void* module;
  // True: every call goes to vchanEx with sessionId first; vchan is zero.
  bool sessionAware;
  // True: names reach the table whole. Socket channels are addressed by
  // their name ("host:port_pid_handle", up to 259 characters), which the
  // 31-character cut of virtual-channel names would break; set only for a
  // socket-channel table (PCoIPUtils_LoadASockChan's record form).
  bool wholeNames;
  VChanInterface vchan;
  VChanInterfaceEx vchanEx;
  // The exit notification registered with the library; null when none.
  PCoIPVChanExitCallback exitCallback;

  // Puts *record into the empty state: sessionId all ones, everything else
  // zero or null.
  static void Reset(PCoIPVChanAPI* record);

  // A record that serves `sessionId` through the session-less table `table`
  // (the client host's table, a socket-channel table). No loader fields.
  static PCoIPVChanAPI FromTable(const VChanInterface& table, uint32_t sessionId);

  // Loads the vendor's vchan library for one session and registers the
  // service as its plug-in application. Defined by the loader in backends/
  // (link kyx_backends); see backends/pcoip_vchan_loader.h for the contract.
  static bool Load(PCoIPVChanAPI* record, uint32_t sessionId, PCoIPVChanExitCallback exitCallback,
                   bool shimRoute, const char* libraryPath);
  // Ends the registration and frees the library (backends/, as Load).
  static void Unload(PCoIPVChanAPI* record, bool frameworkExited);
};
static_assert(std::is_standard_layout_v<PCoIPVChanAPI>);
static_assert(std::is_trivially_copyable_v<PCoIPVChanAPI>);

// The wrappers. Names are copied into a zeroed 32-byte buffer (at most 31
// characters kept) before the call, unless the record passes whole names;
// a null name passes as the empty name.
// Out parameters are written only by the back end.
int32_t CallVChanRegisterConnectCback(const PCoIPVChanAPI* record, const char* name,
                                      VChanConnectCallback callback, void* context,
                                      uint32_t* connectHandle);
int32_t CallVChanUnregisterConnectCback(const PCoIPVChanAPI* record, uint32_t connectHandle);
int32_t CallVChanOpen(const PCoIPVChanAPI* record, const char* name, uint32_t version,
                      uint32_t configFlags, uint32_t reserved, VChanEventCallback callback,
                      void* context, uint32_t* channelHandle);
int32_t CallVChanOpenReject(const PCoIPVChanAPI* record, const char* name, uint32_t reason);
int32_t CallVChanClose(const PCoIPVChanAPI* record, uint32_t channelHandle, uint32_t local,
                       uint32_t reason);
int32_t CallVChanSend(const PCoIPVChanAPI* record, uint32_t channelHandle, const void* data,
                      uint32_t length, uint32_t* bytesSent, uint32_t last);
int32_t CallVChanRecv(const PCoIPVChanAPI* record, uint32_t channelHandle, void* buffer,
                      uint32_t size, uint32_t* bytesRead, uint32_t last);
int32_t CallVChanGetNumRxBytes(const PCoIPVChanAPI* record, uint32_t channelHandle,
                               uint32_t* count);
// *handleState receives the second of get_info's six outputs.
int32_t CallVChanGetInfo(const PCoIPVChanAPI* record, uint32_t channelHandle,
                         uint32_t* handleState);
// The remote session's connect state: 1 connected, 0 not; 0 also for a
// missing record or entry (this one is not a result code).
int32_t CallVChanGetConnectState(const PCoIPVChanAPI* record);
// eventName: a buffer of vchan::kRxEventNameSize bytes.
int32_t CallVChanGetRxEventName(const PCoIPVChanAPI* record, const char* name, char* eventName);

// The JEX back end's send that does not block: it takes the data and a
// completion object that it holds until the library has read the bytes,
// and returns at once (0 with *sent written, or a negative code). The back
// end installs it when its table is built; null until then. Any thread.
using VChanNonBlockingSendFn = int32_t (*)(const PCoIPVChanAPI* record, uint32_t channelHandle,
                                           const void* data, uint32_t length,
                                           RCPtr<RCObject> completion, uint32_t* sent,
                                           uint32_t flags);
void SetVChanNonBlockingSend(VChanNonBlockingSendFn send);
VChanNonBlockingSendFn GetVChanNonBlockingSend();

}  // namespace kyx

#endif  // KYX_CHANNEL_PCOIP_VCHAN_API_H_
