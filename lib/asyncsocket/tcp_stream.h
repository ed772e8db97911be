// The byte path under a TCP asynchronous socket: one connected OS socket and
// whether closing the path closes it too. Reads and writes are the plain
// socket calls with the WinSock conventions of the platform layer: a count,
// or -1 with the thread's last socket error (10035 when nothing can move
// now). The calls match the TLS library's socket wrapper, which takes this
// place once TLS can be set up on a TCP socket.
//
// A path belongs to one socket and is used under that socket's lock.
#ifndef KYX_LIB_ASYNCSOCKET_TCP_STREAM_H_
#define KYX_LIB_ASYNCSOCKET_TCP_STREAM_H_

#include <cstddef>

#include "lib/misc/panic.h"
#include "platform/socket.h"

struct TcpStream {
  int fd;
  bool closeSocket;  // closing the path closes fd
};

inline TcpStream* TcpStream_Create(int fd, bool closeSocket) {
  auto* s = static_cast<TcpStream*>(Util_SafeCalloc(1, sizeof(TcpStream)));
  s->fd = fd;
  s->closeSocket = closeSocket;
  return s;
}

inline void TcpStream_SetCloseOnShutdown(TcpStream* s) {
  s->closeSocket = true;
}

// Frees the path; closes the OS socket when the flag is set and returns that
// call's result, else 0.
inline int TcpStream_Close(TcpStream* s) {
  int r = s->closeSocket ? kyx::platform::SocketClose(s->fd) : 0;
  free(s);
  return r;
}

inline int TcpStream_Read(TcpStream* s, void* buf, size_t len) {
  return kyx::platform::SocketRecv(s->fd, buf, len, 0);
}

// As TcpStream_Read; no descriptors travel on this platform, so *fd is -1.
inline int TcpStream_ReadWithFd(TcpStream* s, void* buf, size_t len, int* fd) {
  *fd = -1;
  return TcpStream_Read(s, buf, len);
}

inline int TcpStream_Write(TcpStream* s, const void* buf, size_t len) {
  return kyx::platform::SocketSend(s->fd, buf, len, 0);
}

// Bytes already held decrypted; a plain path holds none.
inline int TcpStream_Pending(TcpStream*) {
  return 0;
}

#endif  // KYX_LIB_ASYNCSOCKET_TCP_STREAM_H_
