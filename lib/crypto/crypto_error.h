// The status codes of every operation of the crypto library, with their
// catalogue texts.
#ifndef KYX_LIB_CRYPTO_CRYPTO_ERROR_H_
#define KYX_LIB_CRYPTO_CRYPTO_ERROR_H_

#include <cstdint>

enum CryptoError : int32_t {
  CRYPTO_ERROR_SUCCESS = 0,
  CRYPTO_ERROR_OPERATION_FAILED = 1,
  CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2,
  CRYPTO_ERROR_BAD_BUFFER_SIZE = 3,
  CRYPTO_ERROR_INVALID_OPERATION = 4,
  CRYPTO_ERROR_NOMEM = 5,
  CRYPTO_ERROR_NEED_PASSWORD = 6,
  CRYPTO_ERROR_BAD_PASSWORD = 7,
  CRYPTO_ERROR_IOERROR = 8,
  CRYPTO_ERROR_UNKNOWN_ERROR = 9,
  CRYPTO_ERROR_NAME_NOT_FOUND = 10,
  CRYPTO_ERROR_NO_CRYPTO = 11,
  CRYPTO_ERROR_LOCK_FAILURE = 12,
};

struct CryptoErrorText {
  CryptoError code;
  const char* text;  // a catalogue text: marker, id and English text
};

// The thirteen codes with their texts, in code order.
extern const CryptoErrorText kCryptoErrorTexts[13];

// The catalogue text of `code`; the text of 9 (unknown error) for a code
// outside the table.
const char* CryptoError_ToMsgString(CryptoError code);

#endif  // KYX_LIB_CRYPTO_CRYPTO_ERROR_H_
