// PluginMgr: the client side's plugin manager, one per session type (0 the
// PCoIP road, 1 the JEX road).
//
// It loads the plugin libraries listed in the machine registry, listens on
// the road's virtual-channel API for the peer's opens, starts a plugin
// instance (plugin_class.h) for every open of "RPC#<token>#..." whose token
// a loaded plugin has, rejects the others with reason 2, and pairs the two
// ends of PCoIP side channels (names ending in "PSC").
//
// Plugin libraries are loaded only from absolute paths found in the machine
// root of the registry, in a folder that no one but root (or the caller's
// own account, for a private test store) can write; anything else is
// refused with a log line.
//
// Threads: the start and stop functions run on the host's thread, one at a
// time. Peer opens arrive on the host's connect-callback thread. One
// process-wide recursive lock guards the managers, their plugin maps and
// the pending tables; it is never held while waiting for a thread.
#ifndef KYX_SERVICE_PLUGIN_MGR_H_
#define KYX_SERVICE_PLUGIN_MGR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "channel/channel_connection.h"
#include "channel/pcoip_vchan_api.h"
#include "service/plugin_args.h"
#include "service/plugin_class.h"

namespace kyx {

class SideChannelConnection;

// The registry roots searched for plugins, in order (below the machine
// root; each subkey holds a string value "Dll" with the library's path).
inline constexpr const char* kPluginRoots[] = {
    "SOFTWARE\\Tarvex, Inc.\\Tarvex KYXService\\Plugins",
    "SOFTWARE\\Teradici\\Client\\VChan\\Plugins\\kyxService\\Plugins",
    "SOFTWARE\\Teradici\\VChan\\Plugins\\kyxService\\Plugins",
};

// The size of each pending side-channel table.
inline constexpr size_t kPendingOpenEntries = 8;

class PluginMgr : public ChannelConnection {
 public:
  ~PluginMgr() override;

  // Creates and starts the manager of `sessionType` with the road's records
  // (not owned; they outlive the manager). False for a bad type or when one
  // runs already. Loading failures only skip the plugin concerned.
  static bool StartPluginMgr(const PluginArgs& args, uint32_t sessionType,
                             PCoIPVChanAPI* vchanRecord, PCoIPVChanAPI* socketRecord);
  // Stops every instance, unloads every plugin and deletes the manager.
  // True also when none runs; false for a bad type or when a plugin did not
  // unload cleanly (the manager, without plugins, is then deleted anyway).
  static bool StopPluginMgr(uint32_t sessionType);

  // A connect event of the back end; only CONNECT_EVENT_OPEN is acted on.
  void OnPCoIPConnection(int32_t event, void* eventData) override;
  // The peer opened `name` (at most 32 bytes are read).
  virtual void OnPeerChannelOpen(const std::string& name);

  static bool IsRpcChannelName(const std::string& name);
  bool HasPluginForChannel(const std::string& channelName);
  static bool IsJexPluginAvaiblable(const std::string& channelName);
  static bool IsDisabledByPolicy(const char* token);

  // For tests: whether a manager of that type runs, the manager itself
  // (valid until StopPluginMgr), and its tokens.
  static bool IsRunning(uint32_t sessionType);
  static PluginMgr* GetForTesting(uint32_t sessionType);
  static std::set<std::string> TokensForTesting(uint32_t sessionType);

 private:
  explicit PluginMgr(const PCoIPVChanAPI* record);

  bool LoadPluginClasses(const PluginArgs& args, uint32_t sessionType);
  bool DoLoadPluginClasses(const PluginArgs& args, const std::string& rootPath,
                           uint32_t sessionType);
  bool PluginIsEnabled(PluginClass* pluginClass, const PluginArgs& args);
  bool AddPluginClass(std::unique_ptr<PluginClass>& pluginClass);

  // Real paths of the libraries loaded; compared exactly, as the file
  // system does.
  std::set<std::string> loadedPaths_;
  std::map<std::string, std::unique_ptr<PluginClass>> pluginClasses_;
  PCoIPVChanAPI* vchanRecord_ = nullptr;
  PCoIPVChanAPI* socketRecord_ = nullptr;
  uint32_t sessionType_ = 0;
};

// Asked by a client-side PCoIP side channel before it opens: 0 the peer has
// opened it already (open now), 1 kept until the peer's open arrives, 2 no
// free entry (or a name that cannot be a vchan name: empty or longer than 31
// characters).
int PcoipSideChannelOpen(const char* name, SideChannelConnection* connection);

// Forgets every pending open of `connection` (its Close or destruction): a
// later peer open of that name touches nothing.
void PcoipSideChannelCancelOpen(SideChannelConnection* connection);

// The side channel's deferred open, run when the peer's open of its name
// arrives. Installed when the library loads (with the side channels' hooks
// into PcoipSideChannelOpen and PcoipSideChannelCancelOpen); a test may put
// its own in place; without one the entry is dropped.
using PcoipSideChannelActualOpen = bool (*)(SideChannelConnection* connection, const char* name);
void SetPcoipSideChannelActualOpen(PcoipSideChannelActualOpen open);

}  // namespace kyx

#endif  // KYX_SERVICE_PLUGIN_MGR_H_
