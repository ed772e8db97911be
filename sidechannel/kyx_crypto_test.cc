/*
 * Checks both cipher objects against Python's cryptography package and against expected results
 * for bad input, and checks that secure buffers are zeroed before their memory goes back. The
 * cipher tests obtain their objects from the factory and run with the TLS library's folders
 * pointed at a temporary directory. The comparisons hand binary records to a Python script and
 * read hex back, so a mistake made alike in our encryption and decryption would still show. The
 * buffer test needs no fixture and counts releases through its own allocator.
 */
#include "sidechannel/kyx_crypto.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/log_capture_test_util.h"
#include "lib/misc/testing/python_peer.h"
#include "lib/ssl/ssl_state.h"
#include "sidechannel/secure_bytes.h"

namespace kyx {
namespace {

using testing::PythonPerInput;
using testing::ToHex;

// The TLS library's folders in the test's own place.
class KyxCryptoTest : public ::testing::Test {
 protected:
  // mkdtemp writes the unique name over the X's in place, so the pattern must be a mutable string.
  // If it fails, dir_ stays empty and TearDown has nothing to remove.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kyx_kyxcrypto_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    for (const char* v : {"KYX_COMMON_APPDATA_DIR", "KYX_REGISTRY_MACHINE_ROOT",
                          "KYX_REGISTRY_USER_ROOT", "XDG_CONFIG_HOME"}) {
      setenv(v, dir_.c_str(), 1);
    }
  }
  // Shuts the library down while its folders still exist, then removes them. The error_code
  // overload keeps a failed removal from throwing.
  void TearDown() override {
    SSL_Exit();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

std::unique_ptr<KyxCrypto> Make(uint32_t type) {
  return std::unique_ptr<KyxCrypto>(KyxCrypto::CreateCrypto(type));
}

// Three key lengths times three sizes give nine cases. Each adds two records for a single Python
// run: our ciphertext to be decrypted, then the plaintext to be encrypted. So inputs has 18
// entries, ours and plains have 9, and record i belongs to case i / 2.
TEST_F(KyxCryptoTest, OpensslObjectsAgreeWithPythonBothWays) {
  std::mt19937 random(3);
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  std::vector<std::string> plains;
  for (int keyLength : {16, 24, 32}) {
    for (size_t size : {size_t{16}, size_t{32}, size_t{65536}}) {
      std::string key(keyLength, '\0'), iv(16, '\0'), data(size, '\0');
      for (std::string* s : {&key, &iv, &data}) {
        for (char& c : *s) c = static_cast<char>(random());
      }
      auto enc = Make(kKyxCryptoAesOpenssl);
      ASSERT_TRUE(enc->Init(reinterpret_cast<const uint8_t*>(key.data()), keyLength,
                            reinterpret_cast<const uint8_t*>(iv.data()), 16));
      EXPECT_EQ(enc->GetCryptoType(), 3u);
      std::string out(size, '\0');
      ASSERT_EQ(
          enc->Encrypt(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(size),
                       reinterpret_cast<uint8_t*>(out.data()), static_cast<int32_t>(size)),
          static_cast<int32_t>(size));
      // The first byte holds the key length in its low seven bits and the direction in the top
      // bit: a 16-byte key gives 0x10 for decrypt and 0x90 for encrypt. From the length the script
      // finds the IV, here at offset 17, and the data at 33.
      inputs.push_back(std::string(1, static_cast<char>(keyLength)) + key + iv + out);
      ours.push_back(ToHex(data));
      // And what Python encrypts, we decrypt.
      inputs.push_back(std::string(1, static_cast<char>(keyLength | 0x80)) + key + iv + data);
      plains.push_back(data);
    }
  }
  const std::vector<std::string> python = PythonPerInput(
      "n = b[0] & 0x7f; k = b[1:1 + n]; iv = b[1 + n:17 + n]; d = b[17 + n:]\n"
      "c = Cipher(algorithms.AES(k), modes.CBC(iv))\n"
      "x = c.encryptor() if b[0] & 0x80 else c.decryptor()\n"
      "print((x.update(d) + x.finalize()).hex())",
      inputs,
      "cryptography\nfrom cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes");
  // Fatal, because the loop below indexes python by input position and a short result would be
  // read past its end.
  ASSERT_EQ(python.size(), inputs.size()) << "python3-cryptography is part of the set-up";
  size_t plainIndex = 0;
  for (size_t i = 0; i < inputs.size(); i += 2) {
    EXPECT_EQ(python[i], ours[i / 2]) << i;
    // Decrypt Python's ciphertext with a fresh object keyed alike.
    const std::string& in = inputs[i + 1];
    const int n = in[0] & 0x7f;
    auto dec = Make(kKyxCryptoAesOpenssl);
    ASSERT_TRUE(dec->Init(reinterpret_cast<const uint8_t*>(in.data()) + 1, n,
                          reinterpret_cast<const uint8_t*>(in.data()) + 1 + n, 16));
    std::string cipher;
    for (size_t j = 0; j + 1 < python[i + 1].size(); j += 2) {
      cipher += static_cast<char>(std::stoi(python[i + 1].substr(j, 2), nullptr, 16));
    }
    std::string back(cipher.size(), '\0');
    ASSERT_EQ(
        dec->Decrypt(reinterpret_cast<const uint8_t*>(cipher.data()),
                     static_cast<int32_t>(cipher.size()), reinterpret_cast<uint8_t*>(back.data()),
                     static_cast<int32_t>(back.size())),
        static_cast<int32_t>(cipher.size()));
    EXPECT_EQ(back, plains[plainIndex++]);
  }
}

// The plaintext is already a whole block, the case where PKCS#7 has to add a full block of sixteen
// 0x10 bytes: 16 bytes in give 32 out.
TEST_F(KyxCryptoTest, ProviderObjectsPadLikePython) {
  const std::string key(16, 'k'), iv(16, 'i'), data(16, 'd');
  auto enc = Make(kKyxCryptoAesCng);
  ASSERT_TRUE(enc->Init(reinterpret_cast<const uint8_t*>(key.data()), 16,
                        reinterpret_cast<const uint8_t*>(iv.data()), 16));
  EXPECT_EQ(enc->GetCryptoType(), 1u);
  EXPECT_EQ(enc->GetEncryptOutSize(nullptr, 16), 32);
  std::string out(32, '\0');
  ASSERT_EQ(enc->Encrypt(reinterpret_cast<const uint8_t*>(data.data()), 16,
                         reinterpret_cast<uint8_t*>(out.data()), 32),
            32);
  const std::vector<std::string> python = PythonPerInput(
      "p = padding.PKCS7(128).padder(); m = p.update(b[32:]) + p.finalize()\n"
      "e = Cipher(algorithms.AES(b[:16]), modes.CBC(b[16:32])).encryptor()\n"
      "print((e.update(m) + e.finalize()).hex())",
      {key + iv + data},
      "cryptography\nfrom cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "from cryptography.hazmat.primitives import padding");
  ASSERT_EQ(python.size(), 1u);
  EXPECT_EQ(python[0], ToHex(out));
  std::string back(32, '\0');
  // The encrypting object needs no new Init, as decryption also starts from the stored IV. The
  // result counts only the bytes left once the padding is stripped.
  EXPECT_EQ(enc->Decrypt(reinterpret_cast<const uint8_t*>(out.data()), 32,
                         reinterpret_cast<uint8_t*>(back.data()), 32),
            16);
  EXPECT_EQ(back.substr(0, 16), data);
  // A 24- and a 32-byte key are accepted too.
  for (int length : {24, 32}) {
    auto other = Make(kKyxCryptoAesCng);
    const std::string k(length, 'x');
    EXPECT_TRUE(other->Init(reinterpret_cast<const uint8_t*>(k.data()), length,
                            reinterpret_cast<const uint8_t*>(iv.data()), 16))
        << length;
  }
}

TEST_F(KyxCryptoTest, EdgeCases) {
  ScopedCaptureLogger log(kLogTrace);
  EXPECT_EQ(KyxCrypto::CreateCrypto(2), nullptr);
  EXPECT_TRUE(log->HasText("Request unsupported crypto API\n"));

  const uint8_t key[32] = {1, 2, 3};
  const uint8_t iv[16] = {4, 5, 6};
  auto c = Make(kKyxCryptoAesOpenssl);
  EXPECT_FALSE(c->Init(key, 20, iv, 16));
  EXPECT_TRUE(log->HasText("Unsupported AES (keysize = 20)\n"));
  EXPECT_FALSE(c->Init(key, 16, iv, 8));
  EXPECT_TRUE(log->HasText("Invalid IV size\n"));
  // Every call after a failed Init answers -1.
  uint8_t in[32] = {}, out[32];
  EXPECT_EQ(c->GetEncryptOutSize(in, 16), -1);
  EXPECT_EQ(c->GetDecryptOutSize(in, 16), -1);
  EXPECT_EQ(c->Encrypt(in, 16, out, 32), -1);
  EXPECT_EQ(c->Decrypt(in, 16, out, 32), -1);
  EXPECT_TRUE(log->HasText("cipher is not initialized\n"));
  // Clean afterwards: a correct Init succeeds, a second one is refused.
  ASSERT_TRUE(c->Init(key, 16, iv, 16));
  EXPECT_FALSE(c->Init(key, 16, iv, 16));
  EXPECT_TRUE(log->HasText("AES crypto object already initialized \n"));
  // Sizes round up to a multiple of 16, and a whole block gains nothing, unlike with the padding
  // type 1 object.
  EXPECT_EQ(c->GetEncryptOutSize(in, 1), 16);
  EXPECT_EQ(c->GetEncryptOutSize(in, 16), 16);
  EXPECT_EQ(c->GetEncryptOutSize(in, 17), 32);
  EXPECT_EQ(c->GetEncryptOutSize(in, 0), 0);
  // 20 bytes are not whole blocks, but the output could hold the rounded size of 32. The refusal
  // therefore comes from the cipher operation (-3), not from the argument check (-2).
  EXPECT_EQ(c->Encrypt(in, 20, out, 32), -3);
  EXPECT_TRUE(log->HasText("CryptoKey_CBCEncrypt failed 00000003\n"));
  EXPECT_EQ(c->Encrypt(nullptr, 16, out, 32), -2);
  EXPECT_EQ(c->Encrypt(in, 32, out, 16), -2) << "the output must hold what is written";
  // If the last ciphertext block carried over as the next IV, the second result would differ from
  // the first.
  uint8_t first[32], second[32];
  ASSERT_EQ(c->Encrypt(in, 32, first, 32), 32);
  ASSERT_EQ(c->Encrypt(in, 32, second, 32), 32);
  EXPECT_EQ(memcmp(first, second, 32), 0) << "every call starts from the stored IV";
  EXPECT_TRUE(c->Cleanup());
  EXPECT_EQ(c->Encrypt(in, 16, out, 32), -1);
}

TEST_F(KyxCryptoTest, ProviderFailuresFailInit) {
  ScopedCaptureLogger log(kLogError);
  const uint8_t key[16] = {1};
  const uint8_t iv[16] = {2};
  auto c = Make(kKyxCryptoAesCng);
  EXPECT_FALSE(c->Init(key, 16, iv, 8));
  EXPECT_TRUE(log->HasText("Cannot create key and iv\n"));
  // The null output does not decide the answer: a failed Init gives -1 before the arguments count.
  EXPECT_EQ(c->Encrypt(key, 16, nullptr, 16), -1);
  EXPECT_TRUE(c->Init(key, 16, iv, 16));
}

// An allocator that records whether the bytes it takes back are zero.
struct CheckingAllocator {
  using value_type = uint8_t;
  // Static so that the test can read the totals without reaching the allocator inside the buffer.
  // Nothing resets them between uses.
  static inline int released = 0;
  static inline int releasedDirty = 0;
  uint8_t* allocate(size_t n) { return static_cast<uint8_t*>(malloc(n)); }
  void deallocate(uint8_t* p, size_t n) {
    ++released;
    // The bytes are inspected before free, while they may still be read. The break counts a dirty
    // block once, however many bytes remain in it.
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != 0) {
        ++releasedDirty;
        break;
      }
    }
    free(p);
  }
};

TEST(SecureBytesTest, BytesAreZeroWhenReleased) {
  {
    // Three releases are expected: the second Assign drops the 8-byte copy, Clear drops the 3-byte
    // one, and the end of the inner scope drops the last. The scope makes the destructor run
    // before the counts are read.
    BasicSecureBytes<CheckingAllocator> bytes;
    const char secret[] = "the key";
    ASSERT_TRUE(bytes.Assign(secret, sizeof secret));
    ASSERT_TRUE(bytes.Assign(secret, 3));  // the first copy goes
    bytes.Clear();
    ASSERT_TRUE(bytes.Assign(secret, sizeof secret));
  }
  EXPECT_EQ(CheckingAllocator::released, 3);
  EXPECT_EQ(CheckingAllocator::releasedDirty, 0);
}

}  // namespace
}  // namespace kyx
