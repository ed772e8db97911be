// The socket-channel form of the virtual-channel table that TCP side channels
// are driven through: the agent side fills the server form once per process,
// each client start-up road the client form.
#ifndef KYX_SERVICE_ASOCK_CHAN_LOADER_H_
#define KYX_SERVICE_ASOCK_CHAN_LOADER_H_

#include "channel/pcoip_vchan_api.h"
#include "channel/vchan_interface.h"

namespace kyx {

// Zeroes *table and fills version 1 and the socket channels' nine entries,
// the open being the agent's (server) or the client's; true (false only for
// a null table).
bool PCoIPUtils_LoadASockChan(bool server, VChanInterface* table);

// The record the channel core is given for the socket channels: empty
// (session id all ones, not session aware), its session-less table filled
// as above, and marked to pass channel names whole (a socket channel's name
// is its address, longer than the 31 characters of a virtual channel's).
// False only for a null record.
bool PCoIPUtils_LoadASockChan(bool server, PCoIPVChanAPI* record);

}  // namespace kyx

#endif  // KYX_SERVICE_ASOCK_CHAN_LOADER_H_
