// Base64 encoding (RFC 4648 standard alphabet, '=' padding, no line breaks).
#ifndef KYX_LIB_MISC_BASE64_H_
#define KYX_LIB_MISC_BASE64_H_

#include <cstddef>
#include <cstdint>

// Encodes srcLength bytes of src into dst (dstMax bytes) and NUL-terminates
// it. False (and *dstLength 0) unless dst has room for the whole text and its
// NUL: 4 × ceil(srcLength / 3) + 1 bytes. *dstLength (when not null) gets the
// text's length without the NUL.
bool Base64_Encode(const uint8_t* src, size_t srcLength, char* dst, size_t dstMax,
                   size_t* dstLength);

#endif  // KYX_LIB_MISC_BASE64_H_
