#include "lib/crypto/crypto_error.h"

const CryptoErrorText kCryptoErrorTexts[13] = {
    {CRYPTO_ERROR_SUCCESS, "@&!*@*@(msg.crypto.success)The operation completed successfully"},
    {CRYPTO_ERROR_OPERATION_FAILED, "@&!*@*@(msg.crypto.failed)Cryptographic operation failed"},
    {CRYPTO_ERROR_UNKNOWN_ALGORITHM,
     "@&!*@*@(msg.crypto.algorithm)The specified algorithm is unknown"},
    {CRYPTO_ERROR_BAD_BUFFER_SIZE, "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size"},
    {CRYPTO_ERROR_INVALID_OPERATION, "@&!*@*@(msg.crypto.invalid)Invalid operation"},
    {CRYPTO_ERROR_NOMEM, "@&!*@*@(msg.crypto.mem)Memory exhausted"},
    {CRYPTO_ERROR_NEED_PASSWORD, "@&!*@*@(msg.crypto.password)Password required for operation"},
    {CRYPTO_ERROR_BAD_PASSWORD, "@&!*@*@(msg.crypto.badPass)Incorrect password supplied"},
    {CRYPTO_ERROR_IOERROR, "@&!*@*@(msg.crypto.io)I/O error"},
    {CRYPTO_ERROR_UNKNOWN_ERROR, "@&!*@*@(msg.crypto.unknown)Unknown error"},
    {CRYPTO_ERROR_NAME_NOT_FOUND, "@&!*@*@(msg.crypto.name)Name not found in dictionary"},
    {CRYPTO_ERROR_NO_CRYPTO, "@&!*@*@(msg.crypto.noCrypto)Cryptography not supported"},
    {CRYPTO_ERROR_LOCK_FAILURE, "@&!*@*@(msg.crypto.lockFailure)Locking failure"},
};

const char* CryptoError_ToMsgString(CryptoError code) {
  if (code < 0 || code > CRYPTO_ERROR_LOCK_FAILURE) {
    return kCryptoErrorTexts[CRYPTO_ERROR_UNKNOWN_ERROR].text;
  }
  return kCryptoErrorTexts[code].text;
}
