/*
 * Carries one socket's reads and writes either straight to the platform or through an OpenSSL
 * connection, as the wrapper's `encrypted` flag says. TLS is set up by a prepare call followed by
 * steps, or by the connect and accept calls that combine them; closing ends the session and frees
 * the wrapper. Results of TLS handshakes, reads and writes pass through one function that turns
 * OpenSSL's error kind into the thread's last socket error. Once a set-up has failed,
 * `connectFailed` stays set and I/O is refused.
 */
#include "lib/ssl/ssl_socket.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "lib/misc/err.h"
#include "lib/misc/hostinfo.h"
#include "lib/misc/log_hooks.h"
#include "lib/misc/panic.h"
#include "lib/ssl/ssl_certs.h"
#include "lib/ssl/ssl_socket_bio.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_state_internal.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/ssl_wrappers.h"
#include "platform/socket.h"

namespace {

namespace plat = kyx::platform;

constexpr uint64_t kDefaultConnectLimitMs = 120000;
// Atomic because it is shared by all wrappers, whose connects may run on different threads. A
// blocking connect reads it once at its start, so a change does not affect one already running.
std::atomic<uint64_t> gConnectLimitMs{kDefaultConnectLimitMs};

// OpenSSL 3 takes no locking callbacks, so this library never installs any
// and there is nothing that could have been overwritten.
void CheckLockingCallback() {}

// OpenSSL takes int lengths. A length of 2^31 would turn negative in a plain cast; here it becomes
// 2147483647, and the caller sees a short count.
int ClampLength(size_t length) {
  return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// Whether the queue's first error is OpenSSL 3's end of stream without the
// peer's close_notify.
bool UnexpectedEof() {
  // Peeking leaves the error in the queue for the log. The first entry belongs to the current TLS
  // call only because the callers clear the queue before making that call.
  const unsigned long e = ossl::ERR_peek_error();
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Stores and reports OpenSSL's error kind for the result of a TLS call.
int TakeErrorKind(SSLSocket* s, int result) {
  const int kind = ossl::SSL_get_error(s->sslCnx, result);
  s->sslError = kind;
  switch (kind) {
    case SSL_ERROR_SSL: {
      // The peer went away without closing the session: a disconnect, not
      // whatever error the thread had last.
      const bool eof = UnexpectedEof();
      TOVA_Warning("SSL: Unknown SSL Error\n");
      SSLLogErrorQueue();
      if (eof) plat::SetSocketLastError(plat::kSocketConnectionReset);
      break;
    }
    // Both directions give the same socket error, since TLS may need to read in order to write and
    // the reverse. SSLSocket_WantsRead tells the caller which one to wait for.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      plat::SetSocketLastError(plat::kSocketWouldBlock);
      break;
    case SSL_ERROR_SYSCALL: {
      // Saved before logging, which may make calls that change the thread's last error, and put
      // back afterwards.
      const plat::SocketError error = plat::SocketLastError();
      SSLLogErrorQueue();
      if (result != 0) {
        TOVA_Warning("SSL: syscall error %d: %s\n", static_cast<int>(error),
                     Err_CodeToString(static_cast<Err_Number>(error)));
        plat::SetSocketLastError(error);
      } else {
        TOVA_Warning("SSL: EOF in violation of protocol\n");
        plat::SetSocketLastError(plat::kSocketConnectionReset);
      }
      break;
    }
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify: the session is over.
      plat::SetSocketLastError(plat::kSocketConnectionReset);
      break;
    // Success lands here too and leaves the last socket error as it was.
    default:
      break;
  }
  return kind;
}

// A new connection object from `context`, made under the state lock so that
// no certificate reload of the default context runs meanwhile.
SSL* NewConnection(SSL_CTX* context) {
  kyx::ssl::StateLockHolder hold;
  return ossl::SSL_new(context);
}

void DetachRecord(SSLSocket* s) {
  // The record belongs to the caller and may be gone after the connect, so the connection must not
  // keep a pointer to it. Detaching twice does no harm.
  if (s->sslCnx != nullptr) ossl::SSL_set_ex_data(s->sslCnx, SSL_GetExDataIndex(), nullptr);
}

}  // namespace

SSLSocket* SSLSocket_Create(int fd, bool closeSocket) {
  CheckLockingCallback();
  // Zeroed memory is a valid plain wrapper: no connection, not encrypted, not failed.
  auto* s = static_cast<SSLSocket*>(Util_SafeCalloc(1, sizeof(SSLSocket)));
  s->fd = fd;
  s->closeSocket = closeSocket ? 1 : 0;
  return s;
}

void SSLSocket_SetCloseOnShutdown(SSLSocket* s) {
  s->closeSocket = 1;
}

int SSLSocket_Close(SSLSocket* s) {
  CheckLockingCallback();
  if (s == nullptr) return 0;
  if (s->sslCnx != nullptr) {
    // The shutdown and the free come before the socket is closed, because the close_notify still
    // has to go out through `fd`. The queue is cleared on both sides of the shutdown so that its
    // errors do not show up in the thread's next TLS call.
    if (s->encrypted) {
      ossl::ERR_clear_error();
      ossl::SSL_shutdown(s->sslCnx);
      ossl::ERR_clear_error();
    }
    ossl::SSL_free(s->sslCnx);
  }
  int result = 0;
  if (s->closeSocket) result = plat::SocketClose(s->fd);
  free(s);
  return result;
}

int SSLSocket_Read(SSLSocket* s, void* buffer, size_t length) {
  CheckLockingCallback();
  // This test must come before the one on `encrypted`: after a failed connect that flag is still
  // 0, and the call would go on to the bare socket without TLS.
  if (s->connectFailed) {
    plat::SetSocketLastError(plat::kSocketAccessDenied);
    return -1;
  }
  // The ends of stream differ: a plain socket passes on recv's 0, while a TLS session that ends
  // gives -1.
  if (!s->encrypted) return plat::SocketRecv(s->fd, buffer, length, 0);
  // SSL_get_error looks at the thread's queue, so an old entry would make this call look failed.
  ossl::ERR_clear_error();
  const int n = ossl::SSL_read(s->sslCnx, buffer, ClampLength(length));
  if (TakeErrorKind(s, n) != SSL_ERROR_NONE) return -1;
  return n;
}

int SSLSocket_ReadWithFd(SSLSocket* s, void* buffer, size_t length, int* fd) {
  *fd = -1;
  return SSLSocket_Read(s, buffer, length);
}

int SSLSocket_Write(SSLSocket* s, const void* buffer, size_t length) {
  CheckLockingCallback();
  if (s->connectFailed) {
    plat::SetSocketLastError(plat::kSocketAccessDenied);
    return -1;
  }
  if (!s->encrypted) return plat::SocketSend(s->fd, buffer, length, 0);
  ossl::ERR_clear_error();
  // By OpenSSL's rules, a write that would block is repeated with the same data and length, unless
  // the connection's mode allows otherwise.
  const int n = ossl::SSL_write(s->sslCnx, buffer, ClampLength(length));
  if (TakeErrorKind(s, n) != SSL_ERROR_NONE) return -1;
  return n;
}

int SSLSocket_Pending(SSLSocket* s) {
  CheckLockingCallback();
  if (!s->encrypted || s->sslCnx == nullptr) return 0;
  // These bytes have already left the socket, so poll(2) does not report them; a caller that waits
  // on the descriptor has to ask here first.
  return ossl::SSL_pending(s->sslCnx);
}

bool SSLSocket_WantsRead(SSLSocket* s) {
  return s->sslCnx != nullptr && ossl::SSL_want(s->sslCnx) == SSL_READING;
}

bool SSLSocket_PrepareConnect(SSLSocket* s, SSLPeerCheckParams* params, SSL_CTX* context) {
  CheckLockingCallback();
  VERIFY(SSL_IsInitialized());
  // Meant for a wrapper without a connection: an earlier one would be overwritten, not freed.
  s->sslCnx = NewConnection(context);
  if (s->sslCnx == nullptr) {
    SSLLogErrorQueue();
    TOVA_Warning("Error creating sslCnx from ctx\n");
    s->connectFailed = 1;
    return false;
  }
  ossl::SSL_set_connect_state(s->sslCnx);
  if (params != nullptr) {
    params->state = 0;
    X509_STORE* store = nullptr;
    if (params->trustedCertificates != nullptr) {
      if (context == SSL_GetDefaultContext()) {
        // The default context serves every connection of the process: the
        // caller's list judges this connection alone.
        store = SSLNewTrustedStore(params->trustedCertificates, params->trustedCount);
        if (store != nullptr) {
          // The argument 1 makes the connection take its own reference, so the free below gives up
          // only ours.
          ossl::SSL_ctrl(s->sslCnx, SSL_CTRL_SET_VERIFY_CERT_STORE, 1, store);
          ossl::X509_STORE_free(store);
        }
      } else {
        SSLSetTrustedCertificates(context, params->trustedCertificates, params->trustedCount);
      }
    }
    if (params->crlCheck) {
      // The store the verification will use: the connection's own, else the
      // context's.
      SSLInstallRevocationHook(store != nullptr ? store : ossl::SSL_CTX_get_cert_store(context));
      SSLReadCRLSettings(params);
    }
    ossl::SSL_set_ex_data(s->sslCnx, SSL_GetExDataIndex(), params);
    ossl::SSL_set_verify(s->sslCnx, SSL_VERIFY_PEER, &SSLVerifyCallback);
  }
  if (!SSLAttachSocketBio(s->sslCnx, s->fd)) {
    SSLLogErrorQueue();
    TOVA_Warning("Error setting fd for SSL connection\n");
    s->connectFailed = 1;
    DetachRecord(s);
    return false;
  }
  return true;
}

int SSLSocket_ConnectStep(SSLSocket* s) {
  ossl::ERR_clear_error();
  const int r = ossl::SSL_connect(s->sslCnx);
  const int kind = TakeErrorKind(s, r);
  if (kind == SSL_ERROR_NONE) {
    // Set only after the whole handshake, unlike in the server role.
    s->encrypted = 1;
    DetachRecord(s);
    return 1;
  }
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return 0;
  s->connectFailed = 1;
  SSLLogErrorQueue(false);
  return -1;
}

bool SSLSocket_Connect(SSLSocket* s, SSLPeerCheckParams* params, SSL_CTX* context) {
  CheckLockingCallback();
  if (!SSLSocket_PrepareConnect(s, params, context)) return false;
  const uint64_t start = Hostinfo_NanosecondClock();
  const uint64_t limitNs = gConnectLimitMs.load() * 1000000ull;
  int r = SSLSocket_ConnectStep(s);
  // The time is checked between steps, so the limit holds only for a non-blocking socket. With 300
  // ms, steps run at about 0, 100, 200 and 300 ms.
  while (r == 0 && Hostinfo_NanosecondClock() - start < limitNs) {
    Hostinfo_SleepMicroseconds(100000);
    r = SSLSocket_ConnectStep(s);
  }
  if (r < 1) {
    SSLLogErrorQueue();
    TOVA_Warning("SSL: connect failed (%d)\n", s->sslError);
    // A timeout ends with r == 0, for which the step sets no failure flag.
    s->connectFailed = 1;
  }
  DetachRecord(s);
  return r == 1;
}

bool SSLSocket_PrepareAccept(SSLSocket* s, SSL_CTX* context) {
  CheckLockingCallback();
  {
    // The certificates of the default context are loaded again for each
    // accept; no other connection is made from it meanwhile.
    kyx::ssl::StateLockHolder hold;
    if (context == SSL_GetDefaultContext() &&
        !SSLLoadCertificates(context, kSSLCertLoadMechanism)) {
      s->connectFailed = 1;
      return false;
    }
    // Called directly because the lock is already held; it covers both the reload and the creation
    // of the connection.
    s->sslCnx = ossl::SSL_new(context);
  }
  if (s->sslCnx == nullptr) {
    SSLLogErrorQueue();
    TOVA_Warning("Error Creating SSL connection structure\n");
    s->connectFailed = 1;
    return false;
  }
  ossl::SSL_set_accept_state(s->sslCnx);
  if (!SSLAttachSocketBio(s->sslCnx, s->fd)) {
    SSLLogErrorQueue();
    TOVA_Warning("Error setting fd for SSL connection\n");
    s->connectFailed = 1;
    return false;
  }
  // Set before the handshake so that reads and writes go to OpenSSL, which finishes the handshake
  // inside them.
  s->encrypted = 1;
  return true;
}

int SSLSocket_AcceptStep(SSLSocket* s) {
  ossl::ERR_clear_error();
  const int r = ossl::SSL_accept(s->sslCnx);
  const int kind = TakeErrorKind(s, r);
  if (kind == SSL_ERROR_NONE) return 1;
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return 0;
  s->connectFailed = 1;
  SSLLogErrorQueue(false);
  return -1;
}

bool SSLSocket_Accept(SSLSocket* s, SSL_CTX* context) {
  CheckLockingCallback();
  if (!SSLSocket_PrepareAccept(s, context)) return false;
  ossl::ERR_clear_error();
  const int r = ossl::SSL_accept(s->sslCnx);
  const int kind = TakeErrorKind(s, r);
  // Waiting counts as success here, since the handshake may go on in later reads and writes.
  if (kind != SSL_ERROR_NONE && kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
    s->connectFailed = 1;
    SSLLogErrorQueue();
    // The one accept call failed for good: later reads and writes could
    // only answer 10013.
    return false;
  }
  return true;
}

bool SSLSocket_AcceptDefault(SSLSocket* s) {
  CheckLockingCallback();
  return SSLSocket_Accept(s, SSL_GetDefaultContext());
}

void SSLSocket_SetConnectLimitForTest(uint32_t milliseconds) {
  gConnectLimitMs.store(milliseconds == 0 ? kDefaultConnectLimitMs : milliseconds);
}
