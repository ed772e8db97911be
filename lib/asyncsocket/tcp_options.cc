// Options, address queries and close options of a TCP socket.
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "lib/asyncsocket/tcp_socket.h"
#include "lib/misc/err.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"

using kyx::platform::SocketAddress;
using kyx::platform::SocketLastError;

namespace {

// Serves option, address and close-option requests for a TCP socket. Set and get check the layer
// first, then handle the low-latency flag of the library layer themselves, pass a short list of
// options to the OS and refuse the rest with ASOCKERR_INVAL. Address queries use the socket's own
// fd; those for the local IP string and the port fall back on the listeners when it is -1. A
// failed OS option call leaves its error in lastError for AsyncTCPSocketGetLastError, while failed
// address queries do not touch it.
constexpr uint32_t kLibraryLayer = 66535;  // 0x103E7, the library's own layer
constexpr uint32_t kOptionLowLatency = 0;

// The last line does not check the layer itself. Callers run LayerSupported first and rule out
// kLibraryLayer, so only layer 6 gets that far.
bool IsOsOption(uint32_t layer, uint32_t option) {
  if (layer == static_cast<uint32_t>(kyx::platform::kLevelSocket)) {
    return option == static_cast<uint32_t>(kyx::platform::kOptionSendBuffer) ||
           option == static_cast<uint32_t>(kyx::platform::kOptionReceiveBuffer);
  }
  return option == 1;  // TCP no-delay at layer 6
}

bool LayerSupported(uint32_t layer) {
  return layer == 6 || layer == static_cast<uint32_t>(kyx::platform::kLevelSocket) ||
         layer == kLibraryLayer;
}

int RefuseLayer(AsyncTCPSocket* s, const char* fn, int l, int o) {
  AsyncSocketLog(s, "%s: Option layer [%d] (option [%d]) is not supported for TCP socket.\n", fn, l,
                 o);
  return ASOCKERR_INVAL;
}

// The outcome of the OS call of a set or a get (`rc` its result, read before
// anything else can change the socket error); `done` and `verb` name the
// operation in the log ("set"/"set" or "got"/"get").
int ReportOsOption(AsyncTCPSocket* s, const char* fn, const char* done, const char* verb, int l,
                   int o, int rc) {
  if (rc == 0) {
    AsyncSocketLog(s,
                   "%s: Option layer/level [%d], option/name [%d]: successfully %s OS option "
                   "for TCP socket.\n",
                   fn, l, o, done);
    return ASOCKERR_SUCCESS;
  }
  // Only a failure writes lastError; a later success leaves the old value standing.
  int err = SocketLastError();
  s->lastError = static_cast<uint32_t>(err);
  AsyncSocketLog(s,
                 "%s: Option layer/level [%d], option/name [%d]: could not %s OS option for TCP "
                 "socket; error [%d: %s].\n",
                 fn, l, o, verb, err, Err_CodeToString(static_cast<Err_Number>(err)));
  return ASOCKERR_GENERIC;
}

int RefuseOption(AsyncTCPSocket* s, const char* fn, const char* verb, int l, int o) {
  AsyncSocketLog(s,
                 "%s: Option layer/level [%d], option/name [%d]: could not %s OS option for TCP "
                 "socket; option not supported.\n",
                 fn, l, o, verb);
  return ASOCKERR_INVAL;
}

// The OS socket whose local address a socket has: its own, or a listener's
// IPv6 then IPv4 one.
int AddressFd(AsyncTCPSocket* s, bool sixFirst) {
  // A listener that is missing or has fd -1 is passed over, so one open listener is enough
  // whichever family comes first.
  if (s->fd != -1) return s->fd;
  AsyncTCPSocket* first = sixFirst ? s->listener6 : s->listener4;
  AsyncTCPSocket* second = sixFirst ? s->listener4 : s->listener6;
  if (first != nullptr && first->fd != -1) return first->fd;
  if (second != nullptr && second->fd != -1) return second->fd;
  return -1;
}

// Warns under one fixed name, so the log line alone does not tell whether the port or the IP
// string was asked for.
bool GetAddr(AsyncTCPSocket* s, int fd, SocketAddress* address) {
  if (fd == -1 || kyx::platform::SocketLocalAddress(fd, address) != 0) {
    AsyncSocketWarn(s, "%s: could not locate socket.\n", "AsyncTCPSocketGetAddr");
    return false;
  }
  return true;
}

}  // namespace

int AsyncTCPSocketSetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, const void* value,
                            uint32_t valueLen) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  const char* fn = "AsyncTCPSocketSetOption";
  int l = static_cast<int>(layer), o = static_cast<int>(option);
  if (!LayerSupported(layer)) return RefuseLayer(s, fn, l, o);
  // Only the first byte of value counts, and anything but 0 is stored as 1, so a byte of 5 reads
  // back as 1. A null or empty value falls through to RefuseOption.
  if (layer == kLibraryLayer && option == kOptionLowLatency && value != nullptr && valueLen >= 1) {
    s->sendLowLatencyMode = *static_cast<const int8_t*>(value) != 0 ? 1 : 0;
    AsyncSocketLog(s, "%s: sendLowLatencyMode set to [%d].\n", fn, s->sendLowLatencyMode);
    return ASOCKERR_SUCCESS;
  }
  if (layer != kLibraryLayer && IsOsOption(layer, option)) {
    const int rc = kyx::platform::SocketSetOption(s->fd, l, o, value, static_cast<int>(valueLen));
    return ReportOsOption(s, fn, "set", "set", l, o, rc);
  }
  return RefuseOption(s, fn, "set", l, o);
}

int AsyncTCPSocketGetOption(AsyncSocket* asock, uint32_t layer, uint32_t option, void* value,
                            int32_t* valueLen) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  const char* fn = "AsyncTCPSocketGetOption";
  int l = static_cast<int>(layer), o = static_cast<int>(option);
  if (!LayerSupported(layer)) return RefuseLayer(s, fn, l, o);
  // Needs room for one byte. A caller that offers 4 gets one byte written and *valueLen set to 1.
  if (layer == kLibraryLayer && option == kOptionLowLatency && value != nullptr &&
      valueLen != nullptr && *valueLen >= 1) {
    *static_cast<int8_t*>(value) = s->sendLowLatencyMode;
    *valueLen = 1;
    AsyncSocketLog(s, "%s: sendLowLatencyMode is [%d].\n", fn, s->sendLowLatencyMode);
    return ASOCKERR_SUCCESS;
  }
  if (layer != kLibraryLayer && IsOsOption(layer, option)) {
    int len = valueLen != nullptr ? *valueLen : 0;
    const int rc = kyx::platform::SocketGetOption(s->fd, l, o, value, &len);
    if (rc == 0) *valueLen = len;
    return ReportOsOption(s, fn, "got", "get", l, o, rc);
  }
  return RefuseOption(s, fn, "get", l, o);
}

// The option calls above store OS error numbers here, not ASOCKERR codes, and reading does not
// clear the value.
int AsyncTCPSocketGetLastError(AsyncSocket* asock) {
  return static_cast<int>(static_cast<AsyncTCPSocket*>(asock)->lastError);
}

int AsyncTCPSocketGetFd(AsyncSocket* asock) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  // With both listeners open this picks the IPv4 fd, whereas AsyncTCPSocketGetPort asks the IPv6
  // one first.
  if (s->fd != -1) return s->fd;
  if (s->listener4 != nullptr && s->listener4->fd != -1) return s->listener4->fd;
  if (s->listener6 != nullptr && s->listener6->fd != -1) return s->listener6->fd;
  return -1;
}

// On success *ipStr is a heap copy that the caller has to free; on failure it is left as it was. A
// socket in CB_CANCELLED is refused like a closed one, since only CONNECTED passes.
int AsyncTCPSocketGetRemoteIPStr(AsyncSocket* asock, char** ipStr) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  if (s->state != ASYNCSOCKET_STATE_CONNECTED || ipStr == nullptr ||
      (s->remoteAddr.length != sizeof(sockaddr_in) &&
       s->remoteAddr.length != sizeof(sockaddr_in6))) {
    return ASOCKERR_GENERIC;
  }
  std::string host;
  if (kyx::platform::SocketNumericHost(s->remoteAddr, &host) != 0) return ASOCKERR_GENERIC;
  *ipStr = Util_SafeStrdup(host.c_str());
  return ASOCKERR_SUCCESS;
}

int AsyncTCPSocketGetINETIPStr(AsyncSocket* asock, int family, char** ipStr) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  int fd = s->fd;
  if (fd == -1) {
    // Family 0 means either one, and a listener then prefers IPv6. Asking for IPv4 when only
    // listener6 exists ends in ASOCKERR_INVAL.
    if ((family == 0 || family == kyx::platform::kFamilyInet6) && s->listener6 != nullptr) {
      fd = s->listener6->fd;
    } else if ((family == 0 || family == kyx::platform::kFamilyInet) && s->listener4 != nullptr) {
      fd = s->listener4->fd;
    } else {
      return ASOCKERR_INVAL;
    }
  }
  SocketAddress address;
  if (!GetAddr(s, fd, &address)) return ASOCKERR_GENERIC;
  // A socket with its own fd shows its family only now: asking an IPv4 socket for its IPv6 address
  // fails here.
  if (family != 0 && address.family() != family) return ASOCKERR_INVAL;
  if (ipStr == nullptr) {
    AsyncSocketWarn(s, "%s: Output string is not usable.\n", "AsyncTCPSocketGetINETIPStr");
    return ASOCKERR_INVAL;
  }
  std::string host;
  if (kyx::platform::SocketNumericHost(address, &host) != 0) {
    AsyncSocketWarn(s, "%s: could not find IP address.\n", "AsyncTCPSocketGetINETIPStr");
    return ASOCKERR_GENERIC;
  }
  *ipStr = Util_SafeStrdup(host.c_str());
  return ASOCKERR_SUCCESS;
}

int AsyncTCPSocketGetPort(AsyncSocket* asock) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  int fd = AddressFd(s, true);
  if (fd == -1) return -1;
  SocketAddress address;
  if (!GetAddr(s, fd, &address)) return -1;
  if (address.family() != kyx::platform::kFamilyUnspecified) return address.port();
  uint32_t port = 0;  // another family: the word at offset 4
  // The length check keeps bytes 4 to 7 inside the address, and a shorter one gives port 0. The
  // word is copied as it stands, with no byte swap.
  if (address.length >= 8) memcpy(&port, reinterpret_cast<const uint8_t*>(&address.storage) + 4, 4);
  return static_cast<int>(port);
}

int AsyncTCPSocketSetCloseOptions(AsyncSocket* asock, uint32_t flushOnCloseMs,
                                  AsyncSocketCloseCallback closeCb) {
  // A close callback is not supported here: passing one trips VERIFY instead of returning an
  // error.
  VERIFY(closeCb == nullptr);
  // Takes effect in AsyncTCPSocketClose, where 0 means no flush and any other value is handed to
  // the flush as its time limit.
  static_cast<AsyncTCPSocket*>(asock)->flushOnCloseMs = flushOnCloseMs;
  return ASOCKERR_SUCCESS;
}

namespace {

// The 16-byte address form of the local socket family of the pair device:
// port at offset 4, context id at offset 8.
int QelmAddr(const SocketAddress& address, uint32_t* cid, uint32_t* port) {
  // Has to come before the copies, which read bytes 4 to 11. Either output pointer may be null,
  // and when 1 is returned neither output has been written.
  if (address.length != 16) return 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address.storage);
  if (port != nullptr) memcpy(port, bytes + 4, 4);
  if (cid != nullptr) memcpy(cid, bytes + 8, 4);
  return 0;
}

}  // namespace

// Returns 0 or 1, not an ASOCKERR code. Only the socket's own fd is asked, so a socket that merely
// holds listeners gets 1.
int AsyncTCPSocketGetLocalQelmAddr(AsyncSocket* asock, uint32_t* cid, uint32_t* port) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  SocketAddress address;
  if (s->fd == -1 || kyx::platform::SocketLocalAddress(s->fd, &address) != 0) return 1;
  return QelmAddr(address, cid, port);
}

int AsyncTCPSocketGetRemoteQelmAddr(AsyncSocket* asock, uint32_t* cid, uint32_t* port) {
  auto* s = static_cast<AsyncTCPSocket*>(asock);
  SocketAddress address;
  // Asks the OS for the peer instead of using remoteAddr, so the answer does not depend on the
  // state field.
  if (s->fd == -1 || kyx::platform::SocketPeerAddress(s->fd, &address) != 0) return 1;
  return QelmAddr(address, cid, port);
}
