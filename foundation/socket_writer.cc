#include "foundation/socket_writer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/log.h"
#include "foundation/logger_manager.h"
#include "foundation/system_error.h"
#include "platform/clock.h"

namespace kyx {
namespace {

// A host name that resolves to the local machine.
constexpr const char kDefaultRemoteAddress[] = "localhost";

// The syslog header's host field holds at most this many characters.
constexpr size_t kMaxHostNameLength = 15;

}  // namespace

std::string SyslogHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "-";
  // The short name, as the machine calls itself on the local network.
  char* dot = strchr(name, '.');
  if (dot != nullptr) *dot = '\0';
  size_t length = strlen(name);
  if (length == 0 || length > kMaxHostNameLength) return "-";
  return name;
}

// ---------------------------------------------------------------------------
// QXSocket

QXSocket::~QXSocket() {
  if (socket_ >= 0 && close(socket_) != 0) {
    KYX_LOG_ERROR_CODE(SocketErrorCodeFromErrno(errno), kLogError, "QXSocket::~QXSocket()",
                       "Close socket error.\n");
  }
  socket_ = -1;
}

bool QXSocket::Init(int type, int protocol) {
  if (initialized_) {
    KYX_LOG(kLogDebug, "QXSocket::Init()", "QXSocket is already initialized.\n");
    return true;
  }
  socket_ = socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (socket_ < 0) {
    KYX_LOG_ERROR_CODE(SocketErrorCodeFromErrno(errno), kLogError, "QXSocket::Init()",
                       "Socket creation failed.\n");
    return false;
  }
  initialized_ = true;
  return true;
}

bool QXSocket::Connect(const std::string& host, uint16_t port) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    KYX_LOG_ERROR_CODE(SocketErrorCodeFromErrno(errno), kLogError, "QXSocket::Connect()",
                       "Failed to resolve name.\n");
    return false;
  }
  struct sockaddr_in address;
  memcpy(&address, found->ai_addr, sizeof(address));
  freeaddrinfo(found);
  address.sin_port = htons(port);
  if (connect(socket_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    KYX_LOG_ERROR_CODE(SocketErrorCodeFromErrno(errno), kLogError, "QXSocket::Connect()",
                       "Connect failed.\n");
    return false;
  }
  return true;
}

int QXSocket::SendAll(const char* data, int length) {
  if (length < 1) return 0;
  int total = 0;
  while (total < length) {
    ssize_t sent = send(socket_, data + total, static_cast<size_t>(length - total), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // The line about the failure goes to the writers, this socket's own
      // among them: logged at every failure it would fail again at the next
      // flush and keep a receiver-less syslog writer logging about itself
      // for ever. Once per socket tells the story.
      if (!failureLogged_) {
        failureLogged_ = true;
        KYX_LOG_ERROR_CODE(SocketErrorCodeFromErrno(errno), kLogError, "QXSocket::SendAll()",
                           "SendAll() failed.\n");
      }
      return -1;
    }
    total += static_cast<int>(sent);
  }
  return total;
}

// ---------------------------------------------------------------------------
// SocketWriter

SocketWriter::SocketWriter() : LogWriter(kLogWriterSocket), remoteAddress_(kDefaultRemoteAddress) {
  SetBuffering(true);
}

SocketWriter::~SocketWriter() = default;

bool SocketWriter::SetConfig(const std::string& name, const std::string& value) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  if (name.empty() || value.empty()) return false;
  RCPtr<Logger> logger = GetLogger();
  if (logger && logger->started) return false;
  if (strcasecmp(name.c_str(), "remoteAddress") == 0) {
    remoteAddress_ = value;
  } else if (strcasecmp(name.c_str(), "remotePort") == 0) {
    remotePort_ = static_cast<uint16_t>(strtoul(value.c_str(), nullptr, 0) & 0xFFFF);
  }
  return true;
}

bool SocketWriter::GetConfig(const std::string& name, std::string& value) {
  std::lock_guard<QXMutex> hold(GetLogMutex());
  if (strcasecmp(name.c_str(), "remoteAddress") == 0) {
    value = remoteAddress_;
  } else if (strcasecmp(name.c_str(), "remotePort") == 0) {
    char text[16];
    snprintf(text, sizeof(text), "%u", static_cast<unsigned>(remotePort_));
    value = text;
  }
  return true;
}

int SocketWriter::FormatPrefix(char* buffer, int size, const char* /*functionName*/,
                               int /*level*/) {
  if (buffer == nullptr || size < 1) return 0;
  platform::CalendarTime now = platform::UtcTime();
  // Process id, message id and structured data are all left out ("-"): a
  // receiver that found the message right after the message id would read a
  // message beginning with "[" as structured data.
  int length = snprintf(buffer, static_cast<size_t>(size),
                        "<1>1 %04d-%02d-%02dT%02d:%02d:%02d.%03dZ %s %s - - - ", now.year,
                        now.month, now.day, now.hour, now.minute, now.second, now.milliseconds,
                        hostName_.c_str(), appName_.c_str());
  if (length < 0) return 0;
  return length < size ? length : size - 1;
}

bool SocketWriter::OpenOutput() {
  RCPtr<QXSocket> socket(new QXSocket());
  if (!socket->Init(SOCK_DGRAM, IPPROTO_UDP)) return false;
  socket_ = socket;
  if (!socket_->Connect(remoteAddress_, remotePort_)) return false;
  RCPtr<Logger> logger = GetLogger();
  appName_ = logger ? logger->GetBaseName() : std::string();
  if (appName_.empty()) appName_ = "-";
  hostName_ = SyslogHostName();
  return true;
}

bool SocketWriter::WriteOutput(RCPtr<LogMessage> message) {
  if (!IsOpen()) return false;
  if (!socket_) return true;
  const char* text = TextOf(message);
  int length = static_cast<int>(strlen(text));
  return socket_->SendAll(text, length) >= length;
}

bool SocketWriter::CloseOutput() {
  socket_ = nullptr;
  return true;
}

}  // namespace kyx
