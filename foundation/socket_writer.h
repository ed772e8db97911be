// The syslog writer: every line as one UDP datagram in the RFC 5424 form
//   <1>1 2024-03-05T13:07:09.042Z host app - - message\n
// (always UTC; priority 1, version 1, the host name, the logger's base name
// as the application; no process or message id), to "remoteAddress" and
// "remotePort" (default: the local machine, port 514). It buffers by default:
// datagrams leave on the logging poll thread once per flush.
#ifndef KYX_FOUNDATION_SOCKET_WRITER_H_
#define KYX_FOUNDATION_SOCKET_WRITER_H_

#include <cstdint>
#include <string>

#include "foundation/log_writer.h"
#include "foundation/rc_object.h"

namespace kyx {

// The small IPv4 socket of the syslog writer. Used by one writer at a time.
class QXSocket : public RCObject {
 public:
  QXSocket() = default;
  // Creates an IPv4 socket of the type and protocol (true at once when
  // already initialised). Logs "Socket creation failed." on failure.
  bool Init(int type, int protocol);
  // Resolves the host (first IPv4 address) and connects (for a datagram
  // socket: fixes the destination). Logs "Failed to resolve name." or
  // "Connect failed." on failure.
  bool Connect(const std::string& host, uint16_t port);
  // Sends the whole buffer, continuing after partial sends. Returns the
  // length, 0 for a length below 1, or the negative result of a failed send
  // (the first failure of the socket logged "SendAll() failed.").
  int SendAll(const char* data, int length);
  bool IsInitialized() const { return initialized_; }

 protected:
  // Closes the socket ("Close socket error." when that fails).
  ~QXSocket() override;

 private:
  int socket_ = -1;
  bool initialized_ = false;
  bool failureLogged_ = false;
};

class SocketWriter : public LogWriter {
 public:
  // Buffering on; the local machine's loopback name and port 514.
  SocketWriter();

  // "remoteAddress", "remotePort" (strtoul with base detection, low 16
  // bits). False for an empty name or value and once the logger started.
  bool SetConfig(const std::string& name, const std::string& value) override;
  // "remoteAddress", "remotePort" ("%u"); true, unknown names unchanged.
  bool GetConfig(const std::string& name, std::string& value) override;
  // The syslog header in place of the base prefix.
  int FormatPrefix(char* buffer, int size, const char* functionName, int level) override;

  const std::string& GetAppName() const { return appName_; }

 protected:
  ~SocketWriter() override;
  bool OpenOutput() override;
  bool WriteOutput(RCPtr<LogMessage> message) override;
  bool CloseOutput() override;

 private:
  std::string appName_;
  std::string hostName_ = "-";  // read once when the writer opens
  std::string remoteAddress_;
  uint16_t remotePort_ = 514;
  RCPtr<QXSocket> socket_;
};

// The host name of the syslog header: the machine's short name when it
// fits in 15 characters, else "-".
std::string SyslogHostName();

}  // namespace kyx

#endif  // KYX_FOUNDATION_SOCKET_WRITER_H_
