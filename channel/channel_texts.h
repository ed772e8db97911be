// Log texts of the channel core: commands, event kinds, states, and the
// capability and side-channel option words (their bits are in
// channel/capability.h).
//
// The named texts are constants. A value without a name is formatted "%d"
// into the next of eight rotating buffers of the calling thread
// (IntToRotatingString): the text stays valid until that thread has made
// eight further such calls, so use it at once, in the log line it formats.
// Threads never share these buffers.
#ifndef KYX_CHANNEL_CHANNEL_TEXTS_H_
#define KYX_CHANNEL_CHANNEL_TEXTS_H_

#include <cstdint>

namespace kyx {

// "%d" of value in the next rotating buffer of the calling thread.
char* IntToRotatingString(int32_t value);

// -100 "CREATEOBJECT", 101 "DESTROYOBJECT", 102 "EXCHANGESECRET",
// 103 "SENDPCOIPSIDECHANNAME", 104 "RUVO_REQUEST", 105 "RUVO_REPLY".
const char* ChannelCommandToString(int32_t command);
// 0 "SEND" .. 6 "DUMMY".
const char* ChannelConnectionCmdToString(uint32_t kind);
// 0 "VCHAN", 1 "ASOCK".
const char* ConnectionTypeToString(uint32_t type);
// -1 "UNINITIALIZED", 0 "DISCONNECTED", 1 "PENDING", 2 "CONNECTED".
const char* ChannelStateToString(int32_t state);
// As ChannelStateToString, plus 3 "SIDE_CHANNEL_PENDING",
// 4 "SIDE_CHANNEL_CONNECTED".
const char* ObjectStateToString(int32_t state);
// 1 "PCOIP", 2 "TCP", 3 "RUVO".
const char* SideChannelTypeToString(uint32_t type);
// 0 "SEND" .. 6 "WAKEUP_MSGQUEUE".
const char* ChannelMessageTypeToString(uint32_t kind);

// "0x%x" of the word, then ":v<major>[.<minor>]" when a version is set, then
// the named flags joined by "," after ":", then the unnamed remaining bits as
// "0x%x". Written into buffer (always terminated, cut at size; nothing
// written when size <= 0); returns buffer. Callers use 128 bytes.
char* CapabilityToString(uint32_t word, char* buffer, int32_t size);
// The same for a side-channel option word (no version part).
char* SideChannelOptionsToString(uint32_t word, char* buffer, int32_t size);

}  // namespace kyx

#endif  // KYX_CHANNEL_CHANNEL_TEXTS_H_
