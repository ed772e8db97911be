// TLS over FEC: connecting and listening, building the connection object,
// and the steps that move ciphertext between the memory BIOs and the
// transport.
#include "lib/udpfec/fec_ssl_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "lib/misc/log_hooks.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_verify.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/udpfec/fec_async_socket.h"
#include "lib/udpfec/fec_ssl_socket_internal.h"

namespace {

// Runs a TLS connection through two memory BIOs: ciphertext from the FEC transport goes into the
// read BIO, and what OpenSSL writes is taken out of the write BIO and sent. A client starts its
// handshake when the transport connects, a listener's child when it is accepted, and DataArrived
// carries both on until doneCb is called. From then on AsyncSslSocketSend encrypts and
// AsyncSslSocketReadPump decrypts into the pending receive. Steps that may produce ciphertext are
// followed by a flush, since nothing else empties the write BIO. The work relies on the shared
// poll lock, and callbacks may close the socket in the middle of a step.
constexpr char kServerCert[] = "srv.cert";
constexpr char kServerKey[] = "srv.key";

// The error handler may close the socket, so a caller that touches s afterwards must hold a
// reference of its own across this call.
void ReportError(AsyncSslSocket* s, int error) {
  TOVA_Warning("faSSL: AsyncSslSocket error %d\n", error);
  AsyncSocketHandleError(s, error);
}

// The transport's errors become the TLS socket's.
void ForwardError(int error, AsyncSocket*, void* clientData) {
  auto* s = static_cast<AsyncSslSocket*>(clientData);
  AsyncSocketAddRef(s);
  ReportError(s, error);
  AsyncSocketRelease(s);
}

int VerifyCb(int /*preverifyOk*/, X509_STORE_CTX* storeContext) {
  // OpenSSL passes this callback no user pointer, so the SSL object is fetched from the store
  // context and the check parameters from its ex data. StartHandshake stores them under the same
  // index before it installs the callback.
  auto* ssl = static_cast<SSL*>(
      ossl::X509_STORE_CTX_get_ex_data(storeContext, ossl::SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* params = static_cast<SSLPeerCheckParams*>(ossl::SSL_get_ex_data(ssl, SSL_GetExDataIndex()));
  return SSL_VerifyCbHelper(storeContext, params);
}

// The key sits in the current directory: one that another user could have
// written is not used.
bool KeyFileIsPrivate() {
  struct stat st {};
  if (stat(kServerKey, &st) != 0) return true;  // the load reports it
  // A mode of 0664 is refused for its group write bit, while 0644 passes: this looks at who can
  // write the key, not at who can read it.
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    TOVA_Warning("faSSL: refusing the server key \"%s\": another user could write it\n",
                 kServerKey);
    return false;
  }
  return true;
}

// The default context with the server's preference, certificate and key;
// null (logged) when they do not load or do not match.
SSL_CTX* ServerContext() {
  if (!SSL_IsInitialized()) {
    TOVA_Warning("faSSL: failed to create default context\n");
    return nullptr;
  }
  SSL_CTX* ctx = SSL_DefaultContext();
  if (ctx == nullptr) {
    TOVA_Warning("faSSL: failed to create default context\n");
    return nullptr;
  }
  ossl::SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The conditions run in this order and stop at the first failure, so a key file refused for its
  // owner or mode is never loaded. That case logs the refusal and then the general line below.
  if (!KeyFileIsPrivate() ||
      ossl::SSL_CTX_use_certificate_file(ctx, kServerCert, SSL_FILETYPE_PEM) != 1 ||
      ossl::SSL_CTX_use_PrivateKey_file(ctx, kServerKey, SSL_FILETYPE_PEM) != 1 ||
      ossl::SSL_CTX_check_private_key(ctx) != 1) {
    TOVA_Warning("faSSL: failed to load server certificate \"%s\" and key \"%s\"\n", kServerCert,
                 kServerKey);
    SSLLogErrorQueue();
    ossl::SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The count starts at 1 for the creator's own reference. With owned false the record can be
// dropped to zero without freeing the caller's context.
AsyncSslContextRecord* NewRecord(SSL_CTX* ctx, bool owned) {
  return new AsyncSslContextRecord{ctx, owned, 1};
}

// The connection object and its BIOs; false (logged) when they cannot be
// made, with whatever was made freed.
bool BuildConnection(AsyncSslSocket* s) {
  // A child of a listener that has a record arrives with it already set. A client that was given
  // no context gets one here, made for this socket alone and freed with its record.
  if (s->ctxRec == nullptr) {
    SSL_CTX* ctx = nullptr;
    if (s->isServer) {
      ctx = ServerContext();
    } else if (SSL_IsInitialized()) {
      ctx = SSL_DefaultContext();
    }
    if (ctx == nullptr) {
      TOVA_Warning("faSSL: failed to create default context\n");
      return false;
    }
    s->ctxRec = NewRecord(ctx, true);
  }
  SSL* ssl = ossl::SSL_new(s->ctxRec->ctx);
  if (ssl == nullptr) {
    TOVA_Warning("faSSL: failed to create SSL instance from context\n");
    return false;
  }
  BIO* readBio = ossl::BIO_new(ossl::BIO_s_mem());
  // The write BIO is tried only after the read BIO succeeded, so one null test below covers both
  // failures.
  BIO* writeBio = readBio != nullptr ? ossl::BIO_new(ossl::BIO_s_mem()) : nullptr;
  if (writeBio == nullptr) {
    TOVA_Warning("faSSL: failed to create BIO for SSL instance\n");
    if (readBio != nullptr) ossl::BIO_free(readBio);
    ossl::SSL_free(ssl);
    return false;
  }
  // SSL_set_bio hands both BIOs to the SSL object. Before this line they have to be freed by hand,
  // after it SSL_free takes them along and the pointers kept in s are borrowed.
  ossl::SSL_set_bio(ssl, readBio, writeBio);
  s->ssl = ssl;
  s->readBio = readBio;
  s->writeBio = writeBio;
  return true;
}

void DataArrived(void* buf, int len, AsyncSocket* transport, void* clientData);

// After the transport connected or was accepted: the standing ciphertext
// receive, then the first handshake step. False when the owner heard of a
// failure.
bool StartHandshake(AsyncSslSocket* s, AsyncSocket* transport) {
  if (!BuildConnection(s)) {
    AsyncSocketWarn(s, "faSSL: failed to build SSL over transport at %p\n",
                    static_cast<void*>(transport));
    // Without a connection object nothing can follow: the owner hears of it.
    ReportError(s, ASOCKERR_GENERIC);
    return false;
  }
  // Posted before the first handshake step, so that the peer's answer has a receive waiting for
  // it.
  const int r =
      AsyncSocket_RecvPartial(transport, s->recvBuffer, kAsyncSslRecvBufferSize, DataArrived, s);
  if (r != ASOCKERR_SUCCESS) {
    ReportError(s, r);
    return false;
  }
  if (s->isServer) {
    ossl::SSL_accept(s->ssl);
  } else {
    // Both settings must be in place before SSL_connect. Without peerCheck the verify mode stays
    // as the context has it.
    if (s->peerCheck != nullptr) {
      ossl::SSL_set_ex_data(s->ssl, SSL_GetExDataIndex(), s->peerCheck);
      ossl::SSL_set_verify(s->ssl, SSL_VERIFY_PEER, VerifyCb);
    }
    // A client's first step leaves its ClientHello in the write BIO for the flush below. The
    // handshake is finished by the later calls in DataArrived, which also judge their result.
    ossl::SSL_connect(s->ssl);
  }
  const int f = AsyncSslSocketFlush(s);
  if (f != ASOCKERR_SUCCESS) {
    ReportError(s, f);
    return false;
  }
  return true;
}

void TransportConnected(AsyncSocket* transport, void* clientData) {
  auto* s = static_cast<AsyncSslSocket*>(clientData);
  AsyncSocketAddRef(s);
  // A socket closed while its transport was still connecting must not be brought back to life by a
  // late connect. The reference keeps s valid if the error handler closes it inside
  // StartHandshake.
  if (s->state != ASYNCSOCKET_STATE_CLOSED) {
    s->state = ASYNCSOCKET_STATE_CONNECTING;
    StartHandshake(s, transport);
  }
  AsyncSocketRelease(s);
}

void Accepted(AsyncSocket* child, void* clientData) {
  auto* listener = static_cast<AsyncSslSocket*>(clientData);
  AsyncSocketAddRef(listener);
  auto* s = new (std::nothrow) AsyncSslSocket{};
  // Deleting null is harmless, so one branch serves both failures. The child has no other owner
  // yet and is closed here.
  if (s == nullptr ||
      AsyncSocketInitBase(s, &listener->pollParams, &kAsyncSslSocketVTable) != ASOCKERR_SUCCESS) {
    delete s;
    AsyncSocket_Close(child);
    AsyncSocketRelease(listener);
    return;
  }
  // The accept callback becomes the child's completion callback, so the application first sees
  // this socket when DataArrived finishes its handshake.
  s->doneCb = listener->doneCb;
  s->doneData = listener->doneData;
  s->isServer = true;
  // DataArrived takes handshake steps while the state is below CONNECTED, and for an accepted
  // socket LISTEN serves as that state.
  s->state = ASYNCSOCKET_STATE_LISTEN;
  if (listener->ctxRec != nullptr) {
    // A plain increment is enough because the count is used under the poll lock. The reference
    // keeps the context alive for this child even if the listener closes first.
    ++listener->ctxRec->count;
    s->ctxRec = listener->ctxRec;
  }
  s->transport = child;
  AsyncSocket_SetErrorFn(child, ForwardError, s);
  // Nobody owns the socket before its handshake completes: a failure
  // without an error handler closes it.
  AsyncSocketAddRef(s);
  StartHandshake(s, child);
  AsyncSocketRelease(s);
  AsyncSocketRelease(listener);
}

void FreeSent(void* buf, int, AsyncSocket*, void*) {
  delete[] static_cast<uint8_t*>(buf);
}

// One arrival of ciphertext: into the read BIO, a handshake step while it
// is not done, then out what it produced and in what it decrypted.
void DataArrived(void* buf, int len, AsyncSocket*, void* clientData) {
  auto* s = static_cast<AsyncSslSocket*>(clientData);
  AsyncSocketAddRef(s);
  // Bytes can still come in after a close, when the BIOs are gone with the SSL object. This test
  // has to come before the BIO_write.
  if (s->ssl == nullptr || s->state == ASYNCSOCKET_STATE_CLOSED) {
    AsyncSocketRelease(s);
    return;
  }
  ossl::BIO_write(s->readBio, buf, len);
  if (s->state < ASYNCSOCKET_STATE_CONNECTED) {
    const int r = s->isServer ? ossl::SSL_accept(s->ssl) : ossl::SSL_connect(s->ssl);
    if (r == 1) {
      // Set before doneCb runs, so that the callback can send at once: AsyncSslSocketSend refuses
      // data in any other state. The callback may also close the socket, which the flush and the
      // pump below notice by their null tests.
      s->state = ASYNCSOCKET_STATE_CONNECTED;
      TOVA_Log("faSSL: SSL connection established\n");
      if (s->doneCb != nullptr) s->doneCb(s, s->doneData);
    } else {
      const int reason = ossl::SSL_get_error(s->ssl, r);
      // A result of 1 was handled above and 0 is a final failure. A negative result is fatal
      // unless OpenSSL merely wants more input or output, in which case the handshake goes on with
      // the next arrival.
      if (r >= 0 || (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE)) {
        if (r == 0) {
          TOVA_Warning("faSSL: SSL connection failed, reason %d\n", reason);
        } else if (r < 0) {
          TOVA_Warning("faSSL: SSL connection derailed, reason %d\n", reason);
        } else {
          TOVA_Warning("faSSL: SSL connection bad status %d, reason %d\n", r, reason);
        }
        SSLLogErrorQueue();
        // The alert tells the peer why.
        AsyncSslSocketFlush(s);
        // The reference taken above keeps the socket until the handler
        // returned, whatever it does with it.
        ReportError(s, ASOCKERR_GENERIC);
        AsyncSocketRelease(s);
        return;
      }
    }
  }
  // Handshake output leaves first. The second flush carries what SSL_read itself may have
  // produced, such as an answer to a protocol message.
  int err = AsyncSslSocketFlush(s);
  if (err == ASOCKERR_SUCCESS) {
    AsyncSslSocketReadPump(s);
    err = AsyncSslSocketFlush(s);
  }
  if (err != ASOCKERR_SUCCESS) ReportError(s, err);
  AsyncSocketRelease(s);
}

}  // namespace

void AsyncSslContextRelease(AsyncSslContextRecord* record) {
  // A listener with two open children has a count of 3, and the close that takes it from 1 to 0
  // frees the record. Null is accepted because a socket may close before it got a record.
  if (record == nullptr || --record->count > 0) return;
  if (record->owned) ossl::SSL_CTX_free(record->ctx);
  delete record;
}

int AsyncSslSocketFlush(AsyncSslSocket* s) {
  // Both pointers are read again on each turn, so the loop ends if the socket was closed during a
  // send.
  while (s->ssl != nullptr && s->transport != nullptr) {
    const size_t pending = ossl::BIO_ctrl_pending(s->writeBio);
    if (pending == 0) break;
    // With 50000 bytes pending the loop sends 20480, 20480 and 9040. Each chunk has its own
    // allocation because the transport may hold it until FreeSent runs.
    const int n = static_cast<int>(std::min<size_t>(pending, kAsyncSslFlushChunk));
    auto* chunk = new uint8_t[n];
    const int got = ossl::BIO_read(s->writeBio, chunk, n);
    if (got <= 0) {
      delete[] chunk;
      break;
    }
    const int r = AsyncSocket_Send(s->transport, chunk, got, FreeSent, nullptr);
    if (r != ASOCKERR_SUCCESS) {
      // A refused send never calls back: the chunk is ours to free.
      delete[] chunk;
      AsyncSocketWarn(s, "faSSL: transport send failed, error %d\n", r);
      return r;
    }
  }
  return ASOCKERR_SUCCESS;
}

void AsyncSslSocketReadPump(AsyncSslSocket* s) {
  // A call made while the pump is already running returns at once. The running loop reads recvBuf
  // and recvFn afresh on every turn, so a receive posted from within a callback is still served.
  if (s->inReadPump.exchange(1) != 0) return;
  int error = ASOCKERR_SUCCESS;
  while (s->recvBuf != nullptr && s->recvFn != nullptr && s->ssl != nullptr &&
         s->state == ASYNCSOCKET_STATE_CONNECTED) {
    // Reads into what is left of the receive buffer: with recvLen 65536 and recvPos 100, at most
    // 65436 bytes.
    const int n =
        ossl::SSL_read(s->ssl, s->recvBuf + s->recvPos, static_cast<int>(s->recvLen) - s->recvPos);
    if (n > 0) {
      s->recvPos += n;
      int dispatchError = ASOCKERR_SUCCESS;
      if (AsyncSocketDispatchRecvCallback(s, &dispatchError)) break;
      continue;
    }
    const int reason = ossl::SSL_get_error(s->ssl, n);
    // No whole TLS record is available. The receive stays posted and the next DataArrived
    // continues it at recvPos.
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) break;
    TOVA_Warning("faSSL: SSL_read returned %d, reason %d\n", n, reason);
    // Empties the error queue as it logs. Entries left behind would mislead a later SSL_get_error,
    // which also looks at this queue.
    for (unsigned long e; (e = ossl::ERR_get_error()) != 0;) {
      TOVA_Warning("faSSL: SSL error queue: error %d\n", static_cast<int>(e));
    }
    error = ASOCKERR_GENERIC;
    break;
  }
  // Cleared before the error is reported, so that a receive posted by the handler is not turned
  // away by the guard above. Nothing touches s after the report.
  s->inReadPump.store(0);
  if (error != ASOCKERR_SUCCESS) ReportError(s, error);
}

int AsyncSslSocketSend(AsyncSocket* asock, void* buf, int len, AsyncSocketSendCallback sendFn,
                       void* clientData) {
  auto* s = static_cast<AsyncSslSocket*>(asock);
  if (s->state == ASYNCSOCKET_STATE_CLOSED) {
    AsyncSocketWarn(s, "faSSL: Send attempted on Closed socket\n");
    return ASOCKERR_CLOSED;
  }
  int err = ASOCKERR_SUCCESS;
  // A null buffer or a length of zero ends in the same error as a handshake that is not finished.
  if (s->state == ASYNCSOCKET_STATE_CONNECTED && s->ssl != nullptr && buf != nullptr && len > 0) {
    // SSL_write may take less than it was offered, so the loop goes on from taken. The ciphertext
    // gathers in the write BIO and leaves in one flush afterwards.
    for (int taken = 0; taken < len;) {
      const int r = ossl::SSL_write(s->ssl, static_cast<uint8_t*>(buf) + taken, len - taken);
      if (r <= 0) {
        TOVA_Warning("faSSL: SSL_write returned %d, reason %d\n", r,
                     ossl::SSL_get_error(s->ssl, r));
        err = ASOCKERR_NOTCONNECTED;
        break;
      }
      taken += r;
    }
  } else {
    err = ASOCKERR_NOTCONNECTED;
  }
  if (err == ASOCKERR_SUCCESS) err = AsyncSslSocketFlush(s);
  if (err == ASOCKERR_SUCCESS) {
    // The plaintext is already encrypted into OpenSSL's own memory, so the callback runs inside
    // this call and the caller may reuse buf as soon as it returns.
    if (sendFn != nullptr) sendFn(buf, len, s, clientData);
    return ASOCKERR_SUCCESS;
  }
  // The failure reaches the owner twice, through the error handler and as the return value. A
  // closed socket, refused above, gives the return value alone.
  ReportError(s, err);
  return err;
}

int AsyncSslSocketClose(AsyncSocket* asock) {
  auto* s = static_cast<AsyncSslSocket*>(asock);
  if (s->state == ASYNCSOCKET_STATE_CLOSED) return ASOCKERR_CLOSED;
  // Set before anything is torn down, so that whatever runs during the close sees a closed socket
  // and a second close returns early.
  s->state = ASYNCSOCKET_STATE_CLOSED;
  int r = ASOCKERR_SUCCESS;
  if (AsyncSocket* transport = s->transport; transport != nullptr) {
    // Detached first: a flush during the close finds no transport, and with the error function
    // removed the dying transport cannot report to this socket.
    s->transport = nullptr;
    AsyncSocket_SetErrorFn(transport, nullptr, nullptr);
    r = AsyncSocket_Close(transport);
  }
  if (s->ssl != nullptr) {
    ossl::SSL_free(s->ssl);  // and its BIOs
    s->ssl = nullptr;
    s->readBio = s->writeBio = nullptr;
  }
  AsyncSslContextRelease(s->ctxRec);
  s->ctxRec = nullptr;
  // Comes last because it may drop the final reference, so s is not used after it.
  AsyncSocketCloseRelease(s);
  return r;
}

void AsyncSslSocketDestroy(AsyncSocket* asock) {
  auto* s = static_cast<AsyncSslSocket*>(asock);
  // Kept until now rather than freed at close, because the SSL object's ex data points at it for
  // as long as that object exists.
  delete s->peerCheck;
  delete s;
}

AsyncSocket* AsyncSslSocket_Connect(const char* hostname, unsigned int port,
                                    AsyncSocketConnectCallback connectFn, void* clientData,
                                    uint32_t flags, const AsyncSocketPollParams* pollParams,
                                    bool useTls, SSL_CTX* sslCtx,
                                    const SSLPeerCheckParams* verifyParam, uint32_t tag,
                                    const uint8_t* key, uint32_t keyLength,
                                    const FECSocketOptions* options, int* outError) {
  if (!useTls) {
    return FECAsyncSocketConnect(-1, hostname, port, connectFn, clientData, flags, pollParams, tag,
                                 key, keyLength, options, outError);
  }
  TOVA_Log("faSSL: SSL connect requested\n");
  auto* s = new (std::nothrow) AsyncSslSocket{};
  if (s == nullptr || AsyncSocketInitBase(s, pollParams, &kAsyncSslSocketVTable) != 0) {
    delete s;
    if (outError != nullptr) *outError = ASOCKERR_INVAL;
    return nullptr;
  }
  // Without a caller's context ctxRec stays null until the transport has connected, and
  // BuildConnection fills it then.
  if (sslCtx != nullptr) s->ctxRec = NewRecord(sslCtx, false);
  if (verifyParam != nullptr) s->peerCheck = new SSLPeerCheckParams(*verifyParam);
  s->doneCb = connectFn;
  s->doneData = clientData;
  s->state = ASYNCSOCKET_STATE_CONNECTING;
  // The lock is held until transport is stored and its error function set. Otherwise the poll
  // thread could run TransportConnected while transport is still null, and the flush would send
  // nothing.
  AsyncSocketLock(s);
  int error = ASOCKERR_SUCCESS;
  AsyncSocket* transport = FECAsyncSocketConnect(-1, hostname, port, TransportConnected, s, flags,
                                                 pollParams, tag, key, keyLength, options, &error);
  if (transport == nullptr) {
    AsyncSslSocketClose(s);
    AsyncSocketUnlock(s);
    if (outError != nullptr) *outError = error;
    return nullptr;
  }
  s->transport = transport;
  AsyncSocket_SetErrorFn(transport, ForwardError, s);
  AsyncSocketUnlock(s);
  if (outError != nullptr) *outError = ASOCKERR_SUCCESS;
  return s;
}

AsyncSocket* AsyncSslSocket_Listen(int udpFd, AsyncSocketConnectCallback acceptFn, void* clientData,
                                   const AsyncSocketPollParams* pollParams, bool useTls,
                                   SSL_CTX* sslCtx, const FECSocketOptions* options,
                                   int* outError) {
  if (udpFd == -1) {
    // A caller's argument: refused, not a reason to stop the process.
    TOVA_Warning("faSSL: %s: no UDP socket to listen on\n", "AsyncSslSocket_Listen");
    if (outError != nullptr) *outError = ASOCKERR_INVAL;
    return nullptr;
  }
  if (!useTls) {
    return FECAsyncSocketListen(udpFd, nullptr, 0, 0, acceptFn, clientData, pollParams, options,
                                outError);
  }
  TOVA_Log("faSSL: SSL listen requested\n");
  if (acceptFn == nullptr) {
    if (outError != nullptr) *outError = ASOCKERR_INVAL;
    return nullptr;
  }
  AsyncSslContextRecord* record = nullptr;
  if (sslCtx != nullptr) {
    record = NewRecord(sslCtx, false);
  } else {
    // Checked now: a listener whose handshakes cannot complete is refused.
    SSL_CTX* ctx = ServerContext();
    if (ctx == nullptr) {
      if (outError != nullptr) *outError = ASOCKERR_LISTEN;
      return nullptr;
    }
    record = NewRecord(ctx, true);
  }
  auto* s = new (std::nothrow) AsyncSslSocket{};
  if (s == nullptr || AsyncSocketInitBase(s, pollParams, &kAsyncSslSocketVTable) != 0) {
    delete s;
    // No socket has taken over the record yet, so it is released by hand. On the later failure
    // path AsyncSslSocketClose does that.
    AsyncSslContextRelease(record);
    if (outError != nullptr) *outError = ASOCKERR_INVAL;
    return nullptr;
  }
  s->ctxRec = record;
  s->isServer = true;
  s->state = ASYNCSOCKET_STATE_LISTEN;
  s->doneCb = acceptFn;
  s->doneData = clientData;
  AsyncSocketLock(s);
  int error = ASOCKERR_SUCCESS;
  AsyncSocket* transport =
      FECAsyncSocketListen(udpFd, nullptr, 0, 0, Accepted, s, pollParams, options, &error);
  if (transport == nullptr) {
    AsyncSslSocketClose(s);
    AsyncSocketUnlock(s);
    if (outError != nullptr) *outError = error;
    return nullptr;
  }
  s->transport = transport;
  // Errors of the listening transport go to the listener, while those of an accepted connection go
  // to the child that Accepted made for it.
  AsyncSocket_SetErrorFn(transport, ForwardError, s);
  AsyncSocketUnlock(s);
  if (outError != nullptr) *outError = ASOCKERR_SUCCESS;
  return s;
}
