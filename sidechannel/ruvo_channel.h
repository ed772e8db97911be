// RUVO socket channels: a side channel's connected socket over the UDP
// transport with forward error correction (plain, or TLS over it) behind
// the same socket-channel table as TCP. The channel core connects or
// accepts the socket and hands it to the side channel; the channel only
// carries its bytes. Received bytes come in through a receive callback on
// the socket's poll thread and wait in the data queue; sends are copied and
// queued on the socket, whose completion callback frees the copy.
#ifndef KYX_SIDECHANNEL_RUVO_CHANNEL_H_
#define KYX_SIDECHANNEL_RUVO_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/asyncsocket/asyncsocket.h"
#include "sidechannel/asock_channel.h"
#include "sidechannel/side_channel_connection.h"

namespace kyx {

// The RUVO connection information a type-3 side channel is made with is
// its connected asynchronous socket; these two convert between them.
inline const RuvoConnectionInfo* RuvoConnectionInfoOf(AsyncSocket* socket) {
  return reinterpret_cast<const RuvoConnectionInfo*>(socket);
}
inline AsyncSocket* RuvoSocketOf(const RuvoConnectionInfo* info) {
  return reinterpret_cast<AsyncSocket*>(const_cast<RuvoConnectionInfo*>(info));
}

// The common part of both ends (they differ only in name).
class RuvoChannel : public ASockChannel {
 public:
  // Bytes handed to the socket and not yet completed above which a send
  // answers FULL with nothing taken, so a producer cannot outrun the
  // transport without limit.
  static constexpr uint64_t kSendBound = 4u << 20;
  // The data queue's bound: above it the receive is cancelled (the
  // transport's window then pushes back on the peer); it is armed again
  // once the reader has drained the queue below half of it.
  static constexpr uint64_t kReceiveBound = DataQueue::kCapacity;
  static constexpr uint32_t kReceiveBufferSize = 4096;

  // `socket` becomes the channel's; its close closes it.
  RuvoChannel(const std::string& name, AsyncSocket* socket);
  ~RuvoChannel() override;

  void Close() override;
  bool SetErrorFunction(AsyncSocket* socket) override;
  void AcceptConnection() override;
  void HandleConnection(AsyncSocket*) override {}
  bool SwitchToStreamDataMode() override { return false; }
  int32_t Send(const void* data, uint32_t length, uint32_t* sent, uint32_t timeoutMs) override;
  int32_t Recv(void* buffer, uint32_t length, uint32_t* received) override;
  // FEC sockets have no OS socket.
  int SocketFd() override { return -1; }

  // Set by the close; never cleared.
  QXEvent* closeEvent() { return closeEvent_.get(); }
  // For tests: the bytes handed to the socket and not completed, and
  // whether the receive is held back for a full queue.
  uint64_t PendingSendBytes() const { return pendingSend_.load(); }
  bool ReceivePaused();

  // The socket's receive and send callbacks; `channel` is the RuvoChannel.
  static void AsockRecvCb(void* buffer, int count, AsyncSocket* socket, void* channel);
  static void AsockSendCb(void* buffer, int length, AsyncSocket* socket, void* channel);

 private:
  static void ErrorHandler(int error, AsyncSocket* socket, void* handle);
  // Arms the receive again once the reader drained a full queue below half.
  void RearmReceive();

  // Held around every call this channel makes on its socket, so that the
  // close never runs beside one (the socket is gone after its close). Taken
  // before the socket's lock; the socket's callbacks never take it.
  std::mutex socketCalls_;
  std::unique_ptr<uint8_t[]> asyncRecvBuffer_;
  RCPtr<QXEvent> closeEvent_;
  // The socket, from creation to the close; changed under socketCalls_ and
  // mutex_.
  AsyncSocket* ruvoSocket_ = nullptr;
  std::atomic<uint64_t> pendingSend_{0};
  bool receivePaused_ = false;       // guarded by mutex_
  std::atomic<int> socketError_{0};  // the first error the socket reported
};

class RuvoClientChannel : public RuvoChannel {
 public:
  using RuvoChannel::RuvoChannel;
};

class RuvoServerChannel : public RuvoChannel {
 public:
  using RuvoChannel::RuvoChannel;
};

// The opens of the table for a side channel that carries a RUVO socket:
// the channel registered, opened (the opened event comes before the return)
// and its handle in *handle with 0; -500 with no channel left.
int32_t OpenRuvoChannel(bool server, const std::string& name, AsyncSocket* socket,
                        VChanEventCallback fn, void* data, uint32_t* handle);

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_RUVO_CHANNEL_H_
