// Rows and matrices over GF(2^8) for the transport's random linear code.
//
// A matrix's columns are row numbers of the stream. Column numbers inside a
// row are absolute (relative column + the matrix's column base); a row keeps
// its coefficients in a ring indexed by the absolute column modulo
// `coefCap`, so that dropping rows from the front only moves the base and
// never touches a coefficient. Coefficients and payload share one
// zero-filled allocation, so that adding a multiple of one row to another is
// one pass over one buffer.
//
// Invariants every operation keeps: a row's coefficients outside
// [first, known) are zero, and its payload bytes at or after `dirty` are
// zero; a row operation first zeroes what lies between `length` and `dirty`,
// so that reusing a row costs nothing until its payload is written. Sizes that break the format
// (capacities, ranges, indices) are programming errors and stop the process (VERIFY). No locking:
// the owner serialises access.
#ifndef KYX_LIB_UDPFEC_FEC_MATRIX_H_
#define KYX_LIB_UDPFEC_FEC_MATRIX_H_

#include <cstddef>
#include <cstdint>

struct FECMatrixRow {
  uint8_t* coef;         // ring of coefCap bytes, start of the allocation
  uint8_t* payload;      // payloadCap bytes after the ring
  uint64_t first;        // first absolute column with a coefficient (first == end: empty)
  uint64_t end;          // one past the last such column
  uint64_t known;        // coefficients are defined (maybe non-zero) below this column
  uint32_t length;       // payload bytes in use
  uint32_t dirty;        // payload bytes at or beyond this are zero (>= length)
  uint32_t coefCap;      // power of 2, or 0 for rows without coefficients
  uint32_t payloadCap;   // multiple of 4
  uint32_t allocSize;    // ring, payload rounded up to 16, and 16 bytes of slack
  const uint64_t* base;  // the owning matrix's column base
};

// A zero-filled row, or null when memory runs out. Stops the process when
// coefCap is not 0 or a power of 2, or payloadCap is not a multiple of 4.
FECMatrixRow* FECMatrixRow_Create(const uint64_t* base, uint32_t coefCap, uint32_t payloadCap);
void FECMatrixRow_Free(FECMatrixRow* row);
// Sets the range to the absolute columns [first, end) (known = end).
void FECMatrixRow_SetRange(FECMatrixRow* row, uint64_t first, uint64_t end);
// Appends to the payload; stops the process past payloadCap.
void FECMatrixRow_Append(FECMatrixRow* row, const uint8_t* bytes, size_t length);
// Replaces the payload; stops the process past payloadCap.
void FECMatrixRow_SetPayload(FECMatrixRow* row, const uint8_t* bytes, size_t length);
// The coefficient at an absolute column (0 outside [first, known)).
uint8_t FECMatrixRow_GetCoef(const FECMatrixRow* row, uint64_t column);
// Sets the coefficient at an absolute column inside the row's range.
void FECMatrixRow_SetCoef(FECMatrixRow* row, uint64_t column, uint8_t value);
// Zeroes coefficients and payload and makes the row empty at the base.
void FECMatrixRow_Clear(FECMatrixRow* row);
// Whether the row is the unit row of absolute column `column`.
bool FECMatrixRow_IsUnitAt(const FECMatrixRow* row, uint64_t column);

inline constexpr uint32_t kFECNoRow = 0xFFFFFFFF;

struct FECMatrix {
  uint32_t slots;      // rows allocated
  uint32_t rowCount;   // rows in use: rows[0 .. rowCount)
  uint32_t maxColumn;  // highest end column given to any row, relative
  uint64_t base;       // absolute column of relative column 0
  uint32_t coefCap;
  uint32_t payloadCap;
  // Elimination state; the marks describe the rows only while `valid`.
  uint32_t nonUnit;       // rows that are not unit rows
  uint32_t firstNonUnit;  // index of the first of them
  bool ordered;           // unit rows stand in increasing column order
  bool pendingPlaced;     // one non-unit row, already in its place
  bool valid;
  // Fully reduced: every row is normalised and every other row is zero at
  // its first column, so an elimination would change nothing. `pendingNew`
  // is the one row added since (the others stay fully reduced), or
  // kFECNoRow.
  bool rref;
  uint32_t pendingNew;
  uint64_t redundantRemoved;  // rows the elimination removed as dependent
  uint64_t rowsAdded;
  FECMatrixRow** rows;  // `slots` rows in matrix order
  // Scratch for reducing one row by many unit rows at once.
  uint8_t* scratchCoef;
  const uint8_t** scratchRows;
};

// A matrix of `slots` rows, or null when memory runs out (nothing leaks).
// Stops the process on the capacities FECMatrixRow_Create refuses.
FECMatrix* FECMatrix_Create(uint32_t slots, uint32_t coefCap, uint32_t payloadCap);
void FECMatrix_Free(FECMatrix* matrix);  // null allowed

// Adds a row for the relative columns [first, end) at index rowCount and
// returns that index; `unitFirst` says its coefficient at `first` will be 1.
// Stops the process when the matrix is full, when first >= end (unless both
// are 0) or when end > coefCap.
uint32_t FECMatrix_AddRow(FECMatrix* matrix, uint32_t first, uint32_t end, bool unitFirst);
// Coefficient at a relative column of row `index`.
void FECMatrix_SetCoef(FECMatrix* matrix, uint32_t index, uint32_t column, uint8_t value);
uint8_t FECMatrix_GetCoef(const FECMatrix* matrix, uint32_t index, uint32_t column);
void FECMatrix_SetPayload(FECMatrix* matrix, uint32_t index, const uint8_t* bytes, size_t length);
void FECMatrix_AppendPayload(FECMatrix* matrix, uint32_t index, const uint8_t* bytes,
                             size_t length);
// The payload of row `index` and its length.
const uint8_t* FECMatrix_GetPayload(const FECMatrix* matrix, uint32_t index, uint32_t* length);
uint32_t FECMatrix_RowCount(const FECMatrix* matrix);
// Row `destination` += coefficient · row `source`, coefficients and payload
// in one pass; the destination's range is recomputed.
void FECMatrix_AddMultiple(FECMatrix* matrix, uint32_t destination, uint32_t source,
                           uint8_t coefficient);
// Whether row `index` is the unit row of relative column `index`.
bool FECMatrix_IsSolved(const FECMatrix* matrix, uint32_t index);
// Removes row `index` (the rows after it move up); stops the process when
// the index is not below `slots`.
void FECMatrix_RemoveRow(FECMatrix* matrix, uint32_t index);
// Removes the first n rows and moves the column base up by n: the remaining
// rows' relative columns drop by n without touching them.
void FECMatrix_RemoveFirstRows(FECMatrix* matrix, uint32_t n);
// Gauss-Jordan elimination: dependent rows are removed (and counted), the
// others reduced so that every decodable column ends as a unit row in
// column order. One row added to a fully reduced matrix is reduced on its
// own (and the others by it); other states take the sorted general path.
void FECMatrix_Eliminate(FECMatrix* matrix);

#endif  // KYX_LIB_UDPFEC_FEC_MATRIX_H_
