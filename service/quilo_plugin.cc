// Quilo: the relay with three host callbacks.
#include <cstring>

#include "kyxClientPlugins.h"
#include "kyxInterfaceIds.h"
#include "service/client_plugins.h"
#include "service/client_relay.h"

namespace kyx {

namespace {

// Connects the Quilo host and its client through the ClientRelay template. KYXQuiloPlugin_Init
// hands the relay the host's record and the send function, and KYXQuilo_QueryInterface gives a
// client the table of functions it may call. The host calls in that table fetch the relay's
// current context and pass on to the callback in the host's record. Nothing here keeps state of
// its own: the context belongs to the relay, and without one the host calls answer KYX_FALSE.
struct QuiloTraits {
  using HostRecord = KYXQuiloHostRecord;
  static constexpr const char* kLockName = "quiloClientLock";
  static void OnNoneAccepted() {}
};

using QuiloRelay = ClientRelay<QuiloTraits>;

KYX_BOOL KYXQuiloPluginSend(void* /*pluginHandle*/, void* a1, void* a2, uint32_t a3) {
  return QuiloRelay::Send(a1, a2, a3) ? KYX_TRUE : KYX_FALSE;
}

KYX_BOOL QuiloClient_RegisterSink(void* sinkContext, const KYXClientSinkRecord* sink,
                                  uint32_t* id) {
  return QuiloRelay::RegisterSink(sinkContext, sink, id) ? KYX_TRUE : KYX_FALSE;
}

KYX_BOOL QuiloClient_UnregisterSink(int32_t id) {
  return QuiloRelay::UnregisterSink(id) ? KYX_TRUE : KYX_FALSE;
}

// The arguments go to the host as they came, null pointers included; a missing context or callback
// gives KYX_FALSE.
KYX_BOOL QuiloClient_HostSend(void* /*client*/, void* a1, uint32_t a2, void* a3, uint32_t a4) {
  QuiloRelay::Context* context = QuiloRelay::Current();
  if (context == nullptr || context->host.HostSend == nullptr) return KYX_FALSE;
  return context->host.HostSend(context->hostContext, a1, a2, a3, a4);
}

KYX_BOOL QuiloClient_HostCall2(void* /*client*/, void* data) {
  QuiloRelay::Context* context = QuiloRelay::Current();
  if (context == nullptr || context->host.HostCall2 == nullptr || data == nullptr) return KYX_FALSE;
  return context->host.HostCall2(context->hostContext, data);
}

KYX_BOOL QuiloClient_HostCall3(void* /*client*/, void* data) {
  QuiloRelay::Context* context = QuiloRelay::Current();
  if (context == nullptr || context->host.HostCall3 == nullptr || data == nullptr) return KYX_FALSE;
  return context->host.HostCall3(context->hostContext, data);
}

}  // namespace

bool KYXQuilo_QueryInterface(const GUID* interfaceId, void* table) {
  static const GUID kQuiloId = IID_KYXQuilo_ClientInterface_V1;
  if (interfaceId == nullptr || table == nullptr) return false;
  // All 16 bytes of the id must match; on a refusal the caller's table is left untouched.
  if (std::memcmp(interfaceId, &kQuiloId, sizeof(GUID)) != 0) return false;
  KYXQuilo_ClientInterface_V1 filled{};
  filled.QuiloClient_RegisterSink = QuiloClient_RegisterSink;
  filled.QuiloClient_UnregisterSink = QuiloClient_UnregisterSink;
  filled.QuiloClient_HostSend = QuiloClient_HostSend;
  filled.QuiloClient_HostCall2 = QuiloClient_HostCall2;
  filled.QuiloClient_HostCall3 = QuiloClient_HostCall3;
  const uint32_t version = 1;
  auto* bytes = static_cast<unsigned char*>(table);
  std::memcpy(bytes, &version, sizeof(version));
  // Copies from offset 8 on, so bytes 4 to 7 of the caller's table keep their old content. The
  // table needs room for the whole KYXQuilo_ClientInterface_V1; memcpy spares it any alignment
  // demand.
  std::memcpy(bytes + 8, reinterpret_cast<const unsigned char*>(&filled) + 8, sizeof(filled) - 8);
  return true;
}

}  // namespace kyx

KYX_EXPORT KYX_BOOL KYXQuiloPlugin_Init(void* hostContext, const KYXQuiloHostRecord* host,
                                        void** pluginHandle, KYXClientPluginSendRecord* send) {
  return kyx::QuiloRelay::Init(hostContext, host, pluginHandle, send, kyx::KYXQuiloPluginSend)
             ? KYX_TRUE
             : KYX_FALSE;
}

KYX_EXPORT KYX_BOOL KYXQuiloPlugin_Exit(void) {
  return kyx::QuiloRelay::Exit() ? KYX_TRUE : KYX_FALSE;
}
