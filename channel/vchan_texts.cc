/*
 * Turns the numeric codes and event data of the vchan API into readable text, writes the debug
 * lines built from them, and looks up the channel and feature names. The code-to-text functions
 * search a constant table and pass a miss to one shared fallback, which formats the number into a
 * per-thread buffer. The two event loggers first write a prefix with the event's name, then append
 * details taken from the raw event data, and hand the finished line to WriteLog. The name lookups
 * walk one feature table in order and return pointers to its constant strings, so their results
 * stay valid, unlike the buffered texts.
 */
#include "channel/vchan_texts.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "channel/vchan_interface.h"
#include "foundation/log.h"

namespace kyx {

namespace {

// Pairs a code with its text, because the result codes have gaps and cannot serve as array
// indexes.
struct CodeText {
  int32_t code;
  const char* text;
};

constexpr CodeText kResults[] = {
    {0, "SUCCESS"},           {-500, "FAILURE"},
    {-501, "INVALID_ARG"},    {-502, "NULL_PTR"},
    {-503, "INVALID_STATE"},  {-504, "TIMEOUT"},
    {-505, "FULL"},           {-506, "EMPTY"},
    {-507, "NO_MEMORY"},      {-508, "NO_SCRATCH_MEMORY"},
    {-509, "INVALID_CTXT"},   {-510, "NOT_FOUND"},
    {-511, "NOT_SUPPORTED"},  {-512, "BAD_CRC"},
    {-513, "BUSY"},           {-514, "ABORT"},
    {-515, "NOT_AUTHORIZED"}, {-700, "NOT_INITIALIZED"},
    {-701, "IPC_ERROR"},
};

// In this table and the four below, the position is the code: entry 4, "EVENT_RECV_RDY", is the
// text of event 4. Inserting or reordering entries shifts the meaning of those after them.
constexpr const char* kEvents[] = {
    "EVENT_OPENED",           "EVENT_OPEN_REJECTED",    "EVENT_CLOSE_PENDING",
    "EVENT_CLOSED",           "EVENT_RECV_RDY",         "EVENT_ERR_DETECTED",
    "EVENT_DGRAM_LOST_CLOSE", "EVENT_DGRAM_LOST_OVFLW", "EVENT_RX_DATA_LOST",
};
constexpr const char* kCloseReasons[] = {
    "CLOSE_REASON_LOCAL_CLOSE",
    "CLOSE_REASON_PEER_CLOSE",
    "CLOSE_REASON_CONN_LOST",
    "CLOSE_REASON_ERROR",
};
constexpr const char* kRejectTypes[] = {"USER_REJECT", "NOT_AUTH", "AUTO_REJECT"};
constexpr const char* kConnectEvents[] = {"CONNECT_EVENT_CONN", "CONNECT_EVENT_OPEN"};
constexpr const char* kConnectStates[] = {"CONN_STATE_DISCONNECTED", "CONN_STATE_CONNECTED"};

// Values outside the tables share one buffer per thread.
const char* UnknownText(int32_t value) {
  // The longest text is "Unknown-2147483648", 18 characters and the terminator, so 32 bytes are
  // enough.
  thread_local char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "Unknown%ld", static_cast<long>(value));
  return buffer;
}

// N comes from the table itself, so adding an entry widens the accepted range without another
// change. With the three reject types, 2 gives "AUTO_REJECT", 3 gives "Unknown3" and -1 gives
// "Unknown-1".
template <size_t N>
const char* IndexedText(const char* const (&table)[N], int32_t value) {
  if (value >= 0 && static_cast<size_t>(value) < N) return table[value];
  return UnknownText(value);
}

// The i-th u32 word of event data (0 when there is no data).
uint32_t Word(const void* data, size_t index) {
  if (data == nullptr) return 0;
  uint32_t word;
  // Copying the bytes avoids any demand on the alignment or type of the event data. Index 1 reads
  // bytes 4 to 7, so the caller must know that the data reaches that far.
  std::memcpy(&word, static_cast<const uint8_t*>(data) + index * sizeof(uint32_t), sizeof(word));
  return word;
}

}  // namespace

// Compares the code with each entry in turn; -504 gives "TIMEOUT", while -516 lies in the gap
// before -700 and gives "Unknown-516".
const char* PCoIPUtils_ResultToString(int32_t code) {
  for (const CodeText& entry : kResults) {
    if (entry.code == code) return entry.text;
  }
  return UnknownText(code);
}

const char* PCoIPUtils_EventToString(int32_t event) {
  return IndexedText(kEvents, event);
}

const char* PCoIPUtils_CloseReasonToString(int32_t reason) {
  return IndexedText(kCloseReasons, reason);
}

const char* PCoIPUtils_RejectTypeToString(int32_t type) {
  return IndexedText(kRejectTypes, type);
}

const char* PCoIPUtils_ConnectEventToString(int32_t event) {
  return IndexedText(kConnectEvents, event);
}

const char* PCoIPUtils_ConnectStateToString(int32_t state) {
  return IndexedText(kConnectStates, state);
}

// Walks the named bits, clearing each one found from `rest`, so that what remains has no name. For
// 0x18, bit 0x8 adds "CFG_GEN_RECV_RDY" and leaves 0x10, which is appended as ",0x0010".
const char* PCoIPUtils_ConfigFlagsToString(uint32_t flags) {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kFlags[] = {
      {vchan::kCfgPrioLow, "CFG_PRIO_LOW"},
      {vchan::kCfgPrioMed, "CFG_PRIO_MED"},
      {vchan::kCfgPrioHigh, "CFG_PRIO_HIGH"},
      {vchan::kCfgGenRecvRdy, "CFG_GEN_RECV_RDY"},
  };
  // Separate from the buffer of UnknownText, so neither text overwrites the other. All four names
  // with their commas and an eight-digit remainder take 67 characters, so `used` stays well inside
  // the buffer.
  thread_local char buffer[1024];
  size_t used = 0;
  buffer[0] = '\0';
  uint32_t rest = flags;
  bool named = false;
  for (const auto& flag : kFlags) {
    if ((flags & flag.bit) == 0) continue;
    used +=
        std::snprintf(buffer + used, sizeof(buffer) - used, "%s%s", named ? "," : "", flag.name);
    named = true;
    rest &= ~flag.bit;
  }
  // The second condition makes flags of 0 print as "0x0000" instead of an empty text.
  if (rest != 0 || !named) {
    std::snprintf(buffer + used, sizeof(buffer) - used, "%s0x%04X", named ? "," : "", rest);
  }
  return buffer;
}

void PCoIPUtils_LogConnectEvent(const char* functionName, void* /*context*/, uint32_t connectHandle,
                                int32_t event, const void* eventData) {
  // Checked first so that a disabled log level costs no formatting and the event data is not
  // touched.
  if (!LogLevelOn(kLogDebug)) return;
  char line[1024];
  int used = std::snprintf(line, sizeof(line), "event %s - hConnectCB=0x%x  ",
                           PCoIPUtils_ConnectEventToString(event), connectHandle);
  if (used < 0) return;
  // snprintf returns the length it wanted to write, which can exceed the buffer. The clamp keeps
  // `line + at` within bounds and the remaining size from wrapping around; at the limit the size
  // is 0 and nothing more is written.
  size_t at = static_cast<size_t>(used) < sizeof(line) ? static_cast<size_t>(used) : sizeof(line);
  // Null event data reads as word 0 here, so the line then says "CONN_STATE_DISCONNECTED".
  if (event == vchan::kConnectEventConn) {
    std::snprintf(line + at, sizeof(line) - at, "state=%s",
                  PCoIPUtils_ConnectStateToString(static_cast<int32_t>(Word(eventData, 0))));
  } else if (event == vchan::kConnectEventOpen && eventData != nullptr) {
    // Works on a copy so that the name can be terminated in its last byte without writing to the
    // caller's data. Null data takes the last branch instead, since there is nothing to copy.
    VChanConnectOpenEventData open;
    std::memcpy(&open, eventData, sizeof(open));
    open.name[sizeof(open.name) - 1] = '\0';
    std::snprintf(line + at, sizeof(line) - at, "name=%s  capability=%ld", open.name,
                  static_cast<long>(static_cast<int32_t>(open.capability)));
  } else {
    std::snprintf(line + at, sizeof(line) - at, " ");
  }
  WriteLog(functionName, kLogDebug, "%s\n", line);
}

void PCoIPUtils_LogChannelEventEx(const char* functionName, int32_t detail, void* /*context*/,
                                  int32_t channelHandle, int32_t event, const void* eventData) {
  if (!LogLevelOn(kLogDebug)) return;
  char line[1024];
  // The prefix is completed before the details are formatted. An unknown event and an unknown
  // reason share one thread buffer, so within a single snprintf call the second text would replace
  // the first.
  int used = std::snprintf(line, sizeof(line), "event %s - hChannel=%d  ",
                           PCoIPUtils_EventToString(event), channelHandle);
  if (used < 0) return;
  size_t at = static_cast<size_t>(used) < sizeof(line) ? static_cast<size_t>(used) : sizeof(line);
  char* out = line + at;
  size_t room = sizeof(line) - at;
  // Both words are read before the event is examined, so non-null data must span at least eight
  // bytes whatever the event. The cast to int32_t restores the sign: 0xFFFFFE0C prints as -500.
  const long first = static_cast<int32_t>(Word(eventData, 0));
  const long second = static_cast<int32_t>(Word(eventData, 1));
  switch (event) {
    case vchan::kEventOpened:
      std::snprintf(out, room, "capability=%ld", first);
      break;
    case vchan::kEventOpenRejected:
      std::snprintf(out, room, "type=%s  reason=%ld",
                    PCoIPUtils_RejectTypeToString(static_cast<int32_t>(first)), second);
      break;
    case vchan::kEventClosePending:
    case vchan::kEventClosed:
      std::snprintf(out, room, "reason=%s  close_reason=%ld",
                    PCoIPUtils_CloseReasonToString(static_cast<int32_t>(first)), second);
      break;
    case vchan::kEventRecvRdy:
      // Counts are read again as unsigned words, so large values do not print as negative numbers.
      if (detail >= 1) {
        std::snprintf(out, room, "num_dgrams_rdy=%lu num_bytes_rdy=%lu",
                      static_cast<unsigned long>(Word(eventData, 0)),
                      static_cast<unsigned long>(Word(eventData, 1)));
      } else {
        std::snprintf(out, room, "num_dgrams_rdy=%lu",
                      static_cast<unsigned long>(Word(eventData, 0)));
      }
      break;
    case vchan::kEventErrDetected:
      std::snprintf(out, room, "err_code=%ld", first);
      break;
    case vchan::kEventRxDataLost:
      std::snprintf(out, room, "data_size=%lu", static_cast<unsigned long>(Word(eventData, 0)));
      break;
    // Events without a case of their own still get a line, with just the prefix and a blank.
    default:
      std::snprintf(out, room, " ");
      break;
  }
  WriteLog(functionName, kLogDebug, "%s\n", line);
}

void PCoIPUtils_LogChannelEvent(const char* functionName, void* context, int32_t channelHandle,
                                int32_t event, const void* eventData) {
  PCoIPUtils_LogChannelEventEx(functionName, 0, context, channelHandle, event, eventData);
}

bool PCoIPUtils_HasSessionPrefix(const char* name) {
  static constexpr char kPrefix[] = "Session\\";
  if (name == nullptr) return false;
  // The bound leaves out the terminator of kPrefix, so eight characters are compared. "SESSION\x"
  // passes, while "Session" ends at index 7 and fails there, before anything past its end is read.
  for (size_t i = 0; i + 1 < sizeof(kPrefix); ++i) {
    if (name[i] == '\0') return false;
    if (std::tolower(static_cast<unsigned char>(name[i])) !=
        std::tolower(static_cast<unsigned char>(kPrefix[i]))) {
      return false;
    }
  }
  return true;
}

namespace {

// One channel plugin's two names. Lookups run in both directions, but the way back from feature to
// short name is open only where `maps_back` is set.
struct FeatureRow {
  const char* short_name;
  const char* feature;
  bool maps_back;  // GetChannelShortName answers for this feature
};

// The order decides which short name a channel name containing two of them
// gets.
constexpr FeatureRow kFeatures[] = {
    {"Sample", "kyx-sample", true},      {"KYXOverlay", "kyx-overlay", false},
    {"Quilo", "kyx-quilo", true},        {"ZupCommon", "kyx-zupcommon", true},
    {"Printing", "kyx-printing", false}, {"Scanner", "kyx-scanner", false},
    {"UsbRedir", "kyx-usb", false},      {"Clipboard", "kyx-clipboard", false},
    {"AudioIn", "kyx-audio-in", false},
};

// Tries `part` at every position of `text`; for "rpc#sample#1" and "Sample" the match starts at
// offset 4. An empty `text` never matches. The unsigned char casts are needed because tolower is
// undefined for negative values other than EOF.
bool ContainsNoCase(const char* text, const char* part) {
  size_t n = std::strlen(part);
  for (const char* at = text; *at != '\0'; ++at) {
    size_t i = 0;
    while (i < n && at[i] != '\0' &&
           std::tolower(static_cast<unsigned char>(at[i])) ==
               std::tolower(static_cast<unsigned char>(part[i]))) {
      ++i;
    }
    if (i == n) return true;
  }
  return false;
}

}  // namespace

// The outer loop runs over the table, not the name, so row order outweighs position: "QuiloSample"
// gives "Sample". The result has the table's spelling, ready for the exact match in
// PCoIPUtils_GetFeatureName.
const char* PCoIPUtils_FindChannelShortName(const char* channelName) {
  if (channelName == nullptr) return nullptr;
  for (const FeatureRow& row : kFeatures) {
    if (ContainsNoCase(channelName, row.short_name)) return row.short_name;
  }
  return nullptr;
}

const char* PCoIPUtils_GetFeatureName(const char* shortName) {
  if (shortName == nullptr) return nullptr;
  for (const FeatureRow& row : kFeatures) {
    if (std::strcmp(shortName, row.short_name) == 0) return row.feature;
  }
  return nullptr;
}

// A feature without `maps_back` gives null like an unknown one: "UsbRedir" leads to "kyx-usb", but
// "kyx-usb" leads nowhere.
const char* PCoIPUtils_GetChannelShortName(const char* featureName) {
  if (featureName == nullptr) return nullptr;
  for (const FeatureRow& row : kFeatures) {
    if (row.maps_back && std::strcmp(featureName, row.feature) == 0) return row.short_name;
  }
  return nullptr;
}

}  // namespace kyx
