/*
 * Keeps an agent process linked to its session's broker over a Unix stream socket and carries
 * channel messages both ways. The link thread connects, exchanges hello and welcome, then reads
 * messages and hands them to side_ until the link ends, and tries again until Stop. In the other
 * direction side_ calls the Send methods, which write to the same socket. write_mu_ guards fd_ and
 * keeps messages whole, while mu_ guards the stop flag. A failed write only shuts the socket down;
 * closing it is left to the link thread.
 */
#include "hosts/pcoip/agent_session.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "hosts/pcoip/link_wire.h"
#include "hosts/pcoip/session_dir.h"
#include "platform/hop_trace.h"

namespace kyx::pcoip {

namespace {

constexpr int kRetryMs = 100;
// A broker that stops reading can block a sender, which holds write_mu_ meanwhile; this bounds
// each blocked send.
constexpr int kSendTimeoutSec = 5;

}  // namespace

AgentSession::AgentSession(uint32_t session_id, std::function<void(uint32_t)> on_goodbye)
    : session_id_(session_id), on_goodbye_(std::move(on_goodbye)) {}

AgentSession::~AgentSession() {
  Stop();
}

// Does nothing on a second call or after Stop. stopping_ is never reset, so a stopped session
// cannot be started again.
void AgentSession::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { LinkLoop(); });
}

// The flag is set before the wake-up so that the link thread sees it, and the shutdown breaks off
// a blocked read. side_ is shut down after the join, when the link thread can no longer deliver
// events to it. The destructor calls this again after an explicit Stop, so each step has to bear
// repeating.
void AgentSession::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    // Not close: the link thread may still be reading from this descriptor, and its number could
    // be reused.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  side_.Shutdown();
}

int AgentSession::ConnectToBroker() {
  std::vector<std::string> chain = SessionFolderChain(session_id_);
  std::string error;
  // A folder another user could reach might hold a socket that is not our
  // broker: do not speak to it.
  if (!PrepareFolders(chain, false, &error)) return -1;
  std::string path = BrokerSocketPath(chain.back());
  if (path.empty()) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Credentials exist only once the socket is connected. A peer running as another user is dropped
  // before a byte is sent.
  uint32_t uid = 0, pid = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      !wire::PeerCredentials(fd, &uid, &pid) || uid != getuid()) {
    close(fd);
    return -1;
  }
  timeval tv{kSendTimeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

void AgentSession::LinkLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    int fd = ConnectToBroker();
    if (fd >= 0) Serve(fd);
    std::unique_lock<std::mutex> lock(mu_);
    // The wait also follows a link that was served and lost. The predicate makes it return at once
    // if Stop set the flag beforehand.
    cv_.wait_for(lock, std::chrono::milliseconds(kRetryMs), [this] { return stopping_; });
  }
}

void AgentSession::Serve(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    fd_ = fd;
  }
  bool linked = Write(wire::Writer(wire::kHello)
                          .U32(wire::kMagic)
                          .U32(wire::kVersion)
                          .U32(session_id_)
                          .U32(static_cast<uint32_t>(getpid()))
                          .Finish());
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  bool goodbye = false;
  // The first reply must be a welcome of the same version. Anything else drops the link, and
  // LinkLoop tries again after the pause.
  if (linked && wire::ReadMessage(fd, &type, &payload) && type == wire::kWelcome) {
    wire::Reader in(payload.data(), payload.size());
    uint32_t version = 0, state = 0;
    if (in.U32(&version) && in.U32(&state) && version == wire::kVersion) {
      side_.OnSession(state == PCOIP_VCHAN_CONN_STATE_CONNECTED);
      for (;;) {
        // Data messages hand their buffer over to the side; the next one is
        // read into a spare.
        if (payload.capacity() == 0) payload = side_.SpareBuffer();
        // goodbye is tested before reading, so nothing more is read after that message.
        if (goodbye || !wire::ReadMessage(fd, &type, &payload)) break;
        if (!Handle(type, payload, &goodbye)) break;
      }
    }
  }
  {
    // Clearing fd_ and closing under one lock means no sender can write to a descriptor number
    // that has been given away.
    std::lock_guard<std::mutex> lock(write_mu_);
    fd_ = -1;
    close(fd);
  }
  // Reached after a failed handshake too. It comes before on_goodbye_, so callbacks posted from
  // there queue behind the disconnect events, and no lock is held during either call.
  side_.OnSession(false);
  if (goodbye && on_goodbye_) on_goodbye_(session_id_);
}

// False means a truncated message or an unknown type, and ends the link.
bool AgentSession::Handle(uint32_t type, std::vector<uint8_t>& payload, bool* goodbye) {
  wire::Reader in(payload.data(), payload.size());
  uint32_t handle = 0, a = 0, b = 0;
  std::string name;
  switch (type) {
    case wire::kSession:
      if (!in.U32(&a)) return false;
      side_.OnSession(a == PCOIP_VCHAN_CONN_STATE_CONNECTED);
      return true;
    case wire::kPeerOpen:
      if (!in.U32(&a) || !in.Name(&name)) return false;
      side_.OnPeerOpen(name, a);
      return true;
    case wire::kOpenWait:
      if (!in.U32(&handle)) return false;
      side_.OnOpenWait(handle);
      return true;
    case wire::kOpened:
      if (!in.U32(&handle) || !in.U32(&a)) return false;
      side_.OnOpened(handle, a);
      return true;
    case wire::kRejected:
      if (!in.U32(&handle) || !in.U32(&a) || !in.U32(&b)) return false;
      side_.OnRejected(handle, a, b);
      return true;
    case wire::kClosed:
      if (!in.U32(&handle) || !in.U32(&a) || !in.U32(&b)) return false;
      side_.OnClosed(handle, a, b);
      return true;
    case wire::kData: {
      kyx::platform::hop_trace::Mark(kyx::platform::hop_trace::kLinkRead);
      if (!in.U32(&handle)) return false;
      size_t size;
      in.Rest(&size);
      // Whatever precedes the data is skipped by offset instead of copying: with 104 bytes in all
      // and 100 left after the handle, the data starts at 4. This is worked out before the buffer
      // is moved away.
      size_t offset = payload.size() - size;
      return side_.OnData(handle, std::move(payload), offset);
    }
    case wire::kCredit:
      if (!in.U32(&handle) || !in.U32(&a)) return false;
      return side_.OnCredit(handle, a);
    case wire::kGoodbye:
      *goodbye = true;
      return true;
    default:
      return false;
  }
}

// While there is no link the message is dropped, not queued. Only SendOpen passes that result on
// to its caller.
bool AgentSession::Write(const std::vector<uint8_t>& msg) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (fd_ < 0) return false;
  if (!wire::WriteAll(fd_, msg.data(), msg.size())) {
    shutdown(fd_, SHUT_RDWR);  // the link thread sees the end
    return false;
  }
  return true;
}

int32_t AgentSession::SendOpen(uint32_t handle, const std::string& name, uint32_t cfg,
                               uint32_t version) {
  bool ok = Write(wire::Writer(wire::kOpen).U32(handle).U32(cfg).U32(version).Name(name).Finish());
  return ok ? PCOIP_VCHAN_SUCCESS : PCOIP_VCHAN_ERR_INVALID_STATE;
}

void AgentSession::SendReject(const std::string& name, uint32_t reason) {
  Write(wire::Writer(wire::kReject).U32(reason).Name(name).Finish());
}

void AgentSession::SendClose(uint32_t handle, uint32_t reason) {
  Write(wire::Writer(wire::kClose).U32(handle).U32(reason).Finish());
}

void AgentSession::SendData(uint32_t handle, const uint8_t* data, uint32_t size) {
  // Straight from the caller's buffer: no message is built for data.
  std::lock_guard<std::mutex> lock(write_mu_);
  kyx::platform::hop_trace::Mark(kyx::platform::hop_trace::kLinkWrite);
  // The lock is held across all chunks, so no other message gets between them. Two and a half
  // times kMaxChunk goes out as three messages, each with its own header; size 0 sends nothing.
  for (uint32_t at = 0; at < size && fd_ >= 0;) {
    uint32_t n = std::min(size - at, wire::kMaxChunk);
    uint8_t head[wire::kDataHeaderSize];
    wire::PutDataHeader(head, handle, n);
    if (!wire::WriteAllParts(fd_, head, sizeof(head), data + at, n)) {
      shutdown(fd_, SHUT_RDWR);  // the link thread sees the end
      return;
    }
    at += n;
  }
}

void AgentSession::SendCredit(uint32_t handle, uint32_t bytes) {
  Write(wire::Writer(wire::kCredit).U32(handle).U32(bytes).Finish());
}

}  // namespace kyx::pcoip
