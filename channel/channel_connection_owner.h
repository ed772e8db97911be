// What a main-channel connection needs of the channel endpoint that owns it.
//
// The connection (channel/channel_connection.h) calls back into its owner for
// the table record it runs on, to deliver what it receives and to report
// state. The channel endpoint implements this interface; tests implement it
// over a host's table.
//
// Threads: ProcessMessage, SetChannelState, Disconnect, Emit,
// GetChannelKind, HasPeerSharedSecret and ConnectSideChannel run on the
// connection's "ChannelConnection Thread"; SendToAsyncQueue on its
// "ChannelConnection sending Thread"; SessionChannel_GetIf and
// GetSessionType on the thread that constructs the connection.
#ifndef KYX_CHANNEL_CHANNEL_CONNECTION_OWNER_H_
#define KYX_CHANNEL_CHANNEL_CONNECTION_OWNER_H_

#include <cstdint>

#include "channel/pcoip_vchan_api.h"

namespace kyx {

class ChannelCtx;

class ChannelConnectionOwner {
 public:
  // The table record the owner's channels of `connectionType` (0 VCHAN,
  // 1 ASOCK) run on, or null when none is set. The connection copies it.
  virtual const PCoIPVChanAPI* SessionChannel_GetIf(uint32_t connectionType) = 0;
  // -1 none, 0 PCoIP, 1 Flurn (JEX).
  virtual int32_t GetSessionType() = 0;
  // Whether the JEX table came through the private library's shim (a
  // process of low privilege, which cannot send without blocking).
  virtual bool SessionJexShim() { return false; }

  // Takes `context` (a decoded incoming context); the result is reported in
  // the connection's log only.
  virtual bool ProcessMessage(ChannelCtx* context) = 0;
  // Delivers a context to the queue of the thread that owns its object.
  // True: the owner took it. False: the caller keeps it.
  virtual bool SendToAsyncQueue(ChannelCtx* context) = 0;

  // The main virtual channel's state changed: 2 opened, 1 close pending,
  // 0 closed or rejected.
  virtual void SetChannelState(int32_t state) = 0;
  // The remote session disconnected.
  virtual void Disconnect() = 0;
  // Reports a connection event (kind 0) with the new state to the
  // application's queues.
  virtual void Emit(uint32_t eventKind, int32_t state) = 0;

  // 2 for a server channel.
  virtual uint32_t GetChannelKind() = 0;
  // Whether the peer's shared secret has arrived (its authentication id is
  // not 0).
  virtual bool HasPeerSharedSecret() = 0;
  // A RUVO side channel's socket connected: start its side channel. False
  // when it could not be connected.
  virtual bool ConnectSideChannel(uint32_t sideChannelHandle) = 0;
  // Whether the thread that would receive `context` (a request or reply for
  // an object: the peer's handle when `peerHandle`, else this side's own)
  // has too much waiting to take it now. The connection waits while it
  // holds instead of having the context refused. Connection threads.
  virtual bool IsDeliveryBacklogged(const ChannelCtx* /*context*/, bool /*peerHandle*/) {
    return false;
  }

 protected:
  ~ChannelConnectionOwner() = default;
};

}  // namespace kyx

#endif  // KYX_CHANNEL_CHANNEL_CONNECTION_OWNER_H_
