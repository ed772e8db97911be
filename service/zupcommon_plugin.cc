// ZupCommon: the relay with one host callback, which logs a send that no
// sink accepted.
#include <cstring>

#include "kyxClientPlugins.h"
#include "kyxInterfaceIds.h"
#include "lib/misc/log_hooks.h"
#include "service/client_plugins.h"
#include "service/client_relay.h"

namespace kyx {

namespace {

// Handed to ClientRelay as its template argument, so the host record type, the lock name and the
// no-sink report are fixed at compile time and need no object.
struct ZupCommonTraits {
  using HostRecord = KYXZupCommonHostRecord;
  static constexpr const char* kLockName = "zupCommonClientLock";
  static void OnNoneAccepted() {
    TOVA_Log("%s: ZupCommonClientSink_Send failed.\n", "KYXZupCommonPluginSend");
  }
};

using ZupCommonRelay = ClientRelay<ZupCommonTraits>;

// The handle is ignored because the relay is reached through static functions; the other three
// arguments go on unchanged.
KYX_BOOL KYXZupCommonPluginSend(void* /*pluginHandle*/, void* a1, void* a2, uint32_t a3) {
  return ZupCommonRelay::Send(a1, a2, a3) ? KYX_TRUE : KYX_FALSE;
}

KYX_BOOL ZupCommonClient_RegisterSink(void* sinkContext, const KYXClientSinkRecord* sink,
                                      uint32_t* id) {
  return ZupCommonRelay::RegisterSink(sinkContext, sink, id) ? KYX_TRUE : KYX_FALSE;
}

KYX_BOOL ZupCommonClient_UnregisterSink(int32_t id) {
  return ZupCommonRelay::UnregisterSink(id) ? KYX_TRUE : KYX_FALSE;
}

// Forwards to the host and gives back the host's own answer. KYX_FALSE can also mean that there is
// no current context or that the host record left HostCall null.
KYX_BOOL ZupCommonClient_HostCall(void* /*client*/, uint32_t value) {
  ZupCommonRelay::Context* context = ZupCommonRelay::Current();
  if (context == nullptr || context->host.HostCall == nullptr) return KYX_FALSE;
  return context->host.HostCall(context->hostContext, value);
}

}  // namespace

// Fills the table only when the id matches byte for byte; a refusal writes nothing to it.
bool KYXZupCommon_QueryInterface(const GUID* interfaceId, void* table) {
  static const GUID kZupCommonId = IID_KYXZupCommon_ClientInterface_V1;
  if (interfaceId == nullptr || table == nullptr) return false;
  if (std::memcmp(interfaceId, &kZupCommonId, sizeof(GUID)) != 0) return false;
  KYXZupCommon_ClientInterface_V1 filled{};
  filled.ZupCommonClient_RegisterSink = ZupCommonClient_RegisterSink;
  filled.ZupCommonClient_UnregisterSink = ZupCommonClient_UnregisterSink;
  filled.ZupCommonClient_HostCall = ZupCommonClient_HostCall;
  const uint32_t version = 1;
  auto* bytes = static_cast<unsigned char*>(table);
  std::memcpy(bytes, &version, sizeof(version));
  // The version takes bytes 0 to 3 and this copy starts at byte 8 on both sides, so bytes 4 to 7
  // of the caller's table keep what they held.
  std::memcpy(bytes + 8, reinterpret_cast<const unsigned char*>(&filled) + 8, sizeof(filled) - 8);
  return true;
}

}  // namespace kyx

KYX_EXPORT KYX_BOOL KYXZupCommonPlugin_Init(void* hostContext, const KYXZupCommonHostRecord* host,
                                            void** pluginHandle, KYXClientPluginSendRecord* send) {
  return kyx::ZupCommonRelay::Init(hostContext, host, pluginHandle, send,
                                   kyx::KYXZupCommonPluginSend)
             ? KYX_TRUE
             : KYX_FALSE;
}

KYX_EXPORT KYX_BOOL KYXZupCommonPlugin_Exit(void) {
  return kyx::ZupCommonRelay::Exit() ? KYX_TRUE : KYX_FALSE;
}
