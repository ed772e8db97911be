/*
 * Multiplies, adds and combines byte rows in the 256-element field whose products are reduced
 * modulo 0x11d. GF8_InitTables has to run first: it fills the product, inverse and nibble tables
 * that the kernels look up, then publishes the fastest path the CPU supports. The public calls
 * read that path and hand the row to a scalar, SSSE3 or AVX2 kernel, with the wider kernels
 * passing their leftover bytes to narrower ones. Addition in this field is XOR, so the add flag
 * chooses between accumulating into the destination and overwriting it.
 */
#include "lib/udpfec/gf8.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "lib/misc/panic.h"

// The product of a and b sits at a * 256 + b, so the 256 products of one coefficient are
// contiguous and a kernel needs just one row pointer.
uint8_t gGF8MulTable[65536];
uint8_t gGF8InvTable[256];
// Bytes 0-15 of row c hold c times each low nibble, bytes 16-31 c times each high nibble. The
// alignment matters because the kernels use aligned 16-byte loads on both halves, which fault on a
// misaligned address.
alignas(32) uint8_t gGF8NibbleTable[256][32];

namespace {

std::once_flag gTablesOnce;
// Stays scalar until the tables are built, so reading kScalar here does not show that
// initialization has run.
std::atomic<GF8Path> gActivePath{GF8Path::kScalar};

// Carry-less product of a and b reduced modulo 0x11d.
uint8_t SlowMul(uint8_t a, uint8_t b) {
  // Wider than a byte because the unreduced product can reach bit 14.
  unsigned product = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) product ^= static_cast<unsigned>(a) << bit;
  }
  // Runs from the top bit down because each XOR clears its own bit but can set lower ones, which
  // later rounds must still see. For example, 0x80 times 2 gives 0x100, and XOR with 0x11d leaves
  // 0x1d.
  for (int bit = 15; bit >= 8; --bit) {
    if (product & (1u << bit)) product ^= 0x11du << (bit - 8);
  }
  return static_cast<uint8_t>(product);
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  // memcpy allows any alignment and avoids reading bytes through a pointer of another type.
  memcpy(&v, p, 8);
  return v;
}
inline void Store64(uint8_t* p, uint64_t v) {
  memcpy(p, &v, 8);
}

void XorWords(uint8_t* destination, const uint8_t* source, size_t length) {
  // Works in whole words, so both buffers must be accessible up to the next multiple of 8. A
  // length of 13 reads and writes 16 bytes.
  const size_t rounded = (length + 7) & ~size_t{7};
  for (size_t i = 0; i < rounded; i += 8) {
    Store64(destination + i, Load64(destination + i) ^ Load64(source + i));
  }
}

void MulScalar(uint8_t* destination, const uint8_t* source, size_t length, uint8_t c, bool add) {
  const uint8_t* row = gGF8MulTable + c * 256u;
  if (add) {
    for (size_t i = 0; i < length; ++i) destination[i] ^= row[source[i]];
  } else {
    for (size_t i = 0; i < length; ++i) destination[i] = row[source[i]];
  }
}

// The vector paths split each source byte into its two nibbles and look both
// up in 16-entry tables of c·n and c·(n << 4) with a byte shuffle; the XOR of
// the two lookups is the product.
__attribute__((target("ssse3"))) inline __m128i Mul16(__m128i s, __m128i tlo, __m128i thi) {
  // The mask does two jobs: the 64-bit shift drags bits in from the neighbouring byte, and a
  // shuffle index with its top bit set would yield zero instead of a table entry. With c = 2, byte
  // 0x88 looks up 0x10 and 0x1d, whose XOR is 0x0d.
  const __m128i mask = _mm_set1_epi8(0x0f);
  return _mm_xor_si128(_mm_shuffle_epi8(tlo, _mm_and_si128(s, mask)),
                       _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi64(s, 4), mask)));
}

__attribute__((target("avx2"))) inline __m256i Mul32(__m256i s, __m256i tlo, __m256i thi) {
  // The AVX2 shuffle looks up within each 128-bit half separately, so callers must supply tables
  // repeated in both halves.
  const __m256i mask = _mm256_set1_epi8(0x0f);
  return _mm256_xor_si256(
      _mm256_shuffle_epi8(tlo, _mm256_and_si256(s, mask)),
      _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask)));
}

__attribute__((target("ssse3"))) void MulSsse3(uint8_t* destination, const uint8_t* source,
                                               size_t length, uint8_t c, bool add) {
  const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i*>(gGF8NibbleTable[c]));
  const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i*>(gGF8NibbleTable[c] + 16));
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    __m128i p = Mul16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i)), tlo, thi);
    if (add)
      p = _mm_xor_si128(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(destination + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), p);
  }
  // At most 15 bytes remain here. Unlike the XOR helpers, this tail stops exactly at length.
  MulScalar(destination + i, source + i, length - i, c, add);
}

// Making the add flag a template parameter fixes it at compile time, so the block loops carry no
// run-time test for it. Blocks shrink as the row runs out: 120 bytes go as 64, 32, 16 and 8 scalar
// bytes. Each block is loaded before it is stored, so destination may equal source.
template <bool kAdd>
__attribute__((target("avx2"))) void MulAvx2T(uint8_t* destination, const uint8_t* source,
                                              size_t length, uint8_t c) {
  const __m256i tlo = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(gGF8NibbleTable[c])));
  const __m256i thi = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(gGF8NibbleTable[c] + 16)));
  size_t i = 0;
  for (; i + 64 <= length; i += 64) {
    __m256i p0 = Mul32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i)), tlo, thi);
    __m256i p1 =
        Mul32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i + 32)), tlo, thi);
    if (kAdd) {
      p0 = _mm256_xor_si256(p0,
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination + i)));
      p1 = _mm256_xor_si256(
          p1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination + i + 32)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), p0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i + 32), p1);
  }
  for (; i + 32 <= length; i += 32) {
    __m256i p = Mul32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i)), tlo, thi);
    if (kAdd) {
      p = _mm256_xor_si256(p,
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination + i)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), p);
  }
  if (i + 16 <= length) {
    __m128i p = Mul16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i)),
                      _mm256_castsi256_si128(tlo), _mm256_castsi256_si128(thi));
    if (kAdd)
      p = _mm_xor_si128(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(destination + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), p);
    i += 16;
  }
  MulScalar(destination + i, source + i, length - i, c, kAdd);
}

void MulAvx2(uint8_t* destination, const uint8_t* source, size_t length, uint8_t c, bool add) {
  if (add) {
    MulAvx2T<true>(destination, source, length, c);
  } else {
    MulAvx2T<false>(destination, source, length, c);
  }
}

// With load false the pointer is not read, so an overwritten destination may start out
// uninitialized.
__attribute__((target("avx2"))) inline __m256i LoadOrZero(const uint8_t* p, bool load) {
  return load ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)) : _mm256_setzero_si256();
}

// Four 32-byte accumulators stay in registers while every source adds in.
__attribute__((target("avx2"))) void DotAvx2(uint8_t* destination, const uint8_t* const* sources,
                                             const uint8_t* coefficients, size_t count,
                                             size_t length, bool add) {
  // Each block gathers all sources before its single store, rather than rewriting the destination
  // once per source. Coefficients 0 and 1 need no special case, since their table rows give zero
  // and the byte itself. A length of 200 takes one 128-byte block, two of 32 and 8 scalar bytes.
  size_t i = 0;
  for (; i + 128 <= length; i += 128) {
    __m256i a0 = LoadOrZero(destination + i, add), a1 = LoadOrZero(destination + i + 32, add),
            a2 = LoadOrZero(destination + i + 64, add), a3 = LoadOrZero(destination + i + 96, add);
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* t = gGF8NibbleTable[coefficients[k]];
      const __m256i tlo =
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
      const __m256i thi =
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t + 16)));
      const uint8_t* s = sources[k] + i;
      a0 = _mm256_xor_si256(
          a0, Mul32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), tlo, thi));
      a1 = _mm256_xor_si256(
          a1, Mul32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32)), tlo, thi));
      a2 = _mm256_xor_si256(
          a2, Mul32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64)), tlo, thi));
      a3 = _mm256_xor_si256(
          a3, Mul32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 96)), tlo, thi));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i + 32), a1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i + 64), a2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i + 96), a3);
  }
  for (; i + 32 <= length; i += 32) {
    __m256i a = LoadOrZero(destination + i, add);
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* t = gGF8NibbleTable[coefficients[k]];
      const __m256i tlo =
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
      const __m256i thi =
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t + 16)));
      a = _mm256_xor_si256(
          a, Mul32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sources[k] + i)), tlo, thi));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), a);
  }
  for (; i + 16 <= length; i += 16) {
    __m128i a = add ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(destination + i))
                    : _mm_setzero_si128();
    for (size_t k = 0; k < count; ++k) {
      const uint8_t* t = gGF8NibbleTable[coefficients[k]];
      a = _mm_xor_si128(a, Mul16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sources[k] + i)),
                                 _mm_load_si128(reinterpret_cast<const __m128i*>(t)),
                                 _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), a);
  }
  if (i < length) {
    // The scalar tail always accumulates, so when overwriting it must start from zero.
    if (!add) memset(destination + i, 0, length - i);
    for (size_t k = 0; k < count; ++k) {
      MulScalar(destination + i, sources[k] + i, length - i, coefficients[k], true);
    }
  }
}

__attribute__((target("avx2"))) void XorAvx2(uint8_t* destination, const uint8_t* source,
                                             size_t length) {
  // Has the same round-up as XorWords: 45 bytes become 48, done as one 32-byte block and two
  // words. The remainder passed on is already a multiple of 8, so it is not rounded further.
  const size_t rounded = (length + 7) & ~size_t{7};
  size_t i = 0;
  for (; i + 32 <= rounded; i += 32) {
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(destination + i));
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), _mm256_xor_si256(d, s));
  }
  XorWords(destination + i, source + i, rounded - i);
}

}  // namespace

void GF8_InitTables() {
  // Concurrent callers wait until the first one has finished. The order inside matters, because
  // the inverse and nibble tables are derived from the product table.
  std::call_once(gTablesOnce, [] {
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) {
        gGF8MulTable[a * 256 + b] = SlowMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      }
    }
    // Zero has no inverse; its entry is just a placeholder, so callers must not divide by zero.
    gGF8InvTable[0] = 0;
    for (unsigned a = 1; a < 256; ++a) {
      for (unsigned b = 1; b < 256; ++b) {
        // Searches for the b whose product with a is 1; for a = 2 that is 0x8e.
        if (gGF8MulTable[a * 256 + b] == 1) {
          gGF8InvTable[a] = static_cast<uint8_t>(b);
          break;
        }
      }
    }
    for (unsigned c = 0; c < 256; ++c) {
      for (unsigned n = 0; n < 16; ++n) {
        gGF8NibbleTable[c][n] = gGF8MulTable[c * 256 + n];
        gGF8NibbleTable[c][16 + n] = gGF8MulTable[c * 256 + (n << 4)];
      }
    }
    GF8Path path = GF8Path::kScalar;
    if (GF8_PathSupported(GF8Path::kAvx2)) {
      path = GF8Path::kAvx2;
    } else if (GF8_PathSupported(GF8Path::kSsse3)) {
      path = GF8Path::kSsse3;
    }
    // Stored last with release order, so a thread that loads a vector path through GF8_ActivePath
    // also sees the filled tables.
    gActivePath.store(path, std::memory_order_release);
  });
}

bool GF8_PathSupported(GF8Path path) {
  switch (path) {
    case GF8Path::kScalar:
      return true;
    case GF8Path::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case GF8Path::kAvx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

GF8Path GF8_ActivePath() {
  return gActivePath.load(std::memory_order_acquire);
}

// The path is not checked against the CPU, so the caller must pass one that GF8_PathSupported
// accepts.
void GF8_MulAddWith(GF8Path path, uint8_t* destination, const uint8_t* source, size_t length,
                    uint8_t coefficient, bool add) {
  if (coefficient == 0) {
    // The length test keeps an empty row's pointer, which may be null, away from memset.
    if (!add && length > 0) memset(destination, 0, length);
    return;
  }
  if (coefficient == 1) {
    // This branch may touch up to 7 bytes past length in both buffers, whereas the other
    // coefficients stop exactly at length.
    if (add) {
      if (path == GF8Path::kAvx2) {
        XorAvx2(destination, source, length);
      } else {
        XorWords(destination, source, length);
      }
    } else if (destination != source && length > 0) {
      // Skipped for an in-place call, where the row is already its own product and memcpy does not
      // permit overlap.
      memcpy(destination, source, length);
    }
    return;
  }
  switch (path) {
    case GF8Path::kScalar:
      MulScalar(destination, source, length, coefficient, add);
      return;
    case GF8Path::kSsse3:
      MulSsse3(destination, source, length, coefficient, add);
      return;
    case GF8Path::kAvx2:
      MulAvx2(destination, source, length, coefficient, add);
      return;
  }
  NOT_REACHED();
}

void GF8_MulAdd(uint8_t* destination, const uint8_t* source, size_t length, uint8_t coefficient,
                bool add) {
  GF8_MulAddWith(GF8_ActivePath(), destination, source, length, coefficient, add);
}

// Both buffers need room up to the next multiple of 8, whichever helper runs.
void GF8_Xor(uint8_t* destination, const uint8_t* source, size_t length) {
  if (GF8_ActivePath() == GF8Path::kAvx2) {
    XorAvx2(destination, source, length);
  } else {
    XorWords(destination, source, length);
  }
}

void GF8_DotProduct(uint8_t* destination, const uint8_t* const* sources,
                    const uint8_t* coefficients, size_t count, size_t length, bool add) {
  if (GF8_ActivePath() == GF8Path::kAvx2) {
    DotAvx2(destination, sources, coefficients, count, length, add);
    return;
  }
  // Clearing first lets every source simply accumulate, and gives zeros when count is 0. The
  // destination therefore must not also be one of the sources when add is false.
  if (!add && length > 0) memset(destination, 0, length);
  const GF8Path path = GF8_ActivePath();
  for (size_t k = 0; k < count; ++k) {
    if (coefficients[k] == 1) {
      // Exactly `length` bytes: GF8_MulAdd's XOR would round up.
      for (size_t i = 0; i < length; ++i) destination[i] ^= sources[k][i];
    } else {
      GF8_MulAddWith(path, destination, sources[k], length, coefficients[k], true);
    }
  }
}
