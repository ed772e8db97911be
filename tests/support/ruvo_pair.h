// One end of a RUVO connection between two processes for the tests and
// benchmarks of RUVO side channels: the socket libraries started as the
// channel core starts them (RuvoSocketInit: the poll thread runs class 0),
// a listener on a UDP socket of its own (AsyncSslSocket_Listen) or a
// connect (AsyncSslSocket_Connect), TLS off, with poll parameters like the
// channel core's (flags 0, recursive lock "KyxRuvoSidechan", class set 1),
// and type-3 side channels or bare socket channels opened on the connected
// sockets. A relay (tests/support/udp_impair_relay) can stand between the
// two ends: the connecting end then connects to the relay's port.
//
// Also the seeded byte streams both ends send and check, and the loops that
// move them through a socket channel's table.
#ifndef KYX_TESTS_SUPPORT_RUVO_PAIR_H_
#define KYX_TESTS_SUPPORT_RUVO_PAIR_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "lib/asyncsocket/asyncsocket.h"
#include "sidechannel/side_channel_connection.h"

struct MXUserRecLock;

namespace kyx::testing {

class RuvoPairEnd {
 public:
  // Starts the socket libraries (Poll_InstallDefault must have run).
  RuvoPairEnd();
  // Closes the sockets nobody took, then drops the libraries' reference.
  ~RuvoPairEnd();
  RuvoPairEnd(const RuvoPairEnd&) = delete;
  RuvoPairEnd& operator=(const RuvoPairEnd&) = delete;

  bool started() const { return started_; }
  const AsyncSocketPollParams& pollParams() const { return params_; }

  // Listens on 127.0.0.1 (once more for each call); *port the UDP port.
  // False with *error.
  bool Listen(uint16_t* port, std::string* error);
  // The same on a bound UDP socket of the caller's (which the listener
  // takes on success).
  bool ListenOn(int udpFd, std::string* error);
  // The next accepted socket (it is then the caller's), or null after
  // timeoutMs.
  AsyncSocket* Accept(uint32_t timeoutMs);
  // Connects to host:port and waits up to timeoutMs: the connected socket
  // (the caller's), or null with *error.
  AsyncSocket* Connect(const std::string& host, uint16_t port, uint32_t timeoutMs,
                       std::string* error);
  // The same over the caller's UDP socket `udpFd` (made where the caller
  // wants its traffic, such as another network namespace): the plain FEC
  // connect that AsyncSslSocket_Connect makes without TLS.
  AsyncSocket* ConnectOn(int udpFd, const std::string& host, uint16_t port, uint32_t timeoutMs,
                         std::string* error);
  // The errors sockets reported before a channel took them.
  int EarlyErrors() const { return earlyErrors_.load(); }

  // A type-3 side channel of `owner` on `socket` (which it takes), through
  // the server or client form of the socket-channel table, side-channel
  // name "Ruvo", side-channel handle `sideChannelHandle`.
  RCPtr<SideChannelConnection> MakeSideChannel(Channel* owner, const std::string& channelName,
                                               bool server, uint32_t capabilities,
                                               AsyncSocket* socket, uint32_t sideChannelHandle);

  // A bare socket channel on `socket` opened through the table as a type-3
  // side channel opens it (name "Ruvo_<pid>_<n>"): *handle and *name; the
  // events go to ChannelEvents under *context. The vchan result.
  int32_t OpenChannel(bool server, AsyncSocket* socket, uint32_t* handle, std::string* name,
                      void** context);

 private:
  static void OnAccept(AsyncSocket* socket, void* self);
  static void OnConnect(AsyncSocket* socket, void* self);
  static void OnEarlyError(int error, AsyncSocket* socket, void* self);

  bool started_ = false;
  MXUserRecLock* lock_ = nullptr;
  AsyncSocketPollParams params_{};
  std::vector<AsyncSocket*> listeners_;  // lock_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AsyncSocket*> accepted_;     // mu_
  std::vector<AsyncSocket*> connecting_;  // mu_; until they connected
  std::vector<AsyncSocket*> connected_;   // mu_
  std::atomic<int> earlyErrors_{0};
  // The side channels that carry the callback data of bare channels.
  std::vector<RCPtr<SideChannelConnection>> carriers_;
  uint32_t nextName_ = 1;
};

// The events of bare channels, by the context the open gave them.
class ChannelEvents {
 public:
  static void Callback(void* context, uint32_t handle, int32_t event, void* data);
  static size_t Count(void* context, int32_t event, uint32_t value = 0);
  // Waits up to timeoutMs until Count(...) >= n.
  static bool WaitFor(void* context, int32_t event, uint32_t value, size_t n,
                      uint32_t timeoutMs = 10000);
};

// Byte `i` of the stream of `seed`.
uint8_t RuvoStreamByte(uint64_t seed, uint64_t i);
void FillRuvoStream(uint64_t seed, uint64_t offset, uint8_t* out, size_t n);

struct StreamResult {
  bool ok = false;
  uint64_t bytes = 0;
  uint64_t fulls = 0;  // sends answered FULL
  std::string error;   // what went wrong
};

// Sends `total` bytes of the stream of `seed` in sends of up to `chunk`
// bytes through asock_chan_send, backing off 1 ms after FULL; stops after
// timeoutMs.
StreamResult SendStream(uint32_t handle, uint64_t seed, uint64_t total, uint32_t chunk,
                        uint32_t timeoutMs);
// Receives `total` bytes through asock_chan_recv, waiting on the channel's
// named receive event, and checks them against the stream of `seed`.
StreamResult ReceiveStream(uint32_t handle, const std::string& name, uint64_t seed, uint64_t total,
                           uint32_t timeoutMs);

// The 64 bytes of a secret as hex, and back.
std::string SecretToHex(const SharedSecret& secret);
bool SecretFromHex(const std::string& hex, SharedSecret* secret);

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_RUVO_PAIR_H_
