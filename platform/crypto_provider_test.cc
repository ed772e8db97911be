/*
 * Checks hashing, AES-CBC and random bytes against answers made elsewhere: Python's hashlib for
 * SHA-256 and published vectors for AES. The hash and cipher tests follow one path: open an
 * algorithm, ask it for the object length, lend a buffer of that length to a hash or key handle,
 * use the handle, destroy it, then close the algorithm. The buffer belongs to the test and must
 * outlive the handle, which also lets the test look for leftover state after the destroy call.
 * Refused requests are checked by their exact status.
 */
#include "platform/crypto_provider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kyx::platform {
namespace {

// The three-byte buffer holds two digits and the terminating NUL, so a byte such as 0x0a becomes
// "0a" and keeps its leading zero.
std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

// Takes two digits at a time. The bound i + 1 < size drops an odd last digit, so "abc" gives the
// single byte 0xab, and an empty string gives no bytes. Text that does not start as hex makes
// std::stoi throw.
std::vector<uint8_t> Unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads a property whose value is a 32-bit number. EXPECT is used because gtest's ASSERT macros
// return without a value and cannot compile in a function that returns one. After a failure the
// test goes on with whatever is in value, which starts at 0.
uint32_t Property(CryptoAlgorithm* a, const char* name) {
  uint32_t value = 0, written = 0;
  EXPECT_EQ(CryptoGetProperty(a, name, reinterpret_cast<uint8_t*>(&value), sizeof value, &written),
            kCryptoStatusSuccess)
      << name;
  return value;
}

// Hashes data in pieces of at most chunk bytes, so that one input can be fed with different splits
// and must give the same digest. chunk must not be 0, or the loop over non-empty data would never
// advance.
std::string Sha256(const std::string& data, size_t chunk) {
  CryptoAlgorithm* a = nullptr;
  EXPECT_EQ(CryptoOpenAlgorithmProvider(&a, kCryptoAlgorithmSha256), kCryptoStatusSuccess);
  EXPECT_EQ(Property(a, kCryptoPropertyHashLength), 32u);
  std::vector<uint8_t> object(Property(a, kCryptoPropertyObjectLength));
  CryptoHashHandle* h = nullptr;
  EXPECT_EQ(CryptoCreateHash(a, &h, object.data(), static_cast<uint32_t>(object.size())),
            kCryptoStatusSuccess);
  // Empty data skips this loop, so the digest is then finished on a hash that was never fed.
  // Otherwise the last piece is cut to what remains: 1000000 bytes in pieces of 63 give 15873 full
  // pieces and one of 1 byte.
  for (size_t i = 0; i < data.size(); i += chunk) {
    const size_t n = std::min(chunk, data.size() - i);
    EXPECT_EQ(CryptoHashData(h, reinterpret_cast<const uint8_t*>(data.data()) + i,
                             static_cast<uint32_t>(n)),
              kCryptoStatusSuccess);
  }
  uint8_t digest[32];
  EXPECT_EQ(CryptoFinishHash(h, digest, sizeof digest), kCryptoStatusSuccess);
  // The handle must be destroyed before the buffer is examined, since the check below is on what
  // destroying leaves behind.
  EXPECT_EQ(CryptoDestroyHash(h), kCryptoStatusSuccess);
  for (uint8_t b : object) EXPECT_EQ(b, 0);  // the object is cleansed
  CryptoCloseAlgorithmProvider(a);
  return Hex(digest, 32);
}

TEST(CryptoProviderTest, Sha256EqualsHashlib) {
  const std::string million(1000000, 'a');
  // Python prints the digests for "abc", the empty input and a million letters, one per line, and
  // the checks below index line[] in that order.
  FILE* p = popen((std::string(KYX_PYTHON3) +
                   " -c \"import hashlib; print(hashlib.sha256(b'abc').hexdigest()); "
                   "print(hashlib.sha256(b'').hexdigest()); "
                   "print(hashlib.sha256(b'a' * 1000000).hexdigest())\"")
                      .c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  char line[3][80] = {};
  // A digest is 64 hex digits, which fits the 79 characters allowed plus the NUL. A missing
  // interpreter shows up here, because popen starts a shell and can succeed without it.
  for (auto& l : line) ASSERT_EQ(fscanf(p, "%79s", l), 1) << "python3 is part of the set-up";
  pclose(p);
  EXPECT_EQ(Sha256("abc", 1), line[0]);
  EXPECT_EQ(Sha256("", 1), line[1]);
  // SHA-256 works on 64-byte blocks. Single bytes and pieces of 63 make input collect across
  // calls, while 4096 passes 64 whole blocks at a time.
  for (size_t chunk : {size_t{1}, size_t{63}, size_t{4096}}) {
    EXPECT_EQ(Sha256(million, chunk), line[2]) << chunk;
  }
}

TEST(CryptoProviderTest, AesCbcKnownAnswersAndPadding) {
  CryptoAlgorithm* a = nullptr;
  ASSERT_EQ(CryptoOpenAlgorithmProvider(&a, kCryptoAlgorithmAes), kCryptoStatusSuccess);
  EXPECT_EQ(Property(a, kCryptoPropertyBlockLength), 16u);
  // The mode is passed as bytes, and sizeof counts the terminating NUL: 15 characters make 16
  // bytes.
  const uint8_t cbc[] = "ChainingModeCBC";
  EXPECT_EQ(CryptoSetProperty(a, kCryptoPropertyChainingMode, cbc, sizeof cbc),
            kCryptoStatusSuccess);
  const uint8_t ecb[] = "ChainingModeECB";
  // The refused mode must leave CBC in force, as the known answers below are still CBC results on
  // the same algorithm handle.
  EXPECT_EQ(CryptoSetProperty(a, kCryptoPropertyChainingMode, ecb, sizeof ecb),
            kCryptoStatusNotSupported);
  // One buffer serves both keys in turn, which works because each key is destroyed before the next
  // is generated.
  std::vector<uint8_t> object(Property(a, kCryptoPropertyObjectLength));
  // SP 800-38A F.2.1 and F.2.5
  const std::pair<const char*, const char*> cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  const std::vector<uint8_t> plain = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  std::vector<uint8_t> iv = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::vector<uint8_t> ivBefore = iv;
  // The keys are 16 and 32 bytes long, so the same plaintext of four blocks runs through AES-128
  // and AES-256.
  for (auto [keyHex, expected] : cases) {
    const std::vector<uint8_t> secret = Unhex(keyHex);
    CryptoKeyHandle* key = nullptr;
    ASSERT_EQ(
        CryptoGenerateSymmetricKey(a, &key, object.data(), static_cast<uint32_t>(object.size()),
                                   secret.data(), static_cast<uint32_t>(secret.size())),
        kCryptoStatusSuccess);
    std::vector<uint8_t> out(80);
    uint32_t n = 0;
    ASSERT_EQ(CryptoEncrypt(key, plain.data(), 64, iv.data(), 16, out.data(), 80, &n, 0),
              kCryptoStatusSuccess);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(Hex(out.data(), 64), expected);
    EXPECT_EQ(iv, ivBefore);  // never updated
    // Padded: 64 bytes give 80, and come back as 64.
    ASSERT_EQ(
        CryptoEncrypt(key, plain.data(), 64, iv.data(), 16, nullptr, 0, &n, kCryptoBlockPadding),
        kCryptoStatusSuccess);
    EXPECT_EQ(n, 80u);
    ASSERT_EQ(CryptoEncrypt(key, plain.data(), 64, iv.data(), 16, out.data(), 80, &n,
                            kCryptoBlockPadding),
              kCryptoStatusSuccess);
    // In CBC a block depends only on the blocks before it, so the added padding block leaves the
    // first 64 bytes equal to the unpadded answer. This also needs the IV to be unchanged since
    // the first call.
    EXPECT_EQ(Hex(out.data(), 64), expected);
    std::vector<uint8_t> back(80);
    ASSERT_EQ(
        CryptoDecrypt(key, out.data(), 80, iv.data(), 16, back.data(), 80, &n, kCryptoBlockPadding),
        kCryptoStatusSuccess);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 64), plain);
    // Without padding the input must be whole blocks, and 17 is one byte more than a block.
    EXPECT_EQ(CryptoEncrypt(key, plain.data(), 17, iv.data(), 16, out.data(), 80, &n, 0),
              kCryptoStatusInvalidBufferSize);
    EXPECT_EQ(CryptoDestroyKey(key), kCryptoStatusSuccess);
    for (uint8_t b : object) EXPECT_EQ(b, 0);
  }
  CryptoKeyHandle* key = nullptr;
  // AES keys are 16, 24 or 32 bytes, so a length of 20 has to be refused. No key is made, and none
  // is destroyed afterwards.
  const uint8_t twenty[20] = {};
  EXPECT_EQ(CryptoGenerateSymmetricKey(a, &key, object.data(), static_cast<uint32_t>(object.size()),
                                       twenty, 20),
            kCryptoStatusInvalidParameter);
  CryptoCloseAlgorithmProvider(a);
}

TEST(CryptoProviderTest, UnknownNamesFailWithAStatus) {
  CryptoAlgorithm* a = nullptr;
  EXPECT_EQ(CryptoOpenAlgorithmProvider(&a, "MD5"), kCryptoStatusNotFound);
  // A failed open leaves the caller's pointer null, so there is nothing to close before the
  // variable is used again.
  EXPECT_EQ(a, nullptr);
  ASSERT_EQ(CryptoOpenAlgorithmProvider(&a, kCryptoAlgorithmSha256), kCryptoStatusSuccess);
  uint32_t value = 0, written = 0;
  EXPECT_EQ(CryptoGetProperty(a, "KeyStrength", reinterpret_cast<uint8_t*>(&value), 4, &written),
            kCryptoStatusNotSupported);
  // The block length is a known name that the AES test reads successfully, but a SHA-256 handle
  // refuses it: support depends on the algorithm as well as the name.
  EXPECT_EQ(CryptoGetProperty(a, kCryptoPropertyBlockLength, reinterpret_cast<uint8_t*>(&value), 4,
                              &written),
            kCryptoStatusNotSupported);
  CryptoCloseAlgorithmProvider(a);
  ASSERT_EQ(CryptoOpenAlgorithmProvider(&a, kCryptoAlgorithmRng), kCryptoStatusSuccess);
  std::vector<uint8_t> r1(4096), r2(4096);
  EXPECT_EQ(CryptoGenRandom(a, r1.data(), 4096), kCryptoStatusSuccess);
  EXPECT_EQ(CryptoGenRandom(a, r2.data(), 4096), kCryptoStatusSuccess);
  // Two independent draws of 4096 bytes match with a chance of 1 in 2^32768, so equal buffers mean
  // that the generator repeats itself.
  EXPECT_NE(r1, r2);
  CryptoCloseAlgorithmProvider(a);
}

}  // namespace
}  // namespace kyx::platform
