#include "service/host_entry.h"

#include <cstring>

#include "channel/channel.h"
#include "channel/vchan_interface.h"
#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "foundation/service_logger.h"
#include "kyxServiceHost.h"
#include "lib/pollDefault/poll.h"
#include "lib/thread/vthread.h"
#include "platform/module.h"
#include "service/interface_guard.h"
#include "service/plugin_args.h"
#include "service/plugin_mgr.h"

namespace kyx {
namespace {

// The PCoIP road's records: written by the start export on the host's
// thread before any channel of the road exists, read-only afterwards; put
// into the empty state when the library is loaded and when it goes.
struct HostRecords {
  PCoIPVChanAPI host;
  PCoIPVChanAPI sockets;
};

HostRecords& Records() {
  static HostRecords* records = [] {
    auto* r = new HostRecords();
    PCoIPVChanAPI::Reset(&r->host);
    PCoIPVChanAPI::Reset(&r->sockets);
    return r;
  }();
  return *records;
}

void ResetRecords() {
  PCoIPVChanAPI::Reset(&Records().host);
  PCoIPVChanAPI::Reset(&Records().sockets);
}

platform::ModuleHooks gRecordHooks(&ResetRecords, &ResetRecords);

}  // namespace

void InitPollAndLogger() {
  FunctionTrace trace(kLogTrace, "InitPollAndLogger()", nullptr, "");
  VThread_Init("kyxSevicePlugin");
  Poll_InstallDefault();
  InitServiceLogger(false);
}

void ExitPollAndLogger() {
  { FunctionTrace trace(kLogTrace, "ExitPollAndLogger()", nullptr, ""); }
  ShutdownLogger();
  Poll_Exit();
}

void StartPluginMgrFromArgs(const char* args, uint32_t sessionType, PCoIPVChanAPI* vchanRecord,
                            PCoIPVChanAPI* socketRecord) {
  PluginArgs map;
  // A faulty text keeps the pairs decoded before the fault.
  if (args != nullptr) PluginArgs_Parse(map, args);
  PluginMgr::StartPluginMgr(map, sessionType, vchanRecord, socketRecord);
}

}  // namespace kyx

extern "C" int pcoip_vchan_plugin_client_init(const void* vchanTable, const char* args) {
  using namespace kyx;
  // Plugins start inside: nothing they or we throw may reach the host.
  return CatchAll("pcoip_vchan_plugin_client_init()", 0, [&] {
    InitPollAndLogger();
    KYX_LOG(kLogInfo, "pcoip_vchan_plugin_client_init()", "PCoIP client start\n");
    if (vchanTable == nullptr) {
      KYX_LOG(kLogError, "pcoip_vchan_plugin_client_init()", "Error: vchan interface is NULL");
      return 0;
    }
    // The socket channels have not joined this build: the client hands the
    // channel core no socket-channel table, so TCP and RUVO side channels are
    // unavailable.
    HostRecords& r = Records();
    std::memcpy(&r.host.vchan, vchanTable, sizeof(VChanInterface));
    Channel::Channel_Init(&r.host, nullptr);
    StartPluginMgrFromArgs(args, 0, &r.host, &r.sockets);
    return 1;
  });
}

extern "C" int pcoip_vchan_plugin_client_exit(void) {
  using namespace kyx;
  return CatchAll("pcoip_vchan_plugin_client_exit()", 0, [] {
    KYX_LOG(kLogInfo, "pcoip_vchan_plugin_client_exit()", "PCoIP client stop\n");
    PluginMgr::StopPluginMgr(0);
    ExitPollAndLogger();
    return 1;
  });
}
