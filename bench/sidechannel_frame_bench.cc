// Side-channel frames built and parsed (plain; with the integrity hashes;
// with hashes, snappy and AES) beside an anchor that runs the same steps
// back to back on the libraries directly: the context's XDR encoding, raw
// snappy, EVP AES-128-CBC, two EVP SHA-256 and one copy, and the reverse.
// Counter "allocs": heap allocations per sent frame.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <snappy-c.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/private_folder.h"
#include "channel/channel_ctx.h"
#include "channel/variant.h"
#include "sidechannel/side_channel_frames.h"

// Measures a side-channel frame's way from a channel context to bytes and back, and counts the
// heap allocations made while building it. BM_Frames builds each frame with one SideChannelFrames
// object, hands it to a second through an in-memory reader, and lets a sink count and delete the
// contexts that come out. BM_Anchor does comparable steps by hand on the same data. The allocation
// count comes from replacing malloc, calloc and realloc for the whole process and forwarding to
// glibc's own entry points, so memory is still released by the ordinary free.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
// Atomic because any thread may allocate. Relaxed order is enough, since it is a plain tally that
// orders no other memory.
std::atomic<uint64_t> gAllocs{0};
}

// Also sees operator new, which gets its memory from malloc in the standard library, so C++
// containers are counted too.
extern "C" void* malloc(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
// Counts one per call, whether the block moves, grows or shrinks in place.
extern "C" void* realloc(void* p, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using namespace kyx;

void Start() {
  kyx::bench::PrivateFolder();
}

// Fixed values, so that sender, receiver and anchor all work with the same key and IV.
SharedSecret Secret() {
  SharedSecret s;
  s.hmacKey = 0x1122334455667788ull;
  for (int i = 0; i < 32; ++i) s.key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) s.iv[i] = static_cast<uint8_t>(100 + i);
  return s;
}

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> d(n);
  // The shift changes the pattern every 32 bytes, so it does not simply repeat after 256: byte 0
  // is 0, while byte 256 is 0 ^ 8 = 8. The whole sequence repeats after 8192 bytes.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
  return d;
}

std::unique_ptr<ChannelCtx> Context(const std::vector<uint8_t>& data, uint32_t options) {
  auto c = std::make_unique<ChannelCtx>();
  c->SetObjectAndRequestId(3, 4);
  c->SetCommand(5);
  c->AppendParam(Variant(uint32_t{1}));  // two values: a context frame
  RpcBlob b{static_cast<uint32_t>(data.size()), const_cast<uint8_t*>(data.data())};
  c->AppendParam(Variant(&b));
  c->options = options;
  return c;
}

// Plays the transport: hands out one built frame piece by piece, with at_ as the read position.
// The slices point into the frame, so they are valid only while frame_ or another reference keeps
// it alive; the next Set drops this one.
class OneFrame : public SideChannelFrameReader {
 public:
  void Set(const RCPtr<UIntBuffer>& frame) {
    frame_ = frame;
    at_ = 0;
  }
  RCPtr<UIntBuffer> ReadData(uint64_t size, bool* more) override {
    // Borrowed slices of the sent frame: the transport's copy is not measured.
    RCPtr<UIntBuffer> b(new UIntBuffer(frame_->data() + at_, size, false));
    at_ += size;
    *more = at_ < frame_->size();
    return b;
  }
  bool MoreWaiting() override { return at_ < frame_->size(); }

 private:
  RCPtr<UIntBuffer> frame_;
  uint64_t at_ = 0;
};

// Takes ownership of each context delivered and deletes it, so a long run does not pile them up. A
// request to close the connection ends the program, as no frame here should cause one.
class Drop : public SideChannelFrameSink {
 public:
  void ProcessMessage(ChannelCtx* c) override {
    ++received;
    delete c;
  }
  void CloseConnection() override { abort(); }
  uint64_t received = 0;
};

// The second benchmark argument, shown as a number in the benchmark's name; kAll has the hashes as
// well as snappy and AES.
enum Kind { kPlain = 0, kHashed = 1, kAll = 2 };

void BM_Frames(benchmark::State& state) {
  Start();
  const auto kind = static_cast<Kind>(state.range(1));
  const uint32_t options = kind == kAll ? (sideframe::kFlagSnappy | sideframe::kFlagAes) : 0;
  // Both ends get the same options, hash setting and secret, so that the receiver can undo what
  // the sender did.
  SideChannelFrames tx("bench", options, kind != kPlain, false);
  SideChannelFrames rx("bench", options, kind != kPlain, false);
  tx.KeyCiphers(Secret());
  rx.KeyCiphers(Secret());
  const std::vector<uint8_t> data = Data(state.range(0));
  auto ctx = Context(data, options);
  OneFrame reader;
  Drop sink;
  uint64_t allocs = 0;
  for (auto _ : state) {
    // Only Build lies between the two readings, so the parsing side's allocations are left out of
    // the counter.
    const uint64_t before = gAllocs.load(std::memory_order_relaxed);
    RCPtr<UIntBuffer> frame = tx.Build(ctx.get());
    allocs += gAllocs.load(std::memory_order_relaxed) - before;
    reader.Set(frame);
    // Reads until ReadChannel returns false; the delivered context goes to the sink on the way.
    while (rx.ReadChannel(&reader, &sink)) {
    }
  }
  // Each iteration must deliver exactly one context; otherwise the time would describe frames that
  // were not fully parsed.
  if (sink.received != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("frames lost");
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs) / state.iterations());
  state.SetBytesProcessed(state.iterations() * data.size());
}

void Sha(const uint8_t* p, size_t n, uint8_t* out) {
  unsigned len = 32;
  EVP_Digest(p, n, out, &len, EVP_sha256(), nullptr);
}

void BM_Anchor(benchmark::State& state) {
  Start();
  const auto kind = static_cast<Kind>(state.range(1));
  const std::vector<uint8_t> data = Data(state.range(0));
  // No options on the context, because compression and encryption are done by hand below.
  auto ctx = Context(data, 0);
  const SharedSecret s = Secret();
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(enc, EVP_aes_128_cbc(), nullptr, s.key, s.iv, 1);
  EVP_CipherInit_ex(dec, EVP_aes_128_cbc(), nullptr, s.key, s.iv, 0);
  EVP_CIPHER_CTX_set_padding(enc, 0);
  EVP_CIPHER_CTX_set_padding(dec, 0);
  // Declared outside the loop so that they keep their capacity: after the first iteration the
  // resizes need no new memory.
  std::vector<uint8_t> packed, crypt, plain, unpacked;
  uint8_t hash[64];
  for (auto _ : state) {
    XdrCodec codec;
    codec.InitEncode(nullptr, 0);
    XdrChannelCtx(&codec, ctx.get());
    uint32_t n = 0;
    const uint8_t* p = codec.GetBuffer(&n);
    const uint8_t* payload = p;
    size_t size = n;
    size_t compressed = 0;
    if (kind == kAll) {
      size_t most = snappy_max_compressed_length(n);
      // Room for the worst case: 4 bytes in front of the compressed data, rounded up to whole
      // 16-byte blocks.
      packed.resize(((most + 4 + 15) & ~size_t{15}));
      snappy_compress(reinterpret_cast<const char*>(p), n,
                      reinterpret_cast<char*>(packed.data()) + 4, &most);
      compressed = most;
      // The same rounding for the real length: 100 compressed bytes give 100 + 4 + 15 = 119, cut
      // down to 112.
      size = (most + 4 + 15) & ~size_t{15};
      crypt.resize(size);
      int a = 0;
      EVP_CipherInit_ex(enc, nullptr, nullptr, nullptr, s.iv, -1);
      // No final call is needed: padding is off and the size is a multiple of 16, so the update
      // puts out every block.
      EVP_CipherUpdate(enc, crypt.data(), &a, packed.data(), static_cast<int>(size));
      payload = crypt.data();
    }
    std::vector<uint8_t> frame(152 + size);  // the one copy
    memcpy(frame.data() + 152, payload, size);
    if (kind != kPlain) {
      Sha(frame.data() + 152, size, hash);
      Sha(hash, 64, hash + 32);
      Sha(frame.data() + 152, size, hash);  // the receiver's checks
      Sha(hash, 64, hash + 32);
    }
    const uint8_t* body = frame.data() + 152;
    size_t bodySize = size;
    if (kind == kAll) {
      plain.resize(size);
      int a = 0;
      EVP_CipherInit_ex(dec, nullptr, nullptr, nullptr, s.iv, -1);
      EVP_CipherUpdate(dec, plain.data(), &a, body, static_cast<int>(size));
      size_t out = n;
      unpacked.resize(n);
      // Needs the exact compressed length, without the 4 bytes in front or the fill at the end,
      // hence the separate variable.
      snappy_uncompress(reinterpret_cast<const char*>(plain.data()) + 4, compressed,
                        reinterpret_cast<char*>(unpacked.data()), &out);
      body = unpacked.data();
      bodySize = n;
    }
    ChannelCtx back;
    XdrCodec decoder;
    decoder.InitDecode(body, static_cast<uint32_t>(bodySize), false);
    benchmark::DoNotOptimize(XdrChannelCtx(&decoder, &back));
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(state.iterations() * data.size());
}

// Nine runs, each size with each kind; the size is range(0) and the kind range(1).
void Args(benchmark::internal::Benchmark* b) {
  for (int kind : {kPlain, kHashed, kAll}) {
    for (int size : {64, 4096, 65536}) b->Args({size, kind});
  }
}

BENCHMARK(BM_Frames)->Apply(Args);
BENCHMARK(BM_Anchor)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
