// The digit generator of the formatting engine's floating-point conversions:
// the decimal digits of a finite, non-negative double, correctly rounded
// (halfway cases to even, on the exact binary value), as the significant
// digits, the decimal position and no trailing zeros.
#ifndef KYX_LIB_STRING_FLOAT_DIGITS_H_
#define KYX_LIB_STRING_FLOAT_DIGITS_H_

#include <cstddef>

struct FloatDigits {
  char* digits;         // NUL-terminated: in the caller's scratch, or malloc'd (owned)
  bool owned;           // digits must be freed by the caller
  size_t count;         // digits without trailing zeros
  int decimalPosition;  // the value is 0.d1d2d3... × 10^decimalPosition
};

// `ndigits` (>= 1) significant digits, as for the e and g forms. Zero gives the
// one digit "0" at position 1. False when memory runs out or ndigits is beyond
// what any output could hold.
// `scratch` (may be null) of `scratchSize` bytes is used when large enough.
bool FloatDigits_Significant(double value, int ndigits, char* scratch, size_t scratchSize,
                             FloatDigits* out);

// The digits of the value rounded to `ndecimals` (>= 0) places after the point,
// as for the f form. A value that rounds to zero gives no digits at position
// -ndecimals. False when memory runs out or ndecimals is too large.
bool FloatDigits_Fixed(double value, int ndecimals, char* scratch, size_t scratchSize,
                       FloatDigits* out);

#endif  // KYX_LIB_STRING_FLOAT_DIGITS_H_
