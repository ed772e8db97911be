// libkyxjex.so: the JEX library as an agent process loads it.
//
// JEX_Init links in the background to the display client of one Flurn
// session of this process's Windows session (KYX_JEX_FLURN_SESSION names it,
// else the only one whose socket is there) and re-links whenever the display
// client comes back. Until the link is up the session counts as
// disconnected.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "hosts/common/owner_folder.h"
#include "hosts/jex/hub_library.h"
#include "hosts/jex/jex_api.h"
#include "hosts/jex/jex_endpoint.h"
#include "hosts/jex/jex_folder.h"
#include "hosts/jex/jex_link.h"
#include "hosts/jex/jex_table.h"
#include "hosts/jex/jex_wire.h"

namespace kyx::jex {
namespace {

constexpr int kRetryMs = 100;
constexpr int kWelcomeTimeoutMs = 5000;

// The Flurn session KYX_JEX_FLURN_SESSION names; false when unset or not a
// decimal number.
bool NamedFlurnSession(uint32_t* n) {
  const char* text = std::getenv("KYX_JEX_FLURN_SESSION");
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull || text[0] == '-') return false;
  *n = static_cast<uint32_t>(value);
  return true;
}

class AgentLibrary {
 public:
  AgentLibrary() : endpoint_(std::make_shared<Endpoint>(Role::kAgent)) {}

  std::shared_ptr<Endpoint> endpoint() const { return endpoint_; }

  void Start() {
    endpoint_->Start();
    thread_ = std::thread([this] { LinkLoop(); });
  }

  // No callback starts after the endpoint's shutdown; the sends still
  // pending complete as the link dies, before this returns.
  void Stop() {
    endpoint_->Shutdown();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      if (connecting_fd_ >= 0) shutdown(connecting_fd_, SHUT_RDWR);
      if (link_) link_->Kill();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_;
  }

  // The Flurn session to link to; false while none can be chosen.
  bool Target(const std::string& folder, uint32_t* n) {
    if (NamedFlurnSession(n)) return true;
    if (have_target_) {
      *n = target_;
      return true;
    }
    std::vector<uint32_t> found = ListFlurnSessions(folder);
    if (found.size() != 1) return false;
    *n = found[0];
    return true;
  }

  // Hello and welcome; false when the display client refused or broke off.
  bool Greet(int fd, wire::FdSource& source, uint32_t n, wire::Message* welcome,
             uint32_t* peer_pid) {
    std::vector<uint8_t> hello = wire::Writer(wire::kHello)
                                     .U32(wire::kMagic)
                                     .U32(wire::kVersion)
                                     .U32(WindowsSessionId())
                                     .U32(static_cast<uint32_t>(getpid()))
                                     .U32(n)
                                     .Finish();
    if (!wire::WriteAll(fd, hello.data(), hello.size())) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kWelcomeTimeoutMs) <= 0) return false;
    wire::Frame frame;
    if (!wire::ReadFrame(source, &frame) || frame.msg.type != wire::kWelcome) return false;
    *welcome = frame.msg;
    uint32_t uid = 0;
    if (!hosts::PeerCredentials(fd, &uid, peer_pid)) return false;
    return welcome->u[0] == wire::kVersion && welcome->u[1] == n;
  }

  void LinkLoop() {
    uint64_t link_ids = 1;
    while (!Stopping()) {
      std::vector<std::string> chain = SessionFolderChain(WindowsSessionId());
      std::string error;
      uint32_t n = 0;
      int fd = -1;
      // A folder another user could reach might hold a socket that is not
      // our display client: do not speak to it.
      if (hosts::PrepareFolders(chain, false, &error) && Target(chain.back(), &n)) {
        std::string path = FlurnSocketPath(chain.back(), n);
        if (!path.empty()) fd = ConnectDisplayClient(path);
      }
      if (fd >= 0) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          connecting_fd_ = stopping_ ? -1 : fd;
        }
        wire::Message welcome;
        uint32_t peer_pid = 0;
        // One reader for the whole link: its buffer may already hold what
        // follows the welcome.
        wire::FdSource source(fd);
        bool greeted = !Stopping() && Greet(fd, source, n, &welcome, &peer_pid);
        {
          std::lock_guard<std::mutex> lock(mu_);
          connecting_fd_ = -1;
        }
        if (greeted) {
          have_target_ = true;
          target_ = n;
          Serve(std::make_shared<Link>(fd, link_ids++, peer_pid), source, welcome);
        } else {
          close(fd);
        }
      }
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(kRetryMs), [this] { return stopping_; });
    }
  }

  void Serve(std::shared_ptr<Link> link, wire::FdSource& source, const wire::Message& welcome) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      link_ = link;
    }
    endpoint_->SetSession(welcome.u[1], welcome.text);
    endpoint_->SetLinkConfig(welcome.u[3], welcome.u[4]);
    endpoint_->AddLink(link);
    link->Start();
    endpoint_->SetConnected(welcome.u[2] != 0);
    wire::Frame frame;
    while (wire::ReadFrame(source, &frame)) {
      if (!endpoint_->OnFrame(link.get(), frame)) break;
    }
    link->Kill();
    link->Join();
    endpoint_->RemoveLink(link.get());
    std::lock_guard<std::mutex> lock(mu_);
    link_.reset();
  }

  std::shared_ptr<Endpoint> endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int connecting_fd_ = -1;
  std::shared_ptr<Link> link_;
  bool have_target_ = false;  // link thread only
  uint32_t target_ = 0;
  std::thread thread_;
};

std::mutex g_mu;  // JEX_Init and JEX_Uninit
std::unique_ptr<AgentLibrary> g_library;
std::mutex g_endpoint_mu;
std::shared_ptr<Endpoint> g_endpoint;

std::shared_ptr<Endpoint> CurrentEndpoint() {
  std::lock_guard<std::mutex> lock(g_endpoint_mu);
  return g_endpoint;
}

// The agent's library answers no query: plugin arguments and the auxiliary
// flow are the display client's.
int32_t AgentQueryInfo(uint32_t, uint64_t, const void*, uint32_t, void*, uint32_t*) {
  return JEX_STATUS_NOT_SUPPORTED;
}

using AgentTable = TableOf<CurrentEndpoint>;

}  // namespace
}  // namespace kyx::jex

extern "C" {

JEX_EXPORT int32_t JEX_GetIntfVer(JexIntfVersion* version) {
  if (version == nullptr) return JEX_STATUS_INVALID_ARG;
  version->major = JEX_INTF_MAJOR;
  version->minor = JEX_INTF_MINOR;
  return JEX_STATUS_OK;
}

JEX_EXPORT int32_t JEX_Init(JexIntfVersion* version, uint32_t flag, JexApiTable* table) {
  using namespace kyx::jex;
  if (version == nullptr || table == nullptr) return JEX_STATUS_INVALID_ARG;
  if (version->major != JEX_INTF_MAJOR) return JEX_STATUS_VERSION;
  if (flag > 1) return JEX_STATUS_INVALID_ARG;
  if (table->size < JEX_API_TABLE_SIZE) return JEX_STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_library || HubRunning()) return JEX_STATUS_BAD_STATE;
  auto library = std::make_unique<AgentLibrary>();
  {
    std::lock_guard<std::mutex> endpoint_lock(g_endpoint_mu);
    g_endpoint = library->endpoint();
  }
  AgentTable::Fill(table, AgentQueryInfo);
  library->Start();
  g_library = std::move(library);
  return JEX_STATUS_OK;
}

// Hub mode (hub_library.h): mode 2, for this Windows session (-2) or all of
// the user's (-1). One mode per process at a time.
JEX_EXPORT int32_t JEX_InitEx(JexIntfVersion* version, uint32_t mode, uint32_t session, uint32_t,
                              JexHubConnectFn hub_callback, JexApiTable* table) {
  using namespace kyx::jex;
  if (version == nullptr || table == nullptr) return JEX_STATUS_INVALID_ARG;
  if (version->major != JEX_INTF_MAJOR) return JEX_STATUS_VERSION;
  if (mode != 2 || table->size < JEX_API_TABLE_SIZE) return JEX_STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_library) return JEX_STATUS_BAD_STATE;
  return HubInit(session, hub_callback, table);
}

JEX_EXPORT void JEX_Uninit(void) {
  using namespace kyx::jex;
  std::lock_guard<std::mutex> lock(g_mu);
  if (HubUninit()) return;
  if (!g_library) return;
  {
    std::lock_guard<std::mutex> endpoint_lock(g_endpoint_mu);
    g_endpoint.reset();
  }
  g_library->Stop();
  g_library.reset();
}

}  // extern "C"
