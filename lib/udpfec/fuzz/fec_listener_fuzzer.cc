// A listener on the simulated host takes datagrams from up to 64 peer
// addresses, made of the input: no input reaches a fatal check, the
// children stay bounded by the addresses that spoke, and once everything is
// closed and time has passed every socket is freed.
//
// Input: records of 8 bytes. byte 0: the peer (low 6 bits) and, in bit 7,
// "answer what the peer last heard" (seq and ack taken from it); byte 1:
// flags (low 4 bits) and a time step (high 4 bits, × 20 ms); byte 2: count
// (low 5 bits; bit 5 adds a payload of byte 3 bytes); bytes 4-7: seq
// (or an offset to the answer's numbers) and ack offsets, and the packet
// number's low byte. A record whose byte 1 is 0xFF accepts and closes the
// next queued connection instead.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/hashMap/hash_map.h"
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

struct Peer {
  SimHost* sim;
  int fd;
  FECHeader last{};
  bool heard = false;
  static void Read(void* cd, int fd) {
    auto* p = static_cast<Peer*>(cd);
    uint8_t buf[2048];
    int n;
    while ((n = FECHost_ReceiveDatagram(p->sim->host(), fd, buf, sizeof(buf), nullptr, nullptr)) >=
           static_cast<int>(kFECOverhead)) {
      FECHeader_Read(buf + kFECMacSize, kFECHeaderSize, &p->last);
      p->heard = true;
    }
  }
};

bool Fixed(FECCcPort* port, double, void*) {
  return kyx::testing::FixedCcCreate(port, 8, 500.0, 3.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int baseline = FECSocketLiveCount();
  {
    SimHost sim(1);
    kyx::testing::SimLink link;
    link.delay = 0.001;
    sim.SetDefaultLink(link);
    FECHost_SetCcFactory(sim.host(), Fixed, nullptr);
    FECSocketOptions o;
    FECSocket_DefaultOptions(&o);
    o.maxLowLevelPacketSize = 100;
    o.maxWindowSize = 16;
    const SocketAddress at = SimAddress("10.0.0.2", 5000);
    FECSocket* l = FECSocketCreate(sim.host(), true, 0, nullptr, 0, &o);
    if (FECSocket_Listen(l, &at, 1) != 0) abort();
    std::vector<std::unique_ptr<Peer>> peers(64);
    std::vector<FECSocket*> accepted;
    for (size_t i = 0; i + 8 <= size; i += 8) {
      const uint8_t* r = data + i;
      if (r[1] == 0xFF) {
        FECSocket* child;
        if (FECSocketDoAccept(l, &child) == 0) accepted.push_back(child);
        continue;
      }
      const int index = r[0] & 63;
      if (!peers[index]) {
        peers[index] = std::make_unique<Peer>();
        peers[index]->sim = &sim;
        peers[index]->fd =
            sim.OpenSocket(SimAddress("10.0.3.1", static_cast<uint16_t>(30000 + index)));
        FECHost_WatchFd(sim.host(), peers[index]->fd, peers[index].get(), Peer::Read);
      }
      Peer& p = *peers[index];
      FECHeader h{};
      h.flags = r[1] & 15;
      h.count = r[2] & 31;
      if ((r[0] & 0x80) != 0 && p.heard) {
        h.seq = FECSeqAdd(p.last.ack, static_cast<int8_t>(r[4]));
        h.ack = FECSeqAdd(p.last.seq, 1 + static_cast<int8_t>(r[5]));
        h.echoPktNum = p.last.pktNum;
      } else {
        h.seq = static_cast<uint32_t>(r[4]) << 8 | r[5];
        h.ack = static_cast<uint32_t>(r[5]) << 4 | r[6];
      }
      h.pktNum = 1000 + r[7];
      h.wnd = r[6] & 31;
      h.unaOffset = r[3] & 7;
      h.heldRows = r[6] >> 5;
      h.codingMode = r[7] & 3;
      h.inSync = r[7] >> 7;
      uint8_t header[kFECHeaderSize];
      FECHeader_Write(header, &h);
      std::string d(kFECMacSize, '\0');
      d.append(reinterpret_cast<char*>(header), sizeof(header));
      if ((r[2] & 32) != 0) d.append(r[3], static_cast<char>(r[7]));
      const DatagramPiece piece{d.data(), d.size()};
      FECHost_SendDatagram(sim.host(), p.fd, &piece, 1, at, nullptr, 0);
      sim.RunFor(0.02 * (r[1] >> 4) + 0.002);
      if (l->childMap->count > 64) abort();
    }
    FECSocketDoClose(l);
    for (FECSocket* c : accepted) {
      FECSocketResetAndClose(c, "fuzz");
      FECSocket_Release(c);
    }
    sim.RunFor(15);
    FECSocket_Release(l);
    sim.RunFor(1);
    if (!sim.Idle()) abort();
  }
  if (FECSocketLiveCount() != baseline) abort();
  return 0;
}
