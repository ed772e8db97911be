// A connected pair of FEC sockets on the simulated host, for the stream
// and congestion-control tests: a listener at 10.0.0.2:5000, the client
// from 10.0.0.1:40000, the accepted server end, each link its own.
#ifndef KYX_LIB_UDPFEC_TESTING_SIM_PAIR_H_
#define KYX_LIB_UDPFEC_TESTING_SIM_PAIR_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/testing/sim_host.h"

namespace kyx::testing {

inline std::string Seeded(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct SimPair {
  SimHost sim;
  kyx::platform::SocketAddress at = SimAddress("10.0.0.2", 5000);
  FECSocket* listener = nullptr;
  FECSocket* client = nullptr;
  FECSocket* server = nullptr;
  int baseline = FECSocketLiveCount();

  // `factory` null: the host's own congestion control. Each received
  // datagram costs its receiver `receiveCost` of virtual time.
  SimPair(const SimLink& link, const SimLink& back, uint64_t seed, FECCcFactory factory,
          double receiveCost = 10e-6)
      : sim(seed) {
    sim.SetReceiveCost(receiveCost);
    sim.SetDefaultLink(link);
    sim.SetLink(at, SimAddress("10.0.0.1", 40000), back);
    if (factory != nullptr) FECHost_SetCcFactory(sim.host(), factory, nullptr);
    listener = FECSocketCreate(sim.host(), true, 0, nullptr, 0, nullptr);
    EXPECT_EQ(FECSocket_Listen(listener, &at, 1), 0);
    client = FECSocketCreate(sim.host(), false, 0, nullptr, 0, nullptr);
    EXPECT_EQ(FECSocketDoConnect(client, &at, 1, 0, -1), 0);
    for (int i = 0; i < 200 && server == nullptr; ++i) {
      sim.RunFor(0.05);
      FECSocketDoAccept(listener, &server);
    }
    EXPECT_NE(server, nullptr);
  }
  ~SimPair() {
    for (FECSocket* s : {client, server, listener}) {
      if (s == nullptr) continue;
      FECSocketDoClose(s);
    }
    sim.SetDefaultLink(SimLink{});
    *sim.Link(at, SimAddress("10.0.0.1", 40000)) = SimLink{};
    *sim.Link(SimAddress("10.0.0.1", 40000), at) = SimLink{};
    sim.RunFor(60);
    for (FECSocket* s : {client, server, listener}) {
      if (s != nullptr) FECSocket_Release(s);
    }
    sim.RunFor(1);
    EXPECT_EQ(FECSocketLiveCount(), baseline);
  }
  SimPair(const SimPair&) = delete;
  SimPair& operator=(const SimPair&) = delete;

  // Moves `data` from `from` to `to` with the simulation stepping; returns
  // what arrived.
  std::string Transfer(FECSocket* from, FECSocket* to, const std::string& data, double limit,
                       size_t readSize = 65536, size_t writeSize = 65536) {
    std::string got;
    size_t offset = 0;
    std::vector<char> buf(readSize);
    const double end = FECHost_Clock(sim.host()) + limit;
    while (got.size() < data.size() && FECHost_Clock(sim.host()) < end) {
      while (offset < data.size()) {
        int error = 0;
        const int n = FECSocket_Send(from, data.data() + offset,
                                     std::min(writeSize, data.size() - offset), &error);
        if (n <= 0) break;
        offset += static_cast<size_t>(n);
      }
      for (;;) {
        const int n = FECSocket_Recv(to, buf.data(), buf.size());
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
      }
      sim.RunFor(0.002);
    }
    return got;
  }

  // Keeps the client's send side full and reads everything at the server
  // for `seconds` of virtual time, in steps of `step`; `each` runs after
  // every step. Returns the bytes read.
  template <typename F>
  size_t Bulk(double seconds, F each, double step = 0.002) {
    static const std::string chunk = Seeded(65536, 77);
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    const double end = FECHost_Clock(sim.host()) + seconds;
    while (FECHost_Clock(sim.host()) < end) {
      int error = 0;
      while (FECSocket_Send(client, chunk.data(), chunk.size(), &error) > 0) {
      }
      int n;
      while ((n = FECSocket_Recv(server, buf.data(), buf.size())) > 0)
        got += static_cast<size_t>(n);
      sim.RunFor(step);
      each();
    }
    return got;
  }
};

}  // namespace kyx::testing

#endif  // KYX_LIB_UDPFEC_TESTING_SIM_PAIR_H_
