/*
 * Sets and checks the options of an FEC socket and supplies the small helpers its handshake and
 * logging need. A caller fills the structure with the defaults, overrides fields, and then has it
 * verified before the sizes are relied on. The helpers are stateless: they turn a state into its
 * name, an address length into a family, and random bytes into starting numbers.
 */
#include "lib/misc/hostinfo.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/udpfec/fec_format.h"
#include "lib/udpfec/fec_socket.h"

void FECSocket_DefaultOptions(FECSocketOptions* options) {
  options->maxLowLevelPacketSize = kFECDefaultPacketSize;
  options->maxWindowSize = kFECDefaultWindow;
  options->keepaliveSec = kFECDefaultKeepaliveSec;
  options->hmacAlgo = 0;
  options->dscpIPv4 = kFECDscpUnset;
  options->dscpIPv6 = kFECDscpUnset;
}

bool FECSocketVerifyOptions(const FECSocketOptions* o) {
  const uint32_t size = o->maxLowLevelPacketSize;
  const uint32_t window = o->maxWindowSize;
  // All conditions are evaluated before the loop runs, so one call logs each failed check in table
  // order instead of stopping at the first. They overlap: size 0 fails both the first and the
  // minimum check. The multiple-of-4 entry tests for size below the overhead first, because the
  // unsigned subtraction would wrap; 1200 - 44 = 1156 passes.
  const struct {
    bool ok;
    const char* text;
  } checks[] = {
      {size > 0, "maxLowLevelPacketSize > 0"},
      {size <= MAX_PACKET_SIZE, "maxLowLevelPacketSize <= MAX_PACKET_SIZE"},
      {window >= 1 && window <= (1u << 31), "maxWindowSize: between [1, (1 << 31)] inclusive"},
      {(window & (window - 1)) == 0, "maxWindowSize: is power of 2"},
      {o->hmacAlgo >= 0 && o->hmacAlgo < 5,
       "HMAC Hash algorithm: must be a valid SSLThumbprintType"},
      {window <= kFECMaxWindow,
       "maxWindowSize: at most 512, the reach of the 10-bit window fields"},
      {size >= kFECMinPacketSize, "maxLowLevelPacketSize >= 49"},
      {size < kFECOverhead || (size - kFECOverhead) % 4 == 0,
       "maxLowLevelPacketSize - 44: a multiple of 4"},
  };
  bool valid = true;
  for (const auto& c : checks) {
    if (!c.ok) {
      TOVA_Warning("Verifying socket option integrity: check [%s] is false.\n", c.text);
      valid = false;
    }
  }
  return valid;
}

const char* FECSocketStateName(uint32_t state) {
  static const char* const kNames[] = {"UNINITIALIZED", "CLOSED",      "LISTEN",     "SYN_SENT",
                                       "SYN_RECEIVED",  "ESTABLISHED", "CLOSE_WAIT", "LAST_ACK",
                                       "FIN_WAIT_1",    "FIN_WAIT_2",  "CLOSING",    "TIME_WAIT",
                                       "PARENT"};
  // kNames is indexed by the state's value, so its order must follow the state constants, with
  // FEC_PARENT last.
  VERIFY(state <= FEC_PARENT);
  return kNames[state];
}

int FECSocketGetAddrFamilyFromAddr(size_t addressLength) {
  if (addressLength == 16) return 2;
  if (addressLength == 28) return 23;
  TOVA_Warning("%s: Unsuppported addrFamily %d\n", "FECSocketGetAddrFamilyFromAddr",
               static_cast<int>(addressLength));
  return 0;
}

bool FECSocketChooseInitialSequenceNumbers(uint32_t* pktNumBase, uint32_t* iss) {
  for (;;) {
    uint64_t random = 0;
    if (!RandomBytesWin32(sizeof(random), &random)) {
      TOVA_Warning("%s: Failed to generate random iss values\n",
                   "FECSocketChooseInitialSequenceNumbers");
      *pktNumBase = 0;
      *iss = 0;
      return false;
    }
    *pktNumBase = static_cast<uint32_t>(random);
    *iss = static_cast<uint32_t>(random >> 32) & kFECSeqMask;
    // Zero is refused for both numbers, so a draw with either half zero is thrown away and both
    // are drawn again.
    if (*pktNumBase != 0 && *iss != 0) return true;
  }
}
