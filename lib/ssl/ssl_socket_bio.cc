/*
 * Connects OpenSSL to one OS socket through a custom BIO whose reads and writes are the platform's
 * receive and send calls. Attaching creates the BIO with a small record of the descriptor and
 * gives it to the connection. From then on OpenSSL calls back into the functions here, and
 * destroying the BIO deletes the record but leaves the socket open.
 */
#include "lib/ssl/ssl_socket_bio.h"

#include <mutex>

#include "lib/misc/panic.h"
#include "lib/ssl/ssl_wrappers.h"
#include "platform/socket.h"

namespace {

namespace plat = kyx::platform;

struct SocketBioData {
  int fd;
  bool eof;  // the peer ended the stream
};

SocketBioData* DataOf(BIO* bio) {
  return static_cast<SocketBioData*>(ossl::BIO_get_data(bio));
}

bool Retryable(plat::SocketError e) {
  return e == plat::kSocketWouldBlock || e == plat::kSocketInterrupted;
}

int SocketBioRead(BIO* bio, char* buffer, int length) {
  // Retry flags from the previous call must go first, or a real error would look like a wait.
  ossl::BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  SocketBioData* d = DataOf(bio);
  if (buffer == nullptr || length <= 0) return 0;
  const int n = plat::SocketRecv(d->fd, buffer, static_cast<size_t>(length), 0);
  if (n == 0) d->eof = true;
  if (n < 0 && Retryable(plat::SocketLastError())) {
    // This flag is what makes SSL_get_error answer WANT_READ instead of a system call error.
    ossl::BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  }
  return n;
}

int SocketBioWrite(BIO* bio, const char* buffer, int length) {
  ossl::BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  if (buffer == nullptr || length <= 0) return 0;
  const int n = plat::SocketSend(DataOf(bio)->fd, buffer, static_cast<size_t>(length), 0);
  if (n < 0 && Retryable(plat::SocketLastError())) {
    ossl::BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
  }
  return n;
}

long SocketBioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    // Nothing is buffered here, so a flush has nothing to do, but it must report success or
    // OpenSSL would treat the handshake's flush as failed.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_EOF:
      return DataOf(bio) != nullptr && DataOf(bio)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int SocketBioCreate(BIO*) {
  return 1;
}

int SocketBioDestroy(BIO* bio) {
  if (bio == nullptr) return 0;
  delete DataOf(bio);
  ossl::BIO_set_data(bio, nullptr);
  ossl::BIO_set_init(bio, 0);
  return 1;
}

// The method, made once for the process (OpenSSL stays loaded).
BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = ossl::BIO_meth_new(
        ossl::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kyx socket");
    if (m != nullptr) {
      ossl::BIO_meth_set_read(m, &SocketBioRead);
      ossl::BIO_meth_set_write(m, &SocketBioWrite);
      ossl::BIO_meth_set_ctrl(m, &SocketBioCtrl);
      ossl::BIO_meth_set_create(m, &SocketBioCreate);
      ossl::BIO_meth_set_destroy(m, &SocketBioDestroy);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool SSLAttachSocketBio(SSL* ssl, int fd) {
  BIO_METHOD* method = Method();
  if (method == nullptr || fd < 0) return false;
  BIO* bio = ossl::BIO_new(method);
  if (bio == nullptr) return false;
  ossl::BIO_set_data(bio, new SocketBioData{fd, false});
  ossl::BIO_set_init(bio, 1);
  // With one BIO for both directions, OpenSSL takes over a single reference.
  ossl::SSL_set_bio(ssl, bio, bio);
  return true;
}
