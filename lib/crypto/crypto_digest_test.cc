/*
 * Tests the hash, HMAC, key derivation and random functions of the crypto layer. Three helpers,
 * Hash, Mac and Derive, run a descriptor through its whole life cycle and return lowercase hex, so
 * results compare directly with published vectors and with what Python prints. The later tests
 * call descriptors directly to check what the helpers hide: truncated output, null output
 * pointers, refused lengths and a failing random source. State objects belong to one computation
 * each, while the descriptors are shared constants, which the thread test relies on.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/crypto_error.h"
#include "lib/crypto/crypto_hash.h"
#include "lib/crypto/crypto_hmac.h"
#include "lib/crypto/crypto_kdf.h"
#include "lib/crypto/crypto_random.h"
#include "lib/misc/testing/python_peer.h"
#include "lib/ssl/ssl_state.h"
#include "lib/ssl/ssl_wrappers.h"
#include "lib/ssl/testing/tls_test_support.h"

namespace {

using kyx::testing::ToHex;

// Feeds data in pieces of chunk bytes, so 10 bytes with chunk 4 go in as 4, 4 and 2. With the
// default SIZE_MAX the first step already passes the end, giving a single update. Empty data skips
// the loop and tests init followed directly by final. chunk must not be 0, or the loop would not
// advance.
std::string Hash(const CryptoHash* hash, const std::string& data, size_t chunk = SIZE_MAX) {
  CryptoHashState state;
  EXPECT_EQ(hash->init(hash, &state), CRYPTO_ERROR_SUCCESS);
  for (size_t i = 0; i < data.size(); i += chunk) {
    const size_t n = std::min(chunk, data.size() - i);
    EXPECT_EQ(hash->update(&state, data.data() + i, n), CRYPTO_ERROR_SUCCESS);
    // An empty update between pieces must not change the digest.
    EXPECT_EQ(hash->update(&state, data.data(), 0), CRYPTO_ERROR_SUCCESS);
  }
  std::string digest(hash->digestSize, '\0');
  EXPECT_EQ(hash->final(&state, digest.data()), CRYPTO_ERROR_SUCCESS);
  // final has to release the context and clear the pointer, so the state holds nothing afterwards.
  EXPECT_EQ(state.context, nullptr);
  return ToHex(digest);
}

// The buffer is sized from the descriptor, so a truncated variant returns a shorter string: 16
// bytes, or 32 hex digits, for HMAC-SHA-1-128.
std::string Mac(const CryptoHMAC* hmac, const std::string& key, const std::string& data) {
  CryptoHMACState state;
  EXPECT_EQ(hmac->init(hmac, &state, key.data(), key.size()), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(hmac->update(&state, data.data(), data.size()), CRYPTO_ERROR_SUCCESS);
  std::string mac(hmac->outputSize, '\0');
  EXPECT_EQ(hmac->final(&state, mac.data()), CRYPTO_ERROR_SUCCESS);
  return ToHex(mac);
}

// size counts raw bytes, so the returned string has twice as many characters. Password and salt go
// in with explicit lengths, which lets them contain NUL bytes.
std::string Derive(const CryptoKDF* kdf, uint32_t iterations, const std::string& password,
                   const std::string& salt, size_t size) {
  std::string out(size, '\0');
  EXPECT_EQ(kdf->derive(iterations, password.data(), password.size(), salt.data(), salt.size(),
                        out.data(), out.size()),
            CRYPTO_ERROR_SUCCESS);
  return ToHex(out);
}

class CryptoDigestTest : public ::testing::Test {
 protected:
  void TearDown() override { SSL_Exit(); }
  kyx::testing::TlsTestFolder folder_;
};

// 56 characters, or 448 bits. With the 0x80 byte and the 8-byte length, padding needs 65 bytes,
// one more than a 64-byte block, so the hash must process a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST_F(CryptoDigestTest, HashKnownAnswers) {
  // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding fills a block of its own.
  const std::string million(1000000, 'a');
  struct Case {
    const CryptoHash* hash;
    std::string data;
    const char* digest;
  } cases[] = {
      {&kCryptoHashSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {&kCryptoHashSHA1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {&kCryptoHashSHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {&kCryptoHashSHA256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {&kCryptoHashSHA256, k448,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {&kCryptoHashSHA256, million,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hash(c.hash, c.data), c.digest) << c.hash->name << " " << c.data.size();
    // Byte by byte and in odd pieces, with empty updates between: the same.
    if (c.data.size() < 1000) {
      // Limited to short inputs, since single bytes would mean a million updates, and as many
      // empty ones, for the long case.
      EXPECT_EQ(Hash(c.hash, c.data, 1), c.digest);
    }
    // 4093 is not a multiple of 64 (63 * 64 + 61), so pieces of the long input keep ending inside
    // a block and the hash must carry the rest over. Short inputs pass through as one piece.
    EXPECT_EQ(Hash(c.hash, c.data, 4093), c.digest);
  }
}

TEST_F(CryptoDigestTest, HmacKnownAnswers) {
  // The 80- and 131-byte keys exceed the 64-byte block, so HMAC must first hash them down. The
  // shorter keys are zero-padded instead.
  const std::string key20(20, '\x0b'), keyAA20(20, '\xaa'), keyAA80(80, '\xaa'),
      keyAA131(131, '\xaa');
  const std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    const CryptoHMAC* hmac;
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      // RFC 2202
      {&kCryptoHMACSHA1, key20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {&kCryptoHMACSHA1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {&kCryptoHMACSHA1, keyAA20, std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {&kCryptoHMACSHA1, keyAA80, large, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {&kCryptoHMACSHA1_128, key20, "Hi There", "b617318655057264e28bc0b6fb378c8e"},
      {&kCryptoHMACSHA1_128, keyAA80, large, "aa4ae5e15272d00e95705637ce8a3b55"},
      // RFC 4231
      {&kCryptoHMACSHA256, key20, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {&kCryptoHMACSHA256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {&kCryptoHMACSHA256, keyAA131, large,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mac(c.hmac, c.key, c.data), c.mac) << c.hmac->name << " " << c.data;
  }
}

// Covers output lengths around the digest size: 20 bytes is one SHA-1 block, 25 needs a second
// block cut to 5 bytes, and 64 is two full SHA-256 blocks.
TEST_F(CryptoDigestTest, Pbkdf2KnownAnswers) {
  // RFC 6070 (without its 16,777,216-iteration case)
  EXPECT_EQ(Derive(&kCryptoKDFPBKDF2SHA1, 1, "password", "salt", 20),
            "0c60c80f961f0e71f3a9b524af6012062fe037a6");
  EXPECT_EQ(Derive(&kCryptoKDFPBKDF2SHA1, 2, "password", "salt", 20),
            "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  EXPECT_EQ(Derive(&kCryptoKDFPBKDF2SHA1, 4096, "password", "salt", 20),
            "4b007901b765489abead49d926f721d065a429c1");
  EXPECT_EQ(Derive(&kCryptoKDFPBKDF2SHA1, 4096, "passwordPASSWORDpassword",
                   "saltSALTsaltSALTsaltSALTsaltSALTsalt", 25),
            "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
  // The explicit lengths are needed because a plain literal would end at the NUL, turning the
  // password into "pass".
  EXPECT_EQ(Derive(&kCryptoKDFPBKDF2SHA1, 4096, std::string("pass\0word", 9),
                   std::string("sa\0lt", 5), 16),
            "56fa6aa75548099dcc37d7f03425e0c3");
  // RFC 7914, section 11
  EXPECT_EQ(Derive(&kCryptoKDFPBKDF2SHA256, 1, "passwd", "salt", 64),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(Derive(&kCryptoKDFPBKDF2SHA256, 80000, "Password", "NaCl", 64),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

// Compares six results per input with Python's hashlib and hmac, using keys of 0 to 200 bytes and
// messages of up to 65,536 bytes. The fixed seed keeps the inputs the same from run to run.
TEST_F(CryptoDigestTest, RandomInputsAgreeWithPython) {
  std::mt19937 random(20261226);
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 40; ++i) {
    std::string key(random() % 201, '\0'), message(random() % 65537, '\0');
    for (char& c : key) c = static_cast<char>(random());
    for (char& c : message) c = static_cast<char>(random());
    // Guarantees one empty message. It is cleared after its bytes are drawn, so the random
    // sequence for the later inputs stays the same.
    if (i == 0) message.clear();
    pairs.emplace_back(key, message);
    // Python gets one byte string per input, so the key length goes in front as two big-endian
    // bytes: a 200-byte key starts with 00 c8. The script reads that prefix to split key from
    // message.
    inputs.push_back(
        std::string{static_cast<char>(key.size() >> 8), static_cast<char>(key.size())} + key +
        message);
  }
  const std::vector<std::string> python = kyx::testing::PythonPerInput(
      "n = int.from_bytes(b[:2], 'big'); k = b[2:2 + n]; m = b[2 + n:]\n"
      "print(hashlib.sha1(m).hexdigest(), hashlib.sha256(m).hexdigest(),\n"
      "      hmac.new(k, m, 'sha1').hexdigest(), hmac.new(k, m, 'sha256').hexdigest(),\n"
      "      hashlib.pbkdf2_hmac('sha256', k, m[:64], 3, 40).hex(),\n"
      "      hashlib.pbkdf2_hmac('sha1', k, m[:64], 2, 33).hex())",
      inputs, "hashlib, hmac");
  ASSERT_EQ(python.size(), inputs.size()) << "python3 with hashlib and hmac is part of the set-up";
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [key, message] = pairs[i];
    // Order, separators and parameters must match the Python print call, because the whole line is
    // compared as one string. The lengths 40 and 33 end inside a second block (32 + 8 and 20 +
    // 13). substr(0, 64) and m[:64] both accept messages shorter than 64 bytes.
    const std::string ours =
        Hash(&kCryptoHashSHA1, message) + " " + Hash(&kCryptoHashSHA256, message, 1000) + " " +
        Mac(&kCryptoHMACSHA1, key, message) + " " + Mac(&kCryptoHMACSHA256, key, message) + " " +
        Derive(&kCryptoKDFPBKDF2SHA256, 3, key, message.substr(0, 64), 40) + " " +
        Derive(&kCryptoKDFPBKDF2SHA1, 2, key, message.substr(0, 64), 33);
    EXPECT_EQ(ours, python[i]) << i;
  }
}

TEST_F(CryptoDigestTest, TruncatedHmacWritesSixteenBytes) {
  CryptoHMACState state;
  ASSERT_EQ(kCryptoHMACSHA1_128.init(&kCryptoHMACSHA1_128, &state, "k", 1), CRYPTO_ERROR_SUCCESS);
  // Eight bytes longer than the truncated MAC. A full 20-byte SHA-1 result would overwrite bytes
  // 16 to 19 and be caught by the fill pattern.
  unsigned char out[24];
  memset(out, 0x5a, sizeof out);
  ASSERT_EQ(kCryptoHMACSHA1_128.final(&state, out), CRYPTO_ERROR_SUCCESS);
  for (size_t i = 16; i < sizeof out; ++i) EXPECT_EQ(out[i], 0x5a) << i;
  // A null output only ends the object.
  ASSERT_EQ(kCryptoHMACSHA256.init(&kCryptoHMACSHA256, &state, "", 0), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(kCryptoHMACSHA256.final(&state, nullptr), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(state.context, nullptr);
  // Plain hashes follow the same rule: final without an output pointer succeeds and still clears
  // the context.
  CryptoHashState hashState;
  ASSERT_EQ(kCryptoHashSHA1.init(&kCryptoHashSHA1, &hashState), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(kCryptoHashSHA1.final(&hashState, nullptr), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(hashState.context, nullptr);
}

// Lookups must return the address of the global descriptor itself, so callers may compare
// pointers. Matching is case-sensitive.
TEST_F(CryptoDigestTest, DescriptorsNamesAndCodes) {
  EXPECT_EQ(CryptoHash_FromString("SHA-1"), &kCryptoHashSHA1);
  EXPECT_EQ(CryptoHash_FromString("SHA-256"), &kCryptoHashSHA256);
  EXPECT_EQ(CryptoHash_FromString("sha-256"), nullptr);
  EXPECT_EQ(CryptoHMAC_FromString("HMAC-SHA-1-128"), &kCryptoHMACSHA1_128);
  EXPECT_EQ(CryptoKDF_FromString("PBKDF2-HMAC-SHA-256"), &kCryptoKDFPBKDF2SHA256);
  EXPECT_EQ(kCryptoHashSHA1.blockSize, 64u);
  EXPECT_EQ(kCryptoHashSHA256.digestSize, 32u);
  EXPECT_EQ(kCryptoHashSHA1.unused1(), CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(kCryptoHashSHA256.unused2(), CRYPTO_ERROR_INVALID_OPERATION);
  // These are OpenSSL's NIDs for SHA-1 and SHA-256, which the signing code passes to OpenSSL. A
  // hash that cannot be used for signatures gives -1.
  EXPECT_EQ(CryptoHash_SignatureDigestId(&kCryptoHashSHA1), 64);
  EXPECT_EQ(CryptoHash_SignatureDigestId(&kCryptoHashSHA256), 672);
  // The comparison includes the NUL: a longer name is another hash.
  const CryptoHash longer = {"SHA-256x", 64, 32, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(CryptoHash_SignatureDigestId(&longer), -1);
  // The text table is indexed by error code, so entry n must carry code n. An entry added out of
  // order fails here. The prefix compared is 19 characters long.
  for (int code = 0; code <= 12; ++code) {
    EXPECT_EQ(kCryptoErrorTexts[code].code, code);
    EXPECT_EQ(strncmp(kCryptoErrorTexts[code].text, "@&!*@*@(msg.crypto.", 19), 0);
  }
  EXPECT_STREQ(CryptoError_ToMsgString(CRYPTO_ERROR_BAD_BUFFER_SIZE),
               "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size");
}

// The stated password length is one more than an int can hold, while the array has a single byte.
// The addition is done in size_t, so it does not overflow.
TEST_F(CryptoDigestTest, Pbkdf2RefusesLengthsBeyondInt) {
  unsigned char out[16];
  memset(out, 0x77, sizeof out);
  const char password[1] = {'p'};
  // The length is never read past: the refusal comes first.
  EXPECT_EQ(kCryptoKDFPBKDF2SHA1.derive(1, password, size_t{INT_MAX} + 1, "s", 1, out, sizeof out),
            CRYPTO_ERROR_BAD_BUFFER_SIZE);
  // A refused derivation zeroes the output, so a caller that ignores the error does not go on with
  // old buffer contents.
  for (unsigned char c : out) EXPECT_EQ(c, 0);
}

// Stands in for RAND_bytes. It writes to the buffer and still returns 0, so the test can see
// whether such bytes reach the caller.
int FailingRandBytes(unsigned char* buffer, int size) {
  memset(buffer, 0xAB, static_cast<size_t>(size));
  return 0;
}

TEST_F(CryptoDigestTest, RandomBytes) {
  std::string a(1 << 20, '\0'), b(1 << 20, '\0');
  ASSERT_EQ(CryptoRandom_GetBytes(a.data(), a.size()), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoRandom_GetBytes(b.data(), b.size()), CRYPTO_ERROR_SUCCESS);
  EXPECT_NE(a, b);
  // Rules out a buffer filled with one repeated byte, which comparing a with b alone would miss.
  EXPECT_NE(a.find_first_not_of(a[0]), std::string::npos);
  EXPECT_EQ(kCryptoRandomDefault.addSeed("seed", 4), CRYPTO_ERROR_SUCCESS);

  // The function table is shared by the whole process, so the real pointer is saved here and put
  // back before the results are checked. Otherwise later tests would draw from the failing stub.
  void* real = ossl::detail::gEntries[ossl::detail::k_RAND_bytes].load();
  ossl::SetEntry(ossl::detail::k_RAND_bytes, reinterpret_cast<void*>(&FailingRandBytes));
  std::string c(4096, 'x');
  const CryptoError failed = CryptoRandom_GetBytes(c.data(), c.size());
  ossl::SetEntry(ossl::detail::k_RAND_bytes, real);
  EXPECT_EQ(failed, CRYPTO_ERROR_OPERATION_FAILED);
  // Neither the original 'x' nor the stub's 0xAB may remain: a failed request returns a zeroed
  // buffer.
  EXPECT_EQ(c, std::string(4096, '\0'));
}

TEST_F(CryptoDigestTest, EightThreadsWithTheirOwnObjects) {
  // Expected values are computed before the threads start, so they come from a run without
  // concurrency.
  const std::string expected = Mac(&kCryptoHMACSHA256, "key", k448);
  const std::string expectedHash = Hash(&kCryptoHashSHA256, k448);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (Mac(&kCryptoHMACSHA256, "key", k448) != expected) ++mismatches;
        if (Hash(&kCryptoHashSHA256, k448) != expectedHash) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
