// The FEC host: the transport's one event loop.
//
// A thread ("fecHostThread") waits with poll(2) on every watched UDP
// descriptor and on a wake-up socket, calls a descriptor's callback when it
// is readable and fires one-shot timers in deadline order (equal deadlines
// in the order they were added). Beside the loop: creating and tuning UDP
// descriptors, binding in a port range, DSCP marks, closing descriptors on
// the host thread, and the transport's clock.
//
// Threads: callbacks run on the host thread without the host lock, so they
// may add and cancel timers and watches; any other thread may call the
// functions below, which take the host lock (recursive, "hostUDP", rank 0)
// and wake the thread when the next deadline or the watched set changes. The
// host lock is never held while a socket lock is taken: a callback takes its
// socket's lock itself, after the host has released its own.
#ifndef KYX_LIB_UDPFEC_FEC_HOST_H_
#define KYX_LIB_UDPFEC_FEC_HOST_H_

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

#include "platform/udp_datagram.h"

struct FECHost;
struct FECCcPort;

// Runs on the host thread without the host lock.
using FECHostFdCallback = void (*)(void* clientData, int fd);
using FECHostTimerCallback = void (*)(void* clientData);

// What a host does for its sockets, when it is not the real one: a
// simulated host (lib/udpfec/testing/sim_host.h) runs sockets on a virtual
// clock and an in-memory network, and every FECHost_* call below that names
// a host goes to it. Called on the thread that drives the simulation.
class FECHostBackend {
 public:
  virtual ~FECHostBackend() = default;
  virtual bool WatchFd(int fd, void* clientData, FECHostFdCallback callback) = 0;
  virtual void AddTimer(FECHostTimerCallback callback, void* clientData, double deadline) = 0;
  virtual bool CancelTimer(FECHostTimerCallback callback, void* clientData) = 0;
  virtual void CloseSocket(int fd) = 0;
  virtual double Now() = 0;
  virtual int Send(int fd, const kyx::platform::DatagramPiece* pieces, size_t count,
                   const kyx::platform::SocketAddress& to,
                   const kyx::platform::DatagramLocal* source, uint32_t dscp) = 0;
  virtual int Receive(int fd, void* buffer, size_t capacity, kyx::platform::SocketAddress* from,
                      kyx::platform::DatagramLocal* local) = 0;
  // Descriptors, as FECHost_CreateUdpSocket and the calls after it say.
  virtual int CreateSocket(int family, int fd) = 0;
  virtual int Bind(int fd, const kyx::platform::SocketAddress& address, uint16_t firstPort,
                   uint32_t count) = 0;
  virtual int GetLocalAddr(int fd, kyx::platform::SocketAddress* address) = 0;
  virtual int SetPacketInfo(int fd, int family) = 0;
  virtual bool SetDscp(int fd, const kyx::platform::SocketAddress* destination, int family,
                       uint32_t dscp) = 0;
};

// A host whose work `backend` does (not owned; it outlives the host). No
// thread, no wake-up pair.
FECHost* FECHost_CreateWithBackend(const char* name, FECHostBackend* backend);

// A host named `name` with its wake-up pair, or null (logged).
FECHost* FECHost_Create(const char* name);
// Starts the loop on a thread named `name`; false when it cannot start.
bool FECHost_StartThread(FECHost* host, const char* name);
// Ends the loop (after any callback in progress) and waits for the thread.
void FECHost_StopThread(FECHost* host);
// Closes the wake-up pair and frees the host; the thread must be stopped.
void FECHost_Destroy(FECHost* host);

// Watches `fd` for reading; a null callback removes the first watch of `fd`
// instead. Returns whether a watch was added (or removed).
bool FECHost_WatchFd(FECHost* host, int fd, void* clientData, FECHostFdCallback callback);
// A one-shot timer at `deadline` (FECHost_Now seconds).
void FECHost_AddTimer(FECHost* host, FECHostTimerCallback callback, void* clientData,
                      double deadline);
// Removes one timer with exactly this callback and client data; whether one
// was removed.
bool FECHost_CancelTimer(FECHost* host, FECHostTimerCallback callback, void* clientData);
// Stops watching `fd`, drops its DSCP record and closes it on the host
// thread, after any callback in progress.
void FECHost_CloseSocket(FECHost* host, int fd);
// Seconds on the monotonic nanosecond clock.
double FECHost_Now();
// The clock of this host's sockets: FECHost_Now, or a simulated host's own.
double FECHost_Clock(FECHost* host);
// One datagram from `fd` (DatagramSend) and into it (DatagramReceive), through
// the host, so that a simulated host can carry them.
int FECHost_SendDatagram(FECHost* host, int fd, const kyx::platform::DatagramPiece* pieces,
                         size_t count, const kyx::platform::SocketAddress& to,
                         const kyx::platform::DatagramLocal* source, uint32_t dscp);
int FECHost_ReceiveDatagram(FECHost* host, int fd, void* buffer, size_t capacity,
                            kyx::platform::SocketAddress* from,
                            kyx::platform::DatagramLocal* local);

// The descriptor calls of the sockets, through the host so that a simulated
// host can make its own descriptors:
// A tuned UDP descriptor of `family` (2, 23), or the application's `fd`
// checked (FECHostSocket_Create); -1 on failure.
int FECHost_CreateUdpSocket(FECHost* host, int family, int fd);
// Binds `fd` to `address`, plainly when `count` is below 2, otherwise to a
// port of [firstPort, firstPort + count). 0 or the error.
int FECHost_BindSocket(FECHost* host, int fd, const kyx::platform::SocketAddress& address,
                       uint16_t firstPort, uint32_t count);
// The descriptor's local address. 0 or the error.
int FECHost_GetSocketLocalAddr(FECHost* host, int fd, kyx::platform::SocketAddress* address);
// Packet information on. 0 or -1.
int FECHost_SetSocketPacketInfo(FECHost* host, int fd, int family);
// FECHostSetDscpWithQwave through the host.
bool FECHost_SetSocketDscp(FECHost* host, int fd, const kyx::platform::SocketAddress* destination,
                           int family, uint32_t dscp);

// The congestion control every socket of the host gets: fills the port's
// table and state; false when it cannot. BBR unless a test installs another
// (lib/udpfec/testing/fixed_cc.h).
using FECCcFactory = bool (*)(FECCcPort* port, double now, void* context);
void FECHost_SetCcFactory(FECHost* host, FECCcFactory factory, void* context);
bool FECHost_CreateCc(FECHost* host, FECCcPort* port, double now);

// Wake-up bytes sent so far, and those sent but not yet read by the thread
// (at most one).
uint64_t FECHost_WakeupsSent(const FECHost* host);
int FECHost_WakeBytesQueued(const FECHost* host);

// A tuned UDP descriptor: with `fd` -1 a new one of `family` (WinSock
// numbering: 2, 23), `type` and `protocol`; otherwise the application's
// descriptor, which must be of that family and type (and protocol, when one
// is asked for). Non-blocking, 1 MiB receive and 256 KiB send buffers.
// -1 on failure (logged).
int FECHostSocket_Create(int family, int type, int protocol, int fd);
// The tuning steps of FECHostSocket_Create for an existing descriptor.
int FECHostSocket_Specialise(int fd);
// Binds `fd` to `address` with a port of [firstPort, firstPort + count).
// 0 or the error.
int FECHostSocket_BindInPortRange(int fd, const kyx::platform::SocketAddress& address,
                                  uint16_t firstPort, uint32_t count);
// Packet information on for `family` (2 or 23). 0 or -1.
int FECHostSocket_SetOptPacketInfo(int fd, int family);
// The descriptor's local address. 0 or the error.
int FECHostSocket_GetLocalAddr(int fd, kyx::platform::SocketAddress* address);

// Marks `fd`'s traffic with `dscp` (0-63). One record per descriptor, dropped
// by FECHost_CloseSocket. Whether the mark was applied.
bool FECHostSetDscpWithQwave(FECHost* host, int fd, const kyx::platform::SocketAddress* destination,
                             int family, uint32_t dscp);

// Tests: forgets that the marking service was loaded or failed to load.
void FECHost_ResetQosForTesting();

// A connected pair of loopback TCP sockets of `family` (2 or 23) whose
// accepted end is checked to be our own client. 0 or the WinSock error.
int socketpairHelper(int family, int pair[2]);

#endif  // KYX_LIB_UDPFEC_FEC_HOST_H_
