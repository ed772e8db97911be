// jex-client: the display client of one Flurn session on this machine.
//
//   jex-client [--service /abs/path/libkyxService.so] [--args TEXT]
//              [--flurn N] [--folder DIR] [--serialized-id ID]
//              [--version MAJOR.MINOR] [--no-ruvo] [--ruvo-port PORT] [--ruvo-gateway]
//
// Without --service the library is the one registered in the machine
// registry under "SOFTWARE\Teradici\Client\VChan\Plugins\kyxService" (value
// "dll", an absolute path). Starts the Flurn session's host, loads the
// library, calls its JEX_Start(version, getApi) (version 1.2 unless given),
// connects the session and prints "jex-client: ready". It then runs until
// SIGTERM, SIGINT or the end of stdin, and obeys control lines from stdin:
//   disconnect | connect | drop-channel NAME | drop-agent PID | split N |
//   delay-complete MS | channels | quit
// and, for message channels (this display client as a member of the Flurn
// session's groups): msg-open NAME FEATURE | msg-send NAME TARGET TEXT
// (TARGET a member id or "all") | msg-close NAME | msg-list. It prints
// "msg-opened NAME ID" once a membership is open and, for every message it
// receives, "msg-recv NAME SOURCE DESTINATION TEXT" (DESTINATION "all" for
// everybody; bytes outside printable ASCII, and '\', as \xHH).
// With --ruvo-gateway it also runs the session's RUVO gateway on
// --ruvo-port (0: any; printed as "jex-client: ruvo gateway 127.0.0.1:P")
// and obeys: ruvo-advertise PORT (the flow information names PORT, e.g. a
// relay in front; 0: the gateway's own) | ruvo-drop on|off | ruvo-counts
// On the way out it calls JEX_Stop and stops the host.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "hosts/jex/client_host.h"
#include "hosts/jex/jex_api.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: jex-client [--service /abs/path/lib.so] [--args TEXT] [--flurn N] "
               "[--folder DIR] [--serialized-id ID] [--version MAJOR.MINOR] [--no-ruvo] "
               "[--ruvo-port PORT] [--ruvo-gateway]\n");
  return 2;
}

std::mutex g_stdout_mu;  // replies and received messages come from two threads

void Reply(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_stdout_mu);
  std::fprintf(stdout, "jex-client: %s\n", line.c_str());
  std::fflush(stdout);
}

constexpr uint64_t kAllMembers = ~0ull;

std::string MemberText(uint64_t id) {
  return id == kAllMembers ? "all" : std::to_string(id);
}

// A message's bytes on one line: printable ASCII as it is, the rest (and
// '\') escaped.
std::string Escaped(const std::string& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

void PrintMsgEvent(const kyx::jex::JexClientHost::MsgEvent& event) {
  if (event.opened) {
    Reply("msg-opened " + event.name + " " + std::to_string(event.id));
    return;
  }
  Reply("msg-recv " + event.name + " " + MemberText(event.source) + " " +
        MemberText(event.destination) + " " + Escaped(event.data));
}

bool ParseMember(const std::string& text, uint64_t* out) {
  if (text == "all") {
    *out = kAllMembers;
    return true;
  }
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != value) return false;
    value = next;
  }
  *out = value;
  return true;
}

bool ParseU32(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// Runs one control line; false for "quit".
bool Control(kyx::jex::JexClientHost& host, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd >> arg;
  uint32_t number = 0;
  if (cmd.empty()) return true;
  if (cmd == "quit") return false;
  if (cmd == "connect") {
    host.ConnectSession();
    Reply("connected");
  } else if (cmd == "disconnect") {
    host.DisconnectSession();
    Reply("disconnected");
  } else if (cmd == "drop-channel" && !arg.empty()) {
    Reply(host.DropChannel(arg) ? "dropped " + arg : "no channel " + arg);
  } else if (cmd == "drop-agent" && ParseU32(arg, &number)) {
    Reply("dropped " + std::to_string(host.DropAgent(number)) + " links");
  } else if (cmd == "split" && ParseU32(arg, &number)) {
    host.SetSplit(number);
    Reply("split " + std::to_string(number));
  } else if (cmd == "delay-complete" && ParseU32(arg, &number)) {
    host.SetCompletionDelay(number);
    Reply("delay-complete " + std::to_string(number));
  } else if (cmd == "ruvo-advertise" && ParseU32(arg, &number) && number <= 0xFFFF) {
    host.SetRuvoAdvertisedPort(static_cast<uint16_t>(number));
    Reply("ruvo-advertise " + std::to_string(number));
  } else if (cmd == "ruvo-drop" && (arg == "on" || arg == "off")) {
    host.SetRuvoGatewayDrop(arg == "on");
    Reply("ruvo-drop " + arg);
  } else if (cmd == "ruvo-counts") {
    Reply("ruvo-counts " + host.RuvoGatewayCounts());
  } else if (cmd == "msg-open" && !arg.empty()) {
    std::string feature;
    in >> feature;
    int32_t status = host.MsgOpen(arg, feature);
    if (status != JEX_STATUS_OK) Reply("msg-open " + arg + " failed " + std::to_string(status));
  } else if (cmd == "msg-send" && !arg.empty()) {
    std::string target;
    uint64_t member = 0;
    in >> target;
    if (!ParseMember(target, &member)) {
      Reply("unknown command " + line);
      return true;
    }
    // The text is the rest of the line after one space.
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    int32_t status = host.MsgSend(arg, member, text);
    if (status != JEX_STATUS_OK) Reply("msg-send " + arg + " failed " + std::to_string(status));
  } else if (cmd == "msg-close" && !arg.empty()) {
    int32_t status = host.MsgClose(arg);
    Reply(status == JEX_STATUS_OK ? "msg-closed " + arg
                                  : "msg-close " + arg + " failed " + std::to_string(status));
  } else if (cmd == "msg-list") {
    std::vector<std::string> members = host.MsgMembers();
    for (const std::string& member : members) Reply("msg-member " + member);
    Reply("msg-list " + std::to_string(members.size()));
  } else if (cmd == "channels") {
    std::string names;
    for (const std::string& name : host.Channels()) names += " " + name;
    Reply("channels" + names);
  } else {
    Reply("unknown command " + line);
  }
  return true;
}

// The library registered for the service in the machine registry; empty
// when there is none or it is not a string.
std::string RegisteredService() {
  kyx::platform::RegistryKey key;
  if (kyx::platform::RegistryKey::Open(kyx::platform::RegistryRoot::kMachine,
                                       "SOFTWARE\\Teradici\\Client\\VChan\\Plugins\\kyxService",
                                       kyx::platform::kKeyRead, &key) != 0) {
    return {};
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue("dll", &type, &data) != 0 ||
      (type != kyx::platform::kRegSz && type != kyx::platform::kRegExpandSz) ||
      data.size() % 2 != 0) {
    return {};
  }
  std::u16string wide;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    wide.push_back(c);
  }
  std::string path;
  if (!kyx::platform::Utf16ToUtf8(wide, &path)) return {};
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  kyx::jex::JexClientHost::Options options;
  std::string service;
  uint16_t version[2] = {1, 2};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-ruvo") {
      options.ruvo = false;
      continue;
    }
    if (arg == "--ruvo-gateway") {
      options.ruvo_gateway = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    uint32_t number = 0;
    if (arg == "--service") {
      service = value;
    } else if (arg == "--args") {
      options.plugin_args = value;
      options.have_args = true;
    } else if (arg == "--flurn" && ParseU32(value, &number)) {
      options.flurn_session = number;
    } else if (arg == "--folder") {
      options.folder = value;
    } else if (arg == "--serialized-id" && !value.empty()) {
      options.serialized_id = value;
    } else if (arg == "--ruvo-port" && ParseU32(value, &number) && number <= 0xFFFF) {
      options.ruvo_port = static_cast<uint16_t>(number);
    } else if (arg == "--version") {
      size_t dot = value.find('.');
      uint32_t major = 0, minor = 0;
      if (dot == std::string::npos || !ParseU32(value.substr(0, dot), &major) ||
          !ParseU32(value.substr(dot + 1), &minor) || major > 0xFFFF || minor > 0xFFFF) {
        return Usage();
      }
      version[0] = static_cast<uint16_t>(major);
      version[1] = static_cast<uint16_t>(minor);
    } else {
      return Usage();
    }
  }
  if (service.empty()) {
    service = RegisteredService();
    if (service.empty()) {
      std::fprintf(stderr, "jex-client: no service given and none registered\n");
      return 2;
    }
  }
  // A relative path would be looked up through the loader's search path.
  if (service[0] != '/') return Usage();

  // Signals are taken through a descriptor, so block them before any thread
  // starts (threads inherit the mask).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("jex-client: signalfd");
    return 1;
  }

  kyx::jex::JexClientHost host(options);
  host.SetMsgSink(PrintMsgEvent);
  std::string error;
  if (!host.Start(&error)) {
    std::fprintf(stderr, "jex-client: %s\n", error.c_str());
    return 1;
  }
  void* module = dlopen(service.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "jex-client: cannot load %s: %s\n", service.c_str(), dlerror());
    return 1;
  }
  auto start = reinterpret_cast<JEX_Start_fn>(dlsym(module, "JEX_Start"));
  auto stop = reinterpret_cast<JEX_Stop_fn>(dlsym(module, "JEX_Stop"));
  if (start == nullptr) {
    std::fprintf(stderr, "jex-client: %s has no JEX_Start\n", service.c_str());
    dlclose(module);
    return 1;
  }
  if (start(version, kyx::jex::JexClientHost::GetApi) != 0) {
    std::fprintf(stderr, "jex-client: JEX_Start failed\n");
  }
  if (host.RuvoGatewayPort() != 0) {
    Reply("ruvo gateway 127.0.0.1:" + std::to_string(host.RuvoGatewayPort()));
  }
  host.ConnectSession();
  Reply("ready flurn=" + std::to_string(host.flurn_session()));

  std::string pending;
  bool running = true;
  while (running) {
    pollfd pfds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(pfds, 2, -1) < 0) continue;
    if (pfds[0].revents != 0) break;
    if (pfds[1].revents != 0) {
      char buf[512];
      ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
      if (n <= 0) break;  // stdin closed: the session ends
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while (running && (eol = pending.find('\n')) != std::string::npos) {
        running = Control(host, pending.substr(0, eol));
        pending.erase(0, eol + 1);
      }
    }
  }

  if (stop != nullptr) stop();
  host.Stop();
  dlclose(module);
  close(signal_fd);
  Reply("stopped");
  return 0;
}
