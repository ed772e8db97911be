#include "lib/udpfec/fec_matrix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/misc/panic.h"
#include "lib/udpfec/gf8.h"

namespace {

inline uint32_t RoundUp16(uint32_t n) {
  return (n + 15) & ~uint32_t{15};
}
inline bool IsPowerOf2OrZero(uint32_t n) {
  return (n & (n - 1)) == 0;
}

inline uint8_t& Coef(FECMatrixRow* row, uint64_t column) {
  return row->coef[column & (row->coefCap - 1)];
}
inline uint8_t CoefAt(const FECMatrixRow* row, uint64_t column) {
  if (row->coefCap == 0 || column < row->first || column >= row->known) return 0;
  return row->coef[column & (row->coefCap - 1)];
}
inline bool IsEmpty(const FECMatrixRow* row) {
  return row->first == row->end;
}

// Zeroes what an earlier use left after the payload's end.
inline void Clean(FECMatrixRow* row) {
  if (row->dirty > row->length) memset(row->payload + row->length, 0, row->dirty - row->length);
  row->dirty = row->length;
}
inline bool IsUnit(const FECMatrixRow* row) {
  return row->end == row->first + 1 && CoefAt(row, row->first) == 1;
}

// Leading coefficient to 1: the payload and the rest of the range are
// multiplied by its inverse.
void Normalise(FECMatrixRow* row) {
  const uint8_t c = CoefAt(row, row->first);
  if (c == 1 || c == 0) return;
  const uint8_t inverse = GF8_Inv(c);
  Coef(row, row->first) = 1;
  for (uint64_t col = row->first + 1; col < row->known; ++col) {
    uint8_t& v = Coef(row, col);
    if (v != 0) v = GF8_Mul(v, inverse);
  }
  GF8_MulAdd(row->payload, row->payload, row->length, inverse, false);
}

// Recomputes first and end from the coefficients in [from, known); an all-zero
// row becomes empty at the base. Returns whether a non-zero one was found.
bool FitRange(FECMatrixRow* row, uint64_t from) {
  uint64_t first = row->known;
  for (uint64_t col = from; col < row->known; ++col) {
    if (Coef(row, col) != 0) {
      first = col;
      break;
    }
  }
  if (first == row->known) {
    // Nothing is left to zero between from and known.
    row->first = row->end = row->known = *row->base;
    return false;
  }
  uint64_t last = row->known - 1;
  while (Coef(row, last) == 0) --last;
  row->first = first;
  row->end = last + 1;
  return true;
}

// The first non-zero coefficient becomes the row's first column, normalised.
// False (and the row empty) when every coefficient is zero.
bool Pivot(FECMatrixRow* row) {
  if (!FitRange(row, row->first)) return false;
  Normalise(row);
  return true;
}

void AddRowMultiple(FECMatrixRow* d, FECMatrixRow* s, uint8_t c) {
  if (c == 0) return;
  Clean(d);
  Clean(s);
  const uint32_t longest = std::max(d->length, s->length);
  const uint32_t span = (d->coefCap + 15 + longest) & ~uint32_t{15};
  GF8_MulAdd(d->coef, s->coef, span, c, true);
  d->length = d->dirty = longest;
  if (d->coefCap == 0) return;
  const uint64_t from = IsEmpty(s) ? d->first : std::min(d->first, s->first);
  d->known = std::max(d->known, s->known);
  if (d->first > from) d->first = from;
  FitRange(d, from);
}

// Row p loses its coefficient at unit row u's column.
void ReduceByUnit(FECMatrixRow* p, FECMatrixRow* u) {
  const uint8_t c = CoefAt(p, u->first);
  if (c == 0) return;
  Clean(p);
  Clean(u);
  const uint32_t longest = std::max(p->length, u->length);
  GF8_MulAdd(p->payload, u->payload, RoundUp16(longest), c, true);
  p->length = p->dirty = longest;
  Coef(p, u->first) = 0;
}

// Row p loses its coefficient at every unit row's column (but row `skip`'s),
// in one pass over p's payload.
void ReduceByUnits(FECMatrix* m, FECMatrixRow* p, uint32_t skip) {
  uint32_t n = 0;
  uint32_t longest = p->length;
  for (uint32_t i = 0; i < m->rowCount; ++i) {
    FECMatrixRow* u = m->rows[i];
    if (i == skip || !IsUnit(u)) continue;
    const uint8_t c = CoefAt(p, u->first);
    if (c == 0) continue;
    Clean(u);
    m->scratchCoef[n] = c;
    m->scratchRows[n] = u->payload;
    ++n;
    longest = std::max(longest, u->length);
    Coef(p, u->first) = 0;
  }
  if (n == 0) return;
  Clean(p);
  GF8_DotProduct(p->payload, m->scratchRows, m->scratchCoef, n, RoundUp16(longest), true);
  p->length = p->dirty = longest;
}

// As ReduceByUnit, keeping the row's range exact.
void ReduceByUnitFit(FECMatrixRow* p, FECMatrixRow* u) {
  if (CoefAt(p, u->first) == 0) return;
  ReduceByUnit(p, u);
  if (u->first == p->first || u->first + 1 == p->end) FitRange(p, p->first);
}

void ResetMarks(FECMatrix* m) {
  m->nonUnit = 0;
  m->firstNonUnit = 0;
  m->ordered = true;
  m->pendingPlaced = false;
  m->valid = true;
  m->rref = true;
  m->pendingNew = kFECNoRow;
}

void MarkReduced(FECMatrix* m) {
  m->rref = true;
  m->pendingNew = kFECNoRow;
}

void MarkUnreduced(FECMatrix* m) {
  m->rref = false;
  m->pendingNew = kFECNoRow;
}

// Whether every non-unit row is zero at every other row's first column (unit
// rows are zero there by themselves, their columns being distinct).
bool CheckFullyReduced(const FECMatrix* m) {
  for (uint32_t i = 0; i < m->rowCount; ++i) {
    const FECMatrixRow* o = m->rows[i];
    if (IsUnit(o)) continue;
    if (CoefAt(o, o->first) != 1) return false;
    for (uint32_t j = 0; j < m->rowCount; ++j) {
      if (j != i && CoefAt(o, m->rows[j]->first) != 0) return false;
    }
  }
  return true;
}

void RecomputeMarks(FECMatrix* m) {
  m->nonUnit = 0;
  m->firstNonUnit = m->rowCount;
  m->ordered = true;
  bool leadingOnes = true;
  bool firstsIncrease = true;
  uint64_t lastUnit = 0;
  bool haveUnit = false;
  for (uint32_t i = 0; i < m->rowCount; ++i) {
    const FECMatrixRow* r = m->rows[i];
    if (CoefAt(r, r->first) != 1) leadingOnes = false;
    if (i > 0 && r->first <= m->rows[i - 1]->first) firstsIncrease = false;
    if (IsUnit(r)) {
      if (haveUnit && r->first <= lastUnit) m->ordered = false;
      lastUnit = r->first;
      haveUnit = true;
    } else {
      if (m->nonUnit == 0) m->firstNonUnit = i;
      ++m->nonUnit;
    }
  }
  m->pendingPlaced = false;
  if (m->ordered && m->nonUnit == 1 && leadingOnes && firstsIncrease) {
    const FECMatrixRow* p = m->rows[m->firstNonUnit];
    bool clear = true;
    for (uint32_t i = m->firstNonUnit + 1; i < m->rowCount && clear; ++i) {
      if (CoefAt(p, m->rows[i]->first) != 0) clear = false;
    }
    m->pendingPlaced = clear;
  }
  m->valid = true;
}

// Moves the row at index `from` to index `to`, shifting the rows between.
void MoveRow(FECMatrix* m, uint32_t from, uint32_t to) {
  FECMatrixRow* row = m->rows[from];
  if (from < to) {
    memmove(m->rows + from, m->rows + from + 1, (to - from) * sizeof(*m->rows));
  } else if (to < from) {
    memmove(m->rows + to + 1, m->rows + to, (from - to) * sizeof(*m->rows));
  }
  m->rows[to] = row;
}

void RemoveRedundant(FECMatrix* m, uint32_t index) {
  const bool valid = m->valid;
  FECMatrix_RemoveRow(m, index);
  m->valid = valid;
  ++m->redundantRemoved;
}

// The single non-unit row among ordered unit rows (fast paths a and b).
void EliminateOnePending(FECMatrix* m) {
  const uint32_t p = m->firstNonUnit;
  FECMatrixRow* row = m->rows[p];
  const bool square = m->rowCount == m->maxColumn;
  if (!square && m->pendingPlaced) {
    MarkReduced(m);
    return;
  }
  ReduceByUnits(m, row, p);
  if (!Pivot(row)) {
    RemoveRedundant(m, p);
    ResetMarks(m);
    return;
  }
  if (square) {
    VERIFY(row->first - m->base < m->rowCount);
    MoveRow(m, p, static_cast<uint32_t>(row->first - m->base));
    ResetMarks(m);
    return;
  }
  // Before the first other row whose first column is at or beyond the pivot.
  uint32_t to = 0;
  for (uint32_t i = 0; i < m->rowCount; ++i) {
    if (i == p) continue;
    if (m->rows[i]->first >= row->first) break;
    ++to;
  }
  MoveRow(m, p, to);
  if (IsUnit(row)) {
    ResetMarks(m);
  } else {
    RecomputeMarks(m);
    MarkReduced(m);
  }
}

// One row added to a fully reduced matrix, whose rows stand in increasing
// first-column order: the new row is reduced by every other row (each is
// zero at the others' first columns, so the order does not matter), then
// every other row by it, and it moves to its place.
void EliminateNewRow(FECMatrix* m, uint32_t p) {
  FECMatrixRow* row = m->rows[p];
  ReduceByUnits(m, row, p);
  for (uint32_t i = 0; i < m->rowCount; ++i) {
    FECMatrixRow* r = m->rows[i];
    if (i == p || IsUnit(r)) continue;
    AddRowMultiple(row, r, CoefAt(row, r->first));
  }
  if (!Pivot(row)) {
    RemoveRedundant(m, p);
    m->valid = false;
    MarkReduced(m);
    return;
  }
  const bool unit = IsUnit(row);
  uint32_t to = 0;
  for (uint32_t i = 0; i < m->rowCount; ++i) {
    if (i == p) continue;
    FECMatrixRow* o = m->rows[i];
    if (o->first < row->first) ++to;
    const uint8_t c = CoefAt(o, row->first);
    if (c == 0) continue;
    if (unit) {
      ReduceByUnitFit(o, row);
    } else {
      AddRowMultiple(o, row, c);
    }
  }
  MoveRow(m, p, to);
  RecomputeMarks(m);
  MarkReduced(m);
}

void EliminateGeneral(FECMatrix* m) {
  for (bool changed = true; changed;) {
    changed = false;
    std::sort(m->rows, m->rows + m->rowCount, [](const FECMatrixRow* a, const FECMatrixRow* b) {
      return a->first != b->first ? a->first < b->first : a->end < b->end;
    });
    for (uint32_t i = 0; i < m->rowCount;) {
      FECMatrixRow* r = m->rows[i];
      if (IsEmpty(r) || (CoefAt(r, r->first) != 1 && !Pivot(r))) {
        RemoveRedundant(m, i);
        continue;
      }
      for (uint32_t j = 0; j < m->rowCount; ++j) {
        FECMatrixRow* o = m->rows[j];
        if (j == i || o->end < r->end) continue;
        const uint8_t c = CoefAt(o, r->first);
        if (c == 0) continue;
        AddRowMultiple(o, r, c);
        changed = true;
      }
      ++i;
    }
  }
  RecomputeMarks(m);
  m->pendingPlaced = m->nonUnit == 1;
  m->pendingNew = kFECNoRow;
  m->rref = CheckFullyReduced(m);
}

}  // namespace

FECMatrixRow* FECMatrixRow_Create(const uint64_t* base, uint32_t coefCap, uint32_t payloadCap) {
  VERIFY(IsPowerOf2OrZero(coefCap));
  VERIFY(payloadCap % 4 == 0);
  auto* row = static_cast<FECMatrixRow*>(calloc(1, sizeof(FECMatrixRow)));
  if (row == nullptr) return nullptr;
  // The slack lets every row operation run over whole 16-byte blocks past the
  // payload's end, whatever the ring's size.
  row->allocSize = coefCap + RoundUp16(payloadCap) + 16;
  row->coef = static_cast<uint8_t*>(calloc(1, row->allocSize));
  if (row->coef == nullptr) {
    free(row);
    return nullptr;
  }
  row->payload = row->coef + coefCap;
  row->coefCap = coefCap;
  row->payloadCap = payloadCap;
  row->base = base;
  row->first = row->end = row->known = *base;
  return row;
}

void FECMatrixRow_Free(FECMatrixRow* row) {
  if (row == nullptr) return;
  free(row->coef);
  free(row);
}

void FECMatrixRow_SetRange(FECMatrixRow* row, uint64_t first, uint64_t end) {
  VERIFY(first <= end);
  VERIFY(row->coefCap == 0 ? first == end : end - first <= row->coefCap);
  row->first = first;
  row->end = end;
  row->known = end;
}

void FECMatrixRow_Append(FECMatrixRow* row, const uint8_t* bytes, size_t length) {
  VERIFY(length <= row->payloadCap - row->length);
  Clean(row);
  if (length > 0) memcpy(row->payload + row->length, bytes, length);
  row->length += static_cast<uint32_t>(length);
  row->dirty = row->length;
}

void FECMatrixRow_SetPayload(FECMatrixRow* row, const uint8_t* bytes, size_t length) {
  VERIFY(length <= row->payloadCap);
  if (length > 0) memcpy(row->payload, bytes, length);
  if (length < row->dirty) memset(row->payload + length, 0, row->dirty - length);
  row->length = row->dirty = static_cast<uint32_t>(length);
}

uint8_t FECMatrixRow_GetCoef(const FECMatrixRow* row, uint64_t column) {
  return CoefAt(row, column);
}

void FECMatrixRow_SetCoef(FECMatrixRow* row, uint64_t column, uint8_t value) {
  VERIFY(row->coefCap != 0 && column >= row->first && column < row->known);
  Coef(row, column) = value;
}

void FECMatrixRow_Clear(FECMatrixRow* row) {
  if (row->coefCap != 0) {
    if (row->known - row->first >= row->coefCap) {
      memset(row->coef, 0, row->coefCap);
    } else {
      for (uint64_t col = row->first; col < row->known; ++col) Coef(row, col) = 0;
    }
  }
  // The payload is zeroed lazily, when the row is next written.
  row->dirty = std::max(row->dirty, row->length);
  row->length = 0;
  row->first = row->end = row->known = *row->base;
}

bool FECMatrixRow_IsUnitAt(const FECMatrixRow* row, uint64_t column) {
  return row->first == column && IsUnit(row);
}

FECMatrix* FECMatrix_Create(uint32_t slots, uint32_t coefCap, uint32_t payloadCap) {
  VERIFY(IsPowerOf2OrZero(coefCap));
  VERIFY(payloadCap % 4 == 0);
  auto* m = static_cast<FECMatrix*>(calloc(1, sizeof(FECMatrix)));
  if (m == nullptr) return nullptr;
  m->rows = static_cast<FECMatrixRow**>(calloc(slots == 0 ? 1 : slots, sizeof(FECMatrixRow*)));
  if (m->rows == nullptr) {
    free(m);
    return nullptr;
  }
  m->scratchCoef = static_cast<uint8_t*>(malloc(slots == 0 ? 1 : slots));
  m->scratchRows =
      static_cast<const uint8_t**>(malloc(sizeof(uint8_t*) * (slots == 0 ? 1 : slots)));
  if (m->scratchCoef == nullptr || m->scratchRows == nullptr) {
    FECMatrix_Free(m);
    return nullptr;
  }
  m->slots = slots;
  m->coefCap = coefCap;
  m->payloadCap = payloadCap;
  for (uint32_t i = 0; i < slots; ++i) {
    m->rows[i] = FECMatrixRow_Create(&m->base, coefCap, payloadCap);
    if (m->rows[i] == nullptr) {
      FECMatrix_Free(m);
      return nullptr;
    }
  }
  ResetMarks(m);
  return m;
}

void FECMatrix_Free(FECMatrix* matrix) {
  if (matrix == nullptr) return;
  for (uint32_t i = 0; i < matrix->slots; ++i) FECMatrixRow_Free(matrix->rows[i]);
  free(matrix->rows);
  free(matrix->scratchCoef);
  free(matrix->scratchRows);
  free(matrix);
}

uint32_t FECMatrix_AddRow(FECMatrix* m, uint32_t first, uint32_t end, bool unitFirst) {
  VERIFY(m->rowCount < m->slots);
  VERIFY(first < end || (first == 0 && end == 0));
  VERIFY(end <= m->coefCap);
  const uint32_t index = m->rowCount;
  FECMatrixRow* row = m->rows[index];
  FECMatrixRow_SetRange(row, m->base + first, m->base + end);
  const uint32_t oldMax = m->maxColumn;
  m->maxColumn = std::max(m->maxColumn, end);
  if (index == 0) ResetMarks(m);
  // The next unit row beyond every column so far keeps every mark and the
  // reduced state: no other row reaches its column.
  const bool nextUnit = end == first + 1 && unitFirst && first >= oldMax;
  if (m->valid && !nextUnit) {
    if (end - first >= 2) {
      if (index > 0 && m->base + first > m->rows[index - 1]->first) {
        m->valid = false;
      } else {
        if (m->nonUnit == 0) m->firstNonUnit = index;
        ++m->nonUnit;
        m->pendingPlaced = m->nonUnit == 1 && index == 0 && unitFirst;
      }
    } else {
      m->valid = false;
    }
  }
  if (!nextUnit) {
    if (m->rref) {
      m->rref = false;
      m->pendingNew = index;
    } else {
      m->pendingNew = kFECNoRow;
    }
  }
  ++m->rowsAdded;
  ++m->rowCount;
  return index;
}

void FECMatrix_SetCoef(FECMatrix* m, uint32_t index, uint32_t column, uint8_t value) {
  VERIFY(index < m->rowCount);
  FECMatrixRow* row = m->rows[index];
  FECMatrixRow_SetCoef(row, m->base + column, value);
  // The row being built may take its coefficients; one that breaks the
  // promise of a unit row, or a change to any other row, drops what the
  // marks knew.
  if (index + 1 == m->rowCount) {
    if (row->end == row->first + 1 && value != 1) {
      m->valid = false;
      if (m->pendingNew != index) {
        if (m->rref) {
          m->rref = false;
          m->pendingNew = index;
        } else {
          MarkUnreduced(m);
        }
      }
    }
  } else {
    m->valid = false;
    MarkUnreduced(m);
  }
}

uint8_t FECMatrix_GetCoef(const FECMatrix* m, uint32_t index, uint32_t column) {
  VERIFY(index < m->rowCount);
  return CoefAt(m->rows[index], m->base + column);
}

void FECMatrix_SetPayload(FECMatrix* m, uint32_t index, const uint8_t* bytes, size_t length) {
  VERIFY(index < m->rowCount);
  FECMatrixRow_SetPayload(m->rows[index], bytes, length);
}

void FECMatrix_AppendPayload(FECMatrix* m, uint32_t index, const uint8_t* bytes, size_t length) {
  VERIFY(index < m->rowCount);
  FECMatrixRow_Append(m->rows[index], bytes, length);
}

const uint8_t* FECMatrix_GetPayload(const FECMatrix* m, uint32_t index, uint32_t* length) {
  VERIFY(index < m->rowCount);
  *length = m->rows[index]->length;
  return m->rows[index]->payload;
}

uint32_t FECMatrix_RowCount(const FECMatrix* m) {
  return m->rowCount;
}

void FECMatrix_AddMultiple(FECMatrix* m, uint32_t destination, uint32_t source,
                           uint8_t coefficient) {
  VERIFY(destination < m->rowCount && source < m->rowCount && destination != source);
  if (coefficient == 0) return;
  AddRowMultiple(m->rows[destination], m->rows[source], coefficient);
  m->valid = false;
  MarkUnreduced(m);
}

bool FECMatrix_IsSolved(const FECMatrix* m, uint32_t index) {
  return index < m->rowCount && FECMatrixRow_IsUnitAt(m->rows[index], m->base + index);
}

void FECMatrix_RemoveRow(FECMatrix* m, uint32_t index) {
  VERIFY(index < m->slots);
  VERIFY(index < m->rowCount);
  FECMatrixRow* row = m->rows[index];
  MoveRow(m, index, m->rowCount - 1);
  FECMatrixRow_Clear(row);
  --m->rowCount;
  // What is left of a reduced matrix stays reduced.
  if (m->rowCount == 0) {
    ResetMarks(m);
    return;
  }
  m->valid = false;
  if (m->pendingNew == index) {
    MarkReduced(m);
  } else if (m->pendingNew != kFECNoRow && m->pendingNew > index) {
    --m->pendingNew;
  }
}

void FECMatrix_RemoveFirstRows(FECMatrix* m, uint32_t n) {
  VERIFY(n <= m->rowCount);
  if (n == 0) return;
  bool removedNonUnit = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!IsUnit(m->rows[i])) removedNonUnit = true;
    FECMatrixRow_Clear(m->rows[i]);
  }
  // Rotate the cleared row objects to the end; only references move.
  std::rotate(m->rows, m->rows + n, m->rows + m->slots);
  m->maxColumn -= std::min(n, m->maxColumn);
  m->rowCount -= n;
  m->base += n;
  // Cleared rows rest at the new base, like every unused row.
  for (uint32_t i = m->rowCount; i < m->slots; ++i) {
    FECMatrixRow* row = m->rows[i];
    row->first = row->end = row->known = m->base;
  }
  if (m->rowCount == 0) {
    ResetMarks(m);
    return;
  }
  if (m->valid) {
    if (removedNonUnit) {
      m->valid = false;
    } else {
      m->firstNonUnit -= std::min(n, m->firstNonUnit);
    }
  }
  if (m->pendingNew != kFECNoRow) {
    if (m->pendingNew < n) {
      MarkReduced(m);
    } else {
      m->pendingNew -= n;
    }
  }
}

void FECMatrix_Eliminate(FECMatrix* m) {
  if (!m->valid) RecomputeMarks(m);
  if (m->nonUnit == 0 && m->ordered) {
    MarkReduced(m);
    return;
  }
  if (m->rref) return;
  if (m->rowCount >= 2 && m->nonUnit == 1 && m->ordered) {
    EliminateOnePending(m);
  } else if (m->pendingNew != kFECNoRow) {
    EliminateNewRow(m, m->pendingNew);
  } else {
    EliminateGeneral(m);
  }
}
