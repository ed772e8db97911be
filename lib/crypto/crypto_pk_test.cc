#include "lib/crypto/crypto_pk.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/crypto_cipher.h"
#include "lib/crypto/crypto_hash.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/misc/testing/python_peer.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/testing/tls_test_support.h"

namespace {

using kyx::testing::Logged;
using kyx::testing::ReadWholeFile;
using kyx::testing::RunShell;
using kyx::testing::WriteWholeFile;

const std::string kOpenSSL = KYX_OPENSSL_PROGRAM;

const CryptoCipher* Cipher(const char* name) {
  const CryptoCipher* c = nullptr;
  EXPECT_EQ(CryptoCipher_FromString(name, &c), CRYPTO_ERROR_SUCCESS) << name;
  return c;
}

std::string Sha256(const std::string& data) {
  CryptoHashState s;
  kCryptoHashSHA256.init(&kCryptoHashSHA256, &s);
  kCryptoHashSHA256.update(&s, data.data(), data.size());
  std::string out(32, '\0');
  kCryptoHashSHA256.final(&s, out.data());
  return out;
}

std::string Take(uint8_t* bytes, size_t size) {
  std::string s(reinterpret_cast<char*>(bytes), size);
  free(bytes);
  return s;
}

// One generated RSA-2048 key for the suite (generation takes a while).
class CryptoPkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    const CryptoCipher* c = Cipher("RSA-2048");
    uint8_t* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(c->generateKey(c, &bytes, &size), CRYPTO_ERROR_SUCCESS);
    privatePem_ = Take(bytes, size);
    ASSERT_EQ(CryptoKey_Create(c, reinterpret_cast<const uint8_t*>(privatePem_.data()),
                               privatePem_.size(), &key_),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(key_->isPrivate, 1);
    WriteWholeFile(dir_ + "/key.pem", privatePem_);
    ASSERT_EQ(c->exportPublic(key_, &bytes, &size), CRYPTO_ERROR_SUCCESS);
    publicPem_ = Take(bytes, size);
    WriteWholeFile(dir_ + "/pub.pem", publicPem_);
  }
  void TearDown() override {
    CryptoKey_Free(key_);
    SSL_Exit();
  }

  kyx::testing::TlsTestFolder folder_;
  std::string dir_;
  std::string privatePem_, publicPem_;
  CryptoKey* key_ = nullptr;
};

TEST_F(CryptoPkTest, GeneratedKeyIsSoundForTheToolAndPython) {
  EXPECT_EQ(privatePem_.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_NE(privatePem_.back(), '\0');
  EXPECT_EQ(publicPem_.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
  EXPECT_NE(
      RunShell(kOpenSSL + " pkey -check -noout -in " + dir_ + "/key.pem 2>&1").find("Key is valid"),
      std::string::npos);
  const std::vector<std::string> python = kyx::testing::PythonPerInput(
      "k = serialization.load_pem_private_key(b, None)\nprint(k.key_size)", {privatePem_},
      "cryptography.hazmat.primitives.serialization as serialization");
  ASSERT_EQ(python.size(), 1u);
  EXPECT_EQ(python[0], "2048");
}

TEST_F(CryptoPkTest, PasswordExportOpensOnlyWithThePassword) {
  char* text = nullptr;
  size_t size = 0;
  ASSERT_EQ(CryptoRSA_Export(key_, "s3cret", &text, &size), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(text[size], '\0');
  EXPECT_EQ(std::string(text, size).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  WriteWholeFile(dir_ + "/enc.pem", std::string(text, size));
  free(text);
  EXPECT_EQ(
      RunShell(kOpenSSL + " pkey -in " + dir_ + "/enc.pem -passin pass:s3cret -noout && echo ok"),
      "ok\n");
  EXPECT_EQ(RunShell(kOpenSSL + " pkey -in " + dir_ +
                     "/enc.pem -passin pass:wrong -noout 2>/dev/null || echo refused"),
            "refused\n");
  // And our import takes it back with the password only.
  const std::string enc = ReadWholeFile(dir_ + "/enc.pem");
  CryptoKey* back = nullptr;
  EXPECT_EQ(CryptoRSA_Import(enc.data(), enc.size(), "s3cret", &back), CRYPTO_ERROR_SUCCESS);
  CryptoKey_Free(back);
  EXPECT_EQ(CryptoRSA_Import(enc.data(), enc.size(), "wrong", &back),
            CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(back, nullptr);
}

TEST_F(CryptoPkTest, EncryptionAgreesWithTheTool) {
  const CryptoCipher* c = key_->cipher;
  for (auto [mode, toolMode] :
       {std::pair{CRYPTO_PADDING_OAEP, "oaep"}, std::pair{CRYPTO_PADDING_PKCS1, "pkcs1"},
        std::pair{CRYPTO_PADDING_DEFAULT, "oaep"}}) {
    SCOPED_TRACE(toolMode);
    const std::string message = "the side channel's secret";
    uint8_t* out = nullptr;
    size_t outSize = 0;
    ASSERT_EQ(c->publicEncrypt(key_, mode, reinterpret_cast<const uint8_t*>(message.data()),
                               message.size(), &out, &outSize),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(outSize, 256u);
    WriteWholeFile(dir_ + "/ours.bin", Take(out, outSize));
    EXPECT_EQ(
        RunShell(kOpenSSL + " pkeyutl -decrypt -inkey " + dir_ +
                 "/key.pem -pkeyopt rsa_padding_mode:" + toolMode + " -in " + dir_ + "/ours.bin"),
        message);
    WriteWholeFile(dir_ + "/msg", message);
    RunShell(kOpenSSL + " pkeyutl -encrypt -pubin -inkey " + dir_ +
             "/pub.pem -keyform PEM -pkeyopt rsa_padding_mode:" + toolMode + " -in " + dir_ +
             "/msg -out " + dir_ + "/theirs.bin 2>/dev/null || " + kOpenSSL +
             " pkeyutl -encrypt -inkey " + dir_ + "/key.pem -pkeyopt rsa_padding_mode:" + toolMode +
             " -in " + dir_ + "/msg -out " + dir_ + "/theirs.bin");
    const std::string theirs = ReadWholeFile(dir_ + "/theirs.bin");
    ASSERT_EQ(theirs.size(), 256u);
    size_t inSize = theirs.size();
    ASSERT_EQ(c->privateDecrypt(key_, mode, reinterpret_cast<const uint8_t*>(theirs.data()),
                                &inSize, &out, &outSize),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(Take(out, outSize), message);
  }
  // OAEP takes at most the RSA size minus 42 bytes.
  const std::string exact(256 - 41, 'x'), fits(256 - 42, 'x');
  uint8_t* out = nullptr;
  size_t outSize = 0;
  EXPECT_EQ(
      c->publicEncrypt(key_, CRYPTO_PADDING_OAEP, reinterpret_cast<const uint8_t*>(exact.data()),
                       exact.size(), &out, &outSize),
      CRYPTO_ERROR_BAD_BUFFER_SIZE);
  ASSERT_EQ(
      c->publicEncrypt(key_, CRYPTO_PADDING_OAEP, reinterpret_cast<const uint8_t*>(fits.data()),
                       fits.size(), &out, &outSize),
      CRYPTO_ERROR_SUCCESS);
  free(out);
}

TEST_F(CryptoPkTest, SignaturesAgreeWithTheTool) {
  const CryptoCipher* c = key_->cipher;
  const std::string digest = Sha256("message to sign");
  WriteWholeFile(dir_ + "/digest", digest);
  uint8_t* sig = nullptr;
  size_t sigSize = 0;
  ASSERT_EQ(c->sign(key_, &kCryptoHashSHA256, reinterpret_cast<const uint8_t*>(digest.data()),
                    digest.size(), &sig, &sigSize),
            CRYPTO_ERROR_SUCCESS);
  std::string signature = Take(sig, sigSize);
  WriteWholeFile(dir_ + "/ours.sig", signature);
  EXPECT_NE(RunShell(kOpenSSL + " pkeyutl -verify -inkey " + dir_ +
                     "/key.pem -pkeyopt digest:sha256 -in " + dir_ + "/digest -sigfile " + dir_ +
                     "/ours.sig 2>&1")
                .find("Signature Verified Successfully"),
            std::string::npos);
  RunShell(kOpenSSL + " pkeyutl -sign -inkey " + dir_ + "/key.pem -pkeyopt digest:sha256 -in " +
           dir_ + "/digest -out " + dir_ + "/theirs.sig");
  const std::string theirs = ReadWholeFile(dir_ + "/theirs.sig");
  EXPECT_EQ(
      c->verify(key_, &kCryptoHashSHA256, reinterpret_cast<const uint8_t*>(digest.data()),
                digest.size(), reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size()),
      CRYPTO_ERROR_SUCCESS);
  signature[10] ^= 1;
  EXPECT_EQ(c->verify(key_, &kCryptoHashSHA256, reinterpret_cast<const uint8_t*>(digest.data()),
                      digest.size(), reinterpret_cast<const uint8_t*>(signature.data()),
                      signature.size()),
            CRYPTO_ERROR_OPERATION_FAILED);
  const CryptoHash other = {"MD5", 64, 16, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(
      c->sign(key_, &other, reinterpret_cast<const uint8_t*>(digest.data()), 16, &sig, &sigSize),
      CRYPTO_ERROR_INVALID_OPERATION);
}

TEST_F(CryptoPkTest, ImportChecksSizes) {
  // The public key imports as a public key.
  CryptoKey* key = nullptr;
  ASSERT_EQ(CryptoRSA_Import(publicPem_.data(), publicPem_.size(), nullptr, &key),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(key->isPrivate, 0);
  char* text = nullptr;
  size_t size = 0;
  ASSERT_EQ(CryptoRSA_Export(key, nullptr, &text, &size), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(std::string(text, size), publicPem_);
  free(text);
  CryptoKey_Free(key);

  RunShell(kOpenSSL + " genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out " + dir_ +
           "/3072.pem 2>/dev/null");
  const std::string big = ReadWholeFile(dir_ + "/3072.pem");
  ASSERT_FALSE(big.empty());
  kyx::testing::ClearCapturedLogLines();
  EXPECT_EQ(CryptoRSA_Import(big.data(), big.size(), nullptr, &key),
            CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_TRUE(Logged("CryptoRSA_Import: bit number not supported."));
  EXPECT_EQ(CryptoRSA_Import("garbage", 7, nullptr, &key), CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_TRUE(Logged("CryptoRSA_Import: call to PEM_read_bio_RSAPublicKey failed"));
}

TEST_F(CryptoPkTest, DsaKeysSignForPython) {
  const CryptoCipher* c = Cipher("DSA-1024");
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ASSERT_EQ(c->generateKey(c, &bytes, &size), CRYPTO_ERROR_SUCCESS);
  const std::string pem = Take(bytes, size);
  CryptoKey* key = nullptr;
  ASSERT_EQ(CryptoKey_Create(c, reinterpret_cast<const uint8_t*>(pem.data()), pem.size(), &key),
            CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(c->exportPublic(key, &bytes, &size), CRYPTO_ERROR_SUCCESS);
  const std::string publicPem = Take(bytes, size);
  EXPECT_EQ(publicPem.rfind("-----BEGIN DSA PUBLIC KEY-----", 0), 0u);
  const std::string message = "signed by DSA";
  CryptoHashState s;
  kCryptoHashSHA1.init(&kCryptoHashSHA1, &s);
  kCryptoHashSHA1.update(&s, message.data(), message.size());
  std::string digest(20, '\0');
  kCryptoHashSHA1.final(&s, digest.data());
  uint8_t* sig = nullptr;
  size_t sigSize = 0;
  ASSERT_EQ(c->sign(key, &kCryptoHashSHA1, reinterpret_cast<const uint8_t*>(digest.data()), 20,
                    &sig, &sigSize),
            CRYPTO_ERROR_SUCCESS);
  const std::string signature = Take(sig, sigSize);
  EXPECT_EQ(c->verify(key, &kCryptoHashSHA1, reinterpret_cast<const uint8_t*>(digest.data()), 20,
                      reinterpret_cast<const uint8_t*>(signature.data()), signature.size()),
            CRYPTO_ERROR_SUCCESS);
  // Python reads the DER under our label and verifies the signature.
  const std::string der = RunShell(
      "sed -e '1d' -e '$d' <<'EOF' | base64 -d | xxd -p | tr -d '\\n'\n" + publicPem + "EOF\n");
  {
    std::string body = "k = serialization.load_der_public_key(bytes.fromhex('" + der +
                       "'))\n"
                       "k.verify(b, b'" +
                       message + "', hashes.SHA1())\nprint(k.key_size)";
    const std::vector<std::string> verified = kyx::testing::PythonPerInput(
        body, {signature},
        "cryptography.hazmat.primitives.serialization as serialization\n"
        "from cryptography.hazmat.primitives import hashes");
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0], "1024");
  }
  // Import and export round-trip; a 2048-bit prime is refused.
  CryptoKey* back = nullptr;
  ASSERT_EQ(CryptoDSA_Import(publicPem.data(), publicPem.size(), nullptr, &back),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(back->isPrivate, 0);
  CryptoKey_Free(back);
  ASSERT_EQ(CryptoDSA_Import(pem.data(), pem.size(), nullptr, &back), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(back->isPrivate, 1);
  CryptoKey_Free(back);
  CryptoKey_Free(key);
  RunShell(kOpenSSL + " genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " +
           dir_ + "/p2048.pem 2>/dev/null && " + kOpenSSL + " genpkey -paramfile " + dir_ +
           "/p2048.pem -out " + dir_ + "/d2048.pem 2>/dev/null");
  const std::string big = ReadWholeFile(dir_ + "/d2048.pem");
  ASSERT_FALSE(big.empty());
  EXPECT_EQ(CryptoDSA_Import(big.data(), big.size(), nullptr, &back),
            CRYPTO_ERROR_UNKNOWN_ALGORITHM);
}

}  // namespace
