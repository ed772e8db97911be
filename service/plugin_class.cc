/*
 * Runs one loaded plugin module: it looks up the exports, initialises the plugin, gives each
 * instance a thread and takes everything down again. LoadPluginFunctions must come first, because
 * the other methods call through the pointers it fills. CreatePluginInstance starts a thread that
 * builds a channel, lets the plugin create its instance on it and handles messages until the
 * thread is stopped or the channel disconnects. Calls into the plugin go through CallPlugin; one
 * that throws sets faulted_, after which no new instance is started.
 */
#include "service/plugin_class.h"

#include <cstring>
#include <exception>
#include <functional>

#include "channel/async_queue.h"
#include "channel/rpc_callbacks.h"
#include "foundation/log.h"
#include "foundation/qx_event.h"
#include "platform/messages.h"
#include "service/client_channel.h"

namespace kyx {
namespace {

// The cast is unchecked, so Fn must match the signature of the export. Callers test the result for
// null before they use it.
template <class Fn>
Fn Resolve(platform::ModuleHandle module, const char* name) {
  return reinterpret_cast<Fn>(platform::FindSymbol(module, name));
}

// The channel-state sink of an instance's channel; runs on the instance
// thread. A disconnected channel ends the instance's message loop.
void OnChannelStateChanged(void* userData, int32_t state, int32_t, void*) {
  auto* channel = static_cast<Channel*>(userData);
  if (channel == nullptr) {
    KYX_LOG(kLogError, "OnChannelStateChanged()", "NULL channel.\n");
    return;
  }
  FunctionTrace trace(kLogTrace, "OnChannelStateChanged()", nullptr, "%s currentState=%d\n",
                      channel->GetToken().c_str(), state);
  // Posts a message and does not tear down here, because the channel is still in the middle of
  // this callback. RunInstance sees the id in its loop and returns, and the teardown starts from
  // there.
  if (state == 0) channel->PostMessageOnCurrentThread(GetAsyncQueueQuitMessageId(), 0, 0);
}

// What an instance thread must undo however it leaves (a plugin or a
// callback of the channel may throw through the loop).
class InstanceTeardown {
 public:
  // `destroy` runs the plugin's destroy entry behind the class's guard.
  InstanceTeardown(KYXService_PluginDestroyInstanceFn destroy,
                   std::function<void(void*)> guardedDestroy, const std::string& name,
                   const std::string& token)
      : destroy_(destroy), guardedDestroy_(std::move(guardedDestroy)), name_(name), token_(token) {}
  // The order matters: the plugin's instance is destroyed while the channel it was given still
  // exists, then the channel is detached from this thread, and only then is it freed.
  ~InstanceTeardown() {
    KYX_LOG(kLogDebug, "PluginInstanceProc()", "Channel %s apartment quit\n", name_.c_str());
    if (created_) {
      KYX_LOG(kLogDebug, "PluginInstanceProc()", "Destroying plugin class instance %s\n",
              token_.c_str());
      if (destroy_ == nullptr) {
        KYX_LOG(kLogError, "PluginClass::DestroyInstance()",
                "Function m_fnPluginDestroyInstance undefined.\n");
      } else {
        guardedDestroy_(instance_);
      }
      KYX_LOG(kLogDebug, "PluginInstanceProc()", "Destroyed plugin class instance %s\n",
              token_.c_str());
    }
    if (channel_ != nullptr) {
      channel_->ThreadUninitialize();
      channel_.reset();
    }
    KYX_LOG(kLogDebug, "PluginInstanceProc()", "Client %s is over\n", name_.c_str());
  }
  InstanceTeardown(const InstanceTeardown&) = delete;
  InstanceTeardown& operator=(const InstanceTeardown&) = delete;

  std::unique_ptr<ClientChannel> channel_;
  void* instance_ = nullptr;
  // Set just before the create entry is called; while it is false, the destroy entry is skipped.
  bool created_ = false;

 private:
  KYXService_PluginDestroyInstanceFn destroy_;
  std::function<void(void*)> guardedDestroy_;
  const std::string name_;
  const std::string token_;
};

}  // namespace

// A plugin is outside code, possibly C++: nothing it throws may unwind into
// the host (an exception through the C boundary ends the client). The
// class is unusable from then on.
template <class Call>
bool PluginClass::CallPlugin(const char* entry, Call&& call) {
  // The result is true if the call came back normally, whatever the plugin answered; the answer
  // itself is stored by the lambda. A throw is logged and sets faulted_, which the code here never
  // clears.
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    KYX_LOG(kLogError, "PluginClass::CallPlugin()", "Plugin [%s] threw from %s: %s\n",
            path_.c_str(), entry, e.what());
  } catch (...) {
    KYX_LOG(kLogError, "PluginClass::CallPlugin()", "Plugin [%s] threw from %s\n", path_.c_str(),
            entry);
  }
  faulted_ = true;
  return false;
}

PluginClass::PluginClass(platform::ModuleHandle module, const std::string& path,
                         const PluginArgs& args, uint32_t sessionType)
    : args_(args), sessionType_(sessionType), module_(module), path_(path) {}

PluginClass::~PluginClass() {
  KYX_LOG(kLogDebug, "PluginClass::~PluginClass()", "Stopping plugin [%s].\n", path_.c_str());
  Unload();
  KYX_LOG(kLogDebug, "PluginClass::~PluginClass()", "Stopped plugin [%s] successfully\n",
          path_.c_str());
  // Threads that ended on their own are joined before their code goes away.
  instances_.clear();
  if (module_) {
    // Comes last, because the plugin's exit entry and the instance threads run code inside the
    // module.
    platform::UnloadModule(module_);
    module_ = {};
    KYX_LOG(kLogDebug, "PluginClass::~PluginClass()", "Unloaded plugin [%s] successfully\n",
            path_.c_str());
  }
}

// Goes on after a missing export, so that one run logs them all. Needed are one of the two init
// entries, exit, token name, create and destroy; the two argument setters may be absent, and the
// code that uses them checks for null. On false, the pointers already found stay set.
bool PluginClass::LoadPluginFunctions() {
  const char* fn = "PluginClass::LoadPluginFunctions()";
  if (!module_) {
    KYX_LOG(kLogError, fn, "Plugin handle not initialized.\n");
    return false;
  }
  bool ok = true;
  m_fnPluginInitWithPath =
      Resolve<KYXService_PluginInitWithPathFn>(module_, "KYXService_PluginInitWithPath");
  if (m_fnPluginInitWithPath == nullptr) {
    KYX_LOG(kLogTrace, fn,
            "Exported API m_fnPluginInitWithPath not found in the plugin. This is normal.");
    // Looked up only when the variant that takes a path is absent, which is why Init tries that
    // one first.
    m_fnPluginInit = Resolve<KYXService_PluginInitFn>(module_, "KYXService_PluginInit");
    if (m_fnPluginInit == nullptr) {
      KYX_LOG(kLogWarn, fn, "Failed to load m_fnPluginInit");
      ok = false;
    }
  }
  m_fnPluginExit = Resolve<KYXService_PluginExitFn>(module_, "KYXService_PluginExit");
  if (m_fnPluginExit == nullptr) {
    KYX_LOG(kLogWarn, fn, "Failed to load m_fnPluginExit");
    ok = false;
  }
  m_fnPluginSetArgs = Resolve<KYXService_PluginSetArgsFn>(module_, "KYXService_PluginSetArgs");
  if (m_fnPluginSetArgs == nullptr) {
    KYX_LOG(kLogTrace, fn,
            "Exported API m_fnPluginSetArgs not found in the plugin. This is normal.");
  }
  m_fnPluginSetStartupArgs =
      Resolve<KYXService_PluginSetStartupArgsFn>(module_, "KYXService_PluginSetStartupArgs");
  if (m_fnPluginSetStartupArgs == nullptr) {
    KYX_LOG(kLogTrace, fn,
            "Exported API m_fnPluginSetStartupArgs not found in the plugin. This is normal.");
  }
  m_fnPluginGetTokenName =
      Resolve<KYXService_PluginGetTokenNameFn>(module_, "KYXService_PluginGetTokenName");
  if (m_fnPluginGetTokenName == nullptr) {
    KYX_LOG(kLogWarn, fn, "Failed to load m_fnPluginGetTokenName");
    ok = false;
  }
  m_fnPluginCreateInstance =
      Resolve<KYXService_PluginCreateInstanceFn>(module_, "KYXService_PluginCreateInstance");
  if (m_fnPluginCreateInstance == nullptr) {
    KYX_LOG(kLogWarn, fn, "Failed to load m_fnPluginCreateInstance");
    ok = false;
  }
  m_fnPluginDestroyInstance =
      Resolve<KYXService_PluginDestroyInstanceFn>(module_, "KYXService_PluginDestroyInstance");
  if (m_fnPluginDestroyInstance == nullptr) {
    KYX_LOG(kLogWarn, fn, "Failed to load m_fnPluginDestroyInstance");
    ok = false;
  }
  return ok;
}

// Instance threads may ask at the same time, so token_ is read and written under tokenLock_. The
// lock is not held during the plugin call, so two threads may both query and the first result is
// kept. As token_ is set here only while empty, a pointer handed out earlier stays valid. Null
// means no usable token; the next call asks the plugin again.
const char* PluginClass::GetTokenName() {
  {
    std::lock_guard<std::mutex> hold(tokenLock_);
    if (!token_.empty()) return token_.c_str();
  }
  if (m_fnPluginGetTokenName == nullptr) {
    KYX_LOG(kLogError, "PluginClass::GetTokenName()",
            "Function m_fnPluginGetTokenName undefined.\n");
    return nullptr;
  }
  char buffer[128];
  std::memset(buffer, 0, sizeof(buffer));
  KYX_BOOL answered = KYX_FALSE;
  if (!CallPlugin("KYXService_PluginGetTokenName",
                  [&] { answered = m_fnPluginGetTokenName(buffer, 17); })) {
    return nullptr;
  }
  if (answered != 1) {
    KYX_LOG(kLogError, "PluginClass::GetName()", "Failed to get token name.\n");
    return nullptr;
  }
  // The plugin may have written past what it was allowed: read within the
  // buffer only.
  std::string token(buffer, strnlen(buffer, sizeof(buffer)));
  if (token.empty() || (token.size() > KYX_PLUGIN_TOKEN_MAX && token != KYX_PLUGIN_TOKEN_LEGACY)) {
    KYX_LOG(kLogError, "PluginClass::GetName()", "Error: invalid kyxservice token.\n");
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(tokenLock_);
  if (token_.empty()) token_ = token;  // another thread may have asked meanwhile
  return token_.c_str();
}

bool PluginClass::Init(const KYXService_QueryInterfaceInfo* info) {
  if (initialised_) return !faulted_;
  // A plugin that threw before (its startup arguments) is not initialised.
  if (faulted_) return false;
  // Set before the plugin is called, so Unload calls the exit entry even if initialisation fails
  // or throws. A second Init does not call the plugin again; it only reports whether the plugin
  // has thrown.
  initialised_ = true;
  KYXService_QueryInterfaceInfo copy = *info;
  KYX_BOOL result = KYX_FALSE;
  if (m_fnPluginInitWithPath != nullptr) {
    return CallPlugin("KYXService_PluginInitWithPath",
                      [&] { result = m_fnPluginInitWithPath(&copy, path_.c_str()); }) &&
           result == 1;
  }
  if (m_fnPluginInit != nullptr) {
    return CallPlugin("KYXService_PluginInit", [&] { result = m_fnPluginInit(&copy); }) &&
           result == 1;
  }
  KYX_LOG(kLogError, "PluginClass::Init()", "Function m_fnPluginInit undefined.\n");
  return false;
}

// True says only that the plugin has this entry. If the entry throws, the failure shows later,
// when Init finds faulted_ set and refuses.
bool PluginClass::SetPluginStartupArgs(const std::string& text) {
  if (m_fnPluginSetStartupArgs == nullptr) return false;
  CallPlugin("KYXService_PluginSetStartupArgs", [&] { m_fnPluginSetStartupArgs(text.c_str()); });
  return true;
}

void PluginClass::PruneEndedInstances() {
  for (auto it = instances_.begin(); it != instances_.end();) {
    it = it->second->IsStopped() ? instances_.erase(it) : std::next(it);
  }
}

size_t PluginClass::RunningInstances() const {
  size_t running = 0;
  for (const auto& [id, thread] : instances_) running += thread->IsRunning() ? 1 : 0;
  return running;
}

bool PluginClass::CreatePluginInstance(const std::string& channelName) {
  // Ended threads are removed first, so that only the others count against kMaxPluginInstances.
  PruneEndedInstances();
  if (faulted_) {
    KYX_LOG(kLogError, "PluginClass::CreatePluginInstance()",
            "Plugin [%s] threw before; %s refused.\n", path_.c_str(), channelName.c_str());
    return false;
  }
  if (instances_.size() >= kMaxPluginInstances) {
    KYX_LOG(kLogError, "PluginClass::CreatePluginInstance()",
            "Too many instances of plugin [%s]; %s refused.\n", path_.c_str(), channelName.c_str());
    return false;
  }
  auto thread = std::make_unique<QXThread>(channelName);
  if (!thread->Start(&PluginInstanceProc, this, 100, true)) {
    KYX_LOG(kLogError, "PluginClass::CreatePluginInstance()", "Failed to start plugin thread.\n");
    return false;
  }
  uint32_t id = thread->GetThreadId();
  // Ownership moves to the map only now; when the start fails, the local pointer frees the thread
  // object instead.
  instances_[id] = std::move(thread);
  return true;
}

bool PluginClass::Unload() {
  if (!initialised_) return true;
  std::map<uint32_t, std::unique_ptr<QXThread>> instances;
  instances.swap(instances_);
  // The first pass uses a zero wait and the second an unlimited one, so the threads can wind down
  // side by side and not one after the other.
  for (auto& [id, thread] : instances) thread->Stop(0);
  bool result = true;
  for (auto& [id, thread] : instances) {
    KYX_LOG(kLogDebug, "PluginClass::Unload()", "Stopping instance [%u]\n", id);
    if (!thread->Stop(kQXInfinite)) {
      KYX_LOG(kLogError, "PluginClass::Unload()", "Instance [%u] failed to stop.\n", id);
      result = false;
    } else {
      KYX_LOG(kLogDebug, "PluginClass::Unload()", "Stopped instance [%u]\n", id);
    }
    thread.reset();
  }
  // The exit entry comes after the instance threads, since they still call the plugin's destroy
  // entry as they end. Clearing the flag makes a second Unload, such as the destructor's, return
  // at once.
  initialised_ = false;
  if (m_fnPluginExit == nullptr) {
    KYX_LOG(kLogError, "PluginClass::Exit()", "Function m_fnPluginExit undefined.\n");
  } else {
    CallPlugin("KYXService_PluginExit", [&] { m_fnPluginExit(); });
  }
  return result;
}

// Thread entry; it returns false on every path. The handlers catch what RunInstance lets through,
// such as an exception from a channel callback, and by then its teardown has already run.
bool PluginClass::PluginInstanceProc(void* argument, QXThread* thread) {
  auto* self = static_cast<PluginClass*>(argument);
  if (self == nullptr) return false;
  const char* token = self->GetTokenName();
  if (token == nullptr) {
    KYX_LOG(kLogError, "PluginInstanceProc()", "Failed to get token name.\n");
    return false;
  }
  try {
    self->RunInstance(thread, token);
  } catch (const std::exception& e) {
    KYX_LOG(kLogError, "PluginInstanceProc()", "Instance %s ended by an exception: %s\n",
            thread->GetName().c_str(), e.what());
  } catch (...) {
    KYX_LOG(kLogError, "PluginInstanceProc()", "Instance %s ended by an exception\n",
            thread->GetName().c_str());
  }
  return false;
}

void PluginClass::RunInstance(QXThread* thread, const std::string& token) {
  const std::string name = thread->GetName();
  // Declared before the channel is made, so that each return below and any exception passes
  // through it. The destroy entry goes through CallPlugin, because an exception leaving a
  // destructor would end the process.
  InstanceTeardown teardown(
      m_fnPluginDestroyInstance,
      [this](void* instance) {
        CallPlugin("KYXService_PluginDestroyInstance",
                   [&] { m_fnPluginDestroyInstance(instance); });
      },
      name, token);
  teardown.channel_ = std::make_unique<ClientChannel>(token, CopyArgs());
  ClientChannel* channel = teardown.channel_.get();
  channel->Init(name, static_cast<int32_t>(sessionType_));
  KYX_LOG(kLogDebug, "PluginInstanceProc()", "Creating channel %s\n", name.c_str());
  channel->ThreadInitialize();

  _KYXService_ChannelNotifySink sink;
  std::memset(&sink, 0, sizeof(sink));
  sink.onChannelState = &OnChannelStateChanged;
  if (AsyncQueue* queue = channel->GetChannelAsyncQueue()) {
    queue->RegisterNotifySink(&sink, reinterpret_cast<uint64_t>(channel), nullptr);
  }

  std::string instanceArgs;
  if (channel->GetPluginArgs(token, instanceArgs) && m_fnPluginSetArgs != nullptr) {
    if (!CallPlugin("KYXService_PluginSetArgs", [&] { m_fnPluginSetArgs(instanceArgs.c_str()); })) {
      // created_ is still false here, so the teardown frees the channel without calling the
      // destroy entry.
      return;
    }
  }
  if (m_fnPluginCreateInstance == nullptr) {
    KYX_LOG(kLogError, "PluginClass::CreateInstance()",
            "Function m_fnPluginCreateInstance undefined.\n");
  } else {
    // Set before the call, so the destroy entry also runs after a create that threw; it gets
    // whatever the plugin stored in instance_, or null if it stored nothing.
    teardown.created_ = true;
    if (!CallPlugin("KYXService_PluginCreateInstance", [&] {
          m_fnPluginCreateInstance(reinterpret_cast<KYXService_Channel*>(channel),
                                   &teardown.instance_);
        })) {
      return;
    }
  }

  const uint32_t quitId = GetAsyncQueueQuitMessageId();
  // With this single event in the list, a result of 0 means the stop event and 1 means that
  // messages are waiting.
  std::vector<QXEvent*> events{&thread->GetStopEvent()};
  for (;;) {
    int result = QXEvent::WaitForMultiple(events, false, kQXInfinite, true);
    if (result == 1) {
      platform::Message message;
      // Empties the queue before waiting again, as one wake-up can stand for several messages. A
      // quit message returns at once and leaves the rest undispatched.
      while (platform::Peek(&message)) {
        // A quit id of 0 is not compared, or a message with id 0 would end the instance.
        if (message.id == platform::kQuitMessage || (quitId != 0 && message.id == quitId)) return;
        platform::Dispatch(message);
      }
    } else if (result == 0) {
      KYX_LOG(kLogInfo, "PluginInstanceProc()", "Plugin thread is stopped by user\n");
      return;
    } else {
      KYX_LOG(kLogWarn, "PluginInstanceProc()", "Unexpect WaitMultiple() retCode = %d\n", result);
    }
  }
}

}  // namespace kyx
