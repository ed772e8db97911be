/*
 * Makes listening and connected sockets over UDP, opens channels on them and moves checked byte
 * streams through those channels. Socket callbacks pass sockets to the waiting Accept and
 * ConnectOn through lists guarded by mu_, waking them with cv_. Sockets are created and closed
 * under lock_, which is taken before mu_ where both are held. Channel events go another way, into
 * one process-wide table of counts. Sender and receiver each compute the stream from its seed, so
 * they need to share only that number.
 */
#include "tests/support/ruvo_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include "channel/pcoip_vchan_api.h"
#include "foundation/qx_event.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/udpfec/fec_ssl_socket.h"
#include "lib/user/userlock.h"
#include "platform/named_event.h"
#include "sidechannel/asock_chan_table.h"
#include "sidechannel/asock_channel.h"
#include "sidechannel/ruvo_channel.h"
#include "sidechannel/ruvo_socket.h"

namespace kyx::testing {

namespace {

// Holds the recursive lock for a scope, so the early returns in ListenOn and ConnectOn release it
// too.
class Locked {
 public:
  explicit Locked(MXUserRecLock* lock) : lock_(lock) { MXUser_AcquireRecLock(lock_); }
  ~Locked() { MXUser_ReleaseRecLock(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  MXUserRecLock* lock_;
};

// The port in the zeroed address is 0, so bind picks a free one and getsockname reads it back for
// *port. On failure the result is -1 and no descriptor stays open.
int BoundUdp(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// The error handler is removed first, so an error reported during the close does not reach a
// RuvoPairEnd that is being destroyed.
void CloseSocket(AsyncSocket* socket) {
  AsyncSocket_SetErrorFn(socket, nullptr, nullptr);
  AsyncSocket_Close(socket);
}

}  // namespace

// A failed start is only recorded here; ListenOn and ConnectOn check started_ and refuse. The lock
// has to exist before params_, which carries its pointer to every socket made later.
RuvoPairEnd::RuvoPairEnd() {
  started_ = RuvoSocketInit(false) == 0;
  lock_ = MXUser_CreateRecLock("KyxRuvoSidechan", 0);
  params_ = AsyncSocketPollParams{0, lock_, POLL_CS_MAIN, nullptr};
}

RuvoPairEnd::~RuvoPairEnd() {
  {
    Locked hold(lock_);
    std::lock_guard<std::mutex> guard(mu_);
    for (AsyncSocket* s : accepted_) CloseSocket(s);
    for (AsyncSocket* s : connecting_) CloseSocket(s);
    for (AsyncSocket* s : connected_) CloseSocket(s);
    connected_.clear();
    accepted_.clear();
    connecting_.clear();
    for (AsyncSocket* s : listeners_) CloseSocket(s);
    listeners_.clear();
  }
  // The carriers go once both locks are released, but while this end still holds its reference to
  // the libraries.
  carriers_.clear();
  // The poll thread may run a callback of a closed socket under the lock
  // until it has ended.
  if (started_) RuvoSocketExit();
  // If another reference keeps the libraries running, the lock is left in place, because a late
  // callback could still take it.
  if (RuvoSocketRefCount() == 0) MXUser_DestroyRecLock(lock_);
}

// Only counts. The socket stays in its list, and the destructor closes it if nobody takes it.
void RuvoPairEnd::OnEarlyError(int, AsyncSocket*, void* self) {
  static_cast<RuvoPairEnd*>(self)->earlyErrors_.fetch_add(1);
}

// Adds at the back while Accept takes from the front, so sockets are handed out in the order they
// were accepted.
void RuvoPairEnd::OnAccept(AsyncSocket* socket, void* data) {
  auto* self = static_cast<RuvoPairEnd*>(data);
  // Until a channel takes it, an error must not close it under its owner.
  AsyncSocket_SetErrorFn(socket, OnEarlyError, self);
  std::lock_guard<std::mutex> guard(self->mu_);
  self->accepted_.push_back(socket);
  self->cv_.notify_all();
}

// Moves the socket from connecting_ to connected_ in one step under mu_, so the destructor finds
// it in exactly one list.
void RuvoPairEnd::OnConnect(AsyncSocket* socket, void* data) {
  auto* self = static_cast<RuvoPairEnd*>(data);
  std::lock_guard<std::mutex> guard(self->mu_);
  for (size_t i = 0; i < self->connecting_.size(); ++i) {
    if (self->connecting_[i] == socket) {
      self->connecting_.erase(self->connecting_.begin() + static_cast<long>(i));
      break;
    }
  }
  self->connected_.push_back(socket);
  self->cv_.notify_all();
}

bool RuvoPairEnd::Listen(uint16_t* port, std::string* error) {
  const int fd = BoundUdp(port);
  if (fd < 0) {
    *error = "no UDP socket";
    return false;
  }
  return ListenOn(fd, error);
}

// Uses up fd whatever the outcome: the listener has it on success, and each failure path closes
// it. The caller must not close it again.
bool RuvoPairEnd::ListenOn(int fd, std::string* error) {
  if (!started_) {
    close(fd);
    *error = "the socket libraries did not start";
    return false;
  }
  int err = 0;
  Locked hold(lock_);
  AsyncSocket* listener =
      AsyncSslSocket_Listen(fd, OnAccept, this, &params_, false, nullptr, nullptr, &err);
  if (listener == nullptr) {
    close(fd);
    *error = "AsyncSslSocket_Listen failed: " + std::to_string(err);
    return false;
  }
  listeners_.push_back(listener);
  return true;
}

// Once taken off the list, the socket is no longer closed by the destructor. The predicate also
// covers a socket accepted before this call, which is returned at once.
AsyncSocket* RuvoPairEnd::Accept(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(mu_);
  if (!cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                    [&] { return !accepted_.empty(); })) {
    return nullptr;
  }
  AsyncSocket* s = accepted_.front();
  accepted_.pop_front();
  return s;
}

AsyncSocket* RuvoPairEnd::Connect(const std::string& host, uint16_t port, uint32_t timeoutMs,
                                  std::string* error) {
  return ConnectOn(-1, host, port, timeoutMs, error);
}

AsyncSocket* RuvoPairEnd::ConnectOn(int udpFd, const std::string& host, uint16_t port,
                                    uint32_t timeoutMs, std::string* error) {
  if (!started_) {
    *error = "the socket libraries did not start";
    return nullptr;
  }
  int err = 0;
  AsyncSocket* s;
  {
    // Held until the socket is in connecting_, so a connect callback run under this lock cannot
    // come before the entry it has to remove.
    Locked hold(lock_);
    s = udpFd < 0 ? AsyncSslSocket_Connect(host.c_str(), port, OnConnect, this, 0, &params_, false,
                                           nullptr, nullptr, 0, nullptr, 0, nullptr, &err)
                  : FECAsyncSocketConnect(udpFd, host.c_str(), port, OnConnect, this, 0, &params_,
                                          0, nullptr, 0, nullptr, &err);
    if (s == nullptr) {
      *error = "AsyncSslSocket_Connect failed: " + std::to_string(err);
      return nullptr;
    }
    AsyncSocket_SetErrorFn(s, OnEarlyError, this);
    std::lock_guard<std::mutex> guard(mu_);
    connecting_.push_back(s);
  }
  std::unique_lock<std::mutex> guard(mu_);
  // Looks for this very socket, because cv_ is also notified for accepted sockets and for other
  // connects.
  auto done = [&] {
    for (AsyncSocket* c : connected_) {
      if (c == s) return true;
    }
    return false;
  };
  if (!cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), done)) {
    *error = "no connection within " + std::to_string(timeoutMs) + " ms";
    return nullptr;  // closed by the destructor
  }
  for (size_t i = 0; i < connected_.size(); ++i) {
    if (connected_[i] == s) connected_.erase(connected_.begin() + static_cast<long>(i));
  }
  return s;
}

// The server flag picks the table whose entries the connection will use. The handle is set only if
// creation succeeded; otherwise the caller gets null.
RCPtr<SideChannelConnection> RuvoPairEnd::MakeSideChannel(Channel* owner,
                                                          const std::string& channelName,
                                                          bool server, uint32_t capabilities,
                                                          AsyncSocket* socket,
                                                          uint32_t sideChannelHandle) {
  PCoIPVChanAPI record =
      PCoIPVChanAPI::FromTable(server ? AsockChanServerTable() : AsockChanClientTable(), 0);
  RCPtr<SideChannelConnection> c =
      CreateSideChannelConnection(owner, channelName, "Ruvo", kSideChannelRuvo, capabilities,
                                  &record, RuvoConnectionInfoOf(socket), nullptr);
  if (c != nullptr) c->SetSideChannelHandle(sideChannelHandle);
  return c;
}

// Makes an ownerless side channel just for its callback data, then opens the channel directly
// through the table. The carrier is kept until the destructor, so the context outlives this call.
// One number serves as handle and name: the first call in process 1234 uses handle 1 and
// "Ruvo_1234_1".
int32_t RuvoPairEnd::OpenChannel(bool server, AsyncSocket* socket, uint32_t* handle,
                                 std::string* name, void** context) {
  RCPtr<SideChannelConnection> carrier =
      MakeSideChannel(nullptr, "RuvoPair", server, 0, socket, nextName_);
  if (carrier == nullptr) return vchan::kFailure;
  char text[64];
  std::snprintf(text, sizeof text, "Ruvo_%d_%u", static_cast<int>(getpid()), nextName_++);
  *name = text;
  *context = carrier->GetCallbackData();
  carriers_.push_back(carrier);
  VChanInterface table = server ? AsockChanServerTable() : AsockChanClientTable();
  return table.open(text, 1, 0, 0, ChannelEvents::Callback, *context, handle);
}

// --- Events ------------------------------------------------------------------

namespace {

// Counts are kept per context, event and value, and nothing here resets them.
struct EventLog {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::tuple<void*, int32_t, uint32_t>, size_t> counts;
};

// Allocated once and never deleted, so a callback that comes while the process exits still finds
// the log.
EventLog& Log() {
  static auto* log = new EventLog();
  return *log;
}

}  // namespace

// The value is the first four bytes at data, or 0 when data is null, so an event that carries data
// must point to at least four readable bytes.
void ChannelEvents::Callback(void* context, uint32_t, int32_t event, void* data) {
  uint32_t value = 0;
  if (data != nullptr) std::memcpy(&value, data, sizeof(value));
  EventLog& log = Log();
  std::lock_guard<std::mutex> guard(log.mu);
  ++log.counts[{context, event, value}];
  log.cv.notify_all();
}

size_t ChannelEvents::Count(void* context, int32_t event, uint32_t value) {
  EventLog& log = Log();
  std::lock_guard<std::mutex> guard(log.mu);
  auto it = log.counts.find({context, event, value});
  return it == log.counts.end() ? 0 : it->second;
}

// Events from before the call count too: with n = 2 and one already logged, a single further event
// ends the wait.
bool ChannelEvents::WaitFor(void* context, int32_t event, uint32_t value, size_t n,
                            uint32_t timeoutMs) {
  EventLog& log = Log();
  std::unique_lock<std::mutex> guard(log.mu);
  return log.cv.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    auto it = log.counts.find({context, event, value});
    return it != log.counts.end() && it->second >= n;
  });
}

// --- Streams -----------------------------------------------------------------

uint8_t RuvoStreamByte(uint64_t seed, uint64_t i) {
  // Eight neighbouring bytes share one mixed 64-bit word, lowest byte first. Byte 10 lies in word
  // 1 (10 >> 3) and is shifted down by 16 bits (8 * 2). Any position can be computed alone, so the
  // two ends may cut the stream differently.
  uint64_t x =
      (i >> 3) * 0x9E3779B97F4A7C15ull + seed * 0xD6E8FEB86659FD93ull + 0x5851F42D4C957F2Dull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (i & 7)));
}

void FillRuvoStream(uint64_t seed, uint64_t offset, uint8_t* out, size_t n) {
  for (size_t k = 0; k < n; ++k) out[k] = RuvoStreamByte(seed, offset + k);
}

// The chunk must be above 0, or the loop makes no progress. A total of 2500 with chunk 1000 goes
// out as 1000, 1000 and 500.
StreamResult SendStream(uint32_t handle, uint64_t seed, uint64_t total, uint32_t chunk,
                        uint32_t timeoutMs) {
  StreamResult r;
  std::vector<uint8_t> buffer(chunk);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (r.bytes < total) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, total - r.bytes));
    FillRuvoStream(seed, r.bytes, buffer.data(), n);
    uint32_t sent = 0;
    const int32_t result = asock_chan_send(handle, buffer.data(), n, &sent, 0);
    // Added before the result is judged, so a failed run still reports how much the channel took.
    r.bytes += sent;
    if (result == vchan::kFull) {
      ++r.fulls;
      // FULL has to mean that nothing was taken, since the retry sends the same piece again from
      // the same offset.
      if (sent != 0) {
        r.error = "FULL with bytes taken";
        return r;
      }
      if (std::chrono::steady_clock::now() > end) {
        r.error = "timed out";
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (result != vchan::kSuccess || sent != n) {
      r.error = "send answered " + std::to_string(result) + " with " + std::to_string(sent);
      return r;
    }
  }
  r.ok = true;
  return r;
}

StreamResult ReceiveStream(uint32_t handle, const std::string& name, uint64_t seed, uint64_t total,
                           uint32_t timeoutMs) {
  StreamResult r;
  char eventName[vchan::kRxEventNameSize] = {};
  if (asock_chan_get_rx_event_name(name.c_str(), eventName) != 0) {
    r.error = "no event name";
    return r;
  }
  // A TCP channel makes its event when its read loop starts, a moment after
  // the opened event.
  platform::Handle opened;
  const auto opening = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Opening the event has its own limit of five seconds, apart from timeoutMs, which starts
  // counting afterwards.
  while (platform::OpenNamedEvent(eventName, &opened) != platform::kErrorSuccess) {
    if (std::chrono::steady_clock::now() > opening) {
      r.error = "the receive event does not open by its name";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  QXEvent event(opened);
  std::vector<uint8_t> buffer(65536);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (r.bytes < total) {
    uint32_t got = 0;
    // Never asks for more than is left, so bytes that follow this stream stay in the channel.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), total - r.bytes));
    const int32_t result = asock_chan_recv(handle, buffer.data(), want, &got, 0);
    if (result == vchan::kSuccess) {
      for (uint32_t k = 0; k < got; ++k) {
        if (buffer[k] != RuvoStreamByte(seed, r.bytes + k)) {
          r.error = "byte " + std::to_string(r.bytes + k) + " differs";
          // Leaves r.bytes at the number of correct bytes: a mismatch at k = 5 after 1000 good
          // bytes gives 1005, the position named in the error.
          r.bytes += k;
          return r;
        }
      }
      r.bytes += got;
      continue;
    }
    // An empty channel is the one result that leads to waiting; after a success the loop receives
    // again at once, emptying the channel before it sleeps.
    if (result != vchan::kEmpty) {
      r.error = "recv answered " + std::to_string(result);
      return r;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now > end) {
      r.error = "timed out";
      return r;
    }
    // The event is set for every arrival; a short wait also covers one set
    // between the receive and the wait.
    event.Wait(20);
  }
  r.ok = true;
  return r;
}

// Writes two lowercase digits per byte in memory order, keeping leading zeros, so byte 10 becomes
// "0a" and the length is always twice the secret's size.
std::string SecretToHex(const SharedSecret& secret) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&secret);
  std::string hex;
  char digits[3];
  for (size_t i = 0; i < sizeof secret; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    hex += digits;
  }
  return hex;
}

// The length is checked first, so the loop cannot run past the string. If a later pair fails to
// parse, the bytes before it have already been written to *secret.
bool SecretFromHex(const std::string& hex, SharedSecret* secret) {
  if (hex.size() != 2 * sizeof *secret) return false;
  auto* bytes = reinterpret_cast<uint8_t*>(secret);
  for (size_t i = 0; i < sizeof *secret; ++i) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return false;
    bytes[i] = static_cast<uint8_t>(value);
  }
  return true;
}

}  // namespace kyx::testing
