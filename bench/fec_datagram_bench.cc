// The FEC datagram path beside its plain counterparts, in the same run:
//   - the MAC of 1200-byte datagrams (SHA-1, SHA-256) through
//     FECSocketComputeMac vs OpenSSL's own HMAC through EVP_MAC, keyed once
//     and re-initialised per message, on the same bytes;
//   - the platform gather send with packet information and a DSCP mark vs a
//     plain sendto of the same 1200 bytes on the same loopback pair;
//   - header packing and unpacking.
// Each pair reports bytes or items per second; the ratio is ours / plain.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "lib/ssl/ssl_loader.h"
#include "lib/udpfec/fec_format.h"
#include "lib/udpfec/fec_mac.h"
#include "platform/udp_datagram.h"

namespace {

using namespace kyx::platform;

constexpr size_t kDatagram = 1200;

std::vector<uint8_t> Seeded(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_Mac_Ours(benchmark::State& state) {
  SSLLoadSharedLibraries(nullptr);
  const auto key = Seeded(32, 1), bytes = Seeded(kDatagram, 2);
  FECMacState mac;
  FECMac_Init(&mac, key.data(), key.size(), static_cast<uint32_t>(state.range(0)));
  uint8_t out[16];
  for (auto _ : state) {
    FECSocketComputeMac(&mac, bytes.data() + 16, kFECHeaderSize, bytes.data() + kFECOverhead,
                        kDatagram - kFECOverhead, out);
    benchmark::DoNotOptimize(out);
  }
  FECMac_Free(&mac);
  state.SetBytesProcessed(state.iterations() * (kDatagram - kFECMacSize));
}
BENCHMARK(BM_Mac_Ours)->Arg(0)->Arg(2);  // SHA-1, SHA-256

void BM_Mac_EvpMac(benchmark::State& state) {
  const auto key = Seeded(32, 1), bytes = Seeded(kDatagram, 2);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
  char digest[16];
  strcpy(digest, state.range(0) == 0 ? "SHA1" : "SHA256");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t outLength;
  for (auto _ : state) {
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, bytes.data() + 16, kFECHeaderSize);
    EVP_MAC_update(ctx, bytes.data() + kFECOverhead, kDatagram - kFECOverhead);
    EVP_MAC_final(ctx, out, &outLength, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(hmac);
  state.SetBytesProcessed(state.iterations() * (kDatagram - kFECMacSize));
}
BENCHMARK(BM_Mac_EvpMac)->Arg(0)->Arg(2);

// A loopback pair: the receiver never reads, so the kernel drops what its
// queue cannot hold and the sender never waits.
struct Pair {
  int tx, rx;
  sockaddr_in to{};
  Pair() {
    tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(tx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(to);
    getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  }
  ~Pair() {
    close(tx);
    close(rx);
  }
};

void BM_Send_Platform(benchmark::State& state) {
  Pair pair;
  const auto bytes = Seeded(kDatagram, 3);
  SocketAddress to;
  memcpy(to.get(), &pair.to, sizeof(pair.to));
  to.length = sizeof(pair.to);
  DatagramLocal source;
  auto* s = reinterpret_cast<sockaddr_in*>(source.address.get());
  s->sin_family = AF_INET;
  s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  source.address.length = sizeof(sockaddr_in);
  source.interfaceIndex = if_nametoindex("lo");
  const DatagramPiece pieces[3] = {{bytes.data(), kFECMacSize},
                                   {bytes.data() + kFECMacSize, kFECHeaderSize},
                                   {bytes.data() + kFECOverhead, kDatagram - kFECOverhead}};
  for (auto _ : state) {
    if (DatagramSend(pair.tx, pieces, 3, to, &source, 46) < 0) state.SkipWithError("send");
  }
  state.SetBytesProcessed(state.iterations() * kDatagram);
}
BENCHMARK(BM_Send_Platform);

void BM_Send_Sendto(benchmark::State& state) {
  Pair pair;
  const auto bytes = Seeded(kDatagram, 3);
  for (auto _ : state) {
    if (sendto(pair.tx, bytes.data(), kDatagram, 0, reinterpret_cast<sockaddr*>(&pair.to),
               sizeof(pair.to)) < 0) {
      state.SkipWithError("sendto");
    }
  }
  state.SetBytesProcessed(state.iterations() * kDatagram);
}
BENCHMARK(BM_Send_Sendto);

void BM_HeaderPackUnpack(benchmark::State& state) {
  FECHeader h{7, 100, 1, 90, 512, 12345, 2, 3, 40, 1, 2, 999, 4, 12000};
  uint8_t out[kFECHeaderSize];
  for (auto _ : state) {
    ++h.pktNum;
    FECHeader_Write(out, &h);
    FECHeader back;
    FECHeader_Read(out, sizeof(out), &back);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderPackUnpack);

}  // namespace

BENCHMARK_MAIN();
