// An established pair on the simulated host, with a raw peer that knows the
// pair's numbers injecting datagrams made of the input into the server,
// while the client streams bytes and the server reads: no input reaches a
// fatal check, the receive numbers keep their order (rcvCutoff <= rcvBase <=
// rcvDelivered <= rcvNxt <= rcvHigh), and the socket stays usable or closes
// with a logged reason; everything is freed at the end.
//
// Input: records of 12 bytes. byte 0: flags (low 4 bits), time step (high
// 4 bits, × 5 ms); byte 1: count (low 5 bits), coding mode (bits 5-6),
// read (bit 7); bytes 2-3: seq offset from the server's rcvNxt (signed);
// bytes 4-5: ack offset from the client's sndUna (signed); byte 6: payload
// length / 8; byte 7: payload fill; bytes 8-11: pktNum offset, unaOffset and
// heldRows, echo offset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/udpfec/fec_format.h"
#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/testing/fixed_cc.h"
#include "lib/udpfec/testing/sim_host.h"

namespace {

using kyx::platform::DatagramPiece;
using kyx::platform::SocketAddress;
using kyx::testing::SimAddress;
using kyx::testing::SimHost;

bool Fixed(FECCcPort* port, double, void*) {
  return kyx::testing::FixedCcCreate(port, 16, 1000.0, 3.0);
}

void CheckOrder(const FECSocket* s) {
  if (s->state < FEC_ESTABLISHED || s->state > FEC_TIME_WAIT) return;
  if (FECSeqLT(s->rcvBase, s->rcvCutoff) || FECSeqLT(s->rcvDelivered, s->rcvBase) ||
      FECSeqLT(s->rcvNxt, s->rcvDelivered) || FECSeqLT(s->rcvHigh, s->rcvNxt)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int baseline = FECSocketLiveCount();
  {
    SimHost sim(2);
    kyx::testing::SimLink link;
    link.delay = 0.002;
    sim.SetDefaultLink(link);
    FECHost_SetCcFactory(sim.host(), Fixed, nullptr);
    FECSocketOptions o;
    FECSocket_DefaultOptions(&o);
    o.maxLowLevelPacketSize = 300;
    o.maxWindowSize = 32;
    const SocketAddress at = SimAddress("10.0.0.2", 5000);
    // The raw peer speaks from the client's address, so the server takes
    // its datagrams as the client's.
    FECSocket* l = FECSocketCreate(sim.host(), true, 0, nullptr, 0, &o);
    if (FECSocket_Listen(l, &at, 1) != 0) abort();
    const int clientFd = sim.OpenSocket(SimAddress("10.0.0.1", 4000));
    FECSocket* c = FECSocketCreate(sim.host(), false, 0, nullptr, 0, &o);
    if (FECSocketDoConnect(c, &at, 1, 0, clientFd) != 0) abort();
    FECSocket* server = nullptr;
    for (int i = 0; i < 20 && server == nullptr; ++i) {
      sim.RunFor(0.01);
      FECSocketDoAccept(l, &server);
    }
    if (server == nullptr) abort();
    std::string stream(20000, 's');
    size_t sent = 0;
    char buf[4096];
    for (size_t i = 0; i + 12 <= size; i += 12) {
      const uint8_t* r = data + i;
      int e;
      if (sent < stream.size()) {
        const int n = FECSocket_Send(c, stream.data() + sent, stream.size() - sent, &e);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if ((r[1] & 0x80) != 0) {
        while (FECSocket_Recv(server, buf, sizeof(buf)) > 0) {
        }
      }
      FECHeader h{};
      h.flags = r[0] & 15;
      h.count = r[1] & 31;
      h.codingMode = (r[1] >> 5) & 3;
      h.seq = FECSeqAdd(server->rcvNxt, static_cast<int16_t>(r[2] << 8 | r[3]));
      h.ack = FECSeqAdd(c->sndUna, static_cast<int16_t>(r[4] << 8 | r[5]));
      h.pktNum = c->lastPktNum + static_cast<int8_t>(r[8]);
      h.unaOffset = r[9] & 31;
      h.heldRows = r[9] >> 5;
      h.echoPktNum = server->lastPktNum + static_cast<int8_t>(r[11]);
      h.rcvCount = server->lastEchoCount + static_cast<int8_t>(r[10]);
      h.wnd = r[10] & 31;
      h.inSync = r[0] >> 7;
      uint8_t header[kFECHeaderSize];
      FECHeader_Write(header, &h);
      std::string d(kFECMacSize, '\0');
      d.append(reinterpret_cast<char*>(header), sizeof(header));
      d.append(static_cast<size_t>(r[6]) * 8 % 300, static_cast<char>(r[7]));
      const DatagramPiece piece{d.data(), d.size()};
      FECHost_SendDatagram(sim.host(), clientFd, &piece, 1, at, nullptr, 0);
      sim.RunFor(0.005 * (r[0] >> 4) + 0.001);
      CheckOrder(server);
      CheckOrder(c);
    }
    while (FECSocket_Recv(server, buf, sizeof(buf)) > 0) {
    }
    for (FECSocket* s : {c, server}) {
      FECSocketResetAndClose(s, "fuzz");
      FECSocketDoClose(s);
      FECSocket_Release(s);
    }
    FECSocketDoClose(l);
    FECSocket_Release(l);
    sim.RunFor(30);
    if (!sim.Idle()) abort();
  }
  if (FECSocketLiveCount() != baseline) abort();
  return 0;
}
