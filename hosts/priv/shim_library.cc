// libkyxieutilshim.so: the private library's shim, which the agent loads on
// the KYXService_ServerInitLP road. It is the PCoIP vendor's vchan library
// there too (its pcoip_vchan_* entries are hosts/pcoip's agent side, linked
// in), and brings the same side-channel interface as libkyxServicePriv.so.
// It has no JEX entry yet: the loader then serves that road without JEX.
#include <cstdint>

#include "hosts/priv/priv_entries.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void KyxIEUtilPrivShim_Init(kyx::priv::LogFn log) {
  kyx::priv::InitEntries("KyxIEUtilPrivShim", log);
}

EXPORT void KyxIEUtilPrivShim_Exit() {
  kyx::priv::ExitEntries();
}

EXPORT uint32_t KyxIEUtilPrivShim_GetSidechannelInterface(uint32_t version,
                                                          kyx::KyxSideChannelInterface* iface) {
  return kyx::priv::FillSideChannelInterface(version, iface);
}
