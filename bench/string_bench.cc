// The runtime's string paths beside the C library and OpenSSL: formatting a
// typical log line (bsd_vsnprintf beside glibc's snprintf), UTF-8 to UTF-16
// (the code-set module beside iconv) and Base64 (beside EVP_EncodeBlock).

#include <benchmark/benchmark.h>
#include <iconv.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/misc/base64.h"
#include "lib/misc/codeset.h"
#include "lib/misc/codeset_unicode.h"
#include "lib/misc/dynbuf.h"
#include "lib/string/str.h"

namespace {

// Compares three kinds of string work with a library's version of each, in pairs that get the same
// input: formatting into a stack buffer, UTF-8 to UTF-16LE, and Base64. Inputs are built before
// the loops, and results go through DoNotOptimize so that the compiler keeps the work. The
// conversion benchmarks report throughput in input bytes, not output bytes. UTF-8 conversion has
// two kyx variants, one that gets a new result buffer each time and one that keeps its buffer,
// which is the closer match to the iconv run.
constexpr char kLogFormat[] = "%s [%5d] %-8s %s: channel %u opened from %s:%d in %.3f ms (%s)\n";

// A macro, so both formatters get the very same nine arguments, in the order of the conversions in
// kLogFormat. 4242 comes out as " 4242" and 12.3456 as "12.346".
#define LOG_ARGS                                                                                  \
  "2026-12-26 03:14:15.926", 4242, "INFO", "SideChannelConnection::ActualOpen", 17u, "127.0.0.1", \
      9427, 12.3456, "RPC#@0001_0002"

void BM_FormatLogLine_Ours(benchmark::State& state) {
  char buf[512];
  for (auto _ : state) {
    int n = Str_Snprintf(buf, sizeof buf, kLogFormat, LOG_ARGS);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_FormatLogLine_Ours);

void BM_FormatLogLine_Glibc(benchmark::State& state) {
  char buf[512];
  for (auto _ : state) {
    int n = snprintf(buf, sizeof buf, kLogFormat, LOG_ARGS);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_FormatLogLine_Glibc);

void BM_FormatIntegers_Ours(benchmark::State& state) {
  char buf[256];
  for (auto _ : state) {
    // Covers a negative number, an unsigned value above the int range, both cases of hex, zero
    // fill (0xCAFE gives 0000CAFE) and a value that needs 64 bits.
    int n = Str_Snprintf(buf, sizeof buf, "%d %u %x %08X %lld", -12345, 4000000000u, 0xBEEFu,
                         0xCAFEu, -9876543210LL);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FormatIntegers_Ours);

void BM_FormatIntegers_Glibc(benchmark::State& state) {
  char buf[256];
  for (auto _ : state) {
    int n = snprintf(buf, sizeof buf, "%d %u %x %08X %lld", -12345, 4000000000u, 0xBEEFu, 0xCAFEu,
                     -9876543210LL);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FormatIntegers_Glibc);

// Mostly ASCII with some 2-, 3- and 4-byte characters, as paths and log text are.
std::string SampleText() {
  std::string text;
  // Adds whole phrases of 99 bytes, so no character is cut at the end: 42 rounds give 4158 bytes.
  while (text.size() < 4096) {
    text += "C:\\Users\\j\xC3\xBCrgen\\AppData\\Roaming\\Tarvex\\kyxService\\log-";
    // The euro sign is a literal of its own because the digits of 2026 would otherwise be read as
    // part of its last hex escape.
    text +=
        "\xE2\x82\xAC"
        "2026 \xF0\x9F\x98\x80 plain ascii text follows here. ";
  }
  return text;
}

void BM_Utf8ToUtf16_Ours(benchmark::State& state) {
  std::string text = SampleText();
  for (auto _ : state) {
    char* out = nullptr;
    size_t size = 0;
    bool ok = CodeSet_Utf8ToUtf16le(text.data(), text.size(), &out, &size);
    benchmark::DoNotOptimize(ok);
    // The converter hands back a new buffer for the caller to free, so an allocation and a release
    // are part of this time.
    free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToUtf16_Ours);

void BM_Utf8ToUtf16_OursReusedBuffer(benchmark::State& state) {
  std::string text = SampleText();
  DynBuf db;
  DynBuf_Init(&db);
  for (auto _ : state) {
    // Only the size goes back to zero; the memory stays with the buffer for the next conversion.
    db.size = 0;
    bool ok = CodeSetUtf8ToUtf16le(text.data(), text.size(), &db);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(db.data);
  }
  DynBuf_Destroy(&db);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToUtf16_OursReusedBuffer);

void BM_Utf8ToUtf16_Iconv(benchmark::State& state) {
  std::string text = SampleText();
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  // ASCII is the worst case, one byte becoming two; longer UTF-8 sequences grow less or shrink.
  std::vector<char> out(text.size() * 2 + 16);
  for (auto _ : state) {
    // iconv moves these pointers and counts as it goes, so they are set anew in each iteration.
    char* in = text.data();
    size_t inLeft = text.size();
    char* o = out.data();
    size_t outLeft = out.size();
    // A call with null buffers puts the descriptor back into its initial state.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToUtf16_Iconv);

std::vector<uint8_t> SampleBytes() {
  std::vector<uint8_t> bytes(3072);
  // 131 is odd, so each run of 256 bytes holds every byte value once; it starts 7, 138, 13.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

void BM_Base64_Ours(benchmark::State& state) {
  std::vector<uint8_t> bytes = SampleBytes();
  // 3072 bytes are 1024 groups of three, so the output is 4096 characters without padding, plus
  // one for the terminating zero.
  std::vector<char> out(bytes.size() / 3 * 4 + 1);
  for (auto _ : state) {
    size_t length = 0;
    bool ok = Base64_Encode(bytes.data(), bytes.size(), out.data(), out.size(), &length);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64_Ours);

void BM_Base64_OpenSsl(benchmark::State& state) {
  std::vector<uint8_t> bytes = SampleBytes();
  std::vector<unsigned char> out(bytes.size() / 3 * 4 + 1);
  for (auto _ : state) {
    // Writes the terminating zero too but does not count it, so n is 4096.
    int n = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64_OpenSsl);

}  // namespace

BENCHMARK_MAIN();
