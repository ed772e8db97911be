/*
 * Solves incoming rows by elimination and releases source rows in column order. Insert appends a
 * row and runs the elimination only while codedEnd is non-zero, then NextDecoded moves nextOut
 * over rows that are solved, and GetRow reads below that mark. Slide takes rows off the front and
 * lowers nextOut and codedEnd by the same amount, which keeps these indexes relative to the first
 * column.
 */
#include "lib/udpfec/fec_receive_matrix.h"

#include <algorithm>
#include <cstdlib>

#include "lib/misc/panic.h"
#include "lib/udpfec/fec_coef.h"

FECReceiveMatrix* FECReceiveMatrix_Create(uint32_t window, uint32_t rowPayloadSize) {
  VERIFY(window >= 1 && (window & (window - 1)) == 0);
  auto* rm = static_cast<FECReceiveMatrix*>(calloc(1, sizeof(FECReceiveMatrix)));
  if (rm == nullptr) return nullptr;
  // The extra slot holds an incoming row until elimination shows whether it adds anything to
  // `window` rows already held.
  rm->matrix = FECMatrix_Create(window + 1, window, rowPayloadSize);
  if (rm->matrix == nullptr) {
    free(rm);
    return nullptr;
  }
  rm->window = window;
  return rm;
}

void FECReceiveMatrix_Free(FECReceiveMatrix* rm) {
  if (rm == nullptr) return;
  FECMatrix_Free(rm->matrix);
  free(rm);
}

bool FECReceiveMatrix_Fits(const FECReceiveMatrix* rm, uint32_t start, uint32_t count) {
  // Kept rows are independent over at most `window` columns, so a row inside
  // the columns always finds a free slot; the slot test only guards that.
  return count >= 1 && start < rm->window && count <= rm->window - start &&
         rm->matrix->rowCount < rm->matrix->slots;
}

void FECReceiveMatrix_Insert(FECReceiveMatrix* rm, uint32_t start, uint32_t count, uint32_t mode,
                             uint32_t seed, const uint8_t* payload, size_t length) {
  VERIFY(count >= 1 && mode <= kFECCodingField);
  // With nextOut 2, a row over columns 0-1 ends at 2 and is dropped, while one over 1-2 ends at 3
  // and is kept for elimination.
  if (start + count <= rm->nextOut) {
    ++rm->old;
    return;
  }
  FECMatrix* m = rm->matrix;
  // Coefficient 0 decides whether the row starts as a unit; the others follow
  // from the same seed.
  const uint8_t first = count == 1 ? 1 : FECCoef_Next(mode, &seed);
  const uint32_t index = FECMatrix_AddRow(m, start, start + count, first == 1);
  if (index == 0) rm->codedEnd = 0;
  FECMatrix_SetCoef(m, index, start, first);
  for (uint32_t k = 1; k < count; ++k) {
    FECMatrix_SetCoef(m, index, start + k, FECCoef_Next(mode, &seed));
  }
  if (count >= 2) {
    rm->codedEnd = std::max(rm->codedEnd, start + count);
  } else if (index != start) {
    // Source rows arriving in order land at their own index and leave codedEnd at 0, so
    // elimination is skipped. Row 2 arriving first gets index 0 and sets codedEnd to 3.
    rm->codedEnd = std::max(rm->codedEnd, start + 1);
  }
  FECMatrix_SetPayload(m, index, payload, length);
  if (rm->codedEnd != 0) FECMatrix_Eliminate(m);
  // If elimination took the new row out, rowCount has fallen back to index.
  if (m->rowCount >= index + 1) {
    ++rm->useful;
  } else {
    ++rm->redundant;
  }
}

int32_t FECReceiveMatrix_NextDecoded(FECReceiveMatrix* rm) {
  const FECMatrix* m = rm->matrix;
  if (rm->nextOut < m->maxColumn && rm->nextOut < m->rowCount &&
      FECMatrix_IsSolved(m, rm->nextOut)) {
    ++rm->handedOut;
    return static_cast<int32_t>(rm->nextOut++);
  }
  return -1;
}

const uint8_t* FECReceiveMatrix_GetRow(const FECReceiveMatrix* rm, uint32_t index,
                                       uint32_t* length) {
  VERIFY(index < rm->nextOut);
  return FECMatrix_GetPayload(rm->matrix, index, length);
}

uint32_t FECReceiveMatrix_RowCount(const FECReceiveMatrix* rm) {
  return rm->matrix->rowCount;
}

void FECReceiveMatrix_Slide(FECReceiveMatrix* rm, uint32_t n) {
  VERIFY(n <= rm->nextOut);
  FECMatrix_RemoveFirstRows(rm->matrix, n);
  rm->nextOut -= n;
  // The maximum keeps the unsigned subtraction from wrapping: codedEnd 3 and n 5 give 0.
  rm->codedEnd = std::max(rm->codedEnd, n) - n;
}

FECReceiveMatrixCounters FECReceiveMatrix_Counters(const FECReceiveMatrix* rm) {
  return {rm->useful, rm->old, rm->redundant, rm->handedOut};
}
