// The sender's side of the code: application bytes are staged and cut into
// source rows (chunk header + data); every row stays until the peer has
// decoded it, and a coded row combines the oldest rows with the coefficients
// the carrying packet number seeds.
//
// Row 0 is the oldest unacknowledged row. No locking: the owning socket
// serialises access.
#ifndef KYX_LIB_UDPFEC_FEC_SEND_MATRIX_H_
#define KYX_LIB_UDPFEC_FEC_SEND_MATRIX_H_

#include <cstddef>
#include <cstdint>

#include "lib/udpfec/fec_matrix.h"

inline constexpr size_t kFECStagingSize = 1048576;
// Free staging space above which a writer that was refused is told to write
// again.
inline constexpr size_t kFECWritableRoom = 16384;

struct FECSendMatrix {
  FECMatrix* matrix;  // maxRows + 1 rows (one for the coded row being made)
  uint32_t maxRows;
  uint32_t rowCap;   // row payload bytes
  uint32_t maxData;  // data bytes of a full row
  uint8_t* staging;  // kFECStagingSize bytes
  size_t stagingFill;
  uint32_t fecPending;  // rows covered by the last XOR row, not yet acknowledged
  int64_t tempRow;      // index of the coded row being made, or -1
  bool notified;
  uint8_t* coefScratch;           // maxRows coefficients of the row being made
  const uint8_t** sourceScratch;  // maxRows payloads it combines
};

// A matrix for `maxRows` rows of `rowCap` bytes (a multiple of 4, at least
// 8), or null when memory runs out. A full row carries min(rowCap - 4, 2047)
// data bytes: no chunk header can say more.
FECSendMatrix* FECSendMatrix_Create(uint32_t maxRows, uint32_t rowCap);
void FECSendMatrix_Free(FECSendMatrix* sm);  // null allowed

// Takes as many of the bytes as rows and staging have room for and returns
// that count; full rows are cut at once, the rest waits in staging. Taking
// any byte clears the writable notice.
size_t FECSendMatrix_Append(FECSendMatrix* sm, const uint8_t* bytes, size_t length);

// Cuts staged bytes into rows (the last one may be short) while rows can be
// added. True when the caller should now tell the writer it may write again:
// more than 16384 staging bytes are free and it was not told since the last
// write.
bool FECSendMatrix_MoveStaged(FECSendMatrix* sm);

// Row `index`'s payload and length, or null when there is no such row.
const uint8_t* FECSendMatrix_GetRow(const FECSendMatrix* sm, uint32_t index, uint32_t* length);
uint32_t FECSendMatrix_RowCount(const FECSendMatrix* sm);

// Appends a row of no data (keepalive, FIN) when a row can be added.
bool FECSendMatrix_AppendEmptyRow(FECSendMatrix* sm);

// Makes the coded row over rows [0, count): nothing for count 0, row 0 itself
// for count 1, otherwise the sum of row k times the k-th coefficient of
// *mode from `seed`. The mode becomes XOR when no XOR row is pending, else
// the peer's mode passed in (never binary: that becomes the field mode).
// Drop a made combination with FECSendMatrix_DropTempRow after sending it.
bool FECSendMatrix_MakeCodedRow(FECSendMatrix* sm, uint32_t count, uint32_t seed,
                                const uint8_t** payload, uint32_t* length, uint32_t* mode);
void FECSendMatrix_DropTempRow(FECSendMatrix* sm);

// The peer decoded the oldest n rows.
void FECSendMatrix_RemoveAcked(FECSendMatrix* sm, uint32_t n);

// Whether anything is still to send when `outstanding` rows were sent.
bool FECSendMatrix_HasUnsent(const FECSendMatrix* sm, uint32_t outstanding);
// Bytes waiting to be sent beyond the `outstanding` rows already sent.
size_t FECSendMatrix_QueuedBytes(const FECSendMatrix* sm, uint32_t outstanding);

#endif  // KYX_LIB_UDPFEC_FEC_SEND_MATRIX_H_
