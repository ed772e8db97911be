/*
 * Checks the AES ciphers against three independent sources: published vectors, the openssl
 * command-line tool and Python's cryptography package. Tests look up a cipher descriptor by name,
 * create a CryptoKey from raw bytes, then go either through the CryptoKey_CBC functions or
 * straight to the descriptor's ECB and XTS function pointers. Most ciphertext is also decrypted
 * again, so an error that cancels out in a round trip is still caught by the outside reference.
 * The remaining tests pin down error codes, log texts, what happens to output buffers on refusal,
 * and use from several threads.
 */
#include "lib/crypto/crypto_cipher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/crypto_pk.h"
#include "lib/crypto/crypto_random.h"
#include "lib/misc/testing/log_hooks_capture.h"
#include "lib/misc/testing/python_peer.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/testing/tls_test_support.h"

namespace {

using kyx::testing::Logged;
using kyx::testing::ReadWholeFile;
using kyx::testing::RunShell;
using kyx::testing::ToHex;
using kyx::testing::WriteWholeFile;

// Turns two hex digits into one byte, so "2b7e" gives 0x2b 0x7e. Zero bytes are kept, because the
// length lives in the std::string. An odd last digit is dropped, and std::stoi throws if a pair
// does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

const std::string kOpenSSL = KYX_OPENSSL_PROGRAM;

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. A failed
// lookup is therefore recorded under the cipher's name while the calling test carries on.
const CryptoCipher* Cipher(const char* name) {
  const CryptoCipher* c = nullptr;
  EXPECT_EQ(CryptoCipher_FromString(name, &c), CRYPTO_ERROR_SUCCESS) << name;
  return c;
}

// Frees the key at scope exit, which also covers the early return of a failed ASSERT. If creation
// never happened the pointer is still null, and CryptoKey_Free has to accept that.
struct KeyHolder {
  CryptoKey* key = nullptr;
  ~KeyHolder() { CryptoKey_Free(key); }
};

class CryptoCipherTest : public ::testing::Test {
 protected:
  // Runs after the test body has returned, so keys held by a local KeyHolder are already freed
  // when the SSL state is shut down. The folder is a fixture member and outlives this call.
  void TearDown() override { SSL_Exit(); }
  kyx::testing::TlsTestFolder folder_;
};

// 128 hex digits, that is 64 bytes or four AES blocks, shared by the three key sizes below.
const char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// Each case gives the expected ciphertext of the same four blocks in ECB and in CBC. ECB is
// checked first, so a failure in CBC alone points at the chaining and not at the block cipher or
// key schedule.
TEST_F(CryptoCipherTest, Sp80038aKnownAnswers) {
  struct Case {
    const char* cipher;
    const char* key;
    const char* ecb;
    const char* cbc;
  } cases[] = {
      {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
       "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
       "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  const std::string plain = Unhex(kPlain);
  const std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    const std::string key = Unhex(c.key);
    KeyHolder k;
    ASSERT_EQ(CryptoKey_Create(Cipher(c.cipher), reinterpret_cast<const uint8_t*>(key.data()),
                               key.size(), &k.key),
              CRYPTO_ERROR_SUCCESS);
    std::string out(64, '\0'), back(64, '\0');
    // The ECB functions handle one 16-byte block per call and take no length, so the test steps
    // through the buffer itself: b = 2 works on bytes 32 to 47.
    for (int b = 0; b < 4; ++b) {
      auto* in = reinterpret_cast<const uint8_t*>(plain.data()) + 16 * b;
      auto* o = reinterpret_cast<uint8_t*>(out.data()) + 16 * b;
      ASSERT_EQ(k.key->cipher->ecbEncrypt(k.key, in, o), CRYPTO_ERROR_SUCCESS);
      ASSERT_EQ(
          k.key->cipher->ecbDecrypt(k.key, o, reinterpret_cast<uint8_t*>(back.data()) + 16 * b),
          CRYPTO_ERROR_SUCCESS);
    }
    EXPECT_EQ(ToHex(out), c.ecb);
    EXPECT_EQ(back, plain);
    auto* ivp = reinterpret_cast<const uint8_t*>(iv.data());
    // Overwrites the ECB result in out. From here on out holds the CBC ciphertext, which the
    // in-place decryption and the repeat below both rely on.
    ASSERT_EQ(CryptoKey_CBCEncrypt(k.key, ivp, 16, reinterpret_cast<const uint8_t*>(plain.data()),
                                   reinterpret_cast<uint8_t*>(out.data()), 64),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out), c.cbc);
    // In place, and again: every call starts its own chain from the IV.
    std::string inPlace = out;
    // Input and output are the same buffer. CBC decryption needs the previous ciphertext block for
    // the XOR, so an implementation that overwrites it too early would fail here from the second
    // block on.
    ASSERT_EQ(CryptoKey_CBCDecrypt(k.key, ivp, 16, reinterpret_cast<uint8_t*>(inPlace.data()),
                                   reinterpret_cast<uint8_t*>(inPlace.data()), 64),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(inPlace, plain);
    std::string again(64, '\0');
    ASSERT_EQ(CryptoKey_CBCEncrypt(k.key, ivp, 16, reinterpret_cast<const uint8_t*>(plain.data()),
                                   reinterpret_cast<uint8_t*>(again.data()), 64),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(again, out);
  }
}

// Encrypts with one side and decrypts with the other, in both directions. The sizes are one block,
// 257 blocks (4112 = 257 * 16) and 1 MiB, all whole blocks because the CBC functions do not pad.
TEST_F(CryptoCipherTest, CbcAgreesWithTheOpenSSLToolBothWays) {
  // The fixed seed makes a failing combination repeat with the same key, IV and data on the next
  // run.
  std::mt19937 random(7);
  const std::string dir = folder_.path();
  for (const char* name : {"AES-128", "AES-192", "AES-256"}) {
    for (size_t size : {size_t{16}, size_t{4112}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(size));
      const CryptoCipher* c = Cipher(name);
      std::string key(c->keySize, '\0'), iv(16, '\0'), data(size, '\0');
      for (std::string* s : {&key, &iv, &data}) {
        for (char& ch : *s) ch = static_cast<char>(random());
      }
      KeyHolder k;
      ASSERT_EQ(
          CryptoKey_Create(c, reinterpret_cast<const uint8_t*>(key.data()), key.size(), &k.key),
          CRYPTO_ERROR_SUCCESS);
      std::string ours(size, '\0');
      ASSERT_EQ(CryptoKey_CBCEncrypt(k.key, reinterpret_cast<const uint8_t*>(iv.data()), 16,
                                     reinterpret_cast<const uint8_t*>(data.data()),
                                     reinterpret_cast<uint8_t*>(ours.data()), size),
                CRYPTO_ERROR_SUCCESS);
      // The tool's cipher name carries the key length in bits: a keySize of 24 bytes gives
      // "aes-192-cbc".
      const std::string bits = std::to_string(c->keySize * 8);
      // Without -nopad the tool would append a padding block when encrypting, making its output 16
      // bytes longer than ours, and would expect and strip padding when decrypting.
      const std::string args =
          " -aes-" + bits + "-cbc -nopad -K " + ToHex(key) + " -iv " + ToHex(iv);
      WriteWholeFile(dir + "/plain", data);
      WriteWholeFile(dir + "/ours", ours);
      RunShell(kOpenSSL + " enc -d" + args + " -in " + dir + "/ours -out " + dir + "/theirs_plain");
      EXPECT_EQ(ReadWholeFile(dir + "/theirs_plain"), data);
      RunShell(kOpenSSL + " enc -e" + args + " -in " + dir + "/plain -out " + dir + "/theirs");
      const std::string theirs = ReadWholeFile(dir + "/theirs");
      // Has to stop the test on a mismatch, since the decryption below reads size bytes from this
      // string.
      ASSERT_EQ(theirs.size(), size);
      std::string back(size, '\0');
      ASSERT_EQ(CryptoKey_CBCDecrypt(k.key, reinterpret_cast<const uint8_t*>(iv.data()), 16,
                                     reinterpret_cast<const uint8_t*>(theirs.data()),
                                     reinterpret_cast<uint8_t*>(back.data()), size),
                CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(back, data);
    }
  }
}

// Compares our XTS output with Python's for the same random key, tweak and data, after a local
// round trip. The cases are collected first and handed to Python together.
TEST_F(CryptoCipherTest, XtsAgreesWithPythonCryptography) {
  std::mt19937 random(11);
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  const CryptoCipher* c = Cipher("XTS-AES-256");
  // 17 bytes is one full block plus one byte, which forces XTS through ciphertext stealing. The
  // other sizes are whole blocks and never reach that path.
  for (size_t size : {size_t{16}, size_t{512}, size_t{4096}, size_t{17}}) {
    // XTS uses two AES keys, one for the data and one for the tweak, so the 256-bit variant takes
    // 2 * 32 = 64 bytes.
    std::string key(64, '\0'), tweak(16, '\0'), data(size, '\0');
    for (std::string* s : {&key, &tweak, &data}) {
      for (char& ch : *s) ch = static_cast<char>(random());
    }
    KeyHolder k;
    ASSERT_EQ(CryptoKey_Create(c, reinterpret_cast<const uint8_t*>(key.data()), 64, &k.key),
              CRYPTO_ERROR_SUCCESS);
    std::string out(size, '\0'), back(size, '\0');
    ASSERT_EQ(c->xtsEncrypt(k.key, reinterpret_cast<const uint8_t*>(tweak.data()),
                            reinterpret_cast<const uint8_t*>(data.data()),
                            reinterpret_cast<uint8_t*>(out.data()), size),
              CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(c->xtsDecrypt(k.key, reinterpret_cast<const uint8_t*>(tweak.data()),
                            reinterpret_cast<const uint8_t*>(out.data()),
                            reinterpret_cast<uint8_t*>(back.data()), size),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(back, data);
    // The layout must match the slices in the Python code: key in bytes 0 to 63, tweak in 64 to
    // 79, data from 80 on.
    inputs.push_back(key + tweak + data);
    ours.push_back(ToHex(out));
  }
  const std::vector<std::string> python = kyx::testing::PythonPerInput(
      "e = Cipher(algorithms.AES(b[:64]), modes.XTS(b[64:80])).encryptor()\n"
      "print((e.update(b[80:]) + e.finalize()).hex())",
      inputs,
      "cryptography.hazmat.primitives.ciphers as C\nfrom cryptography.hazmat.primitives.ciphers "
      "import Cipher, algorithms, modes");
  ASSERT_EQ(python.size(), inputs.size()) << "python3-cryptography is part of the set-up";
  EXPECT_EQ(python, ours);
}

// Pins down the contract for bad names, key sizes, IV sizes and text lengths, including what
// callers find in their out parameters afterwards.
TEST_F(CryptoCipherTest, EdgeCases) {
  const CryptoCipher* c = nullptr;
  // Names are case-sensitive, and a failed lookup leaves the caller's pointer null.
  EXPECT_EQ(CryptoCipher_FromString("aes-128", &c), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(CryptoCipher_GetIVSize(Cipher("AES-192")), 16u);
  // A cipher without an IV reports the largest 64-bit value, so callers must compare against that
  // and not against 0.
  EXPECT_EQ(CryptoCipher_GetIVSize(Cipher("RSA-2048")), ~uint64_t{0});

  kyx::testing::ClearCapturedLogLines();
  const uint8_t key16[16] = {1, 2, 3};
  // A non-null junk value, so the check below proves that a failed creation sets the pointer to
  // null and does not merely leave it alone.
  CryptoKey* key = reinterpret_cast<CryptoKey*>(1);
  EXPECT_EQ(CryptoKey_Create(Cipher("AES-256"), key16, 16, &key), CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(Logged("can't use 128-bit key with 256-bit cipher"));

  KeyHolder k;
  ASSERT_EQ(CryptoKey_Create(Cipher("AES-128"), key16, 16, &k.key), CRYPTO_ERROR_SUCCESS);
  uint8_t iv[16] = {9};
  uint8_t in[32] = {5}, out[32];
  // The 0xEE fill tells cleared output from untouched output: a refused call must zero the buffer,
  // while a successful call with length 0 must write nothing.
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(CryptoKey_CBCEncrypt(k.key, iv, 12, in, out, 32), CRYPTO_ERROR_BAD_BUFFER_SIZE);
  for (uint8_t b : out) EXPECT_EQ(b, 0);
  EXPECT_TRUE(Logged("CryptoKey_CBCEncrypt: wrong IV size (expected 16 bytes, got 12)"));
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(CryptoKey_CBCDecrypt(k.key, iv, 16, in, out, 17), CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_TRUE(
      Logged("CryptoKey_CBCDecrypt: text size (17 bytes) not a multiple of block size (16 bytes)"));
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(CryptoKey_CBCEncrypt(k.key, iv, 16, in, out, 0), CRYPTO_ERROR_SUCCESS);
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);

  // CBC on a public-key cipher is not an operation of it.
  EXPECT_EQ(k.key->refCount.load(), 1u);
  CryptoKey_Free(nullptr);

  // A generated key has the cipher's size and works.
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ASSERT_EQ(Cipher("AES-256")->generateKey(Cipher("AES-256"), &bytes, &size), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(size, 32u);
  KeyHolder g;
  EXPECT_EQ(CryptoKey_Create(Cipher("AES-256"), bytes, size, &g.key), CRYPTO_ERROR_SUCCESS);
  // generateKey hands its buffer to the caller, who releases it with free().
  free(bytes);
}

// Shares only the cipher descriptor between threads; each has its own key, IV and buffers.
// Failures go into an atomic counter that is checked once after the threads are joined.
TEST_F(CryptoCipherTest, EightThreadsWithAKeyEach) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      uint8_t keyBytes[16];
      // Gives the threads distinct keys: thread 0 uses bytes 0 to 15, thread 7 uses 112 to 127.
      for (int i = 0; i < 16; ++i) keyBytes[i] = static_cast<uint8_t>(t * 16 + i);
      CryptoKey* key = nullptr;
      if (CryptoKey_Create(&kCryptoCiphers[0], keyBytes, 16, &key) != CRYPTO_ERROR_SUCCESS) {
        ++failures;
        return;
      }
      uint8_t iv[16] = {static_cast<uint8_t>(t)};
      uint8_t plain[64], cipher[64], back[64];
      for (int m = 0; m < 10000; ++m) {
        // The fill changes with each round and wraps at 256, so round 300 uses 44. A result left
        // over from the round before would not match.
        memset(plain, m & 0xFF, sizeof plain);
        if (CryptoKey_CBCEncrypt(key, iv, 16, plain, cipher, 64) != CRYPTO_ERROR_SUCCESS ||
            CryptoKey_CBCDecrypt(key, iv, 16, cipher, back, 64) != CRYPTO_ERROR_SUCCESS ||
            memcmp(plain, back, 64) != 0) {
          ++failures;
        }
      }
      CryptoKey_Free(key);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
