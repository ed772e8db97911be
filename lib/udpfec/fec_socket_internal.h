// The FEC socket object, shared by the files of the transport (connection
// management, send and receive paths, timers). Not for other folders.
//
// Every field is read and written under `lock`, except `refCount` and the
// DSCP values (atomics) and the immutable identity fields.
#ifndef KYX_LIB_UDPFEC_FEC_SOCKET_INTERNAL_H_
#define KYX_LIB_UDPFEC_FEC_SOCKET_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "lib/udpfec/fec_cc.h"
#include "lib/udpfec/fec_format.h"
#include "lib/udpfec/fec_mac.h"
#include "lib/udpfec/fec_socket.h"
#include "platform/udp_datagram.h"

struct FECReceiveMatrix;
struct FECSendMatrix;
struct HashMap;
struct MXUserRecLock;

inline constexpr uint32_t kFECDestroyedState = 1000;
inline constexpr size_t kFECAcceptQueueMax = 100;
// Half-open children a listener keeps at once; SYNs beyond are dropped.
inline constexpr int kFECHalfOpenMax = 256;
inline constexpr size_t kFECDeliveryBufferSize = 1048576;
inline constexpr size_t kFECReceiveBufferSize = 32768;
inline constexpr int kFECDatagramsPerCall = 10;

inline constexpr uint32_t kFECRingSlots = 2048;

// One row-carrying datagram sent, until the peer reports it or it is lost.
struct FECSentRecord {
  bool used = false, acked = false, done = false;
  bool appLimited = false, cwndLimited = false, lossRound = false;
  uint32_t pktNum = 0;
  double sentTime = 0, sentBytes = 0;
  double firstSentTime = 0, prevAckTime = 0, prevSentBytes = 0;
  uint32_t prevRcvCount = 0, prevAckedPkt = 0;
};

// One of the acknowledgement and retransmission timers.
struct FECTimer {
  double interval = 0;      // seconds
  double deadline = 0;      // absolute, host clock
  bool armed = false;       // a deadline is set
  bool registered = false;  // a host timer is registered (holding a reference)
  double registeredAt = 0;  // its deadline
};

struct FECSocket {
  // Identity and life.
  MXUserRecLock* lock = nullptr;
  std::atomic<int> refCount{1};
  int lastError = 0;
  int serial = 0;
  uint32_t state = FEC_CLOSED;
  uint32_t prevState = FEC_CLOSED;
  bool isListener = false;
  bool accepted = false;
  bool closeCalled = false;
  bool sendShut = false, recvShut = false;

  FECHost* host = nullptr;
  FECSocketOptions options{};
  uint32_t rcvWndMax = 0;
  uint32_t ownMode = 2, peerMode = 0;

  // Sequence state (22-bit row numbers).
  uint32_t iss = 0, irs = 0, sndUna = 0, sndNxt = 0, peerHolds = 0, peerWnd = 0;
  uint32_t rcvNxt = 0, rcvHigh = 0, rcvBase = 0, rcvCutoff = 0, peerUna = 0, rcvDelivered = 0;
  bool finSent = false, finRcvd = false;
  uint32_t finSeq = 0, peerFinSeq = 0;

  // Packet numbers.
  uint32_t pktNumBase = 0, lastPktNum = 0, peerPktNumBase = 0, peerPktNumHigh = 0;
  uint64_t peerPktBitmap = 0;
  uint32_t rcvCount = 0, echoHigh = 0, lastEchoCount = 0;
  uint64_t peerRcvTotal = 0;
  FECHeader lastHeader{};
  bool haveLastHeader = false;

  // Timing (seconds unless ms).
  double srtt = 0, rttvar = 0;
  bool haveRtt = false;
  int rttMs = 100, rttVarMs = 25, rtoMs = 1000;
  double lastArrival = -1;  // newest peer datagram; -1: none yet
  double lastValidAck = 0;
  double avgProcessing = 0;
  bool haveProcessing = false;
  uint32_t rwndCap = 2;

  // Loss estimate.
  double lossLost = 1.0, lossRcvd = 9.0;

  // Timers.
  FECTimer ackTimer, rexmitTimer;
  int rexmitCount = 0;
  bool timeWaitArmed = false, keepaliveArmed = false, statsArmed = false, pacingArmed = false;

  // Pacing.
  double pacingRate = 20.0, burstLimit = 3.0, credit = 3.0, lastCreditTime = 0;

  // Counters.
  uint64_t sentCtl = 0, sentSource = 0, sentCoded = 0, sentCodedRexmit = 0;
  uint64_t rcvdCtl = 0, rcvdSource = 0, rcvdCoded = 0;

  // Sent datagrams (the send path).
  std::vector<FECSentRecord> ring;  // kFECRingSlots once established
  double inflight = 0;
  uint64_t lostCarry = 0;
  double bytesSent = 0;
  uint32_t lossScanNext = 0, freeNext = 0;
  bool snapValid = false;
  double snapSentTime = 0, snapSentBytes = 0, snapAckTime = 0;
  uint32_t snapPktNum = 0, snapRcvCount = 0;
  bool appLimitedMark = false, cwndLimitedMark = false;
  uint32_t appLimitedPkt = 0, cwndLimitedPkt = 0;
  bool lossRoundMark = false;
  double lossRoundStart = -1e9;
  uint32_t lossRoundEnd = 0;
  double lossRoundRcvd = 0, lossRoundLost = 0;
  bool lossSignificant = false;
  bool ackPending = false, dataRcvd = false;
  double lastDecay = 0;

  // Buffers.
  FECReceiveMatrix* recvMatrix = nullptr;
  FECSendMatrix* sendMatrix = nullptr;
  uint8_t* delivery = nullptr;
  size_t deliveryFill = 0;

  // Network.
  int fd = -1;
  bool watching = false;  // the descriptor watch holds a reference
  kyx::platform::SocketAddress peer;
  kyx::platform::DatagramLocal local;  // where a child was reached; empty: unknown
  bool haveLocal = false;
  bool packetInfo = false;
  std::atomic<uint32_t> dscpIPv4{kFECDscpUnset}, dscpIPv6{kFECDscpUnset};

  // Authentication.
  uint32_t tag = 0;
  FECMacState mac;

  // Congestion control.
  FECCcPort port{};

  // Parent and children.
  FECSocket* parent = nullptr;         // a child holds a reference on it
  HashMap* childMap = nullptr;         // zero-filled address storage -> FECSocket*
  std::deque<FECSocket*> acceptQueue;  // each holds a reference
  std::atomic<int> halfOpen{0};        // children in LISTEN or SYN_RECEIVED
  bool halfOpenCounted = false;        // (child) counted in its parent's halfOpen
  double lastHalfOpenLog = -1e9;
  bool descriptorHeld = false;  // (closed listener) the descriptor waits for its children

  // Application.
  FECSocketCallback stateCb = nullptr, readableCb = nullptr, writableCb = nullptr,
                    acceptCb = nullptr, closeCb = nullptr;
  void* clientData = nullptr;
};

// Holds a socket's lock and a reference for a scope.
class FECSocketScope {
 public:
  explicit FECSocketScope(FECSocket* s);
  ~FECSocketScope();
  FECSocketScope(const FECSocketScope&) = delete;
  FECSocketScope& operator=(const FECSocketScope&) = delete;

 private:
  FECSocket* s_;
};

// Sockets not yet freed, in the process (tests).
int FECSocketLiveCount();

// Under the socket lock.
void FECSocketTransition(FECSocket* s, uint32_t newState, const char* reason);
void FECSocketSetError(FECSocket* s, int error);
double FECSocketNow(FECSocket* s);
// Hands the descriptor to the host for closing; the watch's reference goes
// once the host has let go of it.
void FECSocketCloseDescriptor(FECSocket* s);
// The family (2 or 23) of the peer or bound address.
int FECSocketFamily(const FECSocket* s);

// The header fields every datagram shares, and sending one (false only for
// WSAEWOULDBLOCK or no descriptor).
void FECSocketFillHeader(FECSocket* s, FECHeader* h, uint32_t seq, uint32_t ack, uint32_t flags);
bool FECSocketTransmit(FECSocket* s, const kyx::platform::SocketAddress& to,
                       const kyx::platform::DatagramLocal* local, const FECHeader* h,
                       const uint8_t* payload, size_t length);

// Datagrams without rows.
bool FECSocketSendCtl(FECSocket* s, uint32_t seq, uint32_t ack, uint32_t flags);
bool FECSocketSendCtlTo(FECSocket* s, const kyx::platform::SocketAddress& to,
                        const kyx::platform::DatagramLocal* local, uint32_t seq, uint32_t ack,
                        uint32_t flags);
void FECSocketRstReply(FECSocket* s, const FECHeader* h);
void FECSocketRstReplyTo(FECSocket* s, const FECHeader* h, const kyx::platform::SocketAddress& to,
                         const kyx::platform::DatagramLocal* local);
// The next source row, or a bare ACK when none can be sent.
void FECSocketSendAckOrRow(FECSocket* s);
// Queues and sends the FIN row when the window allows (the send path).
void FECSocketQueueFin(FECSocket* s);
bool FECSocketHasOutstanding(const FECSocket* s);

// Receive path.
void FECSocketRecvCb(void* clientData, int fd);
void FECSocketParentRecvCb(void* clientData, int fd);
void FECSocketDispatch(FECSocket* s, const uint8_t* datagram, size_t length);
void FECSocketSegmentArrives_OPENING(FECSocket* s, const FECHeader* h, const uint8_t* payload,
                                     size_t length);
void FECSocketSegmentArrives_ESTABLISHED(FECSocket* s, const FECHeader* h, const uint8_t* payload,
                                         size_t length);
bool FECSocketCheckSegmentSeq(FECSocket* s, uint32_t seq, uint32_t count);
void FECSocketHandleRecvFromNewPeer(FECSocket* parent, const FECHeader* h,
                                    const kyx::platform::SocketAddress& from,
                                    const kyx::platform::DatagramLocal* local);
void FECSocketReapClosedChildCb(void* clientData);

// Send path.
int FECSocketDoSend(FECSocket* s, const uint8_t* bytes, size_t length);
void FECSocketSchedule(FECSocket* s, double now);
bool FECSocketWindowOpen(FECSocket* s);
bool FECSocketNeedRepair(FECSocket* s, uint32_t extra);
bool FECSocketSendSourceRow(FECSocket* s);
bool FECSocketSendCodedRow(FECSocket* s);
bool FECSocketSendFin(FECSocket* s);
void FECSocketOnAck(FECSocket* s, const FECHeader* h, double now);
void FECSocketStartLossRound(FECSocket* s, double now);
void FECSocketDetectLostByTime(FECSocket* s, double now);
void FECSocketFreeRecords(FECSocket* s);
void FECSocketPacingCb(void* clientData);

// Receive path, after the checks.
int FECSocketDoRecv(FECSocket* s, uint8_t* buffer, size_t length);
void FECSocketCheckFIN(FECSocket* s, const FECHeader* h);
void FECSocketSlideRecvWindow(FECSocket* s);

// Timers.
void FECSocketArmAckTimer(FECSocket* s, double interval);
void FECSocketArmRexmit(FECSocket* s, double interval);
void FECSocketArmTimeWait(FECSocket* s);
void FECSocketArmKeepalive(FECSocket* s, double delay);
void FECSocketArmStats(FECSocket* s, double delay);
void FECSocketCancelTimers(FECSocket* s);
void FECSocketAckTimerCb(void* clientData);
void FECSocketRexmitCb(void* clientData);
void FECSocketTimeWaitCb(void* clientData);
void FECSocketKeepaliveCb(void* clientData);
void FECSocketStatsCb(void* clientData);

// The loss estimate, and the port inputs of the congestion control.
double FECSocketLossRate(const FECSocket* s);
void FECSocketSyncPort(FECSocket* s);

#endif  // KYX_LIB_UDPFEC_FEC_SOCKET_INTERNAL_H_
