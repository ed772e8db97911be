// PluginClass: one plugin library that the plugin manager loaded, and the
// instance threads it runs for the peer's channels.
//
// Life: constructed (library loaded) -> LoadPluginFunctions -> GetTokenName
// -> SetPluginStartupArgs -> Init -> instances come and go -> Unload
// (instances stopped, exit called) -> destroyed (library freed).
//
// Threads: the plugin manager calls everything here under its process-wide
// lock except Unload, which it calls after releasing that lock (Unload waits
// for the instance threads, and a thread that ends may need the host's
// callback thread, which may itself be waiting for that lock). Each
// instance runs on its own thread (PluginInstanceProc), which owns the
// instance's ClientChannel and calls the plugin's create and destroy there.
#ifndef KYX_SERVICE_PLUGIN_CLASS_H_
#define KYX_SERVICE_PLUGIN_CLASS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/qx_thread.h"
#include "kyxQueryInterface.h"
#include "kyxServicePlugin.h"
#include "platform/module.h"
#include "service/plugin_args.h"

namespace kyx {

// The most instance threads one plugin runs at once; a further open of its
// channel is refused by the plugin manager.
inline constexpr size_t kMaxPluginInstances = 64;

class PluginClass {
 public:
  // Takes over one count of `module` (freed by the destructor).
  PluginClass(platform::ModuleHandle module, const std::string& path, const PluginArgs& args,
              uint32_t sessionType);
  // Unload, then frees the library.
  ~PluginClass();
  PluginClass(const PluginClass&) = delete;
  PluginClass& operator=(const PluginClass&) = delete;

  // Resolves the entry points; false when a needed one is missing.
  bool LoadPluginFunctions();
  // The plugin's token (asked once, then kept); null when it gives none or
  // an invalid one (1 to 16 characters, or exactly "CiscoVirtualChannel").
  const char* GetTokenName();
  // Calls the plugin's init once (the class counts as initialised from the
  // call on, so exit follows even when init failed).
  bool Init(const KYXService_QueryInterfaceInfo* info);
  // False only when the plugin lacks the entry point.
  bool SetPluginStartupArgs(const std::string& text);
  // Starts one instance thread named `channelName`. Ended instances are
  // dropped first; false when the thread cannot start or kMaxPluginInstances
  // are running.
  bool CreatePluginInstance(const std::string& channelName);
  // Stops every instance thread (waiting for each), then calls the plugin's
  // exit. False when an instance failed to stop. Never call it while
  // holding a lock that an ending instance may need.
  bool Unload();
  PluginArgs CopyArgs() const { return args_; }
  uint32_t sessionType() const { return sessionType_; }
  const std::string& path() const { return path_; }
  // Instance threads that have not ended.
  size_t RunningInstances() const;
  // True once an entry of the plugin threw: the class creates no more
  // instances and initialises no more; the manager drops it as it drops a
  // plugin whose init failed.
  bool Faulted() const { return faulted_.load(); }

  // The thread procedure of an instance (always false: it runs once).
  static bool PluginInstanceProc(void* pluginClass, QXThread* thread);

 private:
  void RunInstance(QXThread* thread, const std::string& token);
  // Runs `call` (one call into the plugin, named `entry` for the log) and
  // returns false when it threw; the exception is logged and stops here.
  template <class Call>
  bool CallPlugin(const char* entry, Call&& call);
  void PruneEndedInstances();

  const PluginArgs args_;
  const uint32_t sessionType_;
  // Asked of the plugin once it answers; instance threads read it at once.
  std::mutex tokenLock_;
  std::string token_;  // set once under tokenLock_, never changed after
  platform::ModuleHandle module_;
  const std::string path_;
  std::map<uint32_t, std::unique_ptr<QXThread>> instances_;
  bool initialised_ = false;
  std::atomic<bool> faulted_{false};

  KYXService_PluginInitFn m_fnPluginInit = nullptr;
  KYXService_PluginInitWithPathFn m_fnPluginInitWithPath = nullptr;
  KYXService_PluginExitFn m_fnPluginExit = nullptr;
  KYXService_PluginSetArgsFn m_fnPluginSetArgs = nullptr;
  KYXService_PluginSetStartupArgsFn m_fnPluginSetStartupArgs = nullptr;
  KYXService_PluginGetTokenNameFn m_fnPluginGetTokenName = nullptr;
  KYXService_PluginCreateInstanceFn m_fnPluginCreateInstance = nullptr;
  KYXService_PluginDestroyInstanceFn m_fnPluginDestroyInstance = nullptr;
};

}  // namespace kyx

#endif  // KYX_SERVICE_PLUGIN_CLASS_H_
