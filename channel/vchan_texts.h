// Log texts of the vchan API's results, events, reasons and flags, and the
// two event loggers every user of a vchan table shares.
//
// The texts are constants, except for values outside the tables: those are
// formatted "Unknown%ld" into a buffer that the next such value on the same
// thread overwrites (one buffer per thread, so threads never race on it).
// Use the text at once.
#ifndef KYX_CHANNEL_VCHAN_TEXTS_H_
#define KYX_CHANNEL_VCHAN_TEXTS_H_

#include <cstdint>

namespace kyx {

// "SUCCESS", "FAILURE", ... "IPC_ERROR"; else "Unknown<code>".
const char* PCoIPUtils_ResultToString(int32_t code);
// "EVENT_OPENED" ... "EVENT_RX_DATA_LOST"; else "Unknown<event>".
const char* PCoIPUtils_EventToString(int32_t event);
// "CLOSE_REASON_LOCAL_CLOSE" ... "CLOSE_REASON_ERROR"; else "Unknown<reason>".
const char* PCoIPUtils_CloseReasonToString(int32_t reason);
// "USER_REJECT", "NOT_AUTH", "AUTO_REJECT"; else "Unknown<type>".
const char* PCoIPUtils_RejectTypeToString(int32_t type);
// "CONNECT_EVENT_CONN", "CONNECT_EVENT_OPEN"; else "Unknown<event>".
const char* PCoIPUtils_ConnectEventToString(int32_t event);
// "CONN_STATE_DISCONNECTED", "CONN_STATE_CONNECTED"; else "Unknown<state>".
const char* PCoIPUtils_ConnectStateToString(int32_t state);

// The names of the set flags in table order, joined by ","; remaining bits
// (or 0 when no flag is named) follow as "0x%04X". 0 gives "0x0000", 0x3
// "CFG_PRIO_LOW,CFG_PRIO_MED", 0x18 "CFG_GEN_RECV_RDY,0x0010". The text
// lives in a per-thread buffer that the next call overwrites.
const char* PCoIPUtils_ConfigFlagsToString(uint32_t flags);

// Logs one event of a connect callback at DEBUG under `functionName`, as
// "event %s - hConnectCB=0x%x  " and the event's details. Formats nothing
// unless the log level is DEBUG or higher. `eventData` may be null.
void PCoIPUtils_LogConnectEvent(const char* functionName, void* context, uint32_t connectHandle,
                                int32_t event, const void* eventData);

// Logs one channel event at DEBUG under `functionName`, as
// "event %s - hChannel=%d  " and the event's details; `detail` of 1 or more
// adds the byte count of a receive event. `eventData` may be null.
void PCoIPUtils_LogChannelEventEx(const char* functionName, int32_t detail, void* context,
                                  int32_t channelHandle, int32_t event, const void* eventData);
// PCoIPUtils_LogChannelEventEx with detail 0.
void PCoIPUtils_LogChannelEvent(const char* functionName, void* context, int32_t channelHandle,
                                int32_t event, const void* eventData);

// True when `name` begins with "Session\" in any letter case; false for null.
bool PCoIPUtils_HasSessionPrefix(const char* name);

// The feature-name table: the short channel names of the maker's channel
// plugins, each with the feature name under which the JEX library accounts
// for its channels. Every lookup gives null for a null or unknown name.
//
// The first short name of the table that occurs anywhere in channelName, in
// any letter case.
const char* PCoIPUtils_FindChannelShortName(const char* channelName);
// The feature name of a short name (exact match).
const char* PCoIPUtils_GetFeatureName(const char* shortName);
// The short name of a feature name, for the features whose plugins take part
// in message channels ("kyx-sample", "kyx-quilo", "kyx-zupcommon").
const char* PCoIPUtils_GetChannelShortName(const char* featureName);

}  // namespace kyx

#endif  // KYX_CHANNEL_VCHAN_TEXTS_H_
