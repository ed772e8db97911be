// kyx-authsvc: the authorization service. Opens files on behalf of callers
// that may not open them themselves and passes the open descriptor back.
//
//   kyx-authsvc [--socket PATH] [--allow-dir DIR]... [--allow-uid UID]...
//
// It listens on a Unix socket (default $KYX_AUTHSVC_SOCKET, else
// /run/kyxservice/tarvex-tessdpipe). A request is the text
//   "opensecurable<path>|<type> <access> <share> <disposition> <flags> <pid>"
// ended by the caller closing its sending side. The caller is known by its
// socket credentials (SO_PEERCRED), never by what it writes: the pid in the
// request must be the caller's own. A caller is served when its user is
// root or a member of the product group "__tarvex__" (or, with --allow-uid,
// exactly the listed users), and only for regular files below an allowed
// folder (default: the maker's machine-wide folder) after resolving every
// link. The reply is "TOKEN <hex>" with the descriptor attached, or
// "ERROR <text>".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hosts/authsvc/request.h"
#include "lib/misc/app_data.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/w32util.h"
#include "lib/win32auth/w32auth.h"

// The runtime libraries' log hooks: this program logs to standard error.
void TOVA_Log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

void TOVA_Warning(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

namespace {

int gStopPipe[2] = {-1, -1};  // written by the signal handler

// How long one caller may take to send its whole request.
constexpr std::chrono::seconds kRequestDeadline{5};

void OnSignal(int) {
  char c = 1;
  ssize_t ignored = write(gStopPipe[1], &c, 1);
  (void)ignored;
}

struct Policy {
  std::vector<std::string> allowedDirs;  // resolved, without trailing '/'
  std::vector<uid_t> allowedUids;        // empty: root and the product group
};

bool CallerAllowed(const Policy& policy, uid_t uid) {
  if (!policy.allowedUids.empty()) {
    for (uid_t u : policy.allowedUids) {
      if (u == uid) return true;
    }
    return false;
  }
  char* errorText = nullptr;
  bool member = false;
  bool ok = W32Util_IsAdminOrGroupMember(uid, false, &errorText, &member);
  free(errorText);
  return ok && member;
}

void Reply(int conn, const std::string& text, int fd) {
  struct iovec iov = {const_cast<char*>(text.data()), text.size()};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  if (sendmsg(conn, &msg, MSG_NOSIGNAL) < 0) {
    fprintf(stderr, "kyx-authsvc: reply failed: %s\n", strerror(errno));
  }
}

std::string Serve(const Policy& policy, int conn, int* fdOut) {
  *fdOut = -1;
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return "ERROR cannot identify the caller";
  }
  // Requests are served in turn, so the whole request shares one deadline:
  // a time-out per read would let a caller that sends a byte now and then
  // hold the service for as long as it likes.
  const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  std::string text;
  char buf[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "ERROR the request did not arrive";
    struct pollfd pfd = {conn, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return "ERROR the request did not arrive";
    if (ready == 0) continue;  // the deadline check above answers
    ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return "ERROR the request did not arrive";
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > W32AUTH_MAX_MESSAGE) return "ERROR the request is too long";
  }
  kyx::authsvc::Request request;
  std::string why;
  if (!kyx::authsvc::ParseRequest(text, &request, &why)) return "ERROR " + why;
  if (request.pid != cred.pid) return "ERROR the request does not come from its process";
  if (!CallerAllowed(policy, cred.uid)) return "ERROR access denied";
  std::string resolved;
  if (!kyx::authsvc::ResolveAllowedPath(request.path, policy.allowedDirs, &resolved, &why)) {
    return "ERROR " + why;
  }
  int fd = kyx::authsvc::OpenBeneathAllowed(resolved, policy.allowedDirs,
                                            kyx::authsvc::OpenFlags(request.access), &why);
  if (fd < 0) return "ERROR " + why;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return "ERROR not a regular file";
  }
  *fdOut = fd;
  char token[32];
  snprintf(token, sizeof token, "TOKEN %x", static_cast<unsigned>(fd));
  fprintf(stderr, "kyx-authsvc: opened '%s' for pid %d uid %u\n", resolved.c_str(),
          static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  Policy policy;
  std::string socketPath = W32Auth_SocketPath();
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (i + 1 < argc && arg == "--socket") {
      socketPath = argv[++i];
    } else if (i + 1 < argc && arg == "--allow-dir") {
      char real[PATH_MAX];
      if (realpath(argv[++i], real) == nullptr) {
        fprintf(stderr, "kyx-authsvc: cannot use folder '%s': %s\n", argv[i], strerror(errno));
        return 2;
      }
      policy.allowedDirs.push_back(real);
    } else if (i + 1 < argc && arg == "--allow-uid") {
      policy.allowedUids.push_back(static_cast<uid_t>(strtoul(argv[++i], nullptr, 10)));
    } else {
      fprintf(stderr,
              "usage: kyx-authsvc [--socket PATH] [--allow-dir DIR]... [--allow-uid UID]...\n");
      return 64;
    }
  }
  if (policy.allowedDirs.empty()) {
    char* folder = Util_GetCommonAppDataPath();
    char real[PATH_MAX];
    if (folder == nullptr || realpath(folder, real) == nullptr) {
      fprintf(stderr, "kyx-authsvc: no folder to serve\n");
      free(folder);
      return 2;
    }
    free(folder);
    policy.allowedDirs.push_back(real);
  }
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(gStopPipe, O_CLOEXEC) != 0) return 1;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (listener < 0 || socketPath.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "kyx-authsvc: cannot make the socket '%s'\n", socketPath.c_str());
    return 1;
  }
  std::string parent = socketPath.substr(0, socketPath.find_last_of('/'));
  if (!parent.empty()) mkdir(parent.c_str(), 0755);
  strcpy(addr.sun_path, socketPath.c_str());
  unlink(socketPath.c_str());
  if (bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(socketPath.c_str(), 0666) != 0 || listen(listener, 16) != 0) {
    fprintf(stderr, "kyx-authsvc: cannot listen on '%s': %s\n", socketPath.c_str(),
            strerror(errno));
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  for (;;) {
    struct pollfd fds[2] = {{listener, POLLIN, 0}, {gStopPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // One request per connection, served in turn: each is short, and a
    // caller that stalls is cut off at the request's deadline.
    int fd = -1;
    std::string reply = Serve(policy, conn, &fd);
    if (fd < 0) fprintf(stderr, "kyx-authsvc: refused: %s\n", reply.c_str());
    Reply(conn, reply, fd);
    if (fd >= 0) close(fd);
    close(conn);
  }
  close(listener);
  unlink(socketPath.c_str());
  return 0;
}
