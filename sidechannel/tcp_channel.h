// TCP socket channels: addressing by channel name and the client end, which
// connects to the peer's listener.
#ifndef KYX_SIDECHANNEL_TCP_CHANNEL_H_
#define KYX_SIDECHANNEL_TCP_CHANNEL_H_

#include <string>

#include "backends/priv_sidechannel.h"
#include "lib/user/userlock.h"
#include "sidechannel/asock_channel.h"

namespace kyx {

// Host and port of a channel name: "[v6]:port..." or "host:port..." (the
// port is the number at the start of the text after the colon; what follows
// it, "_pid_handle" in generated names, is ignored). False without a colon.
bool ParseTcpChannelName(const std::string& name, std::string* host, int* port);

class TcpBaseChannel : public ASockChannel {
 public:
  TcpBaseChannel();
  ~TcpBaseChannel() override;

  const AsyncSocketPollParams* GetPollParams() override { return &pollParams_; }
  bool SwitchToStreamDataMode() override;
  virtual void RejectConnection();
  // Parses the name (see ParseTcpChannelName) and keeps it.
  virtual bool Initialize(const std::string& name);

  // Starts the socket layer once per process.
  static bool InitializeAsyncSocket();
  static void ConnectCallback(AsyncSocket* socket, void* handle);

  const std::string& serverName() const { return serverName_; }
  int port() const { return port_; }

 protected:
  AsyncSocketPollParams pollParams_{};
  int port_ = 0;
};

class TcpClientChannel : public TcpBaseChannel {
 public:
  void HandleConnection(AsyncSocket* socket) override;
  // Connects to serverName:port and waits up to waitMs for the connection.
  bool ConnectToServer(uint32_t waitMs = 10000);
};

// The agent end: it has no socket until the private service library hands
// over the connection whose first bytes carried the auth id.
class TcpServerChannel : public TcpBaseChannel {
 public:
  explicit TcpServerChannel(const KyxSideChannelInterface* iface);
  ~TcpServerChannel() override;

  bool CloseSocket() override;
  void HandleConnection(AsyncSocket* socket) override;
  bool SwitchToStreamDataMode() override;
  // Starts the poll thread ("TCP Poll Thread").
  bool StartPollThread();
  // Registers the wait for the connection with the 16 secret bytes (auth id
  // and key) and their time to live.
  bool RequestTcpSideChannel(const uint8_t secret[16], uint32_t ttlMs);

  static bool TcpPollThreadProc(void* channel, QXThread* thread);

 private:
  std::atomic<bool> pollExit_{false};
  RCPtr<QXThread> pollThread_;
  const KyxSideChannelInterface* iface_;
};

// The private service library's callback with the accepted connection (or
// none): 1 when the channel was found. A descriptor nobody takes is closed.
uint32_t TcpSideChannelConnectionCB(uint32_t pid, uint32_t handle,
                                    const platform::SocketHandover* handover);

// The server open: a registered, waiting channel's handle and 0, or -500
// with no channel left.
int32_t OpenTcpServerChannel(const std::string& name, const KyxSideChannelInterface* iface,
                             const uint8_t secret[16], uint32_t ttlMs, VChanEventCallback fn,
                             void* data, uint32_t* handle);

// The client open: a registered, connected channel's handle in *handle and
// 0, or -500 with no channel left.
int32_t OpenTcpClientChannel(const std::string& name, VChanEventCallback fn, void* data,
                             uint32_t* handle, uint32_t waitMs = 10000);

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_TCP_CHANNEL_H_
