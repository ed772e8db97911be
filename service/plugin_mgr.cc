/*
 * Loads the plugin libraries registered under the machine registry roots, keeps them in one
 * manager per session type (0 or 1), and turns channel opens from the peer into plugin instances.
 * A peer open is matched by name against waiting local side-channel opens, then parked if it ends
 * in PSC, then handled as an RPC name whose token picks the plugin. PcoipSideChannelOpen works the
 * same two pending tables from the local side, so either end may come first. The managers and
 * tables share one process-wide lock, which is released for loading, unloading and the actual
 * side-channel open. A manager takes peer opens only while it is published in the table.
 */
#include "service/plugin_mgr.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include "channel/channel.h"
#include "channel/vchan_texts.h"
#include "foundation/log.h"
#include "foundation/process_utils.h"
#include "foundation/qx_mutex.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "service/prefs_reader.h"
#include "service/query_interface.h"

namespace kyx {
namespace {

constexpr char kRpcPrefix[] = "RPC#";
// sizeof counts the terminator, so this is 4, the index at which the token starts in a name such
// as "RPC#Foo#1".
constexpr size_t kRpcPrefixLength = sizeof(kRpcPrefix) - 1;
constexpr size_t kPeerNameBytes = 32;  // a vchan name and its terminator

// A local open that waits for the peer. An empty name marks the slot free. The connection is not
// owned, so its owner has to withdraw it with PcoipSideChannelCancelOpen before it goes away.
struct PendingLocalOpen {
  char name[32];
  SideChannelConnection* connection;
};
// A peer open that no local side has asked for yet; an empty name marks the slot free.
// PcoipSideChannelOpen uses the entry up, so one peer open answers one local open.
struct PendingPeerOpen {
  char name[32];
};

// The process-wide state of the plugin managers, with its lock.
struct ManagerState {
  QXMutex lock;
  // Indexed by session type, so callers check for a value below 2 first. A non-null entry owns its
  // manager until StopPluginMgr takes it back.
  std::array<PluginMgr*, 2> managers{};
  std::array<PendingLocalOpen, kPendingOpenEntries> localOpens{};
  std::array<PendingPeerOpen, kPendingOpenEntries> peerOpens{};
  // Read under the lock but called after releasing it.
  PcoipSideChannelActualOpen actualOpen = nullptr;
};

// The function-local static is built on first use, so code that runs while the library loads can
// already use the lock. It is never deleted, so threads still running at exit do not meet a
// destroyed mutex.
ManagerState& State() {
  static ManagerState* state = new ManagerState();  // lives to process exit
  return *state;
}

// A step of the plugin loading that took too long is worth a line.
class StepTimer {
 public:
  explicit StepTimer(const char* label) : label_(label), start_(platform::MonotonicMs()) {}
  ~StepTimer() {
    uint64_t took = platform::MonotonicMs() - start_;
    // A step of exactly 1000 ms stays silent; the line starts at 1001 ms.
    if (took >= 1001) {
      KYX_LOG(kLogDebug, "PluginMgr::DoLoadPluginClasses()", "LOADLIB WARNING: %s took %dms\n",
              label_, static_cast<int>(took));
    }
  }

 private:
  const char* label_;
  uint64_t start_;
};

std::string Narrow(const std::u16string& wide) {
  std::string out;
  platform::Utf16ToUtf8(wide, &out);
  return out;
}

// The subkeys of a plugin root in the user's own store are never loaded: a
// user could name any code there.
void ReportUserPluginKeys(const std::string& rootPath) {
  platform::RegistryKey root;
  if (platform::RegistryKey::Open(platform::RegistryRoot::kUser, rootPath, platform::kKeyRead,
                                  &root) != platform::kErrorSuccess) {
    return;
  }
  std::string name;
  for (uint32_t i = 0; root.EnumKey(i, &name) == platform::kErrorSuccess; ++i) {
    KYX_LOG(kLogWarn, "PluginMgr::DoLoadPluginClasses()",
            "Plugin key [%s] in the user registry refused: plugins load only from the machine "
            "registry\n",
            name.c_str());
  }
}

// Reads the "Dll" value as little-endian UTF-16 and returns it as stored, up to the first zero
// unit. False means the key or a well-formed string value is not there; an empty value succeeds
// with an empty path.
bool ReadPluginDllKey(const platform::RegistryKey& root, const std::string& subkeyName,
                      std::u16string* path) {
  platform::RegistryKey key;
  if (root.OpenSubKey(subkeyName, platform::kKeyRead, &key) != platform::kErrorSuccess) {
    KYX_LOG(kLogError, "PluginMgr::ReadPluginDllKey()", "Cannot open plugin key [%s]\n",
            subkeyName.c_str());
    return false;
  }
  uint32_t type = 0;
  uint8_t data[261 * 2];
  uint32_t size = sizeof(data);
  // The order of the tests matters: type and size mean something only once the query succeeded,
  // and the terminator test reads data[size - 2], so size must be even and non-zero by then.
  bool ok = key.QueryValue("Dll", &type, data, &size) == platform::kErrorSuccess &&
            (type == platform::kRegSz || type == platform::kRegExpandSz) &&
            (size == 0 || (size % 2 == 0 && data[size - 1] == 0 && data[size - 2] == 0));
  if (!ok) {
    KYX_LOG(kLogError, "PluginMgr::ReadPluginDllKey()", "Cannot query value of [%s]\n", "Dll");
    return false;
  }
  path->clear();
  // Bytes 43 00 3A 00 00 00 (size 6) give "C:" and stop at the zero unit. Writing the bound as i +
  // 1 < size keeps a size of 0 from wrapping round, as size - 1 would.
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    path->push_back(c);
  }
  return true;
}

// The format must hold exactly one %s. "VChan.%s.enable" with "Foo" gives "VChan.Foo.enable"; a
// result over 255 characters is cut.
std::string FormKey(const char* format, const char* name) {
  char buffer[256];
  std::snprintf(buffer, sizeof(buffer), format, name);
  return buffer;
}

}  // namespace

PluginMgr::PluginMgr(const PCoIPVChanAPI* record) : ChannelConnection(record) {
  ManagerState& s = State();
  std::lock_guard<QXMutex> hold(s.lock);
  // The pending tables belong to the process and not to one manager, so building a manager empties
  // them for both session types.
  for (auto& entry : s.localOpens) entry.name[0] = '\0';
  for (auto& entry : s.peerOpens) entry.name[0] = '\0';
}

PluginMgr::~PluginMgr() {
  // A peer open arriving now would run this manager's callback on members
  // that are going: end the callbacks first (a running one is waited for).
  UnregisterConnectCallback();
  // StopPluginMgr has already moved the classes out, so there is normally nothing left here. For a
  // manager destroyed any other way, each class unloads its plugin and frees its library now.
  pluginClasses_.clear();
}

// Returns false for a bad session type or when that type already has a manager. Plugins that fail
// to load do not make the start fail: the manager runs with those that did, even with none.
bool PluginMgr::StartPluginMgr(const PluginArgs& args, uint32_t sessionType,
                               PCoIPVChanAPI* vchanRecord, PCoIPVChanAPI* socketRecord) {
  const char* fn = "PluginMgr::StartPluginMgr()";
  if (sessionType > 1) {
    KYX_LOG(kLogError, fn, "Invalid session Type \n");
    return false;
  }
  ManagerState& s = State();
  PluginMgr* manager;
  {
    std::lock_guard<QXMutex> hold(s.lock);
    if (s.managers[sessionType] != nullptr) {
      KYX_LOG(kLogError, fn, "PluginMgr already started and initialize from vchan.\n");
      return false;
    }
  }
  // Built before it is published: no peer open can reach it half made.
  auto created = std::unique_ptr<PluginMgr>(new PluginMgr(Channel::Channel_GetIf(0)));
  created->sessionType_ = sessionType;
  created->LoadPluginClasses(args, sessionType);
  created->vchanRecord_ = vchanRecord;
  created->socketRecord_ = socketRecord;
  // Kept because release() below empties the unique_ptr, while Init still needs the object.
  manager = created.get();
  {
    std::lock_guard<QXMutex> hold(s.lock);
    s.managers[sessionType] = created.release();
  }
  // Comes after publication, because OnPeerChannelOpen drops an open whose manager is not in the
  // table.
  manager->Init("");
  KYX_LOG(kLogDebug, fn, "Set [%d] API: %p %p\n", static_cast<int>(sessionType),
          static_cast<void*>(vchanRecord), static_cast<void*>(socketRecord));
  return true;
}

// Returns true when no manager of this type runs, so a repeated stop does no harm. False means a
// bad type or at least one plugin that failed to unload; the others are still unloaded and the
// manager is destroyed either way.
bool PluginMgr::StopPluginMgr(uint32_t sessionType) {
  const char* fn = "PluginMgr::StopPluginMgr()";
  if (sessionType > 1) {
    KYX_LOG(kLogError, fn, "Invalid session Type \n");
    return false;
  }
  ManagerState& s = State();
  std::unique_ptr<PluginMgr> manager;
  std::map<std::string, std::unique_ptr<PluginClass>> classes;
  {
    std::lock_guard<QXMutex> hold(s.lock);
    if (s.managers[sessionType] == nullptr) {
      KYX_LOG(kLogDebug, fn, "No plugin mgr running.\n");
      return true;
    }
    // Unpublished first: a peer open that waits for the lock finds no
    // manager. The plugins are unloaded after the lock is released, since
    // an ending instance thread may wait for the host's callback thread,
    // which may be waiting for this lock.
    manager.reset(s.managers[sessionType]);
    s.managers[sessionType] = nullptr;
    // Moving the classes into a local map lets them outlive the locked block, so Unload can wait
    // for instance threads without the lock.
    classes.swap(manager->pluginClasses_);
    manager->loadedPaths_.clear();
  }
  bool result = true;
  for (auto& [token, pluginClass] : classes) {
    KYX_LOG(kLogInfo, fn, "Unload [%s] ...\n", token.c_str());
    if (!pluginClass->Unload()) {
      KYX_LOG(kLogError, fn, "Failed to unload plugin [%s].\n", token.c_str());
      result = false;
    } else {
      KYX_LOG(kLogInfo, fn, "[%s] unloaded\n", token.c_str());
    }
    // Frees this library before the next plugin is unloaded. The map entry and its key stay, so
    // the iteration remains valid.
    pluginClass.reset();
  }
  if (!result) KYX_LOG(kLogError, fn, "Failed to unload all plugin classes.\n");
  // Must run without the lock: the destructor waits for a running connect callback, and that
  // callback may itself be waiting for the lock in OnPeerChannelOpen. Once it gets the lock it
  // finds the manager unpublished and returns.
  manager.reset();
  return result;
}

bool PluginMgr::LoadPluginClasses(const PluginArgs& args, uint32_t sessionType) {
  static const char* const kLines[] = {
      "Loading plugin from Tarvex KYXService\\Plugins\n",
      "Loading plugin from Teradici\\Client\\VChan\\Plugins\\kyxService\\Plugins\n",
      "Loading plugin from Teradici\\VChan\\Plugins\\kyxService\\Plugins",
  };
  // kLines is read with the same index as kPluginRoots, so a new root needs a line of its own. The
  // order of the roots is a priority: AddPluginClass refuses a token that is already present, so
  // the earlier root wins.
  for (size_t i = 0; i < std::size(kPluginRoots); ++i) {
    KYX_LOG(kLogDebug, "PluginMgr::LoadPluginClasses()", "%s", kLines[i]);
    ReportUserPluginKeys(kPluginRoots[i]);
    DoLoadPluginClasses(args, kPluginRoots[i], sessionType);
  }
  return true;
}

// Walks the subkeys of one root and takes each library through path check, load, entry points,
// enable check, startup arguments, init and registration. A failure at any step skips that subkey
// only; false is returned just when the root cannot be opened.
bool PluginMgr::DoLoadPluginClasses(const PluginArgs& args, const std::string& rootPath,
                                    uint32_t sessionType) {
  const char* fn = "PluginMgr::DoLoadPluginClasses()";
  platform::RegistryKey root;
  {
    StepTimer step("pluginRoot.Open");
    if (platform::RegistryKey::Open(platform::RegistryRoot::kMachine, rootPath, platform::kKeyRead,
                                    &root) != platform::kErrorSuccess) {
      KYX_LOG(kLogDebug, fn, "Unable to open the registry key [%s]\n", rootPath.c_str());
      return false;
    }
  }
  uint32_t index = 0;
  for (;; ++index) {
    std::string subkey;
    {
      StepTimer step("pluginRoot.EnumKey");
      if (root.EnumKey(index, &subkey) != platform::kErrorSuccess) break;
    }
    std::u16string widePath;
    {
      StepTimer step("ReadPluginDllKey");
      if (!ReadPluginDllKey(root, subkey, &widePath)) {
        KYX_LOG(kLogDebug, fn, "Cannot open plugin key [%s]\n", subkey.c_str());
        continue;
      }
    }
    std::string registered = Narrow(widePath);
    std::string path;
    std::string why;
    if (!platform::IsTrustedModulePath(registered, &path, &why)) {
      KYX_LOG(kLogError, fn, "Plugin [%s] refused: %s\n", registered.c_str(), why.c_str());
      continue;
    }
    // Keyed by the real path: two spellings of one library are one plugin.
    if (!loadedPaths_.insert(path).second) {
      KYX_LOG(kLogDebug, fn, "Dll path [%s] loaded previously error\n", registered.c_str());
      continue;
    }
    platform::ModuleHandle module;
    {
      StepTimer step("LoadLibrary");
      module = ProcessUtils::LoadPlugin(path.c_str(), 2);
    }
    if (!module) {
      KYX_LOG(kLogDebug, fn, "Failed to load plugin [%s]\n", path.c_str());
      loadedPaths_.erase(path);
      continue;
    }
    KYX_LOG(kLogDebug, fn, "load plugin [%s] Successfully\n", path.c_str());
    // The class takes over the module count here. The failure branches below therefore only erase
    // the path and continue; leaving the scope destroys the class, which unloads the plugin and
    // frees the library.
    auto pluginClass = std::make_unique<PluginClass>(module, path, args, sessionType);
    bool ok;
    {
      StepTimer step("LoadPluginFunctions");
      ok = pluginClass->LoadPluginFunctions();
    }
    if (!ok) {
      KYX_LOG(kLogDebug, fn, "Failed to load plugin functions [%s]\n", path.c_str());
      loadedPaths_.erase(path);
      continue;
    }
    {
      StepTimer step("PluginIsEnabled");
      // Asked before the startup arguments and init, so a disabled plugin has been loaded and
      // asked for its token but never has its init called.
      ok = PluginIsEnabled(pluginClass.get(), args);
    }
    if (!ok) {
      KYX_LOG(kLogDebug, fn, "Plugin %s disabled.\n", path.c_str());
      loadedPaths_.erase(path);
      continue;
    }
    {
      StepTimer step("pluginClass->SetPluginStartupArgs");
      // Has to precede Init, so the plugin knows its arguments when it initialises. The result is
      // ignored because false only means that the plugin lacks this entry point.
      pluginClass->SetPluginStartupArgs(PluginArgs_Serialize(pluginClass->CopyArgs()));
    }
    {
      StepTimer step("pluginClass->Initialize");
      // A local of this block, so the address handed to Init is good only for the duration of that
      // call.
      KYXService_QueryInterfaceInfo info{KYX_QUERY_INTERFACE_VERSION, &KYXService_QueryInterface};
      ok = pluginClass->Init(&info);
    }
    if (!ok) {
      KYX_LOG(kLogDebug, fn, "Failed to initialize plugin [%s].\n", path.c_str());
      loadedPaths_.erase(path);
      continue;
    }
    {
      StepTimer step("AddPluginClass");
      // Ownership moves into the map only on success. If the token is already taken, pluginClass
      // still holds the initialised plugin and the continue below unloads it.
      ok = AddPluginClass(pluginClass);
    }
    if (!ok) {
      KYX_LOG(kLogDebug, fn, "Failed to add plugin to map.\n");
      loadedPaths_.erase(path);
      continue;
    }
  }
  // The total counts every subkey enumerated, including those that were refused or failed.
  KYX_LOG(kLogDebug, fn, "Finished reading keys. Total [%d].\n", static_cast<int>(index));
  return true;
}

bool PluginMgr::IsDisabledByPolicy(const char* token) {
  return GPOReader(false).IsTokenDisabled(token);
}

// Decides in a fixed order, and the first source that speaks wins: policy can only disable, then
// the broker's setting, then the client's, and with none of them the plugin is enabled. With
// broker_enabled set to "false" and enable set to "true", the plugin stays off.
bool PluginMgr::PluginIsEnabled(PluginClass* pluginClass, const PluginArgs& args) {
  const char* fn = "PluginMgr::PluginIsEnabled()";
  const char* token = pluginClass->GetTokenName();
  // A token that the lookup does not know counts as disabled. The name it returns, not the
  // plugin's own string, is used for the policy check and the setting keys.
  const char* name = token != nullptr ? KYXService_LookupEnabledToken(token) : nullptr;
  if (name == nullptr) {
    KYX_LOG(kLogError, fn, "Unable to query the plugin for a name.\n");
    return false;
  }
  if (IsDisabledByPolicy(name)) {
    KYX_LOG(kLogDebug, fn, "%s disabled by GPO.\n", name);
    return false;
  }
  std::string value;
  std::string key = FormKey("VChan.%s.broker_enabled", name);
  if (PluginArgs_Find(args, key, &value)) {
    KYX_LOG(kLogDebug, fn, "%s set to %s (broker).\n", key.c_str(), value.c_str());
    // Only "true", in any letter case, enables; other values such as "1" or "yes" disable.
    return strcasecmp(value.c_str(), "true") == 0;
  }
  key = FormKey("VChan.%s.enable", name);
  if (PluginArgs_Find(args, key, &value)) {
    KYX_LOG(kLogDebug, fn, "%s set to %s (client).\n", key.c_str(), value.c_str());
    return strcasecmp(value.c_str(), "true") == 0;
  }
  return true;
}

// Moves pluginClass into the map on success and leaves it with the caller on failure. The key is
// the plugin's own token, which must equal the token part of the peer's channel name exactly,
// letter case included.
bool PluginMgr::AddPluginClass(std::unique_ptr<PluginClass>& pluginClass) {
  const char* fn = "PluginMgr::AddPluginClass()";
  const char* token = pluginClass->GetTokenName();
  if (token == nullptr) {
    KYX_LOG(kLogError, fn, "Unable to query the plugin for a name.\n");
    return false;
  }
  std::string name = token;
  if (pluginClasses_.count(name) != 0) {
    KYX_LOG(kLogError, fn, "Plugin with token name [%s] already added.\n", name.c_str());
    return false;
  }
  pluginClasses_.emplace(name, std::move(pluginClass));
  KYX_LOG(kLogDebug, fn, "Plugin with token name [%s] added.\n", name.c_str());
  return true;
}

void PluginMgr::OnPCoIPConnection(int32_t event, void* eventData) {
  if (event != vchan::kConnectEventOpen || eventData == nullptr) return;
  // The name comes from the peer: never read past its 32 bytes.
  const char* data = static_cast<const char*>(eventData);
  OnPeerChannelOpen(std::string(data, strnlen(data, kPeerNameBytes)));
}

// Needs the prefix and a second '#' after it: "RPC#Foo#1" passes, "RPC#Foo" does not. "RPC##"
// passes too, with an empty token.
bool PluginMgr::IsRpcChannelName(const std::string& name) {
  return name.size() >= kRpcPrefixLength + 1 &&
         name.compare(0, kRpcPrefixLength, kRpcPrefix) == 0 &&
         name.find('#', kRpcPrefixLength) != std::string::npos;
}

// Cuts the token out of the name: "RPC#Foo#1" leaves "Foo#1" and then "Foo". The prefix itself is
// not compared here; IsJexPluginAvaiblable has done that before calling.
bool PluginMgr::HasPluginForChannel(const std::string& channelName) {
  if (channelName.size() < kRpcPrefixLength) return false;
  std::string rest = channelName.substr(kRpcPrefixLength);
  std::string token = rest.substr(0, rest.find('#'));
  // IsJexPluginAvaiblable already holds this lock when it calls, so this relies on QXMutex letting
  // one thread take it again.
  std::lock_guard<QXMutex> hold(State().lock);
  return pluginClasses_.count(token) != 0;
}

bool PluginMgr::IsJexPluginAvaiblable(const std::string& channelName) {
  const char* fn = "PluginMgr::IsJexPluginAvaiblable()";
  if (!IsRpcChannelName(channelName)) {
    KYX_LOG(kLogDebug, fn, "[%s] not an RPC channel.\n", channelName.c_str());
    return false;
  }
  ManagerState& s = State();
  std::lock_guard<QXMutex> hold(s.lock);
  // Only the manager of session type 1 is asked; plugins held by type 0 do not count here.
  if (s.managers[1] == nullptr) {
    KYX_LOG(kLogDebug, fn, "PluginMgr is not ready yet \n");
    return false;
  }
  return s.managers[1]->HasPluginForChannel(channelName);
}

// Routes one peer open to the first taker: a waiting local open, the parking table, or a plugin
// instance. Names of four characters or fewer are dropped before any of these, and names that are
// neither PSC nor RPC are dropped without a rejection.
void PluginMgr::OnPeerChannelOpen(const std::string& name) {
  const char* fn = "PluginMgr::OnPeerChannelOpen()";
  if (name.size() <= kRpcPrefixLength) {
    KYX_LOG(kLogDebug, fn, "[%s] is too short for RPC channel.\n", name.c_str());
    return;
  }
  const std::string full = name.substr(0, kPeerNameBytes);
  const std::string tokenPart = full.substr(kRpcPrefixLength);

  ManagerState& s = State();
  std::unique_lock<QXMutex> hold(s.lock);
  // Only a published manager is touched: one that is being stopped was
  // taken out of the table before it went away.
  if (s.managers[0] != this && s.managers[1] != this) {
    KYX_LOG(kLogWarn, fn, "Receiving %s open after pluginMgr is deleted.\n", full.c_str());
    return;
  }

  for (size_t i = 0; i < s.localOpens.size(); ++i) {
    PendingLocalOpen& entry = s.localOpens[i];
    if (entry.name[0] == '\0') continue;
    KYX_LOG(kLogTrace, fn, "Check if pending peer %s is same as [%d: %s] \n", full.c_str(),
            static_cast<int>(i), entry.name);
    if (full == entry.name && entry.connection != nullptr) {
      SideChannelConnection* connection = entry.connection;
      // Name and connection are copied and the slot is freed while the lock is held, because
      // another open may refill the slot as soon as it is released.
      std::string opened = entry.name;
      entry.name[0] = '\0';
      entry.connection = nullptr;
      PcoipSideChannelActualOpen open = s.actualOpen;
      // The open runs outside the lock so that it cannot hold up, or deadlock with, other users of
      // the tables.
      hold.unlock();
      if (open != nullptr) open(connection, opened.c_str());
      return;
    }
  }

  // The peer came first: the name is parked until PcoipSideChannelOpen asks for it. For "ABCDPSC"
  // the size is 7 and the comparison starts at index 4.
  if (full.size() >= 3 && full.compare(full.size() - 3, 3, "PSC") == 0) {
    size_t slot = s.peerOpens.size();
    for (size_t i = 0; i < s.peerOpens.size(); ++i) {
      if (s.peerOpens[i].name[0] == '\0') {
        slot = i;
        break;
      }
    }
    if (slot == s.peerOpens.size()) {
      KYX_LOG(kLogDebug, fn,
              "Too many pending request from peer, overwrite the first(most likely the oldiest) "
              "one");
      // Slot 0 need not hold the oldest entry, since the search above refills the lowest free
      // slot. The overwritten open is forgotten, and a later local open of that name will wait.
      slot = 0;
    }
    std::snprintf(s.peerOpens[slot].name, sizeof(s.peerOpens[slot].name), "%s", full.c_str());
    KYX_LOG(kLogTrace, fn, "PUT %s into peer pending [%d] \n", full.c_str(),
            static_cast<int>(slot));
    return;
  }

  if (!IsRpcChannelName(full)) {
    KYX_LOG(kLogDebug, fn, "[%s] not an RPC channel.\n", full.c_str());
    return;
  }
  std::string token = tokenPart.substr(0, tokenPart.find('#'));
  auto it = pluginClasses_.find(token);
  bool started = false;
  if (it != pluginClasses_.end()) {
    KYX_LOG(kLogDebug, fn, "Peer channel opened for %s\n", full.c_str());
    // With two managers alive, the channel layer may still be set to the other one's records, so
    // this manager's are put in place first. The lock is held through CreatePluginInstance, so an
    // open on the other manager cannot switch them in between.
    if (s.managers[0] != nullptr && s.managers[1] != nullptr) {
      KYX_LOG(kLogDebug, fn, "Ensure to use APIs %p %p\n", static_cast<void*>(vchanRecord_),
              static_cast<void*>(socketRecord_));
      Channel::Channel_Init(vchanRecord_, socketRecord_);
    }
    started = it->second->CreatePluginInstance(full);
    if (started) return;
  } else {
    KYX_LOG(kLogDebug, fn, "Rejecting channel %s; no matching plugin found.\n", full.c_str());
  }
  // An unknown token, or an instance that could not start: the peer hears
  // of it instead of waiting for an open that never comes.
  int32_t result = RejectOpenChannel(full, 2);
  if (result != 0) {
    KYX_LOG(kLogError, fn, "Failed to reject channel %s. err (%s).\n", full.c_str(),
            PCoIPUtils_ResultToString(result));
  }
}

bool PluginMgr::IsRunning(uint32_t sessionType) {
  std::lock_guard<QXMutex> hold(State().lock);
  return sessionType < 2 && State().managers[sessionType] != nullptr;
}

// The pointer is not owned by the caller and dies with StopPluginMgr.
PluginMgr* PluginMgr::GetForTesting(uint32_t sessionType) {
  std::lock_guard<QXMutex> hold(State().lock);
  return sessionType < 2 ? State().managers[sessionType] : nullptr;
}

std::set<std::string> PluginMgr::TokensForTesting(uint32_t sessionType) {
  std::set<std::string> tokens;
  std::lock_guard<QXMutex> hold(State().lock);
  if (sessionType < 2 && State().managers[sessionType] != nullptr) {
    for (const auto& [token, pluginClass] : State().managers[sessionType]->pluginClasses_) {
      tokens.insert(token);
    }
  }
  return tokens;
}

// Returns 0 when the peer has already opened the channel, 1 when the open is parked and the
// connection will be called back once the peer's open arrives, and 2 when the name is unusable or
// the table is full.
int PcoipSideChannelOpen(const char* name, SideChannelConnection* connection) {
  ManagerState& s = State();
  std::lock_guard<QXMutex> hold(s.lock);
  FunctionTrace trace(kLogTrace, "PcoipSideChannelOpen()", nullptr, "Try to open sideChannel %s ",
                      name != nullptr ? name : "(null)");
  // Names longer than a vchan name cannot match any open of the peer.
  if (name == nullptr || name[0] == '\0' || strnlen(name, 32) > 31) return 2;
  for (size_t i = 0; i < s.peerOpens.size(); ++i) {
    if (std::strcmp(s.peerOpens[i].name, name) == 0) {
      KYX_LOG(kLogDebug, "PcoipSideChannelOpen()", "Peer already open channel [%s][%d]\n", name,
              static_cast<int>(i));
      s.peerOpens[i].name[0] = '\0';
      return 0;
    }
  }
  for (size_t i = 0; i < s.localOpens.size(); ++i) {
    if (s.localOpens[i].name[0] != '\0') continue;
    KYX_LOG(kLogDebug, "PcoipSideChannelOpen()",
            "Put side channel %s into buffer %d open until peer open event received\n", name,
            static_cast<int>(i));
    std::snprintf(s.localOpens[i].name, sizeof(s.localOpens[i].name), "%s", name);
    s.localOpens[i].connection = connection;
    return 1;
  }
  return 2;
}

// Goes through the whole table without stopping at the first hit, since one connection may wait
// under several names. Afterwards no entry refers to it.
void PcoipSideChannelCancelOpen(SideChannelConnection* connection) {
  if (connection == nullptr) return;
  ManagerState& s = State();
  std::lock_guard<QXMutex> hold(s.lock);
  for (PendingLocalOpen& entry : s.localOpens) {
    if (entry.connection != connection) continue;
    KYX_LOG(kLogDebug, "PcoipSideChannelCancelOpen()", "Withdraw pending open of %s\n", entry.name);
    entry.name[0] = '\0';
    entry.connection = nullptr;
  }
}

void SetPcoipSideChannelActualOpen(PcoipSideChannelActualOpen open) {
  // OnPeerChannelOpen reads the pointer under the same lock.
  std::lock_guard<QXMutex> hold(State().lock);
  State().actualOpen = open;
}

namespace {

// When the library loads, the client's PCoIP side channels reach the
// pending-open table, and the table reaches them back.
void InstallSideChannelHooks() {
  // Set before the open hooks, so that once an open can be parked there is already a function to
  // complete it.
  SetPcoipSideChannelActualOpen(&SideChannelConnection::ActualOpen);
  SetPcoipSideChannelOpenHooks(&PcoipSideChannelOpen, &PcoipSideChannelCancelOpen);
}

platform::ModuleHooks gSideChannelHooks(&InstallSideChannelHooks, nullptr);

}  // namespace

}  // namespace kyx
