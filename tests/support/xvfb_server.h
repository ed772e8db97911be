// An X server for one test process: Xvfb on a display number it picks
// itself (-displayfd), without TCP, stopped by pid when the object goes and
// in any case when the process that started it ends (keep the object in a
// static that is destroyed at exit, and start it on the main thread);
// and the python3-xlib peer (x_peer.py), an independent client driven by
// one command a line.
#ifndef KYX_TESTS_SUPPORT_XVFB_SERVER_H_
#define KYX_TESTS_SUPPORT_XVFB_SERVER_H_

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kyx::testing {

class XvfbServer {
 public:
  // Starts the server (screen width x height x 24) and waits until it
  // accepts clients; null with *error set when it cannot.
  static std::unique_ptr<XvfbServer> Start(int width, int height, std::string* error);
  // Xephyr (xserver-xephyr) as a client of the server `host` (":N"), with
  // RandR screen resizing; the same contract.
  static std::unique_ptr<XvfbServer> StartNested(const std::string& host, int width, int height,
                                                 std::string* error);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  XvfbServer() = default;
  static std::unique_ptr<XvfbServer> Launch(const char* program, std::vector<std::string> args,
                                            const char* hostDisplay, std::string* error);
  pid_t pid_ = -1;
  std::string display_;
};

// The peer process; its display is $DISPLAY when it starts.
class XPeer {
 public:
  // Starts `python3 script`; null with *error set when it cannot.
  static std::unique_ptr<XPeer> Start(const std::string& python, const std::string& script,
                                      std::string* error);
  ~XPeer();
  XPeer(const XPeer&) = delete;
  XPeer& operator=(const XPeer&) = delete;

  // Sends one command and returns its one answer line (without the line
  // end); "error peer gone" when the peer has ended.
  std::string Ask(const std::string& command);
  // The number after "ok " of an answer (0 when the answer is not ok).
  uint32_t AskId(const std::string& command);
  pid_t pid() const { return pid_; }

 private:
  XPeer() = default;
  pid_t pid_ = -1;
  FILE* in_ = nullptr;   // to the peer
  FILE* out_ = nullptr;  // from the peer
};

}  // namespace kyx::testing

#endif  // KYX_TESTS_SUPPORT_XVFB_SERVER_H_
