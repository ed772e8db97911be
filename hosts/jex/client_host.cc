/*
 * Runs the display client's end of the links: an accept thread takes connections on a Unix socket,
 * and a thread for each one checks the agent's hello, answers with a welcome and then hands the
 * frames it reads to the shared Endpoint. Start puts the host into g_active, where the table's
 * context-free functions look it up, and Stop takes it out after the threads are joined. mu guards
 * the connection list, the link ids and the started and stopping flags; aux_mu guards the
 * advertised port and msg_mu the message memberships.
 */
#include "hosts/jex/client_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "hosts/common/owner_folder.h"
#include "hosts/jex/jex_endpoint.h"
#include "hosts/jex/jex_folder.h"
#include "hosts/jex/jex_link.h"
#include "hosts/jex/jex_table.h"
#include "hosts/jex/jex_wire.h"
#include "hosts/jex/ruvo_gateway.h"

namespace kyx::jex {

namespace {

// An agent that sent no hello within this time after connecting is dropped.
constexpr int kHelloTimeoutMs = 5000;
// A link whose agent stops reading is cut after this time.
constexpr int kSendTimeoutSec = 5;

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
// continues from where the last call ended. After false the buffer may be only partly filled; a
// size of 0 succeeds without a call.
bool RandomBytes(void* out, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes two digits per byte, high half first: 0x3f becomes "3f", and 16 bytes give 32 digits.
std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  RandomBytes(raw.data(), raw.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : raw) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

}  // namespace

// Held by shared_ptr so that a table call which fetched it from g_active keeps it alive even if
// the JexClientHost goes meanwhile.
struct JexClientHost::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)), endpoint(std::make_shared<Endpoint>(Role::kClient)) {}

  // One accepted connection. It lives in a std::list because its Serve thread holds a pointer to
  // it: neither adding other entries nor splicing this one into another list moves it.
  struct Conn {
    std::thread thread;
    // Set as the last step of Serve, so a join after seeing it true waits for no more than the
    // thread's exit.
    std::atomic<bool> done{false};
    // Guarded by mu once the thread runs. -1 means Serve has given the descriptor up and Stop must
    // not touch that number.
    int fd = -1;
  };

  void AcceptLoop();
  void Serve(Conn* conn);
  void Reap(bool all);
  int32_t QueryInfo(uint32_t type, const void* key, uint32_t key_length, void* buffer,
                    uint32_t* size) const;

  Options options;
  std::shared_ptr<Endpoint> endpoint;
  std::string socket_path;
  AuxFlowInfo aux{};          // the key never leaves this record except through QueryInfo
  mutable std::mutex aux_mu;  // guards aux.port, which may change while serving
  RuvoGateway gateway;

  std::mutex mu;
  bool started = false;
  bool stopping = false;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  std::thread acceptor;
  std::list<Conn> conns;
  uint64_t next_link_id = 1;

  // This process's memberships: a record per name, its address the
  // library's client data, kept until its close returned.
  struct MsgRecord {
    Impl* impl = nullptr;
    std::string name;
    uint64_t handle = 0;
  };
  static void OnMsgRecv(uint64_t, uint64_t source, uint64_t destination, const void* data,
                        uint64_t size, void* client_data);
  static void OnMsgOpen(uint64_t, uint32_t status, uint64_t member, void* client_data);
  // The callbacks read this without a lock, so it has to be in place before events can run.
  MsgSink msg_sink;
  mutable std::mutex msg_mu;
  // Records are held by pointer: the library keeps the record's address, which must not change
  // when the record moves into the map.
  std::map<std::string, std::unique_ptr<MsgRecord>> msg_records;
};

void JexClientHost::Impl::OnMsgRecv(uint64_t, uint64_t source, uint64_t destination,
                                    const void* data, uint64_t size, void* client_data) {
  auto* record = static_cast<MsgRecord*>(client_data);
  if (!record->impl->msg_sink) return;
  MsgEvent event;
  event.name = record->name;
  event.source = source;
  event.destination = destination;
  // The explicit length keeps zero bytes inside the message.
  event.data.assign(static_cast<const char*>(data), size);
  record->impl->msg_sink(event);
}

// Only a successful open reaches the sink; one with a nonzero status is dropped here without an
// event.
void JexClientHost::Impl::OnMsgOpen(uint64_t, uint32_t status, uint64_t member, void* client_data) {
  auto* record = static_cast<MsgRecord*>(client_data);
  if (status != 0 || !record->impl->msg_sink) return;
  MsgEvent event;
  event.opened = true;
  event.name = record->name;
  event.id = member;
  record->impl->msg_sink(event);
}

namespace {

std::mutex g_active_mu;
std::shared_ptr<JexClientHost::Impl> g_active;

// Returns its own reference, so the host stays valid for the caller's whole call although the lock
// is released on return and Stop may clear g_active.
std::shared_ptr<JexClientHost::Impl> ActiveHost() {
  std::lock_guard<std::mutex> lock(g_active_mu);
  return g_active;
}

std::shared_ptr<Endpoint> ActiveEndpoint() {
  auto host = ActiveHost();
  return host ? host->endpoint : nullptr;
}

int32_t ClientQueryInfo(uint32_t type, uint64_t, const void* key, uint32_t key_length, void* buffer,
                        uint32_t* size) {
  auto host = ActiveHost();
  if (!host) return JEX_STATUS_BAD_STATE;
  return host->QueryInfo(type, key, key_length, buffer, size);
}

using ClientTable = TableOf<ActiveEndpoint>;

}  // namespace

// Answers in the usual two steps: a null buffer gets the needed size, a short one gets
// JEX_STATUS_MORE_DATA and that size, and a large enough one gets the data and its exact length.
// With 10 bytes of arguments, a 4-byte buffer yields MORE_DATA and size 10; a 64-byte buffer is
// filled with 10 bytes and size becomes 10.
int32_t JexClientHost::Impl::QueryInfo(uint32_t type, const void* key, uint32_t key_length,
                                       void* buffer, uint32_t* size) const {
  if (key == nullptr || size == nullptr) return JEX_STATUS_INVALID_ARG;
  if (type == JEX_QUERY_STRING) {
    static constexpr char kArgs[] = JEX_PLUGIN_ARGS_KEY;
    // The key is matched without its terminating zero, hence the - 1. Comparing lengths first
    // keeps memcmp within both strings.
    if (key_length != sizeof(kArgs) - 1 || std::memcmp(key, kArgs, key_length) != 0) {
      return JEX_STATUS_NOT_FOUND;
    }
    // have_args tells unpublished arguments from published but empty ones, which answer OK with
    // size 0.
    if (!options.have_args) return JEX_STATUS_NOT_FOUND;
    uint32_t need = static_cast<uint32_t>(options.plugin_args.size());
    if (buffer == nullptr) {
      *size = need;
      return JEX_STATUS_OK;
    }
    if (*size < need) {
      *size = need;
      return JEX_STATUS_MORE_DATA;
    }
    // No terminating zero is added; the caller has to go by *size.
    std::memcpy(buffer, options.plugin_args.data(), need);
    *size = need;
    return JEX_STATUS_OK;
  }
  if (type == JEX_QUERY_AUX_FLOW) {
    int32_t which = 0;
    if (key_length != sizeof(which)) return JEX_STATUS_NOT_FOUND;
    // Copied rather than cast, since the caller's key need not be aligned for an int32_t.
    std::memcpy(&which, key, sizeof(which));
    if (which != JEX_AUX_FLOW_RUVO_KEY) return JEX_STATUS_NOT_FOUND;
    // Checked after the key, so an unknown key is NOT_FOUND whether or not the flow is enabled.
    if (!options.ruvo) return JEX_STATUS_NOT_SUPPORTED;
    if (buffer == nullptr || *size < sizeof(AuxFlowInfo)) {
      *size = sizeof(AuxFlowInfo);
      return buffer == nullptr ? JEX_STATUS_OK : JEX_STATUS_MORE_DATA;
    }
    {
      // SetRuvoAdvertisedPort may write the port at the same moment; the lock keeps that write out
      // of the copy.
      std::lock_guard<std::mutex> lock(aux_mu);
      std::memcpy(buffer, &aux, sizeof(aux));
    }
    *size = sizeof(AuxFlowInfo);
    return JEX_STATUS_OK;
  }
  return JEX_STATUS_NOT_SUPPORTED;
}

// Label and key are drawn once per host, so the gateway and the QueryInfo answers work with the
// same values. The port set here is the configured one; Start replaces it when it runs the
// gateway.
JexClientHost::JexClientHost(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  if (impl_->options.serialized_id.empty()) impl_->options.serialized_id = RandomHex(16);
  AuxFlowInfo& aux = impl_->aux;
  RandomBytes(&aux.label, sizeof(aux.label));
  std::strcpy(aux.destination, "127.0.0.1");
  aux.port = impl_->options.ruvo_port;
  aux.key_size = 32;
  RandomBytes(aux.key, aux.key_size);
  std::strcpy(aux.algorithm, "sha256");
}

JexClientHost::~JexClientHost() {
  Stop();
}

// Claims the process-wide slot first, so a second Start, on this host or another, fails before it
// touches folders or sockets. The accept thread starts last, when nothing that can fail is left to
// set up.
bool JexClientHost::Start(std::string* error) {
  Impl& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(g_active_mu);
    if (g_active) {
      *error = "another JEX host is active in this process";
      return false;
    }
    g_active = impl_;
  }
  // Gives the slot back so that a later Start can succeed. It locks g_active_mu itself and
  // therefore must not be called while that lock is held.
  auto fail = [&](const std::string& text) {
    *error = text;
    if (impl.listen_fd >= 0) close(impl.listen_fd);
    impl.listen_fd = -1;
    std::lock_guard<std::mutex> lock(g_active_mu);
    g_active.reset();
    return false;
  };
  // The last entry of the chain is the folder that gets the socket; a configured folder is a chain
  // of one.
  std::vector<std::string> chain = impl.options.folder.empty()
                                       ? SessionFolderChain(WindowsSessionId())
                                       : std::vector<std::string>{impl.options.folder};
  std::string fault;
  if (!hosts::PrepareFolders(chain, true, &fault)) return fail(fault);
  impl.socket_path = FlurnSocketPath(chain.back(), impl.options.flurn_session);
  if (impl.socket_path.empty()) return fail(chain.back() + ": path too long for a socket");

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, impl.socket_path.c_str(), impl.socket_path.size() + 1);
  // A socket file left behind by a host that died is replaced; one that a
  // live host answers on is not.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    // Connecting succeeds only if a process is listening; a file left by a dead host refuses.
    bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(probe);
    if (live) return fail(impl.socket_path + ": another display client serves this Flurn session");
  }
  // bind fails on a path that exists, even if nobody listens there. With no old file the unlink
  // fails harmlessly, so its result is ignored.
  unlink(impl.socket_path.c_str());
  impl.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // The mode is set between bind and listen: until listen, connections are refused, so the first
  // one possible already meets the 0600 mode.
  if (bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      chmod(impl.socket_path.c_str(), 0600) != 0 || listen(impl.listen_fd, 64) != 0) {
    return fail(impl.socket_path + ": " + std::strerror(errno));
  }
  if (pipe2(impl.wake_pipe, O_CLOEXEC) != 0)
    return fail(std::string("pipe: ") + std::strerror(errno));
  if (impl.options.ruvo && impl.options.ruvo_gateway) {
    std::string fault;
    if (!impl.gateway.Start(impl.options.ruvo_port, impl.aux.label, impl.aux.key, impl.aux.key_size,
                            impl.aux.algorithm, &fault)) {
      return fail(fault);
    }
    std::lock_guard<std::mutex> lock(impl.aux_mu);
    // With ruvo_port 0 the real port is known only once the gateway listens, so the advertised one
    // is taken from it.
    impl.aux.port = impl.gateway.port();
  }
  // The session's identity and the event thread must be ready before the accept thread can bring
  // in an agent.
  impl.endpoint->SetSession(impl.options.flurn_session, impl.options.serialized_id);
  impl.endpoint->Start();
  std::lock_guard<std::mutex> lock(impl.mu);
  impl.started = true;
  impl.acceptor = std::thread([&impl] { impl.AcceptLoop(); });
  return true;
}

// Shuts down in dependency order: first the source of new connections, then the links, then the
// threads serving them, and only then the descriptors they used. A host that never started, or is
// already stopping, returns at once.
void JexClientHost::Stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    if (!impl.started || impl.stopping) return;
    impl.stopping = true;
  }
  // Nobody reads this byte, so the pipe stays readable and the accept loop sees it at its next
  // poll, even if it is busy now.
  [[maybe_unused]] ssize_t n = write(impl.wake_pipe[1], "x", 1);
  // Once the accept thread is gone no connection can be added, so the pass over conns below covers
  // every one.
  if (impl.acceptor.joinable()) impl.acceptor.join();
  impl.endpoint->Shutdown();
  impl.endpoint->KillLinks(0);
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    for (Impl::Conn& conn : impl.conns) {
      // Wakes a thread blocked on its socket, including one still waiting for a hello and thus
      // without a link. shutdown leaves the descriptor open, as closing it is up to the serving
      // side.
      if (conn.fd >= 0) shutdown(conn.fd, SHUT_RDWR);
    }
  }
  impl.Reap(true);
  impl.gateway.Stop();
  close(impl.listen_fd);
  impl.listen_fd = -1;
  close(impl.wake_pipe[0]);
  close(impl.wake_pipe[1]);
  unlink(impl.socket_path.c_str());
  std::lock_guard<std::mutex> lock(g_active_mu);
  if (g_active == impl_) g_active.reset();
}

uint16_t JexClientHost::RuvoGatewayPort() const {
  return impl_->gateway.port();
}

// Changes only what later queries report, not where the gateway listens. With a gateway on 9429,
// passing 9500 makes them name 9500, and passing 0 makes them name 9429 again.
void JexClientHost::SetRuvoAdvertisedPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(impl_->aux_mu);
  impl_->aux.port = port != 0 ? port : impl_->gateway.port();
}

void JexClientHost::SetRuvoGatewayDrop(bool on) {
  impl_->gateway.SetDropAll(on);
}

std::string JexClientHost::RuvoGatewayCounts() const {
  if (impl_->gateway.port() == 0) return {};
  jex::RuvoGatewayCounts c = impl_->gateway.Counts();
  return "up=" + std::to_string(c.up) + " down=" + std::to_string(c.down) +
         " refused=" + std::to_string(c.refused) + " dropped=" + std::to_string(c.dropped) +
         " flows=" + std::to_string(c.flows);
}

// Joins finished connections, or with all every connection, waiting for those still running. The
// entries are moved out under mu but joined without it, because Serve takes mu on its way out and
// a join under the lock would deadlock.
void JexClientHost::Impl::Reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || it->done.load()) {
        // Taken before the splice: afterwards the iterator belongs to the other list, and stepping
        // it would leave conns.
        auto next = std::next(it);
        finished.splice(finished.end(), conns, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (Conn& conn : finished) {
    if (conn.thread.joinable()) conn.thread.join();
  }
}

void JexClientHost::Impl::AcceptLoop() {
  for (;;) {
    pollfd pfds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    // The one-second timeout lets Reap join ended threads even when no new agent connects. After
    // an interrupted poll both revents are still 0, so the loop just goes round.
    if (poll(pfds, 2, 1000) < 0 && errno != EINTR) return;
    if (pfds[1].revents != 0) return;
    Reap(false);
    if ((pfds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    uint32_t uid = 0, pid = 0;
    // Only processes of this user are served.
    if (!hosts::PeerCredentials(fd, &uid, &pid) || uid != getuid()) {
      close(fd);
      continue;
    }
    timeval tv{kSendTimeoutSec, 0};
    // Set before the thread starts, so the welcome is already covered by the limit.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // The stopping check and the insertion share one lock: a connection is either closed here or
    // in the list where Stop finds it.
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) {
      close(fd);
      return;
    }
    Conn& conn = conns.emplace_back();
    conn.fd = fd;
    conn.thread = std::thread([this, c = &conn] { Serve(c); });
  }
}

// Runs one connection from hello to teardown. A peer that fails the greeting is closed without a
// link; otherwise the thread stays as the link's reader until the stream or the endpoint ends it.
void JexClientHost::Impl::Serve(Conn* conn) {
  int fd = conn->fd;
  uint32_t uid = 0, pid = 0;
  hosts::PeerCredentials(fd, &uid, &pid);
  wire::FdSource source(fd);
  wire::Frame frame;
  pollfd pfd{fd, POLLIN, 0};
  // The tests run left to right, so a frame is read only after data arrived and its fields are
  // looked at only after a full read. A host for Flurn session 2 accepts a hello naming 2 or
  // kAnyFlurnSession and drops one naming 3.
  bool greeted =
      poll(&pfd, 1, kHelloTimeoutMs) > 0 && wire::ReadFrame(source, &frame) &&
      frame.msg.type == wire::kHello && frame.msg.u[0] == wire::kMagic &&
      frame.msg.u[1] == wire::kVersion && frame.msg.u[2] == WindowsSessionId() &&
      (frame.msg.u[4] == wire::kAnyFlurnSession || frame.msg.u[4] == options.flurn_session);
  std::shared_ptr<Link> link;
  if (greeted) {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mu);
      id = next_link_id++;
      // Read under the same lock as the id, so an agent that greets after Stop began gets no
      // welcome.
      greeted = !stopping;
    }
    if (greeted) {
      uint32_t split = 0, delay = 0;
      // The welcome carries the current split and delay, so the agent learns settings made before
      // it connected.
      endpoint->LinkConfig(&split, &delay);
      std::vector<uint8_t> welcome = wire::Writer(wire::kWelcome)
                                         .U32(wire::kVersion)
                                         .U32(options.flurn_session)
                                         .U32(endpoint->connected() ? 1 : 0)
                                         .U32(split)
                                         .U32(delay)
                                         .Text(options.serialized_id)
                                         .Finish();
      greeted = wire::WriteAll(fd, welcome.data(), welcome.size());
      // The link owns the descriptor from here on.
      if (greeted) link = std::make_shared<Link>(fd, id, pid);
    }
  }
  if (!link) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Cleared before the close: the kernel may reuse the number at once, and Stop would then
      // shut down an unrelated descriptor.
      conn->fd = -1;
    }
    close(fd);
    conn->done = true;
    return;
  }
  endpoint->AddLink(link);
  link->Start();
  // A session that went between the welcome and the link's start is told
  // again; the agent ignores a state it already has.
  if (!endpoint->connected()) link->SendControl(wire::Writer(wire::kSession).U32(0).Finish());
  // Ends when the peer closes, when the socket is shut down by Stop or a cut link, or when the
  // endpoint rejects a frame.
  while (wire::ReadFrame(source, &frame)) {
    if (!endpoint->OnFrame(link.get(), frame)) break;
  }
  link->Kill();
  link->Join();
  endpoint->RemoveLink(link.get());
  {
    std::lock_guard<std::mutex> lock(mu);
    conn->fd = -1;
  }
  // Dropped after conn->fd is cleared, because releasing the last reference can close the
  // descriptor.
  link.reset();
  conn->done = true;
}

// A table of another size is left untouched. The filled entries look up the active host on each
// call instead of holding on to the one present now, so a query made after Stop gets
// JEX_STATUS_BAD_STATE.
uint32_t JexClientHost::GetApi(void*, ::JexApiTable* table) {
  if (table == nullptr || table->size != JEX_API_TABLE_SIZE) return JEX_STATUS_INVALID_ARG;
  if (!ActiveHost()) return JEX_STATUS_BAD_STATE;
  ClientTable::Fill(table, ClientQueryInfo);
  return JEX_STATUS_OK;
}

std::string JexClientHost::SocketPath() const {
  return impl_->socket_path;
}

uint32_t JexClientHost::flurn_session() const {
  return impl_->options.flurn_session;
}

std::string JexClientHost::serialized_id() const {
  return impl_->options.serialized_id;
}

void JexClientHost::ConnectSession() {
  impl_->endpoint->SetConnected(true);
}

void JexClientHost::DisconnectSession() {
  impl_->endpoint->SetConnected(false);
}

bool JexClientHost::SessionConnected() const {
  return impl_->endpoint->connected();
}

bool JexClientHost::DropChannel(const std::string& name) {
  return impl_->endpoint->DropChannel(name);
}

int JexClientHost::DropAgent(uint32_t pid) {
  return impl_->endpoint->KillLinks(pid);
}

// The endpoint takes split and delay as a pair, so the current delay is read and passed back
// unchanged.
void JexClientHost::SetSplit(uint32_t split) {
  uint32_t old_split = 0, delay = 0;
  impl_->endpoint->LinkConfig(&old_split, &delay);
  impl_->endpoint->SetLinkConfig(split, delay);
}

// The counterpart of SetSplit: here the split is carried over.
void JexClientHost::SetCompletionDelay(uint32_t delay_ms) {
  uint32_t split = 0, old_delay = 0;
  impl_->endpoint->LinkConfig(&split, &old_delay);
  impl_->endpoint->SetLinkConfig(split, delay_ms);
}

std::vector<std::string> JexClientHost::Channels() const {
  return impl_->endpoint->DescribeChannels();
}

void JexClientHost::SetMsgSink(MsgSink sink) {
  impl_->msg_sink = std::move(sink);
}

int32_t JexClientHost::MsgOpen(const std::string& name, const std::string& feature) {
  // Static, so the pointer given to the endpoint stays valid after this call returns.
  static constexpr JexMsgChannelCallbacks kCallbacks = {2, Impl::OnMsgRecv, Impl::OnMsgOpen};
  Impl& impl = *impl_;
  JexMsgChannelOpenParams params{};
  params.version = 2;
  // A text as long as its field is refused too: params starts zeroed, and the byte left over is
  // the terminator. The feature may be empty, the name may not.
  if (name.empty() || name.size() >= sizeof(params.name) ||
      feature.size() >= sizeof(params.feature_name)) {
    return JEX_STATUS_INVALID_ARG;
  }
  std::memcpy(params.name, name.data(), name.size());
  std::memcpy(params.feature_name, feature.data(), feature.size());
  std::lock_guard<std::mutex> lock(impl.msg_mu);
  auto it = impl.msg_records.find(name);
  if (it != impl.msg_records.end()) {
    if (impl.endpoint->MsgChannelOpen(it->second->handle)) return JEX_STATUS_BAD_STATE;
    // Its membership went with the session: it is closed first.
    impl.endpoint->CloseMsgChannel(it->second->handle);
    impl.msg_records.erase(it);
  }
  auto record = std::make_unique<Impl::MsgRecord>();
  // Filled before the open, since the record's address goes along as client data for the
  // callbacks. If the open fails, the record is freed on return and the map stays without it.
  record->impl = &impl;
  record->name = name;
  int32_t status =
      impl.endpoint->OpenMsgChannel(&params, &kCallbacks, record.get(), &record->handle);
  if (status == JEX_STATUS_OK) impl.msg_records[name] = std::move(record);
  return status;
}

int32_t JexClientHost::MsgSend(const std::string& name, uint64_t target, const std::string& data) {
  // 0x7FFFFFFF is the largest int32_t; one byte more would turn negative in the cast below.
  if (data.size() > 0x7FFFFFFFu) return JEX_STATUS_INVALID_ARG;
  uint64_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->msg_mu);
    auto it = impl_->msg_records.find(name);
    if (it == impl_->msg_records.end()) return JEX_STATUS_NOT_FOUND;
    // Only the handle leaves the lock, so a send does not hold up other calls that need msg_mu.
    handle = it->second->handle;
  }
  return impl_->endpoint->SendMsg(handle, target, data.data(), static_cast<int32_t>(data.size()));
}

int32_t JexClientHost::MsgClose(const std::string& name) {
  // Owns the record until the function returns, past the end of the close. Since it leaves the map
  // first, a second close of the same name gets JEX_STATUS_NOT_FOUND, and msg_mu is free while the
  // close waits.
  std::unique_ptr<Impl::MsgRecord> record;
  {
    std::lock_guard<std::mutex> lock(impl_->msg_mu);
    auto it = impl_->msg_records.find(name);
    if (it == impl_->msg_records.end()) return JEX_STATUS_NOT_FOUND;
    record = std::move(it->second);
    impl_->msg_records.erase(it);
  }
  // The close waits for a callback of it that runs (which may call in
  // here); afterwards none runs and its record goes.
  return impl_->endpoint->CloseMsgChannel(record->handle);
}

std::vector<std::string> JexClientHost::MsgMembers() const {
  return impl_->endpoint->DescribeMsgMembers();
}

std::vector<uint32_t> JexClientHost::AgentPids() const {
  return impl_->endpoint->LinkedPids();
}

}  // namespace kyx::jex
