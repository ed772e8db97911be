/*
 * Registers TCP side channels with the daemon and reports their outcome to callbacks, and fetches
 * UDP sockets in a single exchange. Both kinds of request go through Ask; an accepted TCP
 * connection is then filed in pending_, where Run polls it. Whoever erases the entry first under
 * mutex_, Run or CancelTcp, decides whether the callback runs. Threads that change what Run should
 * watch write to the wake pipe, because Run sleeps in poll without a timeout. Where both locks are
 * needed, requestMutex_ is taken before mutex_.
 */
#include "hosts/priv/side_channel_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "hosts/priv/privd_wire.h"

namespace kyx::priv {
namespace {

// How long the daemon may take to answer a request.
constexpr int kReplyTimeoutMs = 5000;

constexpr int kLogError = 1;
constexpr int kLogWarn = 2;
constexpr int kLogDebug = 4;

std::string Describe(uint32_t pid, uint32_t handle) {
  return "process " + std::to_string(pid) + " handle " + std::to_string(handle);
}

}  // namespace

SideChannelClient::SideChannelClient(std::string socketPath, LogSink log)
    : socketPath_(std::move(socketPath)), log_(std::move(log)) {
  // Both ends are non-blocking: Run reads until the pipe is empty, and Wake must not hang on a
  // full one.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

SideChannelClient::~SideChannelClient() {
  Stop();
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void SideChannelClient::Wake() {
  char c = 1;
  // A failed write to a full pipe loses nothing, since the bytes already in it wake poll.
  ssize_t ignored = write(wake_[1], &c, 1);
  (void)ignored;
}

// On success the caller owns both the returned socket and any descriptor in *fd. The socket stays
// open because for TCP it is the registration itself.
int SideChannelClient::Ask(const uint8_t* request, size_t size, uint32_t* result, int* fd) {
  *result = 0;
  *fd = -1;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for the terminating zero: with Linux's
  // 108-byte sun_path the longest path is 107 characters.
  if (socketPath_.size() >= sizeof addr.sun_path) {
    log_(kLogError, "the daemon's socket path is too long\n");
    return -1;
  }
  std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    log_(kLogError, "cannot reach kyx-privd at " + socketPath_ + ": " + strerror(errno) + "\n");
    close(s);
    return -1;
  }
  if (!SendPacket(s, request, size, -1)) {
    log_(kLogError, std::string("cannot send a request to kyx-privd: ") + strerror(errno) + "\n");
    close(s);
    return -1;
  }
  struct pollfd pfd = {s, POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, kReplyTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  uint8_t packet[kEventSize];
  Event event;
  // A timeout, a failed poll and a closed connection all end in the same failure branch below.
  ssize_t n = ready > 0 ? ReceivePacket(s, packet, sizeof packet, fd) : -1;
  if (n <= 0 || !DecodeEvent(packet, static_cast<size_t>(n), &event) ||
      event.type != EventType::kReply) {
    log_(kLogError, "kyx-privd did not answer a request\n");
    if (*fd >= 0) close(*fd);
    *fd = -1;
    close(s);
    return -1;
  }
  *result = event.result;
  return s;
}

uint8_t SideChannelClient::RequestTcp(uint32_t pid, uint32_t handle, const uint8_t* secret,
                                      uint32_t secretLength, uint32_t ttlMs,
                                      KyxSideChannelCallback callback) {
  if (secret == nullptr || secretLength != kKyxSideChannelSecretLength || callback == nullptr ||
      ttlMs == 0) {
    log_(kLogError, "a TCP side-channel request for " + Describe(pid, handle) +
                        " with bad arguments was refused\n");
    return 0;
  }
  // Held across the whole exchange, so two calls for one key cannot both pass the check below.
  // mutex_ is free meanwhile, so Run and cancels go on while the daemon answers.
  std::lock_guard<std::mutex> serial(requestMutex_);
  const Key key{pid, handle};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return 0;
    if (pending_.count(key) != 0) {
      log_(kLogWarn,
           "a TCP side-channel request for " + Describe(pid, handle) + " waits already\n");
      return 0;
    }
  }
  Request request;
  request.type = RequestType::kTcp;
  request.pid = pid;
  request.handle = handle;
  request.ttlMs = ttlMs;
  // The auth id is the first 8 of the secret's 16 bytes.
  std::memcpy(request.authId, secret, kAuthIdLength);
  uint8_t packet[kRequestSize];
  EncodeRequest(request, packet);
  // A plain memset of a buffer that is not read again could be optimised away.
  explicit_bzero(request.authId, sizeof request.authId);
  uint32_t result = 0;
  int stray = -1;
  int connection = Ask(packet, sizeof packet, &result, &stray);
  explicit_bzero(packet, sizeof packet);
  if (stray >= 0) close(stray);
  if (connection < 0) return 0;
  if (result != 1) {
    log_(kLogError, "kyx-privd refused the TCP side channel of " + Describe(pid, handle) + "\n");
    close(connection);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop may have run while Ask waited without mutex_. Filing the connection now would leave it,
    // and a newly started thread, with nobody to clean them up.
    if (stopping_) {
      close(connection);
      return 0;
    }
    pending_[key] = Pending{connection, callback};
    // The thread starts with the first accepted TCP request. Run begins by taking mutex_, so
    // threadId_ is set before any callback can call CancelTcp.
    if (!thread_.joinable()) {
      thread_ = std::thread(&SideChannelClient::Run, this);
      threadId_ = thread_.get_id();
    }
  }
  // Run may be polling a list built before this entry existed; waking it makes it build a new one.
  Wake();
  log_(kLogDebug, "waiting for the TCP side channel of " + Describe(pid, handle) + "\n");
  return 1;
}

uint8_t SideChannelClient::CancelTcp(uint32_t pid, uint32_t handle) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = pending_.find(Key{pid, handle});
    if (it != pending_.end()) {
      // The thread may be waiting on this connection: it closes it, so that
      // its number is not reused under it. Unless this is that thread, the
      // cancel returns once it is closed, so that the caller sees no
      // descriptor of the request left.
      toClose_.push_back(it->second.connection);
      pending_.erase(it);
      // If this cancel raises closesAsked_ from 4 to 5, it waits for closesDone_ to reach 5. Run
      // closes the whole queue in one pass, so one pass can release several cancels.
      const uint64_t ticket = ++closesAsked_;
      Wake();
      // Not while a callback runs: it may wait for what this caller holds.
      if (std::this_thread::get_id() != threadId_ && !inCallback_) {
        // Waiting releases mutex_, which Run needs to do the closing. After a second the wait
        // gives up, and the result is still 1 because the entry is already gone.
        closed_.wait_for(lock, std::chrono::seconds(1),
                         [&] { return closesDone_ >= ticket || stopping_ || inCallback_; });
      }
      return 1;
    }
  }
  log_(kLogWarn, "no TCP side-channel request of " + Describe(pid, handle) + " to cancel\n");
  return 0;
}

uint8_t SideChannelClient::GetUdpSocket(uint32_t objectHandle, int32_t* fd) {
  if (fd == nullptr) return 0;
  *fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return 0;
  }
  Request request;
  request.type = RequestType::kUdp;
  request.pid = static_cast<uint32_t>(getpid());
  request.handle = objectHandle;
  uint8_t packet[kRequestSize];
  EncodeRequest(request, packet);
  uint32_t result = 0;
  int udp = -1;
  int connection = Ask(packet, sizeof packet, &result, &udp);
  if (connection < 0) return 0;
  // A UDP request ends with its reply; the received socket does not depend on this connection.
  close(connection);
  if (result != 1 || udp < 0) {
    if (udp >= 0) close(udp);
    log_(kLogError,
         "kyx-privd gave no UDP socket for object " + std::to_string(objectHandle) + "\n");
    return 0;
  }
  *fd = udp;
  return 1;
}

void SideChannelClient::Run() {
  for (;;) {
    // Both lists are rebuilt each round. Slot 0 of fds is the wake pipe, so fds[i] belongs to
    // keys[i - 1].
    std::vector<struct pollfd> fds;
    std::vector<Key> keys;
    fds.push_back({wake_[0], POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      // Closed here because no poll or receive is using these numbers at this point.
      for (int fd : toClose_) close(fd);
      toClose_.clear();
      closesDone_ = closesAsked_;
      closed_.notify_all();
      for (const auto& [key, p] : pending_) {
        fds.push_back({p.connection, POLLIN, 0});
        keys.push_back(key);
      }
    }
    // An interrupted poll leaves revents at the zeros set above, so the round does nothing and the
    // loop starts over.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      log_(kLogError, std::string("the side-channel thread failed: ") + strerror(errno) + "\n");
      return;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      const Key key = keys[i - 1];
      uint8_t packet[kEventSize];
      int handed = -1;
      // Read without the lock; a cancel meanwhile only queues the descriptor, so it stays open
      // until the next round.
      ssize_t n = ReceivePacket(fds[i].fd, packet, sizeof packet, &handed);
      Event event;
      bool decoded = n > 0 && DecodeEvent(packet, static_cast<size_t>(n), &event);
      KyxSideChannelCallback callback = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(key);
        // The key alone is not enough: (7, 3) may have been cancelled on descriptor 12 and
        // requested again on 13 since the poll. The old packet must not use up the new request.
        if (it != pending_.end() && it->second.connection == fds[i].fd) {
          callback = it->second.callback;
          // Erased before the callback runs, so the callback can register the same key again.
          pending_.erase(it);
          close(fds[i].fd);
        }
      }
      if (callback == nullptr) {
        // Cancelled while the daemon handed the connection over: nobody
        // takes it.
        if (handed >= 0) {
          close(handed);
          log_(kLogDebug,
               "closed the connection of cancelled " + Describe(key.first, key.second) + "\n");
        }
        continue;
      }
      // A hand-over without a descriptor, or one naming another pid or handle, falls through and
      // is reported as a dropped channel with a null hand-over.
      if (decoded && event.type == EventType::kHandover && handed >= 0 && event.pid == key.first &&
          event.handle == key.second) {
        platform::SocketHandover handover{handed, event.family, event.sockType, event.protocol};
        Deliver(callback, key, &handover);
        continue;
      }
      if (handed >= 0) close(handed);
      if (decoded && event.type == EventType::kExpired) {
        log_(kLogWarn, "the TCP side channel of " + Describe(key.first, key.second) +
                           " did not connect in time\n");
      } else {
        log_(kLogError,
             "kyx-privd dropped the TCP side channel of " + Describe(key.first, key.second) + "\n");
      }
      Deliver(callback, key, nullptr);
    }
  }
}

void SideChannelClient::Deliver(KyxSideChannelCallback callback, Key key,
                                const platform::SocketHandover* handover) {
  {
    // Set and announced before the call, so that a thread waiting in CancelTcp returns and lets go
    // of whatever the callback may need.
    std::lock_guard<std::mutex> lock(mutex_);
    inCallback_ = true;
    closed_.notify_all();
  }
  callback(key.first, key.second, handover);
  std::lock_guard<std::mutex> lock(mutex_);
  inCallback_ = false;
}

void SideChannelClient::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    closed_.notify_all();
  }
  Wake();
  // Joined without mutex_, which Run must take to see stopping_. A round already under way
  // finishes first, including its callbacks.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // With the thread gone, nothing polls these connections any more, so they can be closed here.
  for (int fd : toClose_) close(fd);
  toClose_.clear();
  for (const auto& [key, p] : pending_) close(p.connection);
  pending_.clear();
}

size_t SideChannelClient::PendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

}  // namespace kyx::priv
