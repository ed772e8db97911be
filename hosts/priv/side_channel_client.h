// The private service library's side of kyx-privd: the entries of the
// side-channel interface, and the thread that delivers hand-overs.
//
// Every TCP request is a connection of its own to the daemon, kept until
// its hand-over or its expiry arrives; a cancel closes it, which is how the
// daemon learns of it. Only the thread of this object reads those
// connections and closes them, and only it calls callbacks, never with a
// lock held, so a callback may make and cancel requests.
#ifndef KYX_HOSTS_PRIV_SIDE_CHANNEL_CLIENT_H_
#define KYX_HOSTS_PRIV_SIDE_CHANNEL_CLIENT_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/priv_sidechannel.h"

namespace kyx::priv {

class SideChannelClient {
 public:
  // level as the service's log levels (1 error .. 4 debug).
  using LogSink = std::function<void(int level, const std::string& text)>;

  SideChannelClient(std::string socketPath, LogSink log);
  ~SideChannelClient();  // Stop()
  SideChannelClient(const SideChannelClient&) = delete;
  SideChannelClient& operator=(const SideChannelClient&) = delete;

  // The interface's TCP request: 1 when kyx-privd registered it; then
  // `callback` runs once on this object's thread, with the connection whose
  // first 8 bytes were the secret's auth id (already acknowledged), or with
  // null when the time to live ran out or the daemon went away. 0 for a
  // bad argument (secret not 16 bytes, no callback, no time to live), a
  // (pid, handle) that waits already, or the daemon's refusal. The secret
  // is never logged; only its auth id leaves this process.
  uint8_t RequestTcp(uint32_t pid, uint32_t handle, const uint8_t* secret, uint32_t secretLength,
                     uint32_t ttlMs, KyxSideChannelCallback callback);

  // 1 when the request waited: no callback follows, and a connection that
  // is handed over anyway is closed; called on another thread while no
  // callback runs, it returns once the request's connection to the daemon
  // is closed (a running callback may wait for what the caller holds: then
  // the connection closes after it).
  // 0 when nothing waits under (pid, handle), its callback having run or
  // being about to.
  uint8_t CancelTcp(uint32_t pid, uint32_t handle);

  // A loopback UDP socket from kyx-privd in *fd, owned by the caller: 1, or
  // 0 with *fd -1.
  uint8_t GetUdpSocket(uint32_t objectHandle, int32_t* fd);

  // Ends the thread (never call it from a callback) and closes what waits;
  // no callback runs afterwards. Requests made later are refused.
  void Stop();

  // How many requests wait (for tests).
  size_t PendingCount();

 private:
  struct Pending {
    int connection;
    KyxSideChannelCallback callback;
  };
  using Key = std::pair<uint32_t, uint32_t>;

  // A connected socket to the daemon with `request` sent and its reply
  // read: the socket (-1 on failure) and the reply's descriptor in *fd.
  int Ask(const uint8_t* request, size_t size, uint32_t* result, int* fd);
  void Run();
  void Wake();
  // Calls a callback with the lock free, marked as running.
  void Deliver(KyxSideChannelCallback callback, Key key, const platform::SocketHandover* handover);

  const std::string socketPath_;
  const LogSink log_;
  std::mutex requestMutex_;  // one request at a time; before mutex_
  std::mutex mutex_;
  std::map<Key, Pending> pending_;
  std::vector<int> toClose_;  // cancelled connections, closed by Run
  uint64_t closesAsked_ = 0;  // cancels so far
  uint64_t closesDone_ = 0;   // of them, closed by Run
  std::condition_variable closed_;
  bool inCallback_ = false;
  bool stopping_ = false;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::thread::id threadId_;  // thread_'s, kept for cancels (under mutex_)
};

}  // namespace kyx::priv

#endif  // KYX_HOSTS_PRIV_SIDE_CHANNEL_CLIENT_H_
