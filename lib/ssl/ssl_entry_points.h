// The OpenSSL entry points the TLS and crypto libraries call, as one list.
//
// OpenSSL is never linked: it is loaded at run time (ssl_loader.h) and each
// entry below is resolved by name from the library it names, in this order,
// into the table behind the wrappers of ssl_wrappers.h. Every entry is
// mandatory; a library pair that lacks one stops the process.
//
// Each line is X(library, export, return type, parameters, arguments).
// Where OpenSSL 3 keeps an older name as a macro (SSLv23_method, sk_num,
// EVP_MD_CTX_create, SSL_library_init, ...) the list holds the macro's
// target: a call written `ossl::SSLv23_method()` expands to
// `ossl::TLS_method()` and reaches the entry below. Older names without such
// a macro have their replacement here (RAND_SSLeay -> RAND_OpenSSL,
// HMAC_CTX_init/cleanup -> HMAC_CTX_new/free). The locking callbacks,
// CRYPTO_num_locks, ENGINE_cleanup and EVP_cleanup have no entry: OpenSSL 3
// locks and cleans up by itself and keeps them only as empty macros.
//
// To call a further OpenSSL function, add its line here (in its library's
// block); its wrapper, its table slot and its resolution follow.
#ifndef KYX_LIB_SSL_SSL_ENTRY_POINTS_H_
#define KYX_LIB_SSL_SSL_ENTRY_POINTS_H_

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <type_traits>

// clang-format off
#define KYX_SSL_ENTRY_POINTS(X) \
  /* the version check ("SSLeay" of the 1.0 series); first, so a pair is judged before anything else is resolved */ \
  X(CRYPTO, OpenSSL_version_num, unsigned long, (), ()) \
  X(CRYPTO, ASN1_INTEGER_get, long, (const ASN1_INTEGER *a0), (a0)) \
  X(CRYPTO, ASN1_OBJECT_free, void, (ASN1_OBJECT *a0), (a0)) \
  X(CRYPTO, ASN1_STRING_data, unsigned char *, (ASN1_STRING *a0), (a0)) \
  X(CRYPTO, ASN1_STRING_get0_data, const unsigned char *, (const ASN1_STRING *a0), (a0)) \
  X(CRYPTO, ASN1_STRING_length, int, (const ASN1_STRING *a0), (a0)) \
  X(CRYPTO, BIO_ctrl, long, (BIO *a0, int a1, long a2, void *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, BIO_ctrl_pending, size_t, (BIO *a0), (a0)) \
  X(CRYPTO, BIO_clear_flags, void, (BIO *a0, int a1), (a0, a1)) \
  X(CRYPTO, BIO_f_base64, const BIO_METHOD *, (), ()) \
  X(CRYPTO, BIO_free, int, (BIO *a0), (a0)) \
  X(CRYPTO, BIO_free_all, void, (BIO *a0), (a0)) \
  X(CRYPTO, BIO_get_data, void *, (BIO *a0), (a0)) \
  X(CRYPTO, BIO_get_new_index, int, (), ()) \
  /* with the six below, the socket BIO of the TLS sockets */ \
  X(CRYPTO, BIO_meth_free, void, (BIO_METHOD *a0), (a0)) \
  X(CRYPTO, BIO_meth_new, BIO_METHOD *, (int a0, const char *a1), (a0, a1)) \
  X(CRYPTO, BIO_meth_set_create, int, (BIO_METHOD *a0, std::type_identity_t<int (*)(BIO *)> a1), (a0, a1)) \
  X(CRYPTO, BIO_meth_set_ctrl, int, (BIO_METHOD *a0, std::type_identity_t<long (*)(BIO *, int, long, void *)> a1), (a0, a1)) \
  X(CRYPTO, BIO_meth_set_destroy, int, (BIO_METHOD *a0, std::type_identity_t<int (*)(BIO *)> a1), (a0, a1)) \
  X(CRYPTO, BIO_meth_set_read, int, (BIO_METHOD *a0, std::type_identity_t<int (*)(BIO *, char *, int)> a1), (a0, a1)) \
  X(CRYPTO, BIO_meth_set_write, int, (BIO_METHOD *a0, std::type_identity_t<int (*)(BIO *, const char *, int)> a1), (a0, a1)) \
  X(CRYPTO, BIO_new, BIO *, (const BIO_METHOD *a0), (a0)) \
  X(CRYPTO, BIO_new_bio_pair, int, (BIO **a0, size_t a1, BIO **a2, size_t a3), (a0, a1, a2, a3)) \
  X(CRYPTO, BIO_new_file, BIO *, (const char *a0, const char *a1), (a0, a1)) \
  X(CRYPTO, BIO_new_mem_buf, BIO *, (const void *a0, int a1), (a0, a1)) \
  X(CRYPTO, BIO_push, BIO *, (BIO *a0, BIO *a1), (a0, a1)) \
  X(CRYPTO, BIO_read, int, (BIO *a0, void *a1, int a2), (a0, a1, a2)) \
  X(CRYPTO, BIO_s_mem, const BIO_METHOD *, (), ()) \
  X(CRYPTO, BIO_s_secmem, const BIO_METHOD *, (), ()) \
  X(CRYPTO, BIO_set_data, void, (BIO *a0, void *a1), (a0, a1)) \
  X(CRYPTO, BIO_set_flags, void, (BIO *a0, int a1), (a0, a1)) \
  X(CRYPTO, BIO_set_init, void, (BIO *a0, int a1), (a0, a1)) \
  X(CRYPTO, BIO_write, int, (BIO *a0, const void *a1, int a2), (a0, a1, a2)) \
  X(CRYPTO, BN_bin2bn, BIGNUM *, (const unsigned char *a0, int a1, BIGNUM *a2), (a0, a1, a2)) \
  X(CRYPTO, BN_bn2bin, int, (const BIGNUM *a0, unsigned char *a1), (a0, a1)) \
  X(CRYPTO, BN_cmp, int, (const BIGNUM *a0, const BIGNUM *a1), (a0, a1)) \
  X(CRYPTO, BN_free, void, (BIGNUM *a0), (a0)) \
  X(CRYPTO, BN_get_word, unsigned long, (const BIGNUM *a0), (a0)) \
  X(CRYPTO, BN_new, BIGNUM *, (), ()) \
  X(CRYPTO, BN_num_bits, int, (const BIGNUM *a0), (a0)) \
  X(CRYPTO, BN_set_word, int, (BIGNUM *a0, unsigned long a1), (a0, a1)) \
  X(CRYPTO, CRYPTO_free, void, (void *a0, const char *a1, int a2), (a0, a1, a2)) \
  /* the target of the SSL_get_ex_new_index macro */ \
  X(CRYPTO, CRYPTO_get_ex_new_index, int, (int a0, long a1, void *a2, CRYPTO_EX_new *a3, CRYPTO_EX_dup *a4, CRYPTO_EX_free *a5), (a0, a1, a2, a3, a4, a5)) \
  X(CRYPTO, d2i_DSA_PUBKEY, DSA *, (DSA **a0, const unsigned char **a1, long a2), (a0, a1, a2)) \
  X(CRYPTO, d2i_X509, X509 *, (X509 **a0, const unsigned char **a1, long a2), (a0, a1, a2)) \
  X(CRYPTO, DH_bits, int, (const DH *a0), (a0)) \
  X(CRYPTO, DH_free, void, (DH *a0), (a0)) \
  X(CRYPTO, DH_get0_p, const BIGNUM *, (const DH *a0), (a0)) \
  X(CRYPTO, DH_get0_pqg, void, (const DH *a0, const BIGNUM **a1, const BIGNUM **a2, const BIGNUM **a3), (a0, a1, a2, a3)) \
  X(CRYPTO, DH_new, DH *, (), ()) \
  X(CRYPTO, DH_set0_pqg, int, (DH *a0, BIGNUM *a1, BIGNUM *a2, BIGNUM *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, DSA_bits, int, (const DSA *a0), (a0)) \
  X(CRYPTO, DSA_free, void, (DSA *a0), (a0)) \
  X(CRYPTO, DSA_generate_key, int, (DSA *a0), (a0)) \
  X(CRYPTO, DSA_generate_parameters, DSA *, (int a0, unsigned char *a1, int a2, int *a3, unsigned long *a4, std::type_identity_t<void (*)(int, int, void *)> a5, void *a6), (a0, a1, a2, a3, a4, a5, a6)) \
  X(CRYPTO, DSA_generate_parameters_ex, int, (DSA *a0, int a1, const unsigned char *a2, int a3, int *a4, unsigned long *a5, BN_GENCB *a6), (a0, a1, a2, a3, a4, a5, a6)) \
  X(CRYPTO, DSA_new, DSA *, (), ()) \
  X(CRYPTO, DSA_sign, int, (int a0, const unsigned char *a1, int a2, unsigned char *a3, unsigned int *a4, DSA *a5), (a0, a1, a2, a3, a4, a5)) \
  X(CRYPTO, DSA_size, int, (const DSA *a0), (a0)) \
  X(CRYPTO, DSA_verify, int, (int a0, const unsigned char *a1, int a2, const unsigned char *a3, int a4, DSA *a5), (a0, a1, a2, a3, a4, a5)) \
  X(CRYPTO, ENGINE_register_all_ciphers, void, (), ()) \
  X(CRYPTO, ENGINE_register_all_digests, void, (), ()) \
  X(CRYPTO, ERR_clear_error, void, (), ()) \
  X(CRYPTO, ERR_error_string_n, void, (unsigned long a0, char *a1, size_t a2), (a0, a1, a2)) \
  X(CRYPTO, ERR_get_error, unsigned long, (), ()) \
  X(CRYPTO, ERR_peek_last_error, unsigned long, (), ()) \
  X(CRYPTO, ERR_peek_error, unsigned long, (), ()) \
  X(CRYPTO, EVP_aes_128_cbc, const EVP_CIPHER *, (), ()) \
  X(CRYPTO, EVP_aes_128_ecb, const EVP_CIPHER *, (), ()) \
  X(CRYPTO, EVP_aes_192_cbc, const EVP_CIPHER *, (), ()) \
  X(CRYPTO, EVP_aes_192_ecb, const EVP_CIPHER *, (), ()) \
  X(CRYPTO, EVP_aes_256_cbc, const EVP_CIPHER *, (), ()) \
  X(CRYPTO, EVP_aes_256_ecb, const EVP_CIPHER *, (), ()) \
  X(CRYPTO, EVP_aes_256_xts, const EVP_CIPHER *, (), ()) \
  X(CRYPTO, EVP_CIPHER_CTX_free, void, (EVP_CIPHER_CTX *a0), (a0)) \
  /* with _reset and _free, stands for EVP_CIPHER_CTX_init/_cleanup */ \
  X(CRYPTO, EVP_CIPHER_CTX_new, EVP_CIPHER_CTX *, (), ()) \
  /* the target of the EVP_CIPHER_CTX_init and _cleanup macros */ \
  X(CRYPTO, EVP_CIPHER_CTX_reset, int, (EVP_CIPHER_CTX *a0), (a0)) \
  X(CRYPTO, EVP_CIPHER_CTX_set_padding, int, (EVP_CIPHER_CTX *a0, int a1), (a0, a1)) \
  X(CRYPTO, EVP_CIPHER_fetch, EVP_CIPHER *, (OSSL_LIB_CTX *a0, const char *a1, const char *a2), (a0, a1, a2)) \
  X(CRYPTO, EVP_CIPHER_free, void, (EVP_CIPHER *a0), (a0)) \
  X(CRYPTO, EVP_CipherFinal_ex, int, (EVP_CIPHER_CTX *a0, unsigned char *a1, int *a2), (a0, a1, a2)) \
  X(CRYPTO, EVP_CipherInit_ex, int, (EVP_CIPHER_CTX *a0, const EVP_CIPHER *a1, ENGINE *a2, const unsigned char *a3, const unsigned char *a4, int a5), (a0, a1, a2, a3, a4, a5)) \
  X(CRYPTO, EVP_CipherUpdate, int, (EVP_CIPHER_CTX *a0, unsigned char *a1, int *a2, const unsigned char *a3, int a4), (a0, a1, a2, a3, a4)) \
  X(CRYPTO, EVP_DecryptFinal_ex, int, (EVP_CIPHER_CTX *a0, unsigned char *a1, int *a2), (a0, a1, a2)) \
  X(CRYPTO, EVP_DecryptInit_ex, int, (EVP_CIPHER_CTX *a0, const EVP_CIPHER *a1, ENGINE *a2, const unsigned char *a3, const unsigned char *a4), (a0, a1, a2, a3, a4)) \
  X(CRYPTO, EVP_DecryptUpdate, int, (EVP_CIPHER_CTX *a0, unsigned char *a1, int *a2, const unsigned char *a3, int a4), (a0, a1, a2, a3, a4)) \
  /* with the three around it, only for the FIPS entries */ \
  X(CRYPTO, EVP_default_properties_enable_fips, int, (OSSL_LIB_CTX *a0, int a1), (a0, a1)) \
  X(CRYPTO, EVP_default_properties_is_fips_enabled, int, (OSSL_LIB_CTX *a0), (a0)) \
  X(CRYPTO, EVP_DigestFinal_ex, int, (EVP_MD_CTX *a0, unsigned char *a1, unsigned int *a2), (a0, a1, a2)) \
  X(CRYPTO, EVP_DigestInit, int, (EVP_MD_CTX *a0, const EVP_MD *a1), (a0, a1)) \
  X(CRYPTO, EVP_DigestInit_ex, int, (EVP_MD_CTX *a0, const EVP_MD *a1, ENGINE *a2), (a0, a1, a2)) \
  X(CRYPTO, EVP_DigestUpdate, int, (EVP_MD_CTX *a0, const void *a1, size_t a2), (a0, a1, a2)) \
  X(CRYPTO, EVP_EncryptFinal_ex, int, (EVP_CIPHER_CTX *a0, unsigned char *a1, int *a2), (a0, a1, a2)) \
  X(CRYPTO, EVP_EncryptInit_ex, int, (EVP_CIPHER_CTX *a0, const EVP_CIPHER *a1, ENGINE *a2, const unsigned char *a3, const unsigned char *a4), (a0, a1, a2, a3, a4)) \
  X(CRYPTO, EVP_EncryptUpdate, int, (EVP_CIPHER_CTX *a0, unsigned char *a1, int *a2, const unsigned char *a3, int a4), (a0, a1, a2, a3, a4)) \
  X(CRYPTO, EVP_get_digestbyname, const EVP_MD *, (const char *a0), (a0)) \
  X(CRYPTO, EVP_MAC_CTX_free, void, (EVP_MAC_CTX *a0), (a0)) \
  X(CRYPTO, EVP_MAC_CTX_new, EVP_MAC_CTX *, (EVP_MAC *a0), (a0)) \
  X(CRYPTO, EVP_MAC_fetch, EVP_MAC *, (OSSL_LIB_CTX *a0, const char *a1, const char *a2), (a0, a1, a2)) \
  X(CRYPTO, EVP_MAC_final, int, (EVP_MAC_CTX *a0, unsigned char *a1, size_t *a2, size_t a3), (a0, a1, a2, a3)) \
  X(CRYPTO, EVP_MAC_free, void, (EVP_MAC *a0), (a0)) \
  X(CRYPTO, EVP_MAC_init, int, (EVP_MAC_CTX *a0, const unsigned char *a1, size_t a2, const OSSL_PARAM *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, EVP_MAC_update, int, (EVP_MAC_CTX *a0, const unsigned char *a1, size_t a2), (a0, a1, a2)) \
  /* the target of the EVP_MD_CTX_destroy macro */ \
  X(CRYPTO, EVP_MD_CTX_free, void, (EVP_MD_CTX *a0), (a0)) \
  /* the target of the EVP_MD_CTX_create macro */ \
  X(CRYPTO, EVP_MD_CTX_new, EVP_MD_CTX *, (), ()) \
  X(CRYPTO, EVP_MD_fetch, EVP_MD *, (OSSL_LIB_CTX *a0, const char *a1, const char *a2), (a0, a1, a2)) \
  X(CRYPTO, EVP_MD_free, void, (EVP_MD *a0), (a0)) \
  X(CRYPTO, EVP_MD_get_size, int, (const EVP_MD *a0), (a0)) \
  X(CRYPTO, EVP_PKEY_free, void, (EVP_PKEY *a0), (a0)) \
  X(CRYPTO, EVP_PKEY_get1_DSA, struct dsa_st *, (EVP_PKEY *a0), (a0)) \
  X(CRYPTO, EVP_PKEY_get1_RSA, struct rsa_st *, (EVP_PKEY *a0), (a0)) \
  X(CRYPTO, EVP_PKEY_new, EVP_PKEY *, (), ()) \
  X(CRYPTO, EVP_PKEY_set1_DSA, int, (EVP_PKEY *a0, struct dsa_st *a1), (a0, a1)) \
  X(CRYPTO, EVP_PKEY_set1_RSA, int, (EVP_PKEY *a0, struct rsa_st *a1), (a0, a1)) \
  X(CRYPTO, EVP_sha1, const EVP_MD *, (), ()) \
  X(CRYPTO, EVP_sha224, const EVP_MD *, (), ()) \
  X(CRYPTO, EVP_sha256, const EVP_MD *, (), ()) \
  X(CRYPTO, EVP_sha384, const EVP_MD *, (), ()) \
  X(CRYPTO, EVP_sha512, const EVP_MD *, (), ()) \
  X(CRYPTO, GENERAL_NAMES_free, void, (GENERAL_NAMES *a0), (a0)) \
  X(CRYPTO, HMAC_CTX_free, void, (HMAC_CTX *a0), (a0)) \
  /* with HMAC_CTX_free, stands for HMAC_CTX_init/HMAC_CTX_cleanup */ \
  X(CRYPTO, HMAC_CTX_new, HMAC_CTX *, (), ()) \
  X(CRYPTO, HMAC_Final, int, (HMAC_CTX *a0, unsigned char *a1, unsigned int *a2), (a0, a1, a2)) \
  X(CRYPTO, HMAC_Init, int, (HMAC_CTX *a0, const void *a1, int a2, const EVP_MD *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, HMAC_Init_ex, int, (HMAC_CTX *a0, const void *a1, int a2, const EVP_MD *a3, ENGINE *a4), (a0, a1, a2, a3, a4)) \
  X(CRYPTO, HMAC_Update, int, (HMAC_CTX *a0, const unsigned char *a1, size_t a2), (a0, a1, a2)) \
  X(CRYPTO, i2d_DSA_PUBKEY, int, (const DSA *a0, unsigned char **a1), (a0, a1)) \
  X(CRYPTO, i2d_X509, int, (const X509 *a0, unsigned char **a1), (a0, a1)) \
  X(CRYPTO, OBJ_obj2nid, int, (const ASN1_OBJECT *a0), (a0)) \
  X(CRYPTO, OPENSSL_cleanse, void, (void *a0, size_t a1), (a0, a1)) \
  /* where the providers live: tells whether a fips provider can be loaded */ \
  X(CRYPTO, OPENSSL_info, const char *, (int a0), (a0)) \
  /* the target of OPENSSL_add_all_algorithms_noconf and OpenSSL_add_all_ciphers */ \
  X(CRYPTO, OPENSSL_init_crypto, int, (uint64_t a0, const OPENSSL_INIT_SETTINGS *a1), (a0, a1)) \
  /* the target of sk_num (and sk_pop_free, sk_value below) */ \
  X(CRYPTO, OPENSSL_sk_num, int, (const OPENSSL_STACK *a0), (a0)) \
  X(CRYPTO, OPENSSL_sk_pop_free, void, (OPENSSL_STACK *a0, std::type_identity_t<void (*)(void *)> a1), (a0, a1)) \
  X(CRYPTO, OPENSSL_sk_value, void *, (const OPENSSL_STACK *a0, int a1), (a0, a1)) \
  X(CRYPTO, OSSL_PARAM_construct_end, OSSL_PARAM, (), ()) \
  X(CRYPTO, OSSL_PARAM_construct_utf8_string, OSSL_PARAM, (const char *a0, char *a1, size_t a2), (a0, a1, a2)) \
  X(CRYPTO, OSSL_PROVIDER_load, OSSL_PROVIDER *, (OSSL_LIB_CTX *a0, const char *a1), (a0, a1)) \
  X(CRYPTO, OSSL_PROVIDER_unload, int, (OSSL_PROVIDER *a0), (a0)) \
  X(CRYPTO, PEM_ASN1_read_bio, void *, (d2i_of_void *a0, const char *a1, BIO *a2, void **a3, pem_password_cb *a4, void *a5), (a0, a1, a2, a3, a4, a5)) \
  X(CRYPTO, PEM_ASN1_write_bio, int, (i2d_of_void *a0, const char *a1, BIO *a2, const void *a3, const EVP_CIPHER *a4, const unsigned char *a5, int a6, pem_password_cb *a7, void *a8), (a0, a1, a2, a3, a4, a5, a6, a7, a8)) \
  X(CRYPTO, PEM_read_bio, int, (BIO *a0, char **a1, char **a2, unsigned char **a3, long *a4), (a0, a1, a2, a3, a4)) \
  X(CRYPTO, PEM_read_bio_DHparams, DH *, (BIO *a0, DH **a1, pem_password_cb *a2, void *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, PEM_read_bio_DSAPrivateKey, DSA *, (BIO *a0, DSA **a1, pem_password_cb *a2, void *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, PEM_read_bio_PrivateKey, EVP_PKEY *, (BIO *a0, EVP_PKEY **a1, pem_password_cb *a2, void *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, PEM_read_bio_RSAPrivateKey, RSA *, (BIO *a0, RSA **a1, pem_password_cb *a2, void *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, PEM_read_bio_RSAPublicKey, RSA *, (BIO *a0, RSA **a1, pem_password_cb *a2, void *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, PEM_read_bio_X509, X509 *, (BIO *a0, X509 **a1, pem_password_cb *a2, void *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, PEM_write_bio, int, (BIO *a0, const char *a1, const char *a2, const unsigned char *a3, long a4), (a0, a1, a2, a3, a4)) \
  X(CRYPTO, PEM_write_bio_DHparams, int, (BIO *a0, const DH *a1), (a0, a1)) \
  X(CRYPTO, PEM_write_bio_PKCS8PrivateKey, int, (BIO *a0, const EVP_PKEY *a1, const EVP_CIPHER *a2, const char *a3, int a4, pem_password_cb *a5, void *a6), (a0, a1, a2, a3, a4, a5, a6)) \
  X(CRYPTO, PEM_write_bio_RSAPublicKey, int, (BIO *a0, const RSA *a1), (a0, a1)) \
  X(CRYPTO, PKCS5_PBKDF2_HMAC, int, (const char *a0, int a1, const unsigned char *a2, int a3, int a4, const EVP_MD *a5, int a6, unsigned char *a7), (a0, a1, a2, a3, a4, a5, a6, a7)) \
  X(CRYPTO, RAND_bytes, int, (unsigned char *a0, int a1), (a0, a1)) \
  X(CRYPTO, RAND_get_rand_method, const RAND_METHOD *, (), ()) \
  /* stands for RAND_SSLeay */ \
  X(CRYPTO, RAND_OpenSSL, RAND_METHOD *, (), ()) \
  X(CRYPTO, RAND_seed, void, (const void *a0, int a1), (a0, a1)) \
  X(CRYPTO, RAND_status, int, (), ()) \
  X(CRYPTO, RSA_bits, int, (const RSA *a0), (a0)) \
  X(CRYPTO, RSA_free, void, (RSA *a0), (a0)) \
  X(CRYPTO, RSA_generate_key, RSA *, (int a0, unsigned long a1, std::type_identity_t<void (*)(int, int, void *)> a2, void *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, RSA_generate_key_ex, int, (RSA *a0, int a1, BIGNUM *a2, BN_GENCB *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, RSA_new, RSA *, (), ()) \
  X(CRYPTO, RSA_private_decrypt, int, (int a0, const unsigned char *a1, unsigned char *a2, RSA *a3, int a4), (a0, a1, a2, a3, a4)) \
  X(CRYPTO, RSA_public_encrypt, int, (int a0, const unsigned char *a1, unsigned char *a2, RSA *a3, int a4), (a0, a1, a2, a3, a4)) \
  X(CRYPTO, RSA_sign, int, (int a0, const unsigned char *a1, unsigned int a2, unsigned char *a3, unsigned int *a4, RSA *a5), (a0, a1, a2, a3, a4, a5)) \
  X(CRYPTO, RSA_size, int, (const RSA *a0), (a0)) \
  X(CRYPTO, RSA_verify, int, (int a0, const unsigned char *a1, unsigned int a2, const unsigned char *a3, unsigned int a4, RSA *a5), (a0, a1, a2, a3, a4, a5)) \
  X(CRYPTO, X509_digest, int, (const X509 *a0, const EVP_MD *a1, unsigned char *a2, unsigned int *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, X509_free, void, (X509 *a0), (a0)) \
  X(CRYPTO, X509_get_ext_d2i, void *, (const X509 *a0, int a1, int *a2, int *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, X509_get_issuer_name, X509_NAME *, (const X509 *a0), (a0)) \
  X(CRYPTO, X509_get_subject_name, X509_NAME *, (const X509 *a0), (a0)) \
  X(CRYPTO, X509_get_version, long, (const X509 *a0), (a0)) \
  X(CRYPTO, X509_NAME_cmp, int, (const X509_NAME *a0, const X509_NAME *a1), (a0, a1)) \
  X(CRYPTO, X509_NAME_ENTRY_get_data, ASN1_STRING *, (const X509_NAME_ENTRY *a0), (a0)) \
  X(CRYPTO, X509_NAME_get_entry, X509_NAME_ENTRY *, (const X509_NAME *a0, int a1), (a0, a1)) \
  X(CRYPTO, X509_NAME_get_index_by_NID, int, (const X509_NAME *a0, int a1, int a2), (a0, a1, a2)) \
  X(CRYPTO, X509_NAME_get_text_by_NID, int, (const X509_NAME *a0, int a1, char *a2, int a3), (a0, a1, a2, a3)) \
  X(CRYPTO, X509_STORE_add_cert, int, (X509_STORE *a0, X509 *a1), (a0, a1)) \
  X(CRYPTO, X509_STORE_CTX_free, void, (X509_STORE_CTX *a0), (a0)) \
  X(CRYPTO, X509_STORE_CTX_get0_cert, X509 *, (const X509_STORE_CTX *a0), (a0)) \
  /* the target of the X509_STORE_CTX_get_chain macro */ \
  X(CRYPTO, X509_STORE_CTX_get0_chain, struct stack_st_X509 *, (const X509_STORE_CTX *a0), (a0)) \
  X(CRYPTO, X509_STORE_CTX_get_error, int, (const X509_STORE_CTX *a0), (a0)) \
  X(CRYPTO, X509_STORE_CTX_get_ex_data, void *, (const X509_STORE_CTX *a0, int a1), (a0, a1)) \
  X(CRYPTO, X509_STORE_CTX_init, int, (X509_STORE_CTX *a0, X509_STORE *a1, X509 *a2, struct stack_st_X509 *a3), (a0, a1, a2, a3)) \
  X(CRYPTO, X509_STORE_CTX_new, X509_STORE_CTX *, (), ()) \
  X(CRYPTO, X509_STORE_free, void, (X509_STORE *a0), (a0)) \
  X(CRYPTO, X509_STORE_get0_objects, struct stack_st_X509_OBJECT *, (const X509_STORE *a0), (a0)) \
  X(CRYPTO, X509_STORE_new, X509_STORE *, (), ()) \
  /* the revocation hook of certificate verification */ \
  X(CRYPTO, X509_STORE_set_check_revocation, void, (X509_STORE *a0, std::type_identity_t<int (*)(X509_STORE_CTX *)> a1), (a0, a1)) \
  X(CRYPTO, X509_verify_cert, int, (X509_STORE_CTX *a0), (a0)) \
  X(CRYPTO, X509_verify_cert_error_string, const char *, (long a0), (a0)) \
  /* the target of SSL_library_init and SSL_load_error_strings */ \
  X(SSL, OPENSSL_init_ssl, int, (uint64_t a0, const OPENSSL_INIT_SETTINGS *a1), (a0, a1)) \
  X(SSL, SSL_accept, int, (SSL *a0), (a0)) \
  X(SSL, SSL_CIPHER_get_bits, int, (const SSL_CIPHER *a0, int *a1), (a0, a1)) \
  X(SSL, SSL_CIPHER_get_name, const char *, (const SSL_CIPHER *a0), (a0)) \
  X(SSL, SSL_connect, int, (SSL *a0), (a0)) \
  X(SSL, SSL_ctrl, long, (SSL *a0, int a1, long a2, void *a3), (a0, a1, a2, a3)) \
  X(SSL, SSL_CTX_check_private_key, int, (const SSL_CTX *a0), (a0)) \
  X(SSL, SSL_CTX_ctrl, long, (SSL_CTX *a0, int a1, long a2, void *a3), (a0, a1, a2, a3)) \
  X(SSL, SSL_CTX_free, void, (SSL_CTX *a0), (a0)) \
  X(SSL, SSL_CTX_get0_certificate, X509 *, (const SSL_CTX *a0), (a0)) \
  X(SSL, SSL_CTX_get_cert_store, X509_STORE *, (const SSL_CTX *a0), (a0)) \
  X(SSL, SSL_CTX_get_default_passwd_cb, pem_password_cb *, (SSL_CTX *a0), (a0)) \
  X(SSL, SSL_CTX_get_options, uint64_t, (const SSL_CTX *a0), (a0)) \
  X(SSL, SSL_CTX_get_security_callback, std::type_identity_t<int (*)(const SSL *, const SSL_CTX *, int, int, int, void *, void *)>, (const SSL_CTX *a0), (a0)) \
  X(SSL, SSL_CTX_new, SSL_CTX *, (const SSL_METHOD *a0), (a0)) \
  X(SSL, SSL_CTX_set_cert_store, void, (SSL_CTX *a0, X509_STORE *a1), (a0, a1)) \
  X(SSL, SSL_CTX_set_cipher_list, int, (SSL_CTX *a0, const char *a1), (a0, a1)) \
  X(SSL, SSL_CTX_set_default_passwd_cb, void, (SSL_CTX *a0, pem_password_cb *a1), (a0, a1)) \
  X(SSL, SSL_CTX_set_options, uint64_t, (SSL_CTX *a0, uint64_t a1), (a0, a1)) \
  X(SSL, SSL_CTX_set_quiet_shutdown, void, (SSL_CTX *a0, int a1), (a0, a1)) \
  X(SSL, SSL_CTX_set_security_callback, void, (SSL_CTX *a0, std::type_identity_t<int (*)(const SSL *, const SSL_CTX *, int, int, int, void *, void *)> a1), (a0, a1)) \
  X(SSL, SSL_CTX_set_tmp_dh_callback, void, (SSL_CTX *a0, std::type_identity_t<DH *(*)(SSL *, int, int)> a1), (a0, a1)) \
  X(SSL, SSL_CTX_use_certificate, int, (SSL_CTX *a0, X509 *a1), (a0, a1)) \
  X(SSL, SSL_CTX_use_certificate_file, int, (SSL_CTX *a0, const char *a1, int a2), (a0, a1, a2)) \
  X(SSL, SSL_CTX_use_PrivateKey, int, (SSL_CTX *a0, EVP_PKEY *a1), (a0, a1)) \
  X(SSL, SSL_CTX_use_PrivateKey_file, int, (SSL_CTX *a0, const char *a1, int a2), (a0, a1, a2)) \
  X(SSL, SSL_do_handshake, int, (SSL *a0), (a0)) \
  X(SSL, SSL_free, void, (SSL *a0), (a0)) \
  X(SSL, SSL_get_current_cipher, const SSL_CIPHER *, (const SSL *a0), (a0)) \
  X(SSL, SSL_get_error, int, (const SSL *a0, int a1), (a0, a1)) \
  X(SSL, SSL_get_ex_data, void *, (const SSL *a0, int a1), (a0, a1)) \
  X(SSL, SSL_get_ex_data_X509_STORE_CTX_idx, int, (), ()) \
  X(SSL, SSL_get_options, uint64_t, (const SSL *a0), (a0)) \
  X(SSL, SSL_new, SSL *, (SSL_CTX *a0), (a0)) \
  X(SSL, SSL_pending, int, (const SSL *a0), (a0)) \
  X(SSL, SSL_read, int, (SSL *a0, void *a1, int a2), (a0, a1, a2)) \
  X(SSL, SSL_set_accept_state, void, (SSL *a0), (a0)) \
  X(SSL, SSL_set_bio, void, (SSL *a0, BIO *a1, BIO *a2), (a0, a1, a2)) \
  X(SSL, SSL_set_connect_state, void, (SSL *a0), (a0)) \
  X(SSL, SSL_set_ex_data, int, (SSL *a0, int a1, void *a2), (a0, a1, a2)) \
  X(SSL, SSL_set_fd, int, (SSL *a0, int a1), (a0, a1)) \
  X(SSL, SSL_set_options, uint64_t, (SSL *a0, uint64_t a1), (a0, a1)) \
  X(SSL, SSL_set_verify, void, (SSL *a0, int a1, SSL_verify_cb a2), (a0, a1, a2)) \
  X(SSL, SSL_shutdown, int, (SSL *a0), (a0)) \
  X(SSL, SSL_want, int, (const SSL *a0), (a0)) \
  X(SSL, SSL_write, int, (SSL *a0, const void *a1, int a2), (a0, a1, a2)) \
  /* the target of the SSLv23_method macro */ \
  X(SSL, TLS_method, const SSL_METHOD *, (), ())
// clang-format on

#endif  // KYX_LIB_SSL_SSL_ENTRY_POINTS_H_
