/*
 * Opens an existing file for the caller, directly or through a local service that passes back an
 * open descriptor over a Unix socket. W32Auth_OpenSecurable checks the arguments, tries a plain
 * open for admins and group members, and otherwise connects, checks who is on the other end and
 * calls W32AuthSendRequest. That sends one line of text, ends its sending side and has
 * ReceiveReply gather text and descriptors until the service closes. Received descriptors belong
 * to this process, so failures close them and success hands exactly one on. errno tells the caller
 * the reason, so it is saved around calls that may change it.
 */
#include "lib/win32auth/w32auth.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/misc/app_data.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/misc/preference.h"
#include "lib/misc/w32util.h"
#include "lib/string/str.h"

namespace {

constexpr char kDefaultSocket[] = "/run/kyxservice/tarvex-tessdpipe";
constexpr uint32_t kIoTimeoutMs = 90000;

// Receives the reply (at most W32AUTH_MAX_MESSAGE bytes, ending when the
// service closes) and any descriptors passed with it. False with *tooLong
// when the service sent more.
bool ReceiveReply(int sock, std::string* reply, std::vector<int>* fds, bool* tooLong) {
  *tooLong = false;
  for (;;) {
    struct pollfd p = {sock, POLLIN, 0};
    // The limit of 90000 ms starts afresh with each wait, so it bounds the silence between pieces
    // and not the time for the whole reply.
    int r = poll(&p, 1, static_cast<int>(kIoTimeoutMs));
    if (r == 0) {
      // A poll that times out returns 0 and sets no errno, so the reason is supplied here for the
      // caller's message.
      errno = ETIMEDOUT;
      return false;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    char buf[512];
    struct iovec iov = {buf, sizeof buf};
    // Holds up to four descriptors in one message. The buffer is read through cmsghdr pointers,
    // hence the alignment.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The flag marks received descriptors close-on-exec as they arrive, leaving no gap in which
    // another thread's fork and exec could inherit them.
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // cmsg_len includes the header, so that part is taken off first. On 64-bit Linux one
        // descriptor gives 20 - 16 = 4 bytes, which is a count of 1.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
          int fd;
          memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          // Stored before the reply is judged, so that the caller can close the descriptors
          // whatever the outcome.
          fds->push_back(fd);
        }
      }
    }
    // The kernel had to drop control data. Reading goes on to the end of the stream, and the reply
    // is then refused as too long.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) *tooLong = true;
    if (n == 0) return !*tooLong;
    reply->append(buf, static_cast<size_t>(n));
    if (reply->size() > W32AUTH_MAX_MESSAGE) {
      *tooLong = true;
      return false;
    }
  }
}

void CloseAll(std::vector<int>* fds) {
  for (int fd : *fds) close(fd);
  fds->clear();
}

void SetMessage(char* message, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void SetMessage(char* message, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Str_Vsnprintf(message, size, format, ap);
  va_end(ap);
}

}  // namespace

const char* W32Auth_SocketPath() {
  const char* env = getenv("KYX_AUTHSVC_SOCKET");
  return (env != nullptr && env[0] != '\0') ? env : kDefaultSocket;
}

int W32AuthSendRequest(char* message, size_t messageSize, int sock, uint32_t type, const char* path,
                       uint32_t access, uint32_t shareMode, uint32_t creationDisposition,
                       uint32_t flagsAndAttributes, int* fdOut) {
  char request[W32AUTH_MAX_MESSAGE + 1];
  // The path follows the command word without a separator, and after the bar come type, access,
  // share mode, disposition, flags and process id. The 32-bit values are sent as signed decimals,
  // so an access of 0x80000000 is written as -2147483648. Delete sharing is added whatever the
  // caller asked for.
  int length =
      Str_Snprintf(request, sizeof request, "%s%s|%d %d %d %d %d %d", "opensecurable", path,
                   static_cast<int32_t>(type), static_cast<int32_t>(access),
                   static_cast<int32_t>(shareMode | W32AUTH_FILE_SHARE_DELETE),
                   static_cast<int32_t>(creationDisposition),
                   static_cast<int32_t>(flagsAndAttributes), static_cast<int32_t>(getpid()));
  if (length < 0) {
    // A request cut short would name another file: refuse it whole.
    SetMessage(message, messageSize, "Request for \"%s\" is too long", path);
    errno = ENAMETOOLONG;
    return 3;
  }
  uint32_t sent = 0;
  if (!W32Util_WriteFileTimeout(sock, request, static_cast<uint32_t>(length), &sent,
                                kIoTimeoutMs)) {
    SetMessage(message, messageSize, "WriteFile failed (code %d)", errno);
    return 3;
  }
  if (sent != static_cast<uint32_t>(length)) {
    SetMessage(message, messageSize,
               "WriteFile failed to send required bytes (sent:%d required:%d)",
               static_cast<int>(sent), length);
    return 3;
  }
  // Just the sending half is closed; the socket can still receive the reply.
  shutdown(sock, SHUT_WR);  // the request ends here
  std::string reply;
  std::vector<int> fds;
  bool tooLong = false;
  if (!ReceiveReply(sock, &reply, &fds, &tooLong)) {
    CloseAll(&fds);
    if (tooLong) {
      SetMessage(message, messageSize, "Oversized response refused");
      errno = EPROTO;
    } else {
      SetMessage(message, messageSize, "ReadFile failed (code %d)", errno);
    }
    return 3;
  }
  // Cuts the reply at its first zero byte, so that the string and the C functions used below see
  // the same text.
  reply = reply.substr(0, strnlen(reply.c_str(), reply.size()));
  // Both keywords have five letters and one separator follows, so the detail starts at index 6:
  // "ERROR no access" gives "no access", and a bare "ERROR" gives nothing.
  std::string rest = reply.size() > 6 ? reply.substr(6) : "";
  if (reply.rfind("ERROR", 0) == 0) {
    CloseAll(&fds);
    SetMessage(message, messageSize, "%s", rest.c_str());
    return 3;
  }
  if (reply.rfind("TOKEN", 0) == 0) {
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    unsigned long long value = strtoull(rest.c_str(), &end, 16);
    // The first character is tested because strtoull would also accept leading blanks or a sign.
    // "TOKEN 1f" with one descriptor passes; "TOKEN 0", or "TOKEN 1f" with two descriptors, does
    // not. The number is just checked: the result is the descriptor.
    bool ok = !rest.empty() && isxdigit(static_cast<unsigned char>(rest[0])) && errno == 0 &&
              end != nullptr && *end == '\0' && value >= 1 && value <= 0xFFFFFFFFull &&
              fds.size() == 1;
    if (!ok) {
      CloseAll(&fds);
      SetMessage(message, messageSize, "Malformed %s response: %s\n", "TOKEN", rest.c_str());
      errno = EPROTO;
      return 3;
    }
    *fdOut = fds[0];
    return 0;
  }
  CloseAll(&fds);
  SetMessage(message, messageSize, "Unknown response \"%s\".", reply.c_str());
  errno = EPROTO;
  return 3;
}

int W32Auth_OpenSecurable(uint32_t type, const char* path, uint32_t access, uint32_t shareMode,
                          uint32_t creationDisposition, uint32_t flagsAndAttributes) {
  static const char kFn[] = "W32Auth_OpenSecurable";
  uint32_t rw = W32AUTH_FILE_SHARE_READ | W32AUTH_FILE_SHARE_WRITE;
  if ((shareMode & rw) != rw) {
    TOVA_Warning("%s: must open with share read/write\n", kFn);
    errno = EINVAL;
    return -1;
  }
  if (creationDisposition != W32AUTH_OPEN_EXISTING) {
    TOVA_Warning("%s: must open with OPEN_EXISTING\n", kFn);
    errno = EINVAL;
    return -1;
  }
  if ((flagsAndAttributes & W32AUTH_FILE_FLAG_DELETE_ON_CLOSE) != 0) {
    TOVA_Warning("%s: FILE_FLAG_DELETE_ON_CLOSE disallowed\n", kFn);
    errno = EINVAL;
    return -1;
  }
  // Unless the setting forces the service, a member tries a direct open first. A failed membership
  // check is logged and is not final; the request then goes to the service.
  if (!Config_GetBool(false, "tessd.forceUseForStandaloneQRV")) {
    char* errorText = nullptr;
    bool member = false;
    if (!W32Util_IsAdminOrGroupMember(geteuid(), false, &errorText, &member)) {
      TOVA_Warning("An error occurred while checking group membership:\n\n%s\n",
                   errorText != nullptr ? errorText : "");
      free(errorText);
    } else if (member) {
      if (type != W32AUTH_SECURABLE_FILE && type != W32AUTH_SECURABLE_FILE_ALT) NOT_IMPLEMENTED();
      int flags = O_CLOEXEC | O_NOCTTY;
      bool read = (access & W32AUTH_GENERIC_READ) != 0;
      bool write = (access & W32AUTH_GENERIC_WRITE) != 0;
      // Access with neither the read nor the write bit falls through to O_RDONLY.
      flags |= (read && write) ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
      int fd = open(path, flags);
      if (fd >= 0) return fd;
      // A missing file ends the call with the errno from open. Other errors, such as a denied
      // permission, go on to the service.
      if (errno == ENOENT) return -1;
    }
  }

  int sock = -1;
  int failureKind = 0;
  char text[1024] = "";
  const char* socketPath = W32Auth_SocketPath();
  int lastErr = 0;
  // At most three attempts, each EAGAIN followed by a pause of 100 ms, so a busy service costs
  // about 300 ms before the call gives up.
  for (int attempt = 0; attempt < 3; attempt++) {
    sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
      lastErr = errno;
      break;
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // An equal length is refused too, since the terminating zero needs room; this keeps the strcpy
    // below inside sun_path.
    if (strlen(socketPath) >= sizeof addr.sun_path) {
      lastErr = ENAMETOOLONG;
      close(sock);
      sock = -1;
      break;
    }
    strcpy(addr.sun_path, socketPath);
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) break;
    // Saved before close, which may change errno.
    lastErr = errno;
    close(sock);
    sock = -1;
    // A full backlog is the busy pipe of the service: wait and try again.
    if (lastErr != EAGAIN) break;
    usleep(100 * 1000);
  }
  if (sock >= 0) {
    // Only a service run by root (or by ourselves) may hand us a file: a
    // socket that someone else put at the path is not the service.
    struct ucred cred = {};
    socklen_t credLength = sizeof cred;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0 ||
        (cred.uid != 0 && cred.uid != geteuid())) {
      close(sock);
      sock = -1;
      lastErr = EACCES;
    }
  }
  int fd = -1;
  if (sock < 0) {
    SetMessage(text, sizeof text, "%s could not connect to %s for the following reason: %s\n",
               ProductState_GetName(), "the Tarvex Authorization Service", strerror(lastErr));
    failureKind = lastErr == EACCES ? 2 : (lastErr == EAGAIN ? 4 : 1);
    errno = lastErr;
  } else {
    int r = W32AuthSendRequest(text, sizeof text, sock, type, path, access, shareMode,
                               creationDisposition, flagsAndAttributes, &fd);
    int saved = errno;
    close(sock);
    if (r == 0) return fd;
    failureKind = 3;
    // The service's own refusal carries no system error of ours.
    errno = saved == EPROTO || saved == ENAMETOOLONG ? saved : 0;
  }
  // Connection errors arrive here with errno set and keep it. An ERROR reply or a timeout was
  // reset to 0 above and, with failure kind 3, becomes EIO.
  if (errno == 0) {
    switch (failureKind) {
      case 1:
        errno = ENOENT;
        break;
      case 2:
        errno = EACCES;
        break;
      case 4:
        errno = EBUSY;
        break;
      default:
        errno = EIO;
        break;
    }
  }
  // Logging may change errno, which the caller reads after getting -1.
  int saved = errno;
  TOVA_Log("%s", text);
  errno = saved;
  return -1;
}
