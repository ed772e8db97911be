// FEC streams on the impaired-link bed (root, label netns): the kernel's
// own dropper (nftables in namespace b) ranks the FEC transport and TCP
// cubic as the emulator's loss does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/udpfec/fec_host.h"
#include "lib/udpfec/fec_socket.h"
#include "lib/udpfec/fec_socket_internal.h"
#include "lib/udpfec/testing/bed_streams.h"
#include "tests/support/link_emulator/link_emulator.h"

namespace kyx::testing {
namespace {

#if defined(KYX_SANITIZER_address) || defined(KYX_SANITIZER_thread)
// Under a sanitizer the FEC transport's work (every datagram coded and
// checked in user space) is several times slower and TCP's is not (it stays
// in the kernel): on a loaded machine the two rates then compare CPU time,
// not loss handling (FEC fell to 0.4 MB/s under TSan). There the streams
// must still move data; the ranking is checked in the normal build.
constexpr bool kRatesCompare = false;
#else
constexpr bool kRatesCompare = true;
#endif

// Bytes per second moved in `seconds` by a fresh stream of each kind.
double Goodput(const LinkEmulator& bed, FECHost* host, bool fec, uint16_t port, double seconds) {
  BedEnds e;
  const bool ok = fec ? BedFecPair(bed, host, port, &e) : BedTcpPair(bed, "cubic", port, &e);
  EXPECT_TRUE(ok) << (fec ? "FEC" : "TCP") << " did not connect";
  double rate = 0;
  if (ok) {
    size_t got = 0;
    const double took = BedBulk(e, 64u << 20, seconds, &got);
    rate = static_cast<double>(got) / took;
  }
  BedClose(&e);
  return rate;
}

TEST(FecBedTest, NftablesLossRanksFecAndTcpAsTheEmulatorsLossDoes) {
  ASSERT_EQ(geteuid(), 0u) << "the bed tests need root (network namespaces)";
  const int baseline = FECSocketLiveCount();
  FECHost* host = FECHost_Create("fecHost");
  ASSERT_TRUE(host != nullptr && FECHost_StartThread(host, "fecHostThread"));
  LinkDirection d;
  d.rateMbit = 20;
  d.delayMs = 5;
  d.queueBytes = 64 * 1024;
  LinkDirection back;
  back.delayMs = 5;
  for (const bool nftables : {false, true}) {
    SCOPED_TRACE(nftables ? "nftables" : "emulator");
    LinkDirection forward = d;
    if (!nftables) forward.lossPerMille = 50;
    LinkEmulator bed;
    std::string error;
    ASSERT_TRUE(bed.Start("kyxfb" + std::to_string(getpid()), forward, back, 3, &error)) << error;
    if (nftables) {
      // Both transports' data enters namespace b: 5 % of it is dropped there.
      const std::string ns = "ip netns exec " + bed.NamespaceB() + " nft ";
      ASSERT_EQ(std::system((ns + "add table inet kyxfb").c_str()), 0);
      ASSERT_EQ(
          std::system(
              (ns + "'add chain inet kyxfb input { type filter hook input priority 0; }'").c_str()),
          0);
      ASSERT_EQ(std::system((ns + "add rule inet kyxfb input ip daddr 198.18.0.2 numgen random "
                                  "mod 1000 '<' 50 drop")
                                .c_str()),
                0);
    }
    const double fec = Goodput(bed, host, true, 7100, 4);
    const double tcp = Goodput(bed, host, false, 7101, 4);
    EXPECT_GT(fec, 0);
    EXPECT_GT(tcp, 0);
    if (kRatesCompare) {
      // At 5 % loss cubic keeps a few percent of the link, FEC most of it.
      EXPECT_GT(fec, 3 * tcp) << fec << " vs " << tcp;
      EXPECT_GT(fec, 0.5 * 20e6 / 8) << fec;
    }
    bed.Stop();
  }
  // The host lets go of the reset sockets on its own thread.
  for (int i = 0; i < 500 && FECSocketLiveCount() != baseline; ++i) usleep(10000);
  EXPECT_EQ(FECSocketLiveCount(), baseline);
  FECHost_StopThread(host);
  FECHost_Destroy(host);
}

}  // namespace
}  // namespace kyx::testing
