// The receiver's side of the code: source and coded rows go in, decoded
// source rows come out in order.
//
// Columns are row numbers relative to the matrix's first column (the oldest
// row not yet slid out). A source row is a unit vector, a coded row the
// coefficients its packet number seeds. Rows are handed out once solved and
// leave the matrix when the caller slides it. No locking: the owning socket
// serialises access.
#ifndef KYX_LIB_UDPFEC_FEC_RECEIVE_MATRIX_H_
#define KYX_LIB_UDPFEC_FEC_RECEIVE_MATRIX_H_

#include <cstddef>
#include <cstdint>

#include "lib/udpfec/fec_matrix.h"

struct FECReceiveMatrix {
  FECMatrix* matrix;  // window + 1 rows of `window` columns
  uint32_t window;
  uint32_t nextOut;  // index of the next row to hand out
  uint64_t handedOut;
  uint32_t codedEnd;   // end of the columns that need elimination; 0: none
  uint64_t useful;     // rows kept
  uint64_t old;        // rows that covered only handed-out rows
  uint64_t redundant;  // rows the elimination removed
};

struct FECReceiveMatrixCounters {
  uint64_t useful;
  uint64_t old;
  uint64_t redundant;
  uint64_t handedOut;
};

// A matrix for `window` rows (a power of 2) of `rowPayloadSize` bytes (a
// multiple of 4), or null when memory runs out.
FECReceiveMatrix* FECReceiveMatrix_Create(uint32_t window, uint32_t rowPayloadSize);
void FECReceiveMatrix_Free(FECReceiveMatrix* rm);  // null allowed

// Whether a row over the relative columns [start, start + count) can be
// inserted. The range comes from a peer: ask this first, and refuse the
// datagram when it is false.
bool FECReceiveMatrix_Fits(const FECReceiveMatrix* rm, uint32_t start, uint32_t count);

// Inserts a source row (count 1) or a coded row over `count` rows from
// `start`, its coefficients drawn in `mode` (0-2) from `seed` (the packet
// number). Precondition: FECReceiveMatrix_Fits(start, count), mode 0-2 and a
// payload of at most the row payload size; anything else stops the process.
void FECReceiveMatrix_Insert(FECReceiveMatrix* rm, uint32_t start, uint32_t count, uint32_t mode,
                             uint32_t seed, const uint8_t* payload, size_t length);

// The index of the next decoded row in order (and counts it handed out), or
// -1 when the next row is not decoded yet.
int32_t FECReceiveMatrix_NextDecoded(FECReceiveMatrix* rm);

// The payload of a handed-out row; an index at or beyond the next row to
// hand out stops the process.
const uint8_t* FECReceiveMatrix_GetRow(const FECReceiveMatrix* rm, uint32_t index,
                                       uint32_t* length);

uint32_t FECReceiveMatrix_RowCount(const FECReceiveMatrix* rm);

// Drops the first n rows (all handed out); the columns move down by n.
void FECReceiveMatrix_Slide(FECReceiveMatrix* rm, uint32_t n);

FECReceiveMatrixCounters FECReceiveMatrix_Counters(const FECReceiveMatrix* rm);

#endif  // KYX_LIB_UDPFEC_FEC_RECEIVE_MATRIX_H_
