// The context coder on a typical request (a handful of int and string
// parameters and one 4 KiB blob) beside hand-written libtirpc calls that
// code the same values into and out of a memory stream, in the same run; and
// MessageQueue<T> post -> take across two threads.
//
// BM_EncodeVsRaw and BM_DecodeVsRaw report the ratio of our rate to the raw
// rate as the counter "vs_raw" (goal: at least 0.8).
#include <benchmark/benchmark.h>
#include <rpc/xdr.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_ctx.h"
#include "channel/ctx_format.h"
#include "channel/message_queue.h"

namespace kyx {
namespace {

struct Values {
  uint32_t object = 17, request = 4242000;
  std::string command = "ReadFile";
  uint32_t i1 = 1, i2 = 200000;
  int32_t i3 = -5;
  std::string s1 = "C:\\Users\\someone\\Documents\\report.docx", s2 = "rb";
  std::string blob = std::string(4096, 'x');
  const char* names[6] = {"handle", "offset", "delta", "path", "mode", "data"};
};

const Values& V() {
  static const Values values;
  return values;
}

// The order of the parameters is part of the comparison: RawEncode writes the same six in the same
// order, and the decode benchmarks fetch the blob as parameter 5. The strings and the blob bytes
// live in the static Values, so they outlast the context.
std::unique_ptr<ChannelCtx> TypicalRequest() {
  const Values& v = V();
  auto ctx = std::make_unique<ChannelCtx>();
  ctx->SetObjectAndRequestId(v.object, v.request);
  ctx->SetNamedCommand(v.command.c_str());
  ctx->AppendNamedParam(v.names[0], Variant(v.i1));
  ctx->AppendNamedParam(v.names[1], Variant(v.i2));
  ctx->AppendNamedParam(v.names[2], Variant(v.i3));
  ctx->AppendNamedParam(v.names[3], Variant(v.s1.c_str()));
  ctx->AppendNamedParam(v.names[4], Variant(v.s2.c_str()));
  RpcBlob blob{static_cast<uint32_t>(v.blob.size()),
               reinterpret_cast<uint8_t*>(const_cast<char*>(v.blob.data()))};
  ctx->AppendNamedParam(v.names[5], Variant(&blob));
  return ctx;
}

// The same items as the context coder writes, by hand.
bool RawEncode(XDR* x) {
  const Values& v = V();
  // The xdr_ calls take the address of a writable value even when they encode, so each constant
  // needs a local variable of its own.
  u_int marker = kCtxFormatMarker, type = 1, two = 2, six = 6, zero = 0;
  u_short ui4 = KYX_VT_UI4, i4 = KYX_VT_I4, str = KYX_VT_STRING, blobType = KYX_VT_BLOB;
  u_int object = v.object, request = v.request, i1 = v.i1, i2 = v.i2;
  // The bits are kept, so -5 goes out as 0xFFFFFFFB, the same four bytes that xdr_int would write.
  u_int i3 = static_cast<u_int>(v.i3);
  char* command = const_cast<char*>(v.command.c_str());
  char* s1 = const_cast<char*>(v.s1.c_str());
  char* s2 = const_cast<char*>(v.s2.c_str());
  char* blob = const_cast<char*>(v.blob.data());
  u_int blobSize = static_cast<u_int>(v.blob.size());
  char flag = 0;
  // The chain stops at the first failure, and its order is the wire order: marker, type, two
  // tagged ids, tagged command, parameter count. XDR widens a short to four bytes and pads strings
  // to a multiple of four, so "ReadFile" takes 4 + 8 = 12 bytes. The limit ~0u sets no cap on the
  // length.
  bool ok = xdr_u_int(x, &marker) && xdr_u_int(x, &type) && xdr_u_int(x, &two) &&
            xdr_u_short(x, &ui4) && xdr_u_int(x, &object) && xdr_u_short(x, &ui4) &&
            xdr_u_int(x, &request) && xdr_u_short(x, &str) && xdr_string(x, &command, ~0u) &&
            xdr_u_int(x, &six);
  // Values and type tags run in parallel; just the third integer is signed and carries the I4 tag.
  u_int* ints[3] = {&i1, &i2, &i3};
  u_short* intTypes[3] = {&ui4, &ui4, &i4};
  for (int i = 0; ok && i < 3; ++i) {
    char* name = const_cast<char*>(v.names[i]);
    ok = xdr_u_short(x, &str) && xdr_string(x, &name, ~0u) && xdr_u_short(x, intTypes[i]) &&
         xdr_u_int(x, ints[i]);
  }
  char* strs[2] = {s1, s2};
  for (int i = 0; ok && i < 2; ++i) {
    char* name = const_cast<char*>(v.names[3 + i]);
    ok = xdr_u_short(x, &str) && xdr_string(x, &name, ~0u) && xdr_u_short(x, &str) &&
         xdr_string(x, &strs[i], ~0u);
  }
  char* dataName = const_cast<char*>(v.names[5]);
  // The blob takes 4 + 4096 = 4100 bytes without padding. The five items after it are four bytes
  // each, the two chars included, which makes a 20-byte tail that RawDecode has to read in the
  // same order.
  return ok && xdr_u_short(x, &str) && xdr_string(x, &dataName, ~0u) && xdr_u_short(x, &blobType) &&
         xdr_bytes(x, &blob, &blobSize, ~0u) && xdr_u_int(x, &zero) && xdr_u_int(x, &zero) &&
         xdr_char(x, &flag) && xdr_char(x, &flag) && xdr_u_int(x, &zero);
}

// Decodes the same items by hand, letting libtirpc allocate strings and
// bytes as a decoder must, and frees them again.
bool RawDecode(XDR* x) {
  u_int word = 0, count = 0;
  u_short vt = 0;
  // The marker and the type land in the same variable and are not checked; this function measures
  // the reading, not the validation.
  bool ok = xdr_u_int(x, &word) && xdr_u_int(x, &word) && xdr_u_int(x, &count);
  for (u_int i = 0; ok && i < count; ++i) ok = xdr_u_short(x, &vt) && xdr_u_int(x, &word);
  // A null pointer tells xdr_string to allocate the text itself. The free below runs even after a
  // failed read, where the pointer may still be null, which free accepts.
  char* command = nullptr;
  ok = ok && xdr_u_short(x, &vt) && xdr_string(x, &command, ~0u) && xdr_u_int(x, &count);
  std::free(command);
  for (u_int i = 0; ok && i < count; ++i) {
    // The pointer must be null again on each pass, otherwise xdr_string would write into the old,
    // freed buffer.
    char* name = nullptr;
    ok = xdr_u_short(x, &vt) && xdr_string(x, &name, ~0u) && xdr_u_short(x, &vt);
    std::free(name);
    // After a failed read vt may still hold an older tag, so it must not choose the branch below.
    if (!ok) break;
    // The second read of vt replaced the tag of the name, so this tests the tag of the value.
    // Whatever is neither string nor blob is read as one four-byte word, which fits the UI4 and I4
    // values used here.
    if (vt == KYX_VT_STRING) {
      char* s = nullptr;
      ok = xdr_string(x, &s, ~0u);
      std::free(s);
    } else if (vt == KYX_VT_BLOB) {
      char* b = nullptr;
      u_int size = 0;
      ok = xdr_bytes(x, &b, &size, ~0u);
      std::free(b);
    } else {
      ok = xdr_u_int(x, &word);
    }
  }
  char c = 0;
  return ok && xdr_u_int(x, &word) && xdr_u_int(x, &count) && xdr_char(x, &c) && xdr_char(x, &c) &&
         xdr_u_int(x, &word);
}

// The bytes are copied out because the codec is a local and its buffer cannot be relied on after
// the return. There is no benchmark state here to report a failure to, hence the abort.
std::vector<uint8_t> EncodedTypical() {
  auto ctx = TypicalRequest();
  XdrCodec codec;
  codec.InitEncode(nullptr, 0);
  if (!XdrChannelCtx(&codec, ctx.get())) std::abort();
  uint32_t length = 0;
  const uint8_t* data = codec.GetBuffer(&length);
  return std::vector<uint8_t>(data, data + length);
}

// Runs the raw calls and ours in alternating batches, so that both see the
// same machine load, and reports the ratio of their rates as "vs_raw"
// (1.0 = as fast as the raw calls). The benchmark's time is ours.
template <class Raw, class Ours>
void Paired(benchmark::State& state, Raw raw, Ours ours) {
  // Three clock reads are spread over 200 calls of each kind, so the cost of the clock hardly
  // shows in the time of one call.
  constexpr int kBatch = 200;
  using Clock = std::chrono::steady_clock;
  double rawNs = 0, oursNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) raw();
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ours();
    auto t2 = Clock::now();
    rawNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    double batch = std::chrono::duration<double, std::nano>(t2 - t1).count();
    oursNs += batch;
    // Manual time is given in seconds: 200 calls of 1000 ns make 200000 ns, or 0.0002 s. The time
    // reported for an iteration is thus that of a whole batch, and the benchmark must be
    // registered with UseManualTime.
    state.SetIterationTime(batch * 1e-9);
  }
  double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["raw_ns"] = rawNs / n;
  state.counters["ours_ns"] = oursNs / n;
  // A ratio of rates is the inverse ratio of times: 800 ns raw against 1000 ns ours gives 0.8. The
  // test avoids a division by zero.
  state.counters["vs_raw"] = oursNs > 0 ? rawNs / oursNs : 0;
}

void BM_EncodeVsRaw(benchmark::State& state) {
  auto ctx = TypicalRequest();
  // The raw output buffer has exactly the size of the codec's result, so RawEncode fails, and the
  // run aborts, if the hand-written form ever becomes longer than the codec's.
  std::vector<char> out(EncodedTypical().size());
  Paired(
      state,
      [&] {
        XDR x;
        xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        if (!RawEncode(&x)) std::abort();
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        // The codec is built and destroyed in each call, so its setup and teardown count in our
        // time, while the raw side reuses one buffer.
        XdrCodec codec;
        codec.InitEncode(nullptr, 0);
        if (!XdrChannelCtx(&codec, ctx.get())) std::abort();
        uint32_t length = 0;
        benchmark::DoNotOptimize(codec.GetBuffer(&length));
      });
}
BENCHMARK(BM_EncodeVsRaw)->UseManualTime();

void BM_DecodeVsRaw(benchmark::State& state) {
  std::vector<uint8_t> wire = EncodedTypical();
  Paired(
      state,
      [&] {
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()),
                      XDR_DECODE);
        if (!RawDecode(&x)) std::abort();
      },
      [&] {
        ChannelCtx ctx;
        XdrCodec codec;
        codec.InitDecode(wire.data(), static_cast<uint32_t>(wire.size()), false);
        if (!XdrChannelCtx(&codec, &ctx)) std::abort();
        benchmark::DoNotOptimize(ctx.GetParam(5));
      });
}
BENCHMARK(BM_DecodeVsRaw)->UseManualTime();

void BM_RawEncode(benchmark::State& state) {
  std::vector<char> out(EncodedTypical().size());
  for (auto _ : state) {
    XDR x;
    xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    if (!RawEncode(&x)) state.SkipWithError("raw encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_RawEncode);

void BM_CodecEncode(benchmark::State& state) {
  auto ctx = TypicalRequest();
  // Declared outside the loop because the byte rate below needs the length from the last encode.
  uint32_t length = 0;
  for (auto _ : state) {
    XdrCodec codec;
    codec.InitEncode(nullptr, 0);
    if (!XdrChannelCtx(&codec, ctx.get())) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(codec.GetBuffer(&length));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_CodecEncode);

void BM_RawDecode(benchmark::State& state) {
  std::vector<uint8_t> wire = EncodedTypical();
  for (auto _ : state) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()),
                  XDR_DECODE);
    if (!RawDecode(&x)) state.SkipWithError("raw decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_RawDecode);

void BM_CodecDecode(benchmark::State& state) {
  std::vector<uint8_t> wire = EncodedTypical();
  for (auto _ : state) {
    ChannelCtx ctx;
    XdrCodec codec;
    codec.InitDecode(wire.data(), static_cast<uint32_t>(wire.size()), false);
    if (!XdrChannelCtx(&codec, &ctx)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ctx.GetParam(5));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_CodecDecode);

// The protected destructor rules out a plain delete or a stack object; a token goes away through
// its reference count.
class Token : public RCObject {
 protected:
  ~Token() override = default;
};

// One producer posts a batch, the owner thread takes it; an iteration ends
// when the owner has taken the whole batch.
void BM_MessageQueuePostTake(benchmark::State& state) {
  constexpr int64_t kBatch = 256;
  // The argument lets the queue accept posts while stopped, because the producer may post before
  // the owner thread has reached Start.
  MessageQueue<Token> queue(true);
  std::atomic<bool> done{false};
  std::atomic<int64_t> taken{0};
  std::thread owner([&] {
    queue.Start();
    while (!done.load(std::memory_order_acquire)) {
      RCPtr<Token> t = queue.Get();
      // Get may return null, so only real tokens are counted. The release pairs with the acquire
      // in the producer's wait.
      if (t) taken.fetch_add(1, std::memory_order_release);
    }
  });
  // Both counters are cumulative: after the third iteration posted is 768, and the producer waits
  // until taken has reached it.
  int64_t posted = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) queue.Post(RCPtr<Token>(new Token));
    posted += kBatch;
    while (taken.load(std::memory_order_acquire) < posted) std::this_thread::yield();
  }
  // The flag is set before Stop, so an owner whose Get returns because of the stop finds it set
  // and leaves the loop. The join must come before the queue and the atomics go out of scope,
  // since the thread uses them by reference.
  done.store(true, std::memory_order_release);
  queue.Stop(true);
  owner.join();
  state.SetItemsProcessed(posted);
}
// The work is shared by two threads, so elapsed time is measured rather than the CPU time of the
// producer alone.
BENCHMARK(BM_MessageQueuePostTake)->UseRealTime();

}  // namespace
}  // namespace kyx

BENCHMARK_MAIN();
