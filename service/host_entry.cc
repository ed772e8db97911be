#include "service/host_entry.h"

#include <cstring>
#include <memory>

#include "backends/jex_vchan_manager.h"
#include "backends/jex_vchan_table.h"
#include "channel/channel.h"
#include "channel/vchan_interface.h"
#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "foundation/service_logger.h"
#include "kyxServiceHost.h"
#include "lib/pollDefault/poll.h"
#include "lib/thread/vthread.h"
#include "platform/module.h"
#include "service/asock_chan_loader.h"
#include "service/interface_guard.h"
#include "service/plugin_args.h"
#include "service/plugin_mgr.h"
#include "sidechannel/ruvo_socket.h"

namespace kyx {
namespace {

// The client roads' records (the PCoIP host's, the JEX road's and the
// socket channels'): written by a start export on the host's thread before
// any channel of its road exists, read-only afterwards; put into the empty
// state when the library is loaded and when it goes.
struct HostRecords {
  PCoIPVChanAPI host;
  PCoIPVChanAPI jex;
  PCoIPVChanAPI sockets;
};

HostRecords& Records() {
  static HostRecords* records = [] {
    auto* r = new HostRecords();
    PCoIPVChanAPI::Reset(&r->host);
    PCoIPVChanAPI::Reset(&r->jex);
    PCoIPVChanAPI::Reset(&r->sockets);
    return r;
  }();
  return *records;
}

void ResetRecords() {
  PCoIPVChanAPI::Reset(&Records().host);
  PCoIPVChanAPI::Reset(&Records().jex);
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
  // On the JEX road the display client publishes the text.
  std::unique_ptr<char[]> published;
  if (sessionType == 1) {
    published = GetKyxPluginArgs();
    args = published.get();
  }
  // A faulty text keeps the pairs decoded before the fault.
  if (args != nullptr) PluginArgs_Parse(map, args);
  published.reset();
  PluginMgr::StartPluginMgr(map, sessionType, vchanRecord, socketRecord);
}

namespace {

bool JexPluginLookup(const char* channelName) {
  return channelName != nullptr && PluginMgr::IsJexPluginAvaiblable(channelName);
}

}  // namespace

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
    HostRecords& r = Records();
    PCoIPUtils_LoadASockChan(false, &r.sockets);
    std::memcpy(&r.host.vchan, vchanTable, sizeof(VChanInterface));
    Channel::Channel_Init(&r.host, &r.sockets);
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

extern "C" int JEX_Start(const uint16_t* version, KYXJexGetApiFn getApi) {
  using namespace kyx;
  return CatchAll("JEX_Start()", 1, [&] {
    // A refused version still leaves the runtime and logging started.
    InitPollAndLogger();
    if (version == nullptr) {
      KYX_LOG(kLogError, "JEX_Start()", "JEX client start without a version\n");
      return 1;
    }
    uint16_t major = version[0];
    uint16_t minor = version[1];
    FunctionTrace trace(kLogInfo, "JEX_Start()", nullptr, "JEX client start version [%d.%d]\n",
                        major, minor);
    if (major == 0 || (major == 1 && minor < 2)) {
      trace.SetExitMessage(kLogError, "Lower than 1.2, failed\n");
      return 1;
    }
    JexIntfVersion requested{1, 2};
    VChanInterface* table =
        jex_vchan_get_interface(&requested, reinterpret_cast<JexGetApiFn>(getApi));
    if (table == nullptr) {
      KYX_LOG(kLogError, "JEX_Start()", "Error: jex Get API failed\n");
      return 1;
    }
    // Peer opens of "RPC#" names go to the plugins of this road's manager.
    JexVchanManager::SetPluginLookup(JexPluginLookup);
    HostRecords& r = Records();
    PCoIPUtils_LoadASockChan(false, &r.sockets);
    r.jex.vchan = *table;
    Channel::Channel_Init(&r.jex, &r.sockets);
    StartPluginMgrFromArgs(nullptr, 1, &r.jex, &r.sockets);
    return 0;
  });
}

extern "C" void JEX_Stop(void) {
  using namespace kyx;
  CatchAll("JEX_Stop()", 0, [] {
    KYX_LOG(kLogInfo, "JEX_Stop()", "JEX client stop\n");
    PluginMgr::StopPluginMgr(1);
    // Drops a reference this road never took: at a count of 0 it changes
    // nothing, otherwise it drops one of a RUVO object's.
    RuvoSocketExit();
    ExitPollAndLogger();
    return 0;
  });
}
