// The FEC asynchronous socket's options, address texts, last error and
// statistics.
#include <algorithm>
#include <cstring>
#include <string>

#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/udpfec/fec_async_socket_internal.h"
#include "platform/socket.h"

using kyx::platform::SocketAddress;

namespace {

// Answers the option, address, port, error and statistics calls of an asynchronous socket by
// passing them to the FEC socket it wraps. Each call casts the generic handle without a check, so
// it must be given an FEC asynchronous socket. The low-latency flag lives in the wrapper and works
// without a FEC socket; the other answers need fecSocket, and when it is null, as after a close,
// the caller gets an error code, -1 for the port or 0 for the last error.
FECAsyncSocket* Fec(AsyncSocket* asock) {
  return static_cast<FECAsyncSocket*>(asock);
}

// Gives the same code as a bad value or length does, so only the warning tells a caller that the
// option itself was refused.
int Unsupported(const char* fn, uint32_t layer, uint32_t option) {
  TOVA_Warning("%s: Option layer [%d] (option [%d]) is not supported for UDPFEC socket.\n", fn,
               static_cast<int>(layer), static_cast<int>(option));
  return ASOCKERR_INVAL;
}

}  // namespace

int FECAsyncSocketSetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, const void* value,
                            uint32_t valueLen) {
  FECAsyncSocket* s = Fec(asock);
  const char* fn = "FECAsyncSocketSetOption";
  if (layer != kFECAsyncOptionLayer ||
      (option != kFECAsyncOptionLowLatency && option != kFECAsyncOptionDscp)) {
    return Unsupported(fn, layer, option);
  }
  if (value == nullptr) return ASOCKERR_INVAL;
  if (option == kFECAsyncOptionLowLatency) {
    if (valueLen < 1) return ASOCKERR_INVAL;
    // Only the first byte counts, whatever valueLen says, and it is reduced to 0 or 1: a 5 is
    // stored as 1.
    s->sendLowLatencyMode = *static_cast<const uint8_t*>(value) != 0 ? 1 : 0;
    return ASOCKERR_SUCCESS;
  }
  // The DSCP value is kept by the FEC socket alone, so it cannot be set ahead of one; the length
  // must be exactly four bytes.
  if (valueLen != sizeof(uint32_t) || s->fecSocket == nullptr) return ASOCKERR_INVAL;
  uint32_t dscp;
  // Copied rather than dereferenced, since value may not be aligned for a uint32_t.
  memcpy(&dscp, value, sizeof(dscp));
  return FECSocket_SetDscp(s->fecSocket, dscp) ? ASOCKERR_SUCCESS : ASOCKERR_GENERIC;
}

int FECAsyncSocketGetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, void* value,
                            int32_t* valueLen) {
  FECAsyncSocket* s = Fec(asock);
  const char* fn = "FECAsyncSocketGetOption";
  if (layer != kFECAsyncOptionLayer ||
      (option != kFECAsyncOptionLowLatency && option != kFECAsyncOptionDscp)) {
    return Unsupported(fn, layer, option);
  }
  if (value == nullptr || valueLen == nullptr) return ASOCKERR_INVAL;
  if (option == kFECAsyncOptionLowLatency) {
    // valueLen goes in as the room in value and comes out as the bytes written.
    if (*valueLen < 1) return ASOCKERR_INVAL;
    *static_cast<uint8_t*>(value) = s->sendLowLatencyMode;
    *valueLen = 1;
    return ASOCKERR_SUCCESS;
  }
  // Unlike the setter, this accepts a larger buffer: 16 goes in, 4 comes out. The signed cast
  // keeps a negative length from being compared as a huge unsigned one.
  if (*valueLen < static_cast<int32_t>(sizeof(uint32_t)) || s->fecSocket == nullptr) {
    return ASOCKERR_INVAL;
  }
  const uint32_t dscp = FECSocket_GetDscp(s->fecSocket);
  memcpy(value, &dscp, sizeof(dscp));
  *valueLen = sizeof(dscp);
  return ASOCKERR_SUCCESS;
}

int FECAsyncSocketGetLastError(AsyncSocket* asock) {
  FECAsyncSocket* s = Fec(asock);
  return s->fecSocket != nullptr ? FECSocket_GetLastError(s->fecSocket) : 0;
}

int FECAsyncSocketGetRemoteIPStr(AsyncSocket* asock, char** ipStr) {
  FECAsyncSocket* s = Fec(asock);
  const char* fn = "FECAsyncSocketGetRemoteIPStr";
  SocketAddress address;
  if (s->fecSocket == nullptr || FECSocket_GetRemoteAddr(s->fecSocket, &address) != 0) {
    TOVA_Warning("%s: FECSocket_GetRemoteAddr failed.\n", fn);
    return ASOCKERR_GENERIC;
  }
  // The numeric form comes as UTF-8 already: nothing to convert.
  std::string host;
  // A null ipStr is noticed only here, after the address lookup, and is reported like a failed
  // conversion. On failure *ipStr is left as it was.
  if (ipStr == nullptr || kyx::platform::SocketNumericHost(address, &host) != 0) {
    TOVA_Warning("%s: could not find IP address.\n", fn);
    return ASOCKERR_GENERIC;
  }
  *ipStr = Util_SafeStrdup(host.c_str());
  return ASOCKERR_SUCCESS;
}

int FECAsyncSocketGetINETIPStr(AsyncSocket* asock, int family, char** ipStr) {
  FECAsyncSocket* s = Fec(asock);
  const char* fn = "FECAsyncSocketGetINETIPStr";
  if (ipStr == nullptr) {
    AsyncSocketWarn(s, "%s: Output string is not usable.\n", fn);
    return ASOCKERR_INVAL;
  }
  SocketAddress address;
  if (s->fecSocket == nullptr || FECSocket_GetLocalAddr(s->fecSocket, &address) != 0) {
    return ASOCKERR_GENERIC;
  }
  // The family is a filter, not a choice between addresses: asking for IPv6 on an IPv4 socket
  // fails, and kFamilyUnspecified takes either.
  if (family != kyx::platform::kFamilyUnspecified && family != address.family()) {
    return ASOCKERR_INVAL;
  }
  std::string host;
  if (kyx::platform::SocketNumericHost(address, &host) != 0) {
    AsyncSocketWarn(s, "%s: could not find IP address.\n", fn);
    return ASOCKERR_GENERIC;
  }
  *ipStr = Util_SafeStrdup(host.c_str());
  return ASOCKERR_SUCCESS;
}

int FECAsyncSocketGetPort(AsyncSocket* asock) {
  FECAsyncSocket* s = Fec(asock);
  const char* fn = "FECAsyncSocketGetPort";
  SocketAddress address;
  // Preset for the warning below: with no FEC socket the condition stops before err is assigned.
  int err = kyx::platform::kSocketNotSocket;
  if (s->fecSocket == nullptr || (err = FECSocket_GetLocalAddr(s->fecSocket, &address)) != 0) {
    TOVA_Warning("%s: FECSocket_GetLocalAddr failed with ERROR: 0x%x.\n", fn,
                 static_cast<unsigned>(err));
    return -1;
  }
  if (address.family() == kyx::platform::kFamilyUnspecified) {
    TOVA_Warning("%s: could not find IP address and port.\n", fn);
    return -1;
  }
  return address.port();
}

int FECAsyncSocketGetStats(AsyncSocket* asock, AsyncSocketNetworkStats* stats) {
  FECAsyncSocket* s = Fec(asock);
  if (stats == nullptr || s->fecSocket == nullptr) return ASOCKERR_INVAL;
  int bdp = 0, rtt = 0, rttVar = 0, unsent = 0, outstanding = 0;
  double loss = 0;
  // Filled into locals first, so that a failure leaves the caller's stats untouched.
  if (FECSocket_GetStats(s->fecSocket, &bdp, &rtt, &rttVar, &unsent, &outstanding, &loss) != 0) {
    return ASOCKERR_GENERIC;
  }
  // Adds the bytes still in the wrapper's own queue: 1000 unsent in the FEC socket plus an entry
  // of 500 with 200 taken make 1300. Summed in 64 bits, so a long queue cannot wrap before the
  // clamp below.
  uint64_t queued = static_cast<uint32_t>(unsent);
  for (const FECAsyncSendEntry* e = s->sendHead; e != nullptr; e = e->next) {
    queued += static_cast<uint32_t>(e->len - e->taken);
  }
  stats->bandwidthDelayProduct = static_cast<uint32_t>(bdp);
  stats->rttMs = static_cast<uint32_t>(rtt);
  stats->rttVarMs = static_cast<uint32_t>(rttVar);
  stats->queuedBytes = static_cast<uint32_t>(std::min<uint64_t>(queued, UINT32_MAX));
  stats->outstandingBytes = static_cast<uint32_t>(outstanding);
  stats->lossRatePercent = loss;
  return ASOCKERR_SUCCESS;
}
