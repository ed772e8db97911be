// Coefficients of coded rows, and the test of whether losses are more than
// chance.
//
// Both ends draw a coded row's coefficients from the same generator seeded
// with the carrying datagram's packet number, so the coefficients never
// travel on the wire.
#ifndef KYX_LIB_UDPFEC_FEC_COEF_H_
#define KYX_LIB_UDPFEC_FEC_COEF_H_

#include <cstdint>

// Coding modes of a coded row.
inline constexpr uint32_t kFECCodingXor = 0;     // every coefficient 1
inline constexpr uint32_t kFECCodingBinary = 1;  // coefficients 0 or 1
inline constexpr uint32_t kFECCodingField = 2;   // coefficients 1..255

// The next coefficient in `mode`. Mode 0 returns 1 and leaves the seed;
// modes 1 and 2 advance the seed one minimal-standard (Park-Miller) step
// (seed × 16807 mod 2^31 − 1 for seeds 1 .. 2^31 − 2; 0 advances to 1) and
// return its low bit (mode 1) or 1 + (seed mod 255) (mode 2, never 0).
// Any other mode stops the process.
uint8_t FECCoef_Next(uint32_t mode, uint32_t* seed);

// Whether `received` of `sent` datagrams means more losses than a loss rate
// of `lossRate` explains: through the threshold table for 1-100 datagrams
// and rates below 0.15, otherwise more than the expectation plus four
// standard deviations.
bool FECLossIsSignificant(double lossRate, uint32_t sent, uint32_t received);

// Row n - 1, column floor(rate / 0.003): the loss count that is still chance
// for n datagrams at that rate (gen_loss_table.py).
extern const uint8_t kFECLossThresholds[100][50];

#endif  // KYX_LIB_UDPFEC_FEC_COEF_H_
