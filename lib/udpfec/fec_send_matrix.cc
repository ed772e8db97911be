/*
 * Keeps application bytes in order on their way from staging into zero-padded source rows, and
 * combines the oldest rows into coded ones. Appended bytes become full rows at once where
 * possible; a short remainder waits until FECSendMatrix_MoveStaged cuts it. A coded row is built
 * in one temporary row at the end of the matrix, which must be dropped before rows are added or
 * removed or another is made. Acknowledged rows leave from the front, and fecPending tracks how
 * many rows of the last XOR row remain.
 */
#include "lib/udpfec/fec_send_matrix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/misc/panic.h"
#include "lib/udpfec/fec_coef.h"
#include "lib/udpfec/fec_format.h"
#include "lib/udpfec/gf8.h"

namespace {

// The matrix holds maxRows + 1 rows; the spare one stays reserved, so a coded row can be made even
// when the source rows are full.
bool CanAddRow(const FECSendMatrix* sm) {
  return sm->matrix->rowCount < sm->maxRows;
}

void AddSourceRow(FECSendMatrix* sm, const uint8_t* data, uint32_t length) {
  FECMatrix* m = sm->matrix;
  const uint32_t index = FECMatrix_AddRow(m, 0, 0, false);
  FECMatrixRow* row = m->rows[index];
  // Chunk header and data straight into the row; only what an earlier use
  // left beyond them is zeroed.
  VERIFY(kFECChunkHeaderSize + length <= row->payloadCap);
  FECChunkHeader_Write(row->payload, length);
  if (length > 0) memcpy(row->payload + kFECChunkHeaderSize, data, length);
  const uint32_t used = kFECChunkHeaderSize + length;
  // Coded rows are summed past the end of shorter rows, so stale bytes there would corrupt the
  // sum. dirty marks how far the payload may be nonzero.
  if (row->dirty > used) memset(row->payload + used, 0, row->dirty - used);
  row->length = row->dirty = used;
}

// Full rows from the front of staging while rows can be added; the rest moves
// down. Returns whether anything moved.
bool CutStaging(FECSendMatrix* sm, bool includeShort) {
  size_t offset = 0;
  while (CanAddRow(sm)) {
    const size_t left = sm->stagingFill - offset;
    // A short remainder stays staged unless the caller asks for it, so that later bytes can fill
    // the row.
    if (left == 0 || (left < sm->maxData && !includeShort)) break;
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(left, sm->maxData));
    AddSourceRow(sm, sm->staging + offset, take);
    offset += take;
  }
  if (offset == 0) return false;
  memmove(sm->staging, sm->staging + offset, sm->stagingFill - offset);
  sm->stagingFill -= offset;
  return true;
}

}  // namespace

FECSendMatrix* FECSendMatrix_Create(uint32_t maxRows, uint32_t rowCap) {
  VERIFY(rowCap >= 8 && rowCap % 4 == 0 && maxRows >= 1);
  auto* sm = static_cast<FECSendMatrix*>(calloc(1, sizeof(FECSendMatrix)));
  if (sm == nullptr) return nullptr;
  sm->staging = static_cast<uint8_t*>(malloc(kFECStagingSize));
  sm->matrix = FECMatrix_Create(maxRows + 1, 0, rowCap);
  sm->coefScratch = static_cast<uint8_t*>(malloc(maxRows));
  sm->sourceScratch = static_cast<const uint8_t**>(malloc(sizeof(uint8_t*) * maxRows));
  if (sm->staging == nullptr || sm->matrix == nullptr || sm->coefScratch == nullptr ||
      sm->sourceScratch == nullptr) {
    FECSendMatrix_Free(sm);
    return nullptr;
  }
  sm->maxRows = maxRows;
  sm->rowCap = rowCap;
  sm->maxData = std::min<uint32_t>(rowCap - kFECChunkHeaderSize, kFECMaxChunkLength);
  sm->tempRow = -1;
  return sm;
}

void FECSendMatrix_Free(FECSendMatrix* sm) {
  if (sm == nullptr) return;
  FECMatrix_Free(sm->matrix);
  free(sm->staging);
  free(sm->coefScratch);
  free(sm->sourceScratch);
  free(sm);
}

size_t FECSendMatrix_Append(FECSendMatrix* sm, const uint8_t* bytes, size_t length) {
  VERIFY(sm->tempRow < 0);
  size_t taken = 0;
  // Bytes may skip staging just while it is empty; otherwise they would overtake older ones.
  if (sm->stagingFill == 0) {
    while (length - taken >= sm->maxData && CanAddRow(sm)) {
      AddSourceRow(sm, bytes + taken, sm->maxData);
      taken += sm->maxData;
    }
  }
  // Filling staging and cutting rows from it each make room for the other, so they alternate until
  // neither moves a byte.
  for (bool moved = true; moved;) {
    moved = false;
    const size_t room = kFECStagingSize - sm->stagingFill;
    const size_t copy = std::min(room, length - taken);
    if (copy > 0) {
      memcpy(sm->staging + sm->stagingFill, bytes + taken, copy);
      sm->stagingFill += copy;
      taken += copy;
      moved = true;
    }
    if (CutStaging(sm, false)) moved = true;
  }
  if (taken > 0) sm->notified = false;
  return taken;
}

bool FECSendMatrix_MoveStaged(FECSendMatrix* sm) {
  VERIFY(sm->tempRow < 0);
  CutStaging(sm, true);
  // The notice is given once and stays off until FECSendMatrix_Append takes a byte again, so an
  // idle writer is not called repeatedly.
  if (!sm->notified && kFECStagingSize - sm->stagingFill > kFECWritableRoom) {
    sm->notified = true;
    return true;
  }
  return false;
}

const uint8_t* FECSendMatrix_GetRow(const FECSendMatrix* sm, uint32_t index, uint32_t* length) {
  // The temporary row is last, so leaving it out of the count hides it without shifting an index.
  const uint32_t rows = sm->matrix->rowCount - (sm->tempRow >= 0 ? 1 : 0);
  if (index >= rows) return nullptr;
  return FECMatrix_GetPayload(sm->matrix, index, length);
}

uint32_t FECSendMatrix_RowCount(const FECSendMatrix* sm) {
  return sm->matrix->rowCount - (sm->tempRow >= 0 ? 1 : 0);
}

bool FECSendMatrix_AppendEmptyRow(FECSendMatrix* sm) {
  VERIFY(sm->tempRow < 0);
  if (!CanAddRow(sm)) return false;
  AddSourceRow(sm, nullptr, 0);
  return true;
}

bool FECSendMatrix_MakeCodedRow(FECSendMatrix* sm, uint32_t count, uint32_t seed,
                                const uint8_t** payload, uint32_t* length, uint32_t* mode) {
  VERIFY(sm->tempRow < 0);
  FECMatrix* m = sm->matrix;
  VERIFY(count <= m->rowCount);
  if (count == 0) return false;
  if (count == 1) {
    *payload = FECMatrix_GetPayload(m, 0, length);
    return true;
  }
  // While rows of an XOR row are pending, a second XOR over them would add little or nothing new,
  // so the field mode or the peer's mode is used.
  if (sm->fecPending == 0) {
    *mode = kFECCodingXor;
    sm->fecPending = count;
  } else if (*mode == kFECCodingBinary) {
    *mode = kFECCodingField;
  }
  const uint32_t temp = FECMatrix_AddRow(m, 0, 0, false);
  sm->tempRow = temp;
  // The sum of every source row times its coefficient, in one pass over the
  // coded row; rows are zero after their length, so the sum is taken over
  // the longest of them rounded up to 16 bytes.
  uint32_t longest = 0;
  // Coefficients are drawn in row order from a local copy of the seed; the receiver must draw them
  // in the same order to match.
  for (uint32_t k = 0; k < count; ++k) {
    sm->coefScratch[k] = FECCoef_Next(*mode, &seed);
    sm->sourceScratch[k] = m->rows[k]->payload;
    longest = std::max(longest, m->rows[k]->length);
  }
  FECMatrixRow* row = m->rows[temp];
  const uint32_t span = (longest + 15) & ~uint32_t{15};
  GF8_DotProduct(row->payload, sm->sourceScratch, sm->coefScratch, count, span, false);
  // The product overwrote everything up to span, so just the leftovers of an earlier use beyond it
  // need clearing.
  if (row->dirty > span) memset(row->payload + span, 0, row->dirty - span);
  row->length = longest;
  row->dirty = std::max(longest, span);
  *payload = row->payload;
  *length = longest;
  return true;
}

void FECSendMatrix_DropTempRow(FECSendMatrix* sm) {
  if (sm->tempRow < 0) return;
  FECMatrix_RemoveRow(sm->matrix, static_cast<uint32_t>(sm->tempRow));
  sm->tempRow = -1;
}

void FECSendMatrix_RemoveAcked(FECSendMatrix* sm, uint32_t n) {
  VERIFY(sm->tempRow < 0);
  FECMatrix_RemoveFirstRows(sm->matrix, std::min(n, sm->matrix->rowCount));
  // After an XOR row over 10 rows, acknowledging 4 leaves 6 pending; XOR is chosen again once this
  // reaches 0.
  sm->fecPending = sm->fecPending > n ? sm->fecPending - n : 0;
}

bool FECSendMatrix_HasUnsent(const FECSendMatrix* sm, uint32_t outstanding) {
  return sm->stagingFill > 0 || outstanding < FECSendMatrix_RowCount(sm);
}

size_t FECSendMatrix_QueuedBytes(const FECSendMatrix* sm, uint32_t outstanding) {
  const uint32_t rows = FECSendMatrix_RowCount(sm);
  const size_t queuedRows = outstanding < rows ? rows - outstanding : 0;
  // Each queued row counts as full, so short rows make the result an upper bound.
  return queuedRows * sm->maxData + sm->stagingFill;
}
