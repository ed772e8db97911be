// The multi-session server: one agent process serving every protocol session
// of a Windows session, each with its own ServerChannel and main thread.
//
// AllServer is the process's one root (at most one, in a global pointer that
// KYXService_MultiServerInit creates and KYXService_MultiServerExit drops):
// Windows session id -> MultiServer. A MultiServer holds its session's PCoIP
// vchan library, the tables its servers get, the application's server
// callbacks and its protocol sessions, each numbered with the unique session
// number of (Windows session, protocol session) (foundation/session_utils.h),
// which is also its server channel's session id.
//
// Protocol sessions are reported by PCoIPConnectCB (the PCoIP library's
// thread) and JexConnectCB (the JEX hub's thread, through the loader's
// connect hook). A session reported while the application's sink lacks
// onServerConnected or onServerThreadStarted is tracked without a server
// until RegisterServerCallback creates it. A server is stopped by posting
// "AsyncQueueQuit" to its main thread and handing the channel to the garbage
// collector (service/server_channel.h), never by waiting under a lock.
//
// The MultiServer owns each unique number it tracks: the number is
// forgotten when its session leaves the table, so a session that connects
// again gets a fresh one and nothing is left behind by sessions that come
// and go.
//
// Lock order: the multi-server lock of the exports, the AllServer creation
// lock, the AllServer lock, a MultiServer lock, then the collector's and the
// channels' locks. onServerConnected and the start of a server's main thread
// run under the MultiServer lock; the PCoIP library is called (unregister,
// unload) outside it, since its unregistration waits for a running connect
// callback, which may be waiting for that lock.
#ifndef KYX_SERVICE_MULTI_SERVER_H_
#define KYX_SERVICE_MULTI_SERVER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channel/pcoip_vchan_api.h"
#include "channel/vchan_interface.h"
#include "foundation/qx_mutex.h"
#include "foundation/rc_object.h"
#include "foundation/user_data_map.h"
#include "kyxServerInterface.h"
#include "service/server_channel.h"

namespace kyx {

class MultiServer : public RCObject {
 public:
  // Enters itself in the handle map of MultiServers.
  explicit MultiServer(uint32_t windowsSessionId);
  // Stop's work, then leaves the handle map.
  ~MultiServer() override;
  MultiServer(const MultiServer&) = delete;
  MultiServer& operator=(const MultiServer&) = delete;

  // The process's handle map of MultiServers; lookups hold a reference.
  static UserDataMap<MultiServer*>& HandleMap();
  static RCPtr<MultiServer> FindByHandle(uint64_t handle);

  // The tables every server gets: the shim flag, the socket-channel table
  // (not owned; may be null), the private library's JEX channel table
  // (copied; null: none) and side-channel interface (not owned; may be
  // null).
  void SetTables(bool shim, const PCoIPVChanAPI* sockets, const VChanInterfaceEx* jexTable,
                 const void* sideChannel);

  // Loads the session's PCoIP library and registers PCoIPConnectCB with it;
  // a session already connected gets its server at once. True when
  // initialized (now or before).
  bool OnMultiServerInit(const char* token, uint32_t windowsSessionId, bool shimRoute);
  // Every server stopped, the PCoIP library unregistered and unloaded, the
  // sink cleared.
  void Stop();
  void StopAllServers();
  bool StopAServer(uint32_t uniqueSession);

  void RegisterServerCallback(uint64_t userData, const _KYXService_ServerNotifySink* sink);
  void UnregisterServerCallback();

  void OnServerConnected(uint32_t protocol, uint32_t windowsSessionId, uint64_t protocolSession,
                         const char* serializedId);
  void OnServerDisconnected(uint32_t protocol, uint32_t windowsSessionId, uint64_t protocolSession);

  std::string GetSerializedId(uint32_t uniqueSession);
  // A message-channel event for the server of `uniqueSession`
  // (service/server_interface.h): a close takes the channel out of the
  // server and returns it, for the caller to close with the library once
  // it holds no lock; any other event is posted to the server's main
  // thread (dropped, and what it carries freed, when that thread is gone).
  RCPtr<JexMsgChannel> SendMsgToChannel(uint32_t uniqueSession, uint32_t event, uint64_t arg1,
                                        uint64_t arg2);
  void MarkFrameworkExited();
  bool FrameworkExited() const { return frameworkExited_.load(); }

  uint64_t GetHandle() const { return handle_; }
  uint32_t GetSessionId();
  bool Initialized();

  // For tests and diagnostics: the tracked unique numbers, and the server
  // handle of each (0 for a session tracked without a server).
  std::map<uint32_t, uint64_t> TrackedSessions();

 private:
  // Caller holds lock_.
  ServerChannel* OnServerInstanceCreated(uint32_t protocol, uint32_t uniqueSession);
  // Quits the server's thread (or deletes a channel whose thread never ran)
  // and forgets the number. Caller holds lock_; the entry is erased by the
  // caller.
  void RetireLocked(uint32_t uniqueSession, std::unique_ptr<ServerChannel> channel,
                    bool deleteWhenNotRunning);
  void StopAllServersLocked();
  bool CallbacksReadyLocked() const {
    return sink_.onServerConnected != nullptr && sink_.onServerThreadStarted != nullptr;
  }

  std::string token_;
  QXMutex lock_;
  uint32_t sessionId_;
  bool initialized_ = false;
  // The loaded PCoIP library of the session: unloaded when the last of
  // this MultiServer and its servers' channels (held by the collector until
  // they are deleted) lets go of it.
  struct PCoIPLibrary {
    PCoIPVChanAPI record;
    std::atomic<bool> frameworkExited{false};
    ~PCoIPLibrary() { PCoIPVChanAPI::Unload(&record, frameworkExited.load()); }
  };
  std::shared_ptr<PCoIPLibrary> pcoip_;
  bool shim_ = false;
  const PCoIPVChanAPI* sockets_ = nullptr;
  bool hasJex_ = false;
  VChanInterfaceEx jexTable_{};
  const void* sideChannel_ = nullptr;
  std::atomic<bool> frameworkExited_{false};
  uint32_t connectHandle_ = 0;
  std::map<uint32_t, std::unique_ptr<ServerChannel>> servers_;
  std::map<uint32_t, std::string> serializedIds_;
  uint64_t userData_ = 0;
  _KYXService_ServerNotifySink sink_{};
  uint64_t handle_ = 0;
};

class AllServer : public RCObject {
 public:
  AllServer() = default;
  ~AllServer() override;
  AllServer(const AllServer&) = delete;
  AllServer& operator=(const AllServer&) = delete;

  // The process's AllServer, created when there is none; empty when it
  // cannot be allocated.
  static RCPtr<AllServer> CreateAllServer();
  // The current AllServer, or empty; never creates.
  static RCPtr<AllServer> GetInstance();
  // Drops the process's pointer (under the creation lock); the AllServer
  // goes with its last reference.
  static void ReleaseInstance();

  // The MultiServer of the session, created and entered when absent.
  RCPtr<MultiServer> GetMultiServer(uint32_t windowsSessionId);
  // Takes the session's MultiServer out and stops its servers; false when
  // there was none.
  bool StopMultiServer(uint32_t windowsSessionId);
  // Whether a MultiServer of another session than `windowsSessionId` is
  // left.
  bool HasMultiServerOtherThan(uint32_t windowsSessionId);
  // The exit callback handed to PCoIPVChanAPI::Load.
  static void OnPCoIPFrameworkExit(uint32_t windowsSessionId);
  // MultiServer::SendMsgToChannel of the number's Windows session.
  RCPtr<JexMsgChannel> SendMsgToChannel(uint32_t uniqueSession, uint32_t event, uint64_t arg1,
                                        uint64_t arg2);
  // Marks the session's MultiServer (every one for 0).
  void MarkFrameworkExited(uint32_t windowsSessionId);

 private:
  QXMutex lock_;
  std::map<uint32_t, RCPtr<MultiServer>> servers_;
};

// The connect callback registered with the PCoIP vchan table; the context
// carries the Windows session id. Never throws; every problem is logged.
void PCoIPConnectCB(void* context, uint32_t connectHandle, int32_t event, void* eventData);
// The JEX hub's reports (installed with SetJexConnectHook). Never throws.
void JexConnectCB(uint32_t windowsSessionId, uint64_t jexSession, const char* serializedId,
                  bool connected);

}  // namespace kyx

#endif  // KYX_SERVICE_MULTI_SERVER_H_
