// The statistics timer of an FEC socket: what the connection looks like,
// 10 s after creation and every minute after.
#include <string>

#include "lib/misc/log_hooks.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_receive_matrix.h"
#include "lib/udpfec/fec_send_matrix.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/user/userlock.h"

using kyx::platform::SocketAddress;

namespace {

// Seconds between reports after the first one; the callback arms the timer anew with this value.
constexpr double kStatsPeriod = 60.0;

void HostAndPort(const SocketAddress& a, bool known, std::string* host, std::string* port) {
  *host = "unknown";
  *port = "unknown";
  // Both outputs are already "unknown" here, so a caller can print them whatever happens. If just
  // the host lookup fails, the host stays "unknown" and the port is still filled in.
  if (!known || a.family() == kyx::platform::kFamilyUnspecified) return;
  std::string h;
  if (kyx::platform::SocketNumericHost(a, &h) == 0 && !h.empty()) *host = h;
  *port = std::to_string(a.port());
}

// A percentage that is 0 for an empty or negative whole, as on a connection that has carried
// nothing yet.
double Share(double part, double whole) {
  return whole > 0 ? 100.0 * part / whole : 0.0;
}

// Writes the detailed lines for an established socket. The caller holds the socket's lock, so the
// counters in one report belong together.
void LogEstablished(FECSocket* s) {
  const int id = s->serial;
  // Comes before the controller and the in-flight count are read from the port, because the lines
  // below report the port as this call leaves it.
  FECSocketSyncPort(s);
  const FECCongestionOps* cc = s->port.cc;
  const uint32_t cwnd = cc != nullptr ? cc->getCwnd(&s->port) : 0;
  const double bwe = cc != nullptr ? cc->getBandwidth(&s->port) : 0.0;
  TOVA_Log("socket %d network: rtt %dms var %d cwnd %d/%d/%d swnd %d bwe %.1f kbps\n", id, s->rttMs,
           s->rttVarMs, static_cast<int>(s->lastPktNum - s->echoHigh),
           static_cast<int>(s->port.inflight), static_cast<int>(cwnd), static_cast<int>(s->peerWnd),
           bwe * 8 / 1000);
  const uint32_t outstanding = static_cast<uint32_t>(FECSeqDiff(s->sndNxt, s->sndUna));
  TOVA_Log("socket %d send: a %d d %d f %d (rto %d) inflight %d/%d queue %d\n", id,
           static_cast<int>(s->sentCtl), static_cast<int>(s->sentSource),
           static_cast<int>(s->sentCoded), static_cast<int>(s->sentCodedRexmit),
           static_cast<int>(outstanding), static_cast<int>(FECSeqDiff(s->sndNxt, s->peerHolds)),
           static_cast<int>(FECSendMatrix_QueuedBytes(s->sendMatrix, outstanding)));
  const FECReceiveMatrixCounters rc = FECReceiveMatrix_Counters(s->recvMatrix);
  // Rows in the receive matrix from rcvNxt on. With rcvBase 100, 8 rows and rcvNxt 105 the result
  // is 3; a negative difference is printed as 0.
  const int32_t held = FECSeqDiff(
      FECSeqAdd(s->rcvBase, static_cast<int32_t>(FECReceiveMatrix_RowCount(s->recvMatrix))),
      s->rcvNxt);
  // Rows the peer may still send: with 50 delivered, a window of 16 and rcvNxt 60, it is 50 + 16 -
  // 60 = 6.
  const int32_t freeWindow =
      FECSeqDiff(FECSeqAdd(s->rcvDelivered, static_cast<int32_t>(s->rcvWndMax)), s->rcvNxt);
  TOVA_Log("socket %d recv: a %d d %d f %d extra %d dup %d undec %d rwnd %d/%d (%.1f)\n", id,
           static_cast<int>(s->rcvdCtl), static_cast<int>(s->rcvdSource),
           static_cast<int>(s->rcvdCoded), static_cast<int>(rc.old), static_cast<int>(rc.redundant),
           held > 0 ? held : 0, freeWindow, static_cast<int>(s->rwndCap), s->avgProcessing * 1e6);
  // Packets still in flight have no known fate and are left out. With 100 packets numbered, 10 in
  // flight and 81 reported by the peer, 90 are done and 9 unreported, a loss of 10%.
  const double sentDone = static_cast<double>(s->lastPktNum - s->pktNumBase) - s->port.inflight;
  const double notReported = sentDone - static_cast<double>(s->peerRcvTotal);
  const double peerSent = static_cast<double>(s->peerPktNumHigh - s->peerPktNumBase);
  const double rcvdRows = static_cast<double>(s->rcvdSource + s->rcvdCoded);
  const double peerLost = peerSent > rcvdRows ? peerSent - rcvdRows : 0.0;
  TOVA_Log("socket %d loss: recent %.1f%% total %.1f%% (%d/%d) recv %.1f%% (%d/%d)\n", id,
           FECSocketLossRate(s) * 100.0, Share(notReported, sentDone),
           static_cast<int>(notReported > 0 ? notReported : 0), static_cast<int>(sentDone),
           Share(peerLost, peerSent), static_cast<int>(peerLost), static_cast<int>(peerSent));
  if (cc != nullptr) cc->log(&s->port);
}

}  // namespace

// Timer callback that reports on the socket and arms itself again. The pending timer owns one
// reference to the socket, given up at the end.
void FECSocketStatsCb(void* clientData) {
  auto* s = static_cast<FECSocket*>(clientData);
  MXUser_AcquireRecLock(s->lock);
  // The timer that led here has fired, so the flag must be down before FECSocketArmStats is called
  // below.
  s->statsArmed = false;
  if (s->state != FEC_PARENT) {
    SocketAddress local;
    const bool haveLocal = s->fd >= 0 && FECHost_GetSocketLocalAddr(s->host, s->fd, &local) == 0;
    std::string lh, lp, rh, rp;
    HostAndPort(local, haveLocal, &lh, &lp);
    HostAndPort(s->peer, s->peer.length != 0, &rh, &rp);
    TOVA_Log("socket %d state: %s local: %s:%s remote: %s:%s\n", s->serial,
             FECSocketStateName(s->state), lh.c_str(), lp.c_str(), rh.c_str(), rp.c_str());
    if (s->state == FEC_ESTABLISHED) LogEstablished(s);
  }
  // A listener logs nothing but keeps its timer; a closed socket logs its state this once and is
  // not armed again.
  if (s->state != FEC_CLOSED) FECSocketArmStats(s, kStatsPeriod);
  MXUser_ReleaseRecLock(s->lock);
  // Comes after the unlock because the lock belongs to the socket, and s must not be used once
  // this reference is gone.
  FECSocket_Release(s);
}
