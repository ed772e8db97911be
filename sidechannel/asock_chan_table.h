// The socket channels behind the virtual-channel function table: each call
// finds its channel by handle. The opens make RUVO channels for a side
// channel that carries a RUVO socket, TCP channels otherwise.
#ifndef KYX_SIDECHANNEL_ASOCK_CHAN_TABLE_H_
#define KYX_SIDECHANNEL_ASOCK_CHAN_TABLE_H_

#include <cstdint>

#include "backends/priv_sidechannel.h"
#include "channel/vchan_interface.h"

namespace kyx {

extern "C" {
int32_t asock_chan_client_open(const char* name, uint32_t version, uint32_t configFlags,
                               uint32_t reserved, VChanEventCallback callback, void* context,
                               uint32_t* channelHandle);
// The agent end: callback data is the opening side channel's (see
// SideChannelConnection::GetCallbackData), whose shared secret and handshake
// time to live the private service library waits for.
int32_t asock_chan_server_open(const char* name, uint32_t version, uint32_t configFlags,
                               uint32_t reserved, VChanEventCallback callback, void* context,
                               uint32_t* channelHandle);
int32_t asock_chan_open_reject(const char* name, uint32_t reason);
int32_t asock_chan_close(uint32_t channelHandle, uint32_t local, uint32_t reason);
int32_t asock_chan_send(uint32_t channelHandle, const void* data, uint32_t length,
                        uint32_t* bytesSent, uint32_t last);
int32_t asock_chan_recv(uint32_t channelHandle, void* buffer, uint32_t size, uint32_t* bytesRead,
                        uint32_t last);
int32_t asock_chan_get_num_rx_bytes(uint32_t channelHandle, uint32_t* count);
int32_t asock_chan_get_info(uint32_t channelHandle, char* name, uint32_t* out1,
                            uint32_t* handleState, uint32_t* out3, uint32_t* out4, uint32_t* out5,
                            uint32_t* out6);
int32_t asock_chan_get_state_by_name(const char* name, uint32_t* state);
// eventName: vchan::kRxEventNameSize bytes. -501 (nothing written) when the
// name does not fit.
int32_t asock_chan_get_rx_event_name(const char* name, char* eventName);
}

// The OS socket of a TCP channel; -1 for an unknown handle or no socket.
int32_t tcp_chan_get_scoket_handle(uint32_t channelHandle);
// The channel's switch to stream data; false for an unknown handle.
bool tcp_chan_switch_to_stream_data_mode(uint32_t channelHandle);

// The server open with the private service library's side-channel
// interface given (asock_chan_server_open takes the loaded library's).
int32_t AsockChanServerOpen(const KyxSideChannelInterface* iface, const char* name,
                            VChanEventCallback callback, void* context, uint32_t* channelHandle);

// The client and server forms of the table (version 1).
VChanInterface AsockChanClientTable();
VChanInterface AsockChanServerTable();

}  // namespace kyx

#endif  // KYX_SIDECHANNEL_ASOCK_CHAN_TABLE_H_
