// pcoip-client: the client program of a PCoIP session on this machine.
//
//   pcoip-client [--plugin /abs/path/plugin.so] [--args TEXT] [--session ID]
//                [--folder DIR] [--overlay-host [--desktop-display :N]]
//
// Without --plugin the plugin is the one registered in the machine registry
// under "SOFTWARE\Teradici\Client\VChan\Plugins\kyxService" (value "dll",
// an absolute path). Starts the session's broker, loads the vchan plugin, calls its
// pcoip_vchan_plugin_client_init(table, args), connects the session and
// prints "pcoip-client: ready" on stdout. It then runs until SIGTERM, SIGINT
// or the end of stdin, and obeys control lines read from stdin:
//   disconnect | connect | drop-channel NAME | drop-agent PID |
//   slow PID MS | channels | quit
// On the way out it calls pcoip_vchan_plugin_client_exit and stops the broker.
//
// With --overlay-host it is also the overlay renderer (hosts/overlay/): after
// the plugin's init it loads the service registered for the overlay host
// and gives it the renderer's table, and before the plugin's exit it ends
// it; the remote desktop's picture is read from the display named by
// --desktop-display. Its control lines are "overlay list", "overlay frame
// PATH" and "overlay refuse OP|none" (hosts/overlay/overlay_host.h).
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hosts/overlay/overlay_host.h"
#include "hosts/pcoip/client_host.h"
#include "hosts/pcoip/session_dir.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: pcoip-client [--plugin /abs/path/plugin.so] [--args TEXT] [--session ID] "
               "[--folder DIR] [--overlay-host [--desktop-display :N]]\n");
  return 2;
}

void Reply(const std::string& line) {
  std::fprintf(stdout, "pcoip-client: %s\n", line.c_str());
  std::fflush(stdout);
}

// The overlay renderer, when asked for.
std::unique_ptr<kyx::overlay_host::OverlayHost> gOverlay;

// Runs one control line; false for "quit".
bool Control(kyx::pcoip::ClientHost& host, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return true;
  if (cmd == "quit") return false;
  if (cmd == "overlay") {
    if (!gOverlay) {
      Reply("no overlay host");
    } else {
      std::string rest;
      std::getline(in, rest);
      Reply(gOverlay->Control(rest));
    }
    return true;
  }
  if (cmd == "connect") {
    host.ConnectSession();
    Reply("connected");
  } else if (cmd == "disconnect") {
    host.DisconnectSession();
    Reply("disconnected");
  } else if (cmd == "drop-channel") {
    std::string name;
    in >> name;
    Reply(host.DropChannel(name) ? "dropped " + name : "no channel " + name);
  } else if (cmd == "drop-agent") {
    unsigned long pid = 0;
    in >> pid;
    Reply("dropped " + std::to_string(host.DropAgent(static_cast<uint32_t>(pid))) + " links");
  } else if (cmd == "slow") {
    unsigned long pid = 0, ms = 0;
    in >> pid >> ms;
    host.SlowLink(static_cast<uint32_t>(pid), static_cast<uint32_t>(ms));
    Reply("slow " + std::to_string(pid) + " " + std::to_string(ms));
  } else if (cmd == "channels") {
    // NAME:SENT:RECEIVED per open channel, counted on this side.
    std::string names;
    for (const auto& c : host.OpenChannelBytes()) {
      names += " " + c.name + ":" + std::to_string(c.sent) + ":" + std::to_string(c.received);
    }
    Reply("channels" + names);
  } else {
    Reply("unknown command " + cmd);
  }
  return true;
}

// The plug-in path registered for the service in the machine registry;
// empty when there is none or it is not a string.
std::string RegisteredPlugin() {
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
  std::string plugin, args, folder, desktopDisplay;
  bool have_args = false;
  bool overlayHost = false;
  uint32_t session = kyx::pcoip::ProcessSessionId();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--overlay-host") {
      overlayHost = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    if (arg == "--plugin") {
      plugin = argv[++i];
    } else if (arg == "--args") {
      args = argv[++i];
      have_args = true;
    } else if (arg == "--session") {
      session = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--folder") {
      folder = argv[++i];
    } else if (arg == "--desktop-display") {
      desktopDisplay = argv[++i];
    } else {
      return Usage();
    }
  }
  if (plugin.empty()) {
    plugin = RegisteredPlugin();
    if (plugin.empty()) {
      std::fprintf(stderr, "pcoip-client: no plugin given and none registered\n");
      return 2;
    }
  }
  // A relative path would be looked up through the loader's search path.
  if (plugin[0] != '/') return Usage();

  // Signals are taken through a descriptor, so block them before any thread
  // starts (threads inherit the mask).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a reader of stdout that went away is no reason to stop
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("pcoip-client: signalfd");
    return 1;
  }

  kyx::pcoip::ClientHost host(session, folder);
  std::string error;
  if (!host.Start(&error)) {
    std::fprintf(stderr, "pcoip-client: %s\n", error.c_str());
    return 1;
  }
  void* module = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "pcoip-client: cannot load %s: %s\n", plugin.c_str(), dlerror());
    return 1;
  }
  auto init = reinterpret_cast<pcoip_vchan_plugin_client_init_fn>(
      dlsym(module, "pcoip_vchan_plugin_client_init"));
  auto exit_fn = reinterpret_cast<pcoip_vchan_plugin_client_exit_fn>(
      dlsym(module, "pcoip_vchan_plugin_client_exit"));
  if (init == nullptr) {
    std::fprintf(stderr, "pcoip-client: %s has no pcoip_vchan_plugin_client_init\n",
                 plugin.c_str());
    dlclose(module);
    return 1;
  }
  int ok = init(host.Table(), have_args ? args.c_str() : nullptr);
  if (ok == 0) std::fprintf(stderr, "pcoip-client: plugin init failed\n");
  if (overlayHost) {
    gOverlay = std::make_unique<kyx::overlay_host::OverlayHost>(desktopDisplay);
    std::string why;
    if (!gOverlay->Start(&why))
      std::fprintf(stderr, "pcoip-client: overlay host: %s\n", why.c_str());
  }
  host.ConnectSession();
  Reply("ready");

  std::string pending;
  bool running = true;
  bool stdin_open = true;
  while (running) {
    pollfd pfds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int ready = poll(pfds, stdin_open ? 2 : 1, -1);
    if (ready < 0) continue;
    if (pfds[0].revents != 0) break;
    if (stdin_open && pfds[1].revents != 0) {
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

  if (gOverlay) gOverlay->Stop();
  if (exit_fn != nullptr) exit_fn();
  host.DetachPlugin();
  host.Stop();
  dlclose(module);
  close(signal_fd);
  gOverlay.reset();
  Reply("stopped");
  return 0;
}
