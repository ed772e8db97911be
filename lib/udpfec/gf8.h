// Arithmetic in GF(2^8) with the reduction polynomial x^8 + x^4 + x^3 + x^2 + 1
// (0x11d), the field of the transport's random linear code. Addition is XOR.
//
// GF8_InitTables builds the process-wide product and inverse tables; every
// other function here reads them and must not run before it. The tables never
// change afterwards, so any thread may use them without a lock.
#ifndef KYX_LIB_UDPFEC_GF8_H_
#define KYX_LIB_UDPFEC_GF8_H_

#include <cstddef>
#include <cstdint>

// Entry [a * 256 + b] is a·b; row 0 and column 0 are zero.
extern uint8_t gGF8MulTable[65536];
// Entry [a] is the b with a·b = 1; entry 0 is 0 (unused).
extern uint8_t gGF8InvTable[256];
// Entry [c] holds c·n for n = 0..15, then c·(n << 4): the two nibble tables of
// the vector paths.
extern uint8_t gGF8NibbleTable[256][32];

// Builds both tables once per process; later calls, also racing ones, return
// after the first has finished. Also picks the vector path for GF8_MulAdd.
void GF8_InitTables();

inline uint8_t GF8_Mul(uint8_t a, uint8_t b) {
  return gGF8MulTable[a * 256u + b];
}
inline uint8_t GF8_Inv(uint8_t a) {
  return gGF8InvTable[a];
}

// destination = coefficient·source (add false) or destination ^=
// coefficient·source (add true), byte by byte. Coefficient 1 with add XORs
// over the length rounded up to a multiple of 8, so both buffers must hold
// that many bytes; every other case touches exactly `length` bytes.
// Destination and source may be the same buffer, never partly overlapping.
void GF8_MulAdd(uint8_t* destination, const uint8_t* source, size_t length, uint8_t coefficient,
                bool add);

// destination ^= source over the length rounded up to a multiple of 8.
void GF8_Xor(uint8_t* destination, const uint8_t* source, size_t length);

// destination[i] = sum over k of coefficients[k]·sources[k][i] for i below
// `length`, added to what the destination holds when `add` is set: the same
// bytes as adding each source with GF8_MulAdd, in one pass over the
// destination. Every source must hold `length` bytes; the destination
// overlaps none of them.
void GF8_DotProduct(uint8_t* destination, const uint8_t* const* sources,
                    const uint8_t* coefficients, size_t count, size_t length, bool add);

// The implementations behind GF8_MulAdd, so that tests and benchmarks can
// hold each against the others. A path the processor lacks is never chosen.
enum class GF8Path { kScalar, kSsse3, kAvx2 };
bool GF8_PathSupported(GF8Path path);
// The path GF8_MulAdd uses (the widest one supported).
GF8Path GF8_ActivePath();
// GF8_MulAdd on the given path; the path must be supported.
void GF8_MulAddWith(GF8Path path, uint8_t* destination, const uint8_t* source, size_t length,
                    uint8_t coefficient, bool add);

#endif  // KYX_LIB_UDPFEC_GF8_H_
