/*
 * Adapts socket channels to a C-style function table whose calls name a channel by a 32-bit
 * handle. An open picks the transport from the side channel found through the callback data, and
 * gives out the handle. Later calls look that handle up in the shared channel map and hold a
 * counted reference while they work, so a close on another thread cannot free the channel under
 * them. Close ends the channel first and takes it out of the map afterwards; from then on the
 * handle is refused.
 */
#include "sidechannel/asock_chan_table.h"

#include <cstring>
#include <string>

#include "channel/channel.h"
#include "foundation/log.h"
#include "sidechannel/asock_channel.h"
#include "sidechannel/ruvo_channel.h"
#include "sidechannel/shared_secret.h"
#include "sidechannel/side_channel_connection.h"
#include "sidechannel/tcp_channel.h"

namespace kyx {

// The send time-out of every table send.
constexpr uint32_t kSendTimeoutMs = 200;

namespace {

// A side channel made with a RUVO socket opens a RUVO channel on it; the
// socket can be put behind one channel only.
int32_t OpenRuvo(bool server, const char* fn, const char* name, SideChannelConnection* connection,
                 VChanEventCallback callback, void* context, uint32_t* channelHandle) {
  // Taking, unlike the GetRuvoInfo() test in the callers, uses the socket up: a second open on the
  // same connection gets null here and fails instead of sharing the socket.
  const RuvoConnectionInfo* ruvo = connection->TakeRuvoInfo();
  if (ruvo == nullptr) {
    KYX_LOG(kLogError, fn, "The RUVO socket of channel (%s) was used already.\n", name);
    return vchan::kFailure;
  }
  return OpenRuvoChannel(server, name, RuvoSocketOf(ruvo), callback, context, channelHandle);
}

}  // namespace

extern "C" int32_t asock_chan_client_open(const char* name, uint32_t, uint32_t, uint32_t,
                                          VChanEventCallback callback, void* context,
                                          uint32_t* channelHandle) {
  FunctionTrace trace(kLogTrace, "asock_chan_client_open()", nullptr, "");
  if (name == nullptr || channelHandle == nullptr) return vchan::kFailure;
  // A missing connection is no error on the client side: the open then goes on as TCP. The server
  // open refuses it, because its secret and time to live come from the connection.
  RCPtr<SideChannelConnection> connection = SideChannelConnection::FromCallbackData(context);
  if (connection != nullptr && connection->GetRuvoInfo() != nullptr) {
    return OpenRuvo(false, "asock_chan_client_open()", name, connection.get(), callback, context,
                    channelHandle);
  }
  return OpenTcpClientChannel(name, callback, context, channelHandle);
}

// Opens the agent end on RUVO or TCP. The iface argument matters to the TCP road alone; a RUVO
// open never looks at it.
int32_t AsockChanServerOpen(const KyxSideChannelInterface* iface, const char* name,
                            VChanEventCallback callback, void* context, uint32_t* channelHandle) {
  if (name == nullptr || channelHandle == nullptr) return vchan::kFailure;
  RCPtr<SideChannelConnection> connection = SideChannelConnection::FromCallbackData(context);
  if (connection == nullptr) {
    KYX_LOG(kLogError, "asock_chan_server_open()", "No side channel for channel (%s).\n", name);
    return vchan::kFailure;
  }
  if (connection->GetRuvoInfo() != nullptr) {
    return OpenRuvo(true, "asock_chan_server_open()", name, connection.get(), callback, context,
                    channelHandle);
  }
  // What the library waits for: the auth id and the hash key, as the peer
  // sends them.
  SharedSecret secret;
  connection->GetSharedSecret(&secret);
  uint8_t block[16];
  // Both values are laid out lowest byte first, whatever the machine's byte order: authId in bytes
  // 0 to 7, hmacKey in bytes 8 to 15. An authId of 0x0102030405060708 gives block[0] = 0x08 and
  // block[7] = 0x01.
  for (int i = 0; i < 8; ++i) {
    block[i] = static_cast<uint8_t>(secret.authId >> (8 * i));
    block[8 + i] = static_cast<uint8_t>(secret.hmacKey >> (8 * i));
  }
  // The struct is wiped as soon as the block holds its values, so that one copy fewer stays on the
  // stack during the open.
  WipeSecret(&secret);
  int32_t result = OpenTcpServerChannel(name, iface, block, connection->GetHandshakeTtl(), callback,
                                        context, channelHandle);
  // The block can go only after the open has returned, since the open reads it; it is wiped
  // whether the open succeeded or not.
  WipeSecretBytes(block, sizeof block);
  return result;
}

extern "C" int32_t asock_chan_server_open(const char* name, uint32_t, uint32_t, uint32_t,
                                          VChanEventCallback callback, void* context,
                                          uint32_t* channelHandle) {
  FunctionTrace trace(kLogTrace, "asock_chan_server_open()", nullptr, "");
  // The private library's interface comes with the opening side channel's
  // channel (given to it at the agent's start-up; none when the library is
  // not loaded, and the open then fails).
  const KyxSideChannelInterface* iface = nullptr;
  // The interface stays null when the connection or its owner is missing. That is not refused
  // here: AsockChanServerOpen makes its own check of the connection, and a RUVO channel needs no
  // interface.
  if (RCPtr<SideChannelConnection> connection = SideChannelConnection::FromCallbackData(context);
      connection != nullptr && connection->GetOwner() != nullptr) {
    iface = static_cast<const KyxSideChannelInterface*>(
        connection->GetOwner()->GetPrivSideChannelInterface());
  }
  return AsockChanServerOpen(iface, name, callback, context, channelHandle);
}

extern "C" int32_t asock_chan_open_reject(const char*, uint32_t) {
  FunctionTrace trace(kLogTrace, "asock_chan_open_reject()", nullptr, "");
  return vchan::kNotSupported;
}

// Closing an unknown or already closed handle gives kNotFound, where send and receive give
// kFailure.
extern "C" int32_t asock_chan_close(uint32_t channelHandle, uint32_t, uint32_t) {
  FunctionTrace trace(kLogTrace, "asock_chan_close()", nullptr, "");
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(channelHandle);
  if (channel == nullptr) {
    KYX_LOG(kLogError, "asock_chan_close()", "Failed to lookup channel with handle (%d).\n",
            static_cast<int32_t>(channelHandle));
    return vchan::kNotFound;
  }
  // Close comes before the removal because the read thread and the socket's error handler find the
  // channel by its handle. The reference held here keeps the object alive through both steps.
  channel->Close();
  RemoveASockChannelFromMap(channelHandle);
  return vchan::kSuccess;
}

extern "C" int32_t asock_chan_send(uint32_t channelHandle, const void* data, uint32_t length,
                                   uint32_t* bytesSent, uint32_t) {
  FunctionTrace trace(kLogTrace, "asock_chan_send()", nullptr, "");
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(channelHandle);
  if (channel == nullptr) {
    KYX_LOG(kLogError, "asock_chan_send()", "Failed to lookup channel with handle (%d).\n",
            static_cast<int32_t>(channelHandle));
    return vchan::kFailure;
  }
  // The time-out is fixed, and the table's last argument is not used. A part send comes back as
  // kFull with the count in bytesSent.
  return channel->Send(data, length, bytesSent, kSendTimeoutMs);
}

extern "C" int32_t asock_chan_recv(uint32_t channelHandle, void* buffer, uint32_t size,
                                   uint32_t* bytesRead, uint32_t) {
  FunctionTrace trace(kLogTrace, "asock_chan_recv()", nullptr, "");
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(channelHandle);
  if (channel == nullptr) {
    KYX_LOG(kLogError, "asock_chan_recv()", "Failed to lookup channel handle (%d).\n",
            static_cast<int32_t>(channelHandle));
    return vchan::kFailure;
  }
  // Does not wait for data: the call takes what the read thread has queued, and an empty queue is
  // answered at once.
  return channel->Recv(buffer, size, bytesRead);
}

extern "C" int32_t asock_chan_get_num_rx_bytes(uint32_t channelHandle, uint32_t* count) {
  FunctionTrace trace(kLogTrace, "asock_chan_get_num_rx_bytes()", nullptr, "");
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(channelHandle);
  if (channel == nullptr) {
    KYX_LOG(kLogError, "asock_chan_get_num_rx_bytes()",
            "Could not lookup channel by handle (%d).\n", static_cast<int32_t>(channelHandle));
    return vchan::kFailure;
  }
  // A null count is accepted, which leaves the call as a plain test of whether the handle is
  // known.
  if (count != nullptr) {
    // The queue counts in 64 bits and the table in 32, so a larger count is held at the maximum
    // instead of wrapping: 0x100000001 queued bytes are reported as 0xFFFFFFFF, not as 1.
    uint64_t queued = channel->QueuedBytes();
    *count = queued > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(queued);
  }
  return vchan::kSuccess;
}

extern "C" int32_t asock_chan_get_info(uint32_t channelHandle, char*, uint32_t*, uint32_t*,
                                       uint32_t*, uint32_t*, uint32_t*, uint32_t*) {
  FunctionTrace trace(kLogTrace, "asock_chan_get_info()", nullptr, "handle (%d)",
                      static_cast<int32_t>(channelHandle));
  return vchan::kNotSupported;
}

extern "C" int32_t asock_chan_get_state_by_name(const char* name, uint32_t*) {
  FunctionTrace trace(kLogTrace, "asock_chan_get_state_by_name()", nullptr, "name (%s)",
                      name != nullptr ? name : "");
  return vchan::kNotSupported;
}

extern "C" int32_t asock_chan_get_rx_event_name(const char* name, char* eventName) {
  FunctionTrace trace(kLogTrace, "asock_chan_get_rx_event_name()", nullptr, "Channel name (%s)",
                      name != nullptr ? name : "");
  if (name == nullptr || eventName == nullptr) return vchan::kNullPtr;
  // The suffix has 20 characters and the terminator takes one more, so a channel name fits when
  // its length plus 21 is at most kRxEventNameSize.
  std::string full = ASockChannel::ReceiveEventName(name, vchan::kRxEventNameSize);
  // A cut name could be another channel's event: nothing rather than that.
  if (full.empty()) return vchan::kInvalidArg;
  // The added byte is the terminator; the length check above has already counted it.
  std::memcpy(eventName, full.c_str(), full.size() + 1);
  return vchan::kSuccess;
}

// An unknown handle and a channel without a socket both give -1; the logged channel pointer, null
// for the former, tells them apart.
int32_t tcp_chan_get_scoket_handle(uint32_t channelHandle) {
  FunctionTrace trace(kLogTrace, "tcp_chan_get_scoket_handle()", nullptr, "Obtain socket handle\n");
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(channelHandle);
  int fd = channel != nullptr ? channel->SocketFd() : -1;
  KYX_LOG(kLogTrace, "tcp_chan_get_scoket_handle()", "Socket handle is %p %d \n",
          static_cast<void*>(channel.get()), fd);
  return fd;
}

bool tcp_chan_switch_to_stream_data_mode(uint32_t channelHandle) {
  RCPtr<ASockChannel> channel = GetASockChannelFromMap(channelHandle);
  return channel != nullptr && channel->SwitchToStreamDataMode();
}

namespace {

// Builds both forms of the table, which differ in their open entry alone. The value initialisation
// leaves an entry that is not set below null.
VChanInterface AsockChanTable(VChanOpenFn open) {
  VChanInterface table{};
  table.version = 1;
  table.open = open;
  table.open_reject = asock_chan_open_reject;
  table.close = asock_chan_close;
  table.send = asock_chan_send;
  table.recv = asock_chan_recv;
  table.get_num_rx_bytes = asock_chan_get_num_rx_bytes;
  table.get_info = asock_chan_get_info;
  // The slot is declared with another function type, hence the cast. Whoever calls this entry must
  // cast it back to the real signature first.
  table.get_state_by_name = reinterpret_cast<VChanUnusedEntry>(asock_chan_get_state_by_name);
  table.get_rx_event_name = asock_chan_get_rx_event_name;
  return table;
}

}  // namespace

VChanInterface AsockChanClientTable() {
  return AsockChanTable(asock_chan_client_open);
}

VChanInterface AsockChanServerTable() {
  return AsockChanTable(asock_chan_server_open);
}

}  // namespace kyx
