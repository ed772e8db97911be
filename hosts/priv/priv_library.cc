// libkyxServicePriv.so: the maker's private service library as the agent
// loads it. Its side-channel interface hands over the TCP connections of
// side-channel clients, which kyx-privd accepts, and gives RUVO side
// channels their UDP sockets.
#include <cstdint>

#include "hosts/priv/priv_entries.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void KyxservicePriv_Init(kyx::priv::LogFn log) {
  kyx::priv::InitEntries("KyxservicePriv", log);
}

EXPORT void KyxservicePriv_Exit() {
  kyx::priv::ExitEntries();
}

EXPORT uint32_t KyxservicePriv_GetSidechannelInterface(uint32_t version,
                                                       kyx::KyxSideChannelInterface* iface) {
  return kyx::priv::FillSideChannelInterface(version, iface);
}
