// libkyxieutilshim.so: the private library's shim, which the agent loads on
// the KYXService_ServerInitLP road. It is the PCoIP vendor's vchan library
// there too (its pcoip_vchan_* entries are hosts/pcoip's agent side, linked
// in), brings the same side-channel interface as libkyxServicePriv.so, and
// hands out a finished JEX channel table: the JEX library's agent side is
// linked in as well, behind a vchan front end, so the agent loads no JEX
// library of its own.
#include <cstdint>
#include <memory>
#include <mutex>

#include "hosts/jex/jex_api.h"
#include "hosts/jex/jex_folder.h"
#include "hosts/jex/vchan_frontend.h"
#include "hosts/priv/priv_entries.h"

namespace {

// The JEX side between the first table request and Exit.
std::mutex gJexMutex;
std::shared_ptr<kyx::jex::VchanFrontEnd> gFrontEnd;

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void KyxIEUtilPrivShim_Init(kyx::priv::LogFn log) {
  kyx::priv::InitEntries("KyxIEUtilPrivShim", log);
}

EXPORT void KyxIEUtilPrivShim_Exit() {
  {
    std::lock_guard<std::mutex> lock(gJexMutex);
    if (gFrontEnd) {
      gFrontEnd->Stop();
      // No callback of the library runs once it returns.
      JEX_Uninit();
      kyx::jex::VchanFrontEnd::SetCurrent(nullptr);
      gFrontEnd.reset();
    }
  }
  kyx::priv::ExitEntries();
}

// Fills the 224-byte session-aware table over the JEX library, which it
// initialises on the first call (linking to the Flurn session's display
// client in the background). 1, or 0 when the library refuses.
EXPORT uint32_t KyxIEUtilPrivShim_GetJexChannelInterface(pcoip_vchan_interface_ex_t* table) {
  if (table == nullptr) return 0;
  std::lock_guard<std::mutex> lock(gJexMutex);
  if (!gFrontEnd) {
    JexApiTable api{};
    api.size = JEX_API_TABLE_SIZE;
    JexIntfVersion version{2, 0};
    if (JEX_Init(&version, kyx::jex::WindowsSessionId() == 0 ? 1 : 0, &api) != JEX_STATUS_OK) {
      return 0;
    }
    auto frontEnd = std::make_shared<kyx::jex::VchanFrontEnd>(api);
    kyx::jex::VchanFrontEnd::SetCurrent(frontEnd);
    if (!frontEnd->Start()) {
      frontEnd->Stop();
      JEX_Uninit();
      kyx::jex::VchanFrontEnd::SetCurrent(nullptr);
      return 0;
    }
    gFrontEnd = std::move(frontEnd);
  }
  kyx::jex::VchanFrontEnd::FillTable(table);
  return 1;
}

EXPORT uint32_t KyxIEUtilPrivShim_GetSidechannelInterface(uint32_t version,
                                                          kyx::KyxSideChannelInterface* iface) {
  return kyx::priv::FillSideChannelInterface(version, iface);
}
