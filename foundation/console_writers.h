// Writers to the debugger stream, standard output, standard error and a
// host's log function. None buffers by default; each writes the base line
// (the proxy writer its own prefix).
#ifndef KYX_FOUNDATION_CONSOLE_WRITERS_H_
#define KYX_FOUNDATION_CONSOLE_WRITERS_H_

#include <string>

#include "foundation/log.h"
#include "foundation/log_writer.h"

namespace kyx {

// The debugger stream: lines go to the descriptor a debugger or log viewer
// watches. Here that is the process's standard error when a debugger is
// attached (TracerPid in /proc/self/status), and nowhere otherwise, as with
// the platform's debugger output without a listener.
class DebugWriter : public LogWriter {
 public:
  DebugWriter() : LogWriter(kLogWriterDebug) {}

 protected:
  // Looks once whether a debugger is attached.
  bool OpenOutput() override;
  bool WriteOutput(RCPtr<LogMessage> message) override;
  bool CloseOutput() override { return true; }

 private:
  bool attached_ = false;
};

class StdOutWriter : public LogWriter {
 public:
  StdOutWriter() : LogWriter(kLogWriterStdOut) {}

 protected:
  bool OpenOutput() override { return true; }
  bool WriteOutput(RCPtr<LogMessage> message) override;
  bool CloseOutput() override { return true; }
};

class StdErrWriter : public LogWriter {
 public:
  StdErrWriter() : LogWriter(kLogWriterStdErr) {}

 protected:
  bool OpenOutput() override { return true; }
  bool WriteOutput(RCPtr<LogMessage> message) override;
  bool CloseOutput() override { return true; }
};

// Forwards lines to a host's log function. Its prefix "@PROXY/<level digit>
// <function name>/" carries level and function to WriteOutput, which calls
// the host with them; a text without it (the dropped-lines text) reaches the
// host with an empty name and level 0. Without a host function every line is
// dropped (WriteOutput false). Nothing in the service sets one; a host that
// wants it calls SetHostLogFunction before the logger starts.
class ProxyWriter : public LogWriter {
 public:
  ProxyWriter() : LogWriter(kLogWriterProxy) {}
  int FormatPrefix(char* buffer, int size, const char* functionName, int level) override;
  // Under the log mutex.
  void SetHostLogFunction(LogFunction function) { hostLogFunction_ = function; }

 protected:
  bool OpenOutput() override { return true; }
  bool WriteOutput(RCPtr<LogMessage> message) override;
  // Clears the host function.
  bool CloseOutput() override;

 private:
  LogFunction hostLogFunction_ = nullptr;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_CONSOLE_WRITERS_H_
