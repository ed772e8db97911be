/*
 * Runs hub mode: it finds the sockets of display clients in the session folders, links each one
 * and routes the function table's calls to the right link. One watcher thread scans the folders
 * and makes a Node, with its own Endpoint and thread, for each socket not linked yet; that thread
 * greets the client, reports it, feeds its frames to the endpoint and reports its end. A table
 * call takes the hub session from the upper bits of its handle, looks up the endpoint and forwards
 * to it. HubInit must come first, and HubUninit ends all threads before it returns.
 */
#include "hosts/jex/hub_library.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hosts/common/owner_folder.h"
#include "hosts/jex/jex_endpoint.h"
#include "hosts/jex/jex_folder.h"
#include "hosts/jex/jex_link.h"
#include "hosts/jex/jex_wire.h"
#include "platform/process.h"

namespace kyx::jex {
namespace {

// The longest sleep between two folder scans, and also the pause before a socket that could not be
// served is tried again.
constexpr int kScanMs = 200;
// How long Greet waits for the answer to its hello to begin arriving.
constexpr int kWelcomeTimeoutMs = 5000;
// Handles of hub session h are the ids h << kHubShift | local id.
constexpr int kHubShift = 40;

// The pointer is only a carrier for the 64-bit id. Nothing here dereferences it, so a stale or
// invented handle leads to a failed lookup and not to a bad read.
template <typename T>
uint64_t IdOf(T* handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// One display client's link: a hub session.
struct Node {
  // Key in nodes_ and, shifted left by kHubShift, the base of the endpoint's ids.
  uint64_t hub = 0;
  uint32_t windows_session = 0;
  uint32_t flurn = 0;
  // The socket's path, which is also the key in live_ and retry_after_.
  std::string path;
  // Made with the node and never replaced, so handles still resolve after the link has gone.
  std::shared_ptr<Endpoint> endpoint;
  std::thread thread;
  // Guarded by the hub's mutex.
  int connecting_fd = -1;
  // Set once the greeting succeeded and reset when NodeLoop ends, so Stop can kill a link that is
  // in use.
  std::shared_ptr<Link> link;
  bool ended = false;
};

// A folder the hub follows, with the Windows session its display clients
// belong to.
struct Folder {
  uint32_t windows_session;
  // Ordered from the root to the session's own folder: front() is the root, back() is where the
  // sockets are looked for.
  std::vector<std::string> chain;
};

// Owns the watcher, the nodes and their threads. Stop must run before the last reference goes,
// because destroying a std::thread that is still joinable terminates the process.
class Hub {
 public:
  Hub(uint32_t session, JexHubConnectFn callback) : session_(session), callback_(callback) {}

  // On failure one of the two descriptors may be open and no thread runs; Stop copes with both and
  // closes what there is.
  bool Start() {
    // Non-blocking, because WatchLoop reads until nothing is left; a blocking read would hang the
    // watcher there and Stop with it.
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_ < 0 || wake_ < 0) return false;
    watcher_ = std::thread([this] { WatchLoop(); });
    return true;
  }

  // Must not be called on a node's thread or the watcher, as it joins them. It first makes every
  // blocking wait end, then joins, then frees what the threads used.
  void Stop() {
    std::vector<std::shared_ptr<Node>> nodes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      // This snapshot is complete: Scan adds a node only under mu_ and after testing stopping_, so
      // none can appear once the lock is released. The shutdown wakes a thread that is still
      // waiting in Greet.
      for (auto& [hub, node] : nodes_) {
        if (node->connecting_fd >= 0) shutdown(node->connecting_fd, SHUT_RDWR);
        if (node->link) node->link->Kill();
        nodes.push_back(node);
      }
    }
    uint64_t one = 1;
    if (write(wake_, &one, sizeof(one)) < 0) {
      // The watcher rescans within kScanMs anyway.
    }
    if (watcher_.joinable()) watcher_.join();
    // Joined without mu_, since NodeLoop takes it on its way out and would deadlock otherwise. An
    // endpoint is shut down only after its thread has ended, so no frame can reach it from there
    // any more.
    for (auto& node : nodes) {
      if (node->thread.joinable()) node->thread.join();
      node->endpoint->Shutdown();
    }
    std::lock_guard<std::mutex> lock(mu_);
    nodes_.clear();
    live_.clear();
    // Closed after the joins, because the watcher polls both descriptors until it ends.
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
    inotify_ = wake_ = -1;
  }

  // Gives out a shared reference, so the caller uses the endpoint without holding mu_ and keeps it
  // alive even if Stop clears nodes_ meanwhile.
  std::shared_ptr<Endpoint> EndpointOf(uint64_t hub) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = nodes_.find(hub);
    return it != nodes_.end() ? it->second->endpoint : nullptr;
  }
  // The low 40 bits are the local id, the 24 above them the hub session: (3 << 40 | 7) >> 40 is 3.
  // A null handle gives hub session 0, which is never assigned, so it finds nothing.
  std::shared_ptr<Endpoint> EndpointOfHandle(uint64_t id) { return EndpointOf(id >> kHubShift); }
  // Leaves the output untouched when the hub session is unknown; GetPlatformSessionId relies on
  // that for its default.
  bool WindowsSessionOf(uint64_t hub, uint32_t* session) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = nodes_.find(hub);
    if (it == nodes_.end()) return false;
    *session = it->second->windows_session;
    return true;
  }

 private:
  // The folders to follow now; only folders closed to other users count.
  std::vector<Folder> Folders() {
    std::vector<Folder> folders;
    const char* dir = std::getenv("KYX_JEX_SESSION_DIR");
    // A non-empty KYX_JEX_SESSION_DIR limits the hub to the process's own Windows session, even
    // when it was started for all of them.
    if (session_ == kHubOwnWindowsSession || (dir != nullptr && *dir != '\0')) {
      const uint32_t own = WindowsSessionId();
      folders.push_back({own, SessionFolderChain(own)});
    } else {
      // Every Windows session of the user: the root's "wsession-<id>".
      const std::string root = SessionFolderChain(0).front();
      // Watched before it is listed, so a folder created between the two steps still raises an
      // event.
      watch(root);
      if (DIR* d = opendir(root.c_str())) {
        while (dirent* entry = readdir(d)) {
          static constexpr char kPrefix[] = "wsession-";
          const std::string name = entry->d_name;
          if (name.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) continue;
          char* end = nullptr;
          const std::string digits = name.substr(sizeof(kPrefix) - 1);
          unsigned long id = std::strtoul(digits.c_str(), &end, 10);
          // Takes "wsession-12" as 12 and skips "wsession-", "wsession-12x" and numbers above
          // 0xFFFFFFFE. That keeps out 0xFFFFFFFF, which GetPlatformSessionId returns for an
          // unknown hub session.
          if (digits.empty() || *end != '\0' || id > 0xFFFFFFFEul) continue;
          folders.push_back({static_cast<uint32_t>(id), SessionFolderChain(id)});
        }
        closedir(d);
      }
    }
    std::vector<Folder> safe;
    for (Folder& folder : folders) {
      std::string error;
      // A refused folder is left out of this scan without a report and tested again on the next
      // one.
      if (hosts::PrepareFolders(folder.chain, false, &error)) safe.push_back(std::move(folder));
    }
    return safe;
  }

  void watch(const std::string& folder) {
    if (watched_.count(folder) != 0) return;
    // A failed watch, for instance on a folder that does not exist yet, is not recorded, so the
    // next scan tries again. Until then the timed rescan finds what changes.
    if (inotify_add_watch(inotify_, folder.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_ONLYDIR) >= 0) {
      watched_.insert(folder);
    }
  }

  void WatchLoop() {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
      }
      Scan();
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, kScanMs) > 0) {
        char events[4096];
        // The events' contents are not looked at, as the next Scan lists the folders afresh.
        while (read(inotify_, events, sizeof(events)) > 0) {
        }
      }
    }
  }

  // Makes a node for each socket that has no live one and whose retry time has passed. Runs on the
  // watcher thread alone.
  void Scan() {
    const auto now = std::chrono::steady_clock::now();
    for (const Folder& folder : Folders()) {
      const std::string& dir = folder.chain.back();
      watch(dir);
      for (uint32_t n : ListFlurnSessions(dir)) {
        std::string path = FlurnSocketPath(dir, n);
        if (path.empty()) continue;
        // Held from the test to the end of the loop body, so Stop sees either no node or a
        // complete one whose thread it can join.
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || live_.count(path) != 0) continue;
        // After a failed attempt at 1000 ms the entry reads 1200 ms, and scans before that pass
        // the socket over. A link that was served may be replaced at once.
        auto retry = retry_after_.find(path);
        if (retry != retry_after_.end() && retry->second > now) continue;
        auto node = std::make_shared<Node>();
        node->hub = next_hub_++;
        node->windows_session = folder.windows_session;
        node->flurn = n;
        node->path = path;
        // Ids start at the hub session's own range: for hub session 2 the base is 2 << 40, so ids
        // of two sessions cannot meet while local ids stay below 2^40.
        node->endpoint = std::make_shared<Endpoint>(
            Role::kAgent, (node->hub << kHubShift) | Endpoint::kFirstId, node->hub);
        node->endpoint->Start();
        nodes_[node->hub] = node;
        live_[path] = node->hub;
        node->thread = std::thread([this, node] { NodeLoop(node); });
      }
    }
  }

  // The hub speaks for the Windows session of the display client's folder.
  bool Greet(int fd, wire::FdSource& source, const Node& node, wire::Message* welcome,
             uint32_t* peer_pid) {
    std::vector<uint8_t> hello = wire::Writer(wire::kHello)
                                     .U32(wire::kMagic)
                                     .U32(wire::kVersion)
                                     .U32(node.windows_session)
                                     .U32(static_cast<uint32_t>(getpid()))
                                     .U32(node.flurn)
                                     .Finish();
    if (!wire::WriteAll(fd, hello.data(), hello.size())) return false;
    pollfd pfd{fd, POLLIN, 0};
    // Polling the descriptor itself is right here because the source is new and has buffered
    // nothing yet. Stop's shutdown also ends this wait.
    if (poll(&pfd, 1, kWelcomeTimeoutMs) <= 0) return false;
    wire::Frame frame;
    if (!wire::ReadFrame(source, &frame) || frame.msg.type != wire::kWelcome) return false;
    *welcome = frame.msg;
    uint32_t uid = 0;
    if (!hosts::PeerCredentials(fd, &uid, peer_pid)) return false;
    // The welcome carries the version in u[0], the Flurn session in u[1], the connected flag in
    // u[2], link settings in u[3] and u[4], and the serialized id as its text. A client that
    // answers for another version or session is not linked.
    return welcome->u[0] == wire::kVersion && welcome->u[1] == node.flurn;
  }

  void Report(uint8_t connect, const Node& node, const std::string& serialized_id, uint32_t pid) {
    {
      // The lock is dropped before the callback, which may call table entries that take mu_ again.
      // Once Stop has begun, disconnects are no longer reported; a callback already under way is
      // waited for by the join.
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    if (callback_ != nullptr)
      callback_(nullptr, nullptr, connect, node.hub, serialized_id.c_str(), pid);
  }

  // The life of one hub session: connect, greet, serve until the link ends, then release the path
  // for a successor. The node itself stays in nodes_.
  void NodeLoop(std::shared_ptr<Node> node) {
    int fd = ConnectDisplayClient(node->path);
    bool served = false;
    if (fd >= 0) {
      bool go;
      {
        // Publishing the descriptor and testing stopping_ under one lock leaves no gap: either
        // Stop finds the descriptor and shuts it down, or this thread sees stopping_ and skips the
        // greeting.
        std::lock_guard<std::mutex> lock(mu_);
        go = !stopping_;
        node->connecting_fd = go ? fd : -1;
      }
      wire::Message welcome;
      uint32_t peer_pid = 0;
      // One reader for the whole link: its buffer may already hold what
      // follows the welcome.
      wire::FdSource source(fd);
      bool greeted = go && Greet(fd, source, *node, &welcome, &peer_pid);
      std::shared_ptr<Link> link;
      {
        // The descriptor is withdrawn before it goes to the Link or is closed, so Stop cannot shut
        // down a number that has since been reused.
        std::lock_guard<std::mutex> lock(mu_);
        node->connecting_fd = -1;
        // Stop may have run during the greeting. Testing again under the lock that publishes the
        // link means Stop either kills that link or it is never made.
        greeted = greeted && !stopping_;
        if (greeted) {
          link = std::make_shared<Link>(fd, node->hub, peer_pid);
          node->link = link;
        }
      }
      if (greeted) {
        served = true;
        Endpoint& endpoint = *node->endpoint;
        // The endpoint learns its session and link settings before it gets the link, and the
        // connect report comes last, so the hub callback finds a session it can already use.
        endpoint.SetSession(welcome.u[1], welcome.text);
        endpoint.SetLinkConfig(welcome.u[3], welcome.u[4]);
        endpoint.AddLink(link);
        link->Start();
        endpoint.SetConnected(welcome.u[2] != 0);
        Report(1, *node, welcome.text, peer_pid);
        wire::Frame frame;
        // This thread is the link's reader. It stays here until the read fails or the endpoint
        // refuses a frame.
        while (wire::ReadFrame(source, &frame)) {
          if (!endpoint.OnFrame(link.get(), frame)) break;
        }
        // The link is stopped and joined before the endpoint lets go of it, and the disconnect is
        // reported only after that.
        link->Kill();
        link->Join();
        endpoint.RemoveLink(link.get());
        Report(0, *node, welcome.text, peer_pid);
      } else {
        // No Link was made, so the descriptor still belongs to this function.
        close(fd);
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    node->ended = true;
    node->link.reset();
    // Frees the path, so a later Scan can make a new node with a new hub session for the same
    // socket.
    live_.erase(node->path);
    // A display client that is still there is linked again (a new hub
    // session); one that is not is tried again a moment later.
    retry_after_[node->path] =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(served ? 0 : kScanMs);
    if (!stopping_) {
      uint64_t one = 1;
      if (write(wake_, &one, sizeof(one)) < 0) {
        // Picked up by the next rescan.
      }
    }
    // The thread is joined by Stop; an ended node's endpoint stays for its
    // handles until then.
  }

  const uint32_t session_;
  const JexHubConnectFn callback_;
  int inotify_ = -1;
  int wake_ = -1;
  std::set<std::string> watched_;  // watcher thread only
  std::thread watcher_;

  // Guards the members below and the marked fields of each Node. It is not held during hub
  // callbacks or joins.
  std::mutex mu_;
  bool stopping_ = false;
  // Starts at 1, so 0 never names a hub session.
  uint64_t next_hub_ = 1;
  std::map<uint64_t, std::shared_ptr<Node>> nodes_;  // every hub session so far
  std::map<std::string, uint64_t> live_;             // socket -> its linked hub session
  std::map<std::string, std::chrono::steady_clock::time_point> retry_after_;
};

// Guards only the pointer and is held just to copy, set or move it. Holding it during Stop would
// deadlock with a callback that calls a table entry.
std::mutex g_hub_mu;
std::shared_ptr<Hub> g_hub;

// The returned reference keeps the Hub object alive for the length of a table call, even if
// HubUninit runs meanwhile.
std::shared_ptr<Hub> CurrentHub() {
  std::lock_guard<std::mutex> lock(g_hub_mu);
  return g_hub;
}

// Null when no hub runs or the id's hub session is unknown; the table entries turn both into
// JEX_STATUS_NOT_FOUND.
std::shared_ptr<Endpoint> ByHandle(uint64_t id) {
  auto hub = CurrentHub();
  return hub ? hub->EndpointOfHandle(id) : nullptr;
}

std::shared_ptr<Endpoint> ByHub(uint64_t hub_session) {
  auto hub = CurrentHub();
  return hub ? hub->EndpointOf(hub_session) : nullptr;
}

// The table's entries: each finds the endpoint its handle belongs to.
struct HubTable {
  static int32_t CreateListener(uint32_t, const char*, const JexListenerCallbacks*, void*,
                                JexListener** listener) {
    // A hub listens per hub session (CreateHubListener).
    if (listener != nullptr) *listener = nullptr;
    return JEX_STATUS_NOT_SUPPORTED;
  }
  static int32_t CreateHubListener(uint64_t hub_session, const char* name,
                                   const JexListenerCallbacks* callbacks, void* client_data,
                                   JexListener** listener) {
    auto ep = ByHub(hub_session);
    if (!ep) {
      // The output is cleared here because no endpoint is there to do it; the caller never reads a
      // stale handle after this failure.
      if (listener != nullptr) *listener = nullptr;
      return JEX_STATUS_NOT_FOUND;
    }
    return ep->CreateListener(0xFFFFFFFFu, name, callbacks, client_data, listener);
  }
  static int32_t ActivateListener(JexListener* listener) {
    auto ep = ByHandle(IdOf(listener));
    return ep ? ep->ActivateListener(listener) : JEX_STATUS_NOT_FOUND;
  }
  static int32_t CloseListener(JexListener* listener) {
    auto ep = ByHandle(IdOf(listener));
    return ep ? ep->CloseListener(listener) : JEX_STATUS_NOT_FOUND;
  }
  static int32_t OpenChannel(JexConnection* connection, const char* name, uint64_t,
                             const JexChannelCallbacks* callbacks, uint32_t open_constant, uint32_t,
                             uint32_t open_flags, uint64_t, uint64_t, void* client_data,
                             JexChannel** channel) {
    // Routed by the connection, so the channel is opened on the endpoint that gave the connection
    // out. The unnamed arguments are ignored.
    auto ep = ByHandle(IdOf(connection));
    if (!ep) {
      if (channel != nullptr) *channel = nullptr;
      return JEX_STATUS_NOT_FOUND;
    }
    return ep->OpenChannel(connection, name, callbacks, open_constant, open_flags, client_data,
                           channel);
  }
  static int32_t AcceptChannel(JexChannel* pending, uint32_t, const JexChannelCallbacks* callbacks,
                               uint64_t, uint64_t, void* client_data, JexChannel** channel) {
    auto ep = ByHandle(IdOf(pending));
    if (!ep) {
      if (channel != nullptr) *channel = nullptr;
      return JEX_STATUS_NOT_FOUND;
    }
    return ep->AcceptChannel(pending, callbacks, client_data, channel);
  }
  static int32_t RejectChannel(JexChannel* pending, uint32_t reason, uint32_t, uint32_t) {
    auto ep = ByHandle(IdOf(pending));
    return ep ? ep->RejectChannel(pending, reason) : JEX_STATUS_NOT_FOUND;
  }
  static int32_t ResumeChannel(JexChannel* channel, uint64_t, uint64_t) {
    auto ep = ByHandle(IdOf(channel));
    return ep ? ep->ResumeChannel(channel) : JEX_STATUS_NOT_FOUND;
  }
  static int32_t CloseChannel(JexChannel* channel, uint32_t) {
    auto ep = ByHandle(IdOf(channel));
    return ep ? ep->CloseChannel(channel) : JEX_STATUS_NOT_FOUND;
  }
  static int32_t Send(JexChannel* channel, uint64_t, uint64_t, const void* data, uint32_t length,
                      void* send_data, uint64_t* value) {
    // Cleared on every path, even when the send is refused.
    if (value != nullptr) *value = 0;
    auto ep = ByHandle(IdOf(channel));
    return ep ? ep->Send(channel, data, length, send_data) : JEX_STATUS_NOT_FOUND;
  }
  static void RecvComplete(JexChannel* channel, void* buffer) {
    // Works for an ended hub session too, since its endpoint stays in nodes_ until Stop. With an
    // unknown handle the call does nothing.
    if (auto ep = ByHandle(IdOf(channel))) ep->RecvComplete(channel, buffer);
  }
  static int32_t CurrentSession(uint32_t* session) {
    // A hub serves many Flurn sessions: none is "the" session.
    return session == nullptr ? JEX_STATUS_INVALID_ARG : JEX_STATUS_NOT_SUPPORTED;
  }
  static int32_t QueryInfo(uint32_t, uint64_t, const void*, uint32_t, void*, uint32_t*) {
    return JEX_STATUS_NOT_SUPPORTED;
  }
  static void SetChannelFeatureName(JexConnection* connection, JexChannel* channel,
                                    const char* feature) {
    // The channel alone picks the endpoint; the connection is merely passed on.
    if (auto ep = ByHandle(IdOf(channel))) ep->SetChannelFeatureName(connection, channel, feature);
  }
  static uint32_t GetPlatformSessionId(uint64_t hub_session) {
    auto hub = CurrentHub();
    // Stays as the answer when no hub runs or the hub session is unknown.
    uint32_t session = 0xFFFFFFFFu;
    if (hub) hub->WindowsSessionOf(hub_session, &session);
    return session;
  }
  static uint8_t CompareSerializedId(uint64_t hub_session, const char* serialized_id) {
    auto ep = ByHub(hub_session);
    return ep ? ep->CompareSerializedId(~0ull, serialized_id) : 0;
  }
  // A message channel is a membership in a group of the hub session's
  // Flurn session; its handle names the hub session like every other.
  static int32_t OpenMsgChannel(uint64_t hub_session, const JexMsgChannelOpenParams* params,
                                const JexMsgChannelCallbacks* callbacks, void* client_data,
                                uint64_t* msg_channel) {
    auto ep = ByHub(hub_session);
    if (!ep) {
      if (msg_channel != nullptr) *msg_channel = 0;
      return JEX_STATUS_NOT_FOUND;
    }
    return ep->OpenMsgChannel(params, callbacks, client_data, msg_channel);
  }
  static int32_t CloseMsgChannel(uint64_t msg_channel) {
    // Message channel handles are plain integers, so they need no IdOf, but they carry the hub
    // session in the same upper bits.
    auto ep = ByHandle(msg_channel);
    return ep ? ep->CloseMsgChannel(msg_channel) : JEX_STATUS_NOT_FOUND;
  }
  static int32_t SendMsg(uint64_t msg_channel, uint64_t target, const void* data, int32_t length) {
    auto ep = ByHandle(msg_channel);
    return ep ? ep->SendMsg(msg_channel, target, data, length) : JEX_STATUS_NOT_FOUND;
  }
  // id1: the hub session; id2: a member of one of its groups.
  static int32_t GetMsgChannelInfo(uint64_t hub_session, uint64_t member, JexMsgChannelInfo* info) {
    auto ep = ByHub(hub_session);
    return ep ? ep->GetMsgChannelInfo(member, info) : JEX_STATUS_NOT_FOUND;
  }

  // Clears and writes the whole structure, 272 bytes, whatever table->size says, so the caller
  // must have room for all of it. The caller's size and version are saved across the memset, and
  // slots not set below stay null.
  static void Fill(JexApiTable* table) {
    uint64_t size = table->size;
    uint32_t version = table->version;
    std::memset(table, 0, sizeof(*table));
    table->size = size;
    table->version = version;
    table->CreateListener = CreateListener;
    table->ActivateListener = ActivateListener;
    table->CloseListener = CloseListener;
    table->OpenChannel = OpenChannel;
    table->AcceptChannel = AcceptChannel;
    table->RejectChannel = RejectChannel;
    table->ResumeChannel = ResumeChannel;
    table->CloseChannel = CloseChannel;
    table->Send = Send;
    table->RecvComplete = RecvComplete;
    table->JEX_GetCurrentProcessSessionId = CurrentSession;
    table->QueryInfo = QueryInfo;
    table->SetChannelFeatureName = SetChannelFeatureName;
    table->CreateHubListener = CreateHubListener;
    table->GetPlatformSessionId = GetPlatformSessionId;
    table->CompareSerializedId = CompareSerializedId;
    table->OpenMsgChannel = OpenMsgChannel;
    table->CloseMsgChannel = CloseMsgChannel;
    table->SendMsg = SendMsg;
    table->GetMsgChannelInfo = GetMsgChannelInfo;
  }
};

}  // namespace

int32_t HubInit(uint32_t session, JexHubConnectFn callback, JexApiTable* table) {
  if (session != kHubOwnWindowsSession && session != kHubAllWindowsSessions) {
    return JEX_STATUS_INVALID_ARG;
  }
  {
    std::lock_guard<std::mutex> lock(g_hub_mu);
    // This test and the later store are two separate lock sections; they hold together only
    // because callers serialise HubInit and HubUninit.
    if (g_hub) return JEX_STATUS_BAD_STATE;
  }
  auto hub = std::make_shared<Hub>(session, callback);
  // The table is filled and g_hub set before Start, since a link's thread may run the hub callback
  // at once and that callback may already use the table.
  HubTable::Fill(table);
  {
    std::lock_guard<std::mutex> lock(g_hub_mu);
    g_hub = hub;
  }
  if (!hub->Start()) {
    // Takes the hub out again and lets Stop close whichever descriptor was opened. The table stays
    // filled, but entries that need an endpoint find none.
    HubUninit();
    return JEX_STATUS_FAILED;
  }
  return JEX_STATUS_OK;
}

bool HubUninit() {
  std::shared_ptr<Hub> hub;
  {
    std::lock_guard<std::mutex> lock(g_hub_mu);
    // The move leaves g_hub null, so table calls made while Stop runs already find no hub, and a
    // second HubUninit returns false.
    hub = std::move(g_hub);
  }
  if (!hub) return false;
  hub->Stop();
  return true;
}

bool HubRunning() {
  return CurrentHub() != nullptr;
}

}  // namespace kyx::jex
