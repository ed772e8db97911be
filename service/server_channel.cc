/*
 * Names server channels, runs their main threads and deletes them afterwards. A channel builds its
 * name and enters the handle map when constructed; its main thread then initialises it, pumps
 * messages until told to quit, closes it, sets mainLoopDone_ and wakes the collector. The
 * collector, one per process, holds the channels handed to it by session number and deletes each
 * once its thread has ended. Its table is guarded by lock_ and its thread pointer by threadLock_;
 * where both are needed, lock_ is taken first.
 */
#include "service/server_channel.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "channel/async_queue.h"
#include "channel/capability.h"
#include "channel/channel_ctx.h"
#include "channel/variant.h"
#include "foundation/log.h"
#include "foundation/session_utils.h"
#include "platform/messages.h"
#include "platform/process.h"

namespace kyx {
namespace {

constexpr uint32_t kCollectorIntervalMs = 3600000;
constexpr char kCollectorThreadName[] = "MutiUserServer garbage collect Thread";

// "/usr/bin/report.tool.bin" gives "report.tool": the folder goes, the 15 characters left fit, and
// the last dot ends the name. With a longer name the cut at 16 comes first, so an extension
// starting beyond it is already gone and an earlier dot may be the one that counts.
std::string ExecutableBaseName() {
  // The name as a 16-character buffer held it, then without its extension.
  std::string name = platform::ExecutableName();
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.size() > 16) name.resize(16);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace

UserDataMap<ServerChannel*>& ServerChannel::HandleMap() {
  // Lives as long as the process: channels may still leave it while
  // static objects are destroyed.
  static auto* map = new RCPtr<UserDataMap<ServerChannel*>>(new UserDataMap<ServerChannel*>());
  return **map;
}

// channelName_ is computed from serverToken_, so serverToken_ must stay declared before it in the
// class: members are initialised in declaration order.
ServerChannel::ServerChannel(const char* token, uint32_t sessionId)
    : Channel(token != nullptr ? token : ""),
      serverToken_(token != nullptr ? token : ""),
      sessionId_(sessionId),
      channelName_(CreateChannelName(serverToken_, sessionId)) {
  FunctionTrace trace(kLogTrace, "ServerChannel::ServerChannel()", nullptr, "");
  serverHandle_ = HandleMap().Add(this);
  KYX_LOG(kLogDebug, "ServerChannel::ServerChannel()", "this=%p Creating server channel[%p] \"%s\"",
          static_cast<void*>(this), reinterpret_cast<void*>(static_cast<uintptr_t>(serverHandle_)),
          channelName_.c_str());
}

bool ServerChannel::Init(const std::string& name, int32_t sessionType) {
  return Channel::Init(name.empty() ? channelName_ : name, sessionType);
}

ServerChannel::~ServerChannel() {
  CloseAllMsgChannels();
  // The handle leaves the map so that a later lookup cannot yield a pointer to a destroyed
  // channel.
  HandleMap().Remove(serverHandle_);
  KYX_LOG(kLogDebug, "ServerChannel::~ServerChannel()", "this=%p Server channel %p removed.",
          static_cast<void*>(this), reinterpret_cast<void*>(static_cast<uintptr_t>(serverHandle_)));
  // The connection's threads and callbacks call this channel's overrides:
  // they end while it is still whole.
  EndCallsIntoChannel();
}

std::string ServerChannel::CreateChannelName(const std::string& token, uint32_t sessionId) {
  return CreateChannelName(token, sessionId, platform::CurrentProcessId());
}

std::string ServerChannel::CreateChannelName(const std::string& token, uint32_t sessionId,
                                             uint32_t pid) {
  FunctionTrace trace(kLogTrace, "ServerChannel::CreateChannelName()", nullptr, "");
  std::string name = token.empty() ? ExecutableBaseName() : token;
  // Room for 31 characters and the null; snprintf cuts whatever does not fit.
  char buffer[32];
  // The short form fills the buffer exactly: 4 characters for "RPC#", 19 for the token, 1 for '#'
  // and 7 digits make 31. Process id 0x1234 in session 5 ends in "#1234005", while process id
  // 0x12345 ends in "#0012345" without a session.
  if (token.size() > 16 && token == kLegacyToken) {
    KYX_LOG(kLogInfo, "ServerChannel::CreateChannelName()", "Use short format for a legacy token.");
    if (pid <= 0xFFFFu) {
      std::snprintf(buffer, sizeof(buffer), "%s#%s#%04X%03X", "RPC", name.c_str(), pid,
                    sessionId & 0xFFFu);
    } else {
      // Only seven digits fit in 31 characters; the session's are the same
      // for every application of the session, so they give way to the id.
      std::snprintf(buffer, sizeof(buffer), "%s#%s#%07X", "RPC", name.c_str(), pid & 0xFFFFFFFu);
    }
  } else {
    // Token "ABC", process id 1234 and session 2 give "RPC#ABC#1234_0002". The casts make the
    // numbers signed, so session 0xFFFFFFFF prints as "-001".
    std::snprintf(buffer, sizeof(buffer), "%s#%s#%04d_%04d", "RPC", name.c_str(),
                  static_cast<int32_t>(pid), static_cast<int32_t>(sessionId));
    // A signed 32-bit number takes at most 11 characters, so with '#', '_' and the null 14 bytes
    // are enough.
    char idPart[16];
    std::snprintf(idPart, sizeof(idPart), "#%04d_", static_cast<int32_t>(pid));
    // The id counts as whole when the underscore after it fits too. A 20-character token leaves
    // six places after the second '#', so process id 1234567 is cut to 123456 and the warning is
    // logged; the cut name is still returned.
    if (std::strstr(buffer, idPart) == nullptr) {
      KYX_LOG(kLogWarn, "ServerChannel::CreateChannelName()",
              "Channel name %s lost part of process id %u: token too long", buffer, pid);
    }
  }
  return buffer;
}

bool ServerChannel::Stop() {
  FunctionTrace trace(kLogTrace, "ServerChannel::Stop()", nullptr, "");
  return Channel::Stop();
}

bool ServerChannel::GetListenerInformation(const std::string&, std::string& listener) {
  listener = kServerListener;
  return true;
}

bool ServerChannel::AddToSideChannelMap(uint32_t sideChannelHandle,
                                        SideChannelConnection* sideChannel, uint32_t objectHandle) {
  static const char fn[] = "ServerChannel::AddToSideChannelMap()";
  FunctionTrace trace(kLogTrace, fn, nullptr, "");
  KYX_LOG(kLogDebug, fn, "side channel handle: %u, channel object handle: %u", sideChannelHandle,
          objectHandle);
  if (!Channel::AddToSideChannelMap(sideChannelHandle, sideChannel, objectHandle)) return false;
  SharedSecret secret;
  // The secret is wiped on failure too, since a failed generation may have filled part of it.
  if (sideChannel == nullptr || !sideChannel->GenerateSharedSecret(&secret)) {
    WipeSecret(&secret);
    KYX_LOG(kLogError, fn, "Unable to create shared secret for connection authentication.");
    return false;
  }
  // The order of the parameters is part of the message: authId, hmacKey, then key and IV when the
  // capabilities ask for them. Without those capabilities the message has two parameters.
  ChannelCtx* exchange = ChannelCtx::CreateCommandCtx(kCmdExchangeSecret);
  exchange->AppendParam(Variant(secret.authId));
  exchange->AppendParam(Variant(secret.hmacKey));
  // Key and IV go whenever the side channel may use them: with MINIRPC as
  // the exchange always had it, and with AES, whose cipher they key.
  if ((sideChannel->GetCapabilities() & (kCapMiniRpc | kCapAes)) != 0) {
    // The blobs point into secret itself, so it may be wiped only after both have been appended.
    RpcBlob key{sizeof secret.key, secret.key};
    RpcBlob iv{sizeof secret.iv, secret.iv};
    exchange->AppendParam(Variant(&key));
    exchange->AppendParam(Variant(&iv));
  }
  WipeSecret(&secret);
  Send(exchange, kNoHandle);
  char name[kPcoipSideChanNameSize] = {};
  // By this point the secret has already been sent; a failure here withholds just the name.
  if (!sideChannel->GeneratePCoIPSideChanName(name)) {
    KYX_LOG(kLogError, fn, "Unable to generate the name for PCoIP side channel");
    return false;
  }
  KYX_LOG(kLogDebug, fn, "PCoIP Side channel Name: %s", name);
  Variant text(name);
  Send(ChannelCtx::CreateCommandCtxWithParam(kCmdSendPcoipSideChanName, &text), kNoHandle);
  return true;
}

bool ServerChannel::StartMainThread() {
  // The thread gets a bare pointer to this channel, so the channel must outlive it.
  if (!mainThread_.Start(&ServerChannel::MainThreadProc, this, 0, true)) {
    KYX_LOG(kLogError, "ServerChannel::StartMainThread()",
            "Failed to start server channel main thread.");
    return false;
  }
  return true;
}

bool ServerChannel::MainThreadProc(void* channel, QXThread*) {
  if (channel != nullptr) static_cast<ServerChannel*>(channel)->RunMainThread();
  return false;
}

bool ServerChannel::RunMainThread() {
  const char* kName = "ServerChannel::RunMainThread()";
  instanceData_ = nullptr;
  // Cleared before anything else runs, so that the collector does not take this run for one that
  // is already over.
  mainLoopDone_.store(false);
  ThreadInitialize();
  Init("", GetSessionType());
  if (sink_.onServerThreadStarted != nullptr) {
    // The application may store a pointer of its own in instanceData_; onServerThreadExited gets
    // it back at the end.
    sink_.onServerThreadStarted(userData_, serverHandle_, &instanceData_);
  }
  const uint32_t asyncQuit = GetAsyncQueueQuitMessageId();
  // A stop requested before this point skips the loop, but the closing steps and exit callbacks
  // below still run.
  bool running = !mainThread_.WaitForStop(0);
  while (running) {
    // With one event in the list, 0 means the stop event and 1 means that messages are waiting.
    // Another result is logged and the wait is repeated.
    int result =
        QXEvent::WaitForMultiple({&mainThread_.GetStopEvent()}, false, platform::kInfinite, true);
    if (result == 1) {
      platform::Message message;
      // Empties the queue before waiting again. A quit message ends the inner loop at once, and
      // messages behind it are not dispatched.
      while (running && platform::Peek(&message, {}, true)) {
        // An asyncQuit of 0 means there is no such message id; without that test a message with id
        // 0 would end the thread.
        if (message.id == platform::kQuitMessage || (asyncQuit != 0 && message.id == asyncQuit)) {
          running = false;
        } else {
          platform::Dispatch(message);
        }
      }
    } else if (result == 0) {
      KYX_LOG(kLogInfo, kName, "Server thread is stopped by user");
      running = false;
    } else {
      KYX_LOG(kLogWarn, kName, "Unexpect WaitMultiple() retCode = %d", result);
    }
  }
  // The channel is closed before the application hears of it: onServerStopped comes after Close,
  // and onServerThreadExited last, as it hands back the instance data.
  CloseAllMsgChannels();
  Stop();
  Close();
  if (sink_.onServerStopped != nullptr) sink_.onServerStopped(userData_, serverHandle_);
  if (sink_.onServerThreadExited != nullptr) {
    sink_.onServerThreadExited(userData_, instanceData_, serverHandle_);
  }
  ThreadUninitialize();
  // Must come before the wake-up. Otherwise the woken pass could find the thread still running and
  // not done, and leave the channel until the next hourly pass.
  mainLoopDone_.store(true);
  ServerChannelGarbageCollector::Instance().Wakeup();
  return false;
}

// --- The garbage collector ---

ServerChannelGarbageCollector& ServerChannelGarbageCollector::Instance() {
  // One per process for the process's whole life: server threads wake it
  // until their last step, also while static objects go.
  static auto* collector = new ServerChannelGarbageCollector();
  return *collector;
}

ServerChannelGarbageCollector::ServerChannelGarbageCollector()
    : thread_(std::make_unique<QXThread>(kCollectorThreadName)) {}

ServerChannelGarbageCollector::~ServerChannelGarbageCollector() {
  Stop();
}

QXThread& ServerChannelGarbageCollector::Thread() {
  std::lock_guard<std::mutex> hold(threadLock_);
  return *thread_;
}

void ServerChannelGarbageCollector::Wakeup() {
  // Held during the call so that Stop cannot replace the thread object while it is being woken.
  std::lock_guard<std::mutex> hold(threadLock_);
  thread_->Wakeup();
}

void ServerChannelGarbageCollector::AddServerChannel(uint32_t sessionId, ServerChannel* channel,
                                                     std::shared_ptr<void> keep) {
  if (channel == nullptr) return;
  Pending displaced{nullptr, nullptr};
  {
    std::lock_guard<QXMutex> hold(lock_);
    QXThread& thread = Thread();
    // True for the first channel and for the first one after a Stop, which leaves a fresh thread
    // that has not been started.
    if (thread.IsStopped()) {
      thread.Start(&ServerChannelGarbageCollector::ThreadProc, this, kCollectorIntervalMs, false);
    }
    // keep is copied here and not moved, because it is needed again below when the session number
    // is already taken.
    auto [entry, inserted] = channels_.emplace(sessionId, Pending{channel, keep});
    if (!inserted) {
      displaced = std::move(entry->second);
      entry->second = Pending{channel, std::move(keep)};
    }
  }
  // Done with lock_ released, since waiting for the displaced thread may take long. Adding the
  // same channel again must not delete it, hence the second test. The displaced keep is dropped at
  // the end of the function, after the delete.
  if (displaced.channel != nullptr && displaced.channel != channel) {
    displaced.channel->mainThread().Stop(platform::kInfinite);
    delete displaced.channel;
  }
}

bool ServerChannelGarbageCollector::ThreadProc(void* collector, QXThread*) {
  auto* self = static_cast<ServerChannelGarbageCollector*>(collector);
  if (!IsValid(self)) return false;
  return self->RunGarbageCollector();
}

bool ServerChannelGarbageCollector::RunGarbageCollector() {
  std::lock_guard<QXMutex> hold(lock_);
  // Read once, so that the same answer decides how this pass treats running threads and whether
  // another pass follows.
  bool stopping = Thread().WaitForStop(0);
  Collect(stopping);
  return !stopping;
}

// A channel whose thread is not running is deleted straight away. One whose thread runs is left
// for a later pass, unless the collector is stopping or the thread has passed its main loop; then
// the pass waits for the thread to end first.
void ServerChannelGarbageCollector::Collect(bool stopping) {
  for (auto entry = channels_.begin(); entry != channels_.end();) {
    ServerChannel* channel = entry->second.channel;
    if (channel->mainThread().IsRunning()) {
      // A thread past its last step is as good as ended: the wake-up it
      // sent may arrive while it still returns.
      if (!stopping && !channel->MainLoopDone()) {
        ++entry;
        continue;
      }
      channel->mainThread().Stop(platform::kInfinite);
    }
    KYX_LOG(kLogInfo, "ServerChannelGarbageCollector::RunGarbageCollector()",
            "Delete server channel for session %d", static_cast<int32_t>(entry->first));
    // Needs the channel's session id, so it has to come before the delete.
    SessionUtils::RemoveUniqueSid(channel->GetSessionId());
    delete channel;
    // Its back end's library may go now (the channel no longer calls it).
    entry = channels_.erase(entry);
  }
}

bool ServerChannelGarbageCollector::Stop() {
  {
    // The stop is only requested under the lock. The unlimited wait comes after its release,
    // because a pass in progress needs lock_ and could otherwise never finish.
    std::lock_guard<QXMutex> hold(lock_);
    Thread().Stop(0);
  }
  Thread().Stop(platform::kInfinite);
  // A thread asked to stop leaves without another pass: the final one,
  // which stops what still runs and deletes everything, runs here. The
  // ended thread is then joined (by its destructor) and replaced, so that a
  // later channel starts a fresh one.
  std::unique_ptr<QXThread> ended;
  {
    std::lock_guard<QXMutex> hold(lock_);
    Collect(true);
    // Taken only after Collect: the server threads it waits for call Wakeup, which needs
    // threadLock_, and would block for good if it were held here.
    std::lock_guard<std::mutex> holdThread(threadLock_);
    ended = std::move(thread_);
    thread_ = std::make_unique<QXThread>(kCollectorThreadName);
  }
  ended.reset();
  return true;
}

size_t ServerChannelGarbageCollector::PendingCount() {
  std::lock_guard<QXMutex> hold(lock_);
  return channels_.size();
}

}  // namespace kyx
