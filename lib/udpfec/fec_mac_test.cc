// The authentication field against Python's hmac over the same bytes.
#include "lib/udpfec/fec_mac.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/misc/testing/python_peer.h"
#include "lib/ssl/ssl_loader.h"
#include "lib/udpfec/fec_format.h"

namespace {

using kyx::testing::PythonPerInput;
using kyx::testing::ToHex;

// Checks the 16-byte FEC authentication field by pushing seeded, repeatable bytes through a keyed
// state and comparing the result as hex. The suite loads the SSL libraries once, before its first
// test. Each test then initialises a state, computes over header and payload through one shared
// helper, and frees the state if initialisation succeeded. Expected values come from Python's
// hmac, from a fixed all-zero field, or from a second state that has seen no earlier message.
class FECMacTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SSLLoadSharedLibraries(nullptr); }
};

std::vector<uint8_t> Seeded(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::string Mac(FECMacState* mac, const std::vector<uint8_t>& header,
                const std::vector<uint8_t>& payload) {
  uint8_t out[16];
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a string.
  EXPECT_TRUE(FECSocketComputeMac(mac, header.data(), header.size(),
                                  payload.empty() ? nullptr : payload.data(), payload.size(), out));
  return ToHex(std::string(reinterpret_cast<char*>(out), 16));
}

TEST_F(FECMacTest, EqualsPythonHmac) {
  struct Case {
    uint32_t algo;
    std::vector<uint8_t> key, header, payload;
  };
  std::vector<Case> cases;
  uint32_t seed = 1;
  for (uint32_t algo = 0; algo <= 4; ++algo) {
    for (size_t keyLength : {1, 16, 32}) {
      for (size_t payloadLength : {0, 1156}) {
        // Braced initialisers run left to right, so the seeds are used in a fixed order and a
        // failing index names the same bytes on every run.
        cases.push_back({algo, Seeded(keyLength, seed++), Seeded(kFECHeaderSize, seed++),
                         Seeded(payloadLength, seed++)});
      }
    }
  }
  std::vector<std::string> inputs, ours;
  for (Case& c : cases) {
    // Layout the script parses: digest number, key length, key, then header and payload joined.
    // One length byte is enough for keys of up to 32 bytes.
    std::string in(1, static_cast<char>(c.algo));
    in += static_cast<char>(c.key.size());
    in.append(c.key.begin(), c.key.end());
    in.append(c.header.begin(), c.header.end());
    in.append(c.payload.begin(), c.payload.end());
    inputs.push_back(in);
    FECMacState mac;
    ASSERT_TRUE(FECMac_Init(&mac, c.key.data(), c.key.size(), c.algo));
    ours.push_back(Mac(&mac, c.header, c.payload));
    FECMac_Free(&mac);
  }
  const auto lines = PythonPerInput(
      "algo, n = b[0], b[1]\n"
      "key, rest = b[2:2 + n], b[2 + n:]\n"
      "print(hmac.new(key, rest, ['sha1', 'sha224', 'sha256', 'sha384', "
      "'sha512'][algo]).digest()[:16].hex())",
      inputs, "hmac");
  // Must stop here on a mismatch, since the loop below indexes both lists by case.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ours[i], lines[i]) << i;
}

TEST_F(FECMacTest, NoKeyGivesZeros) {
  FECMacState mac;
  ASSERT_TRUE(FECMac_Init(&mac, nullptr, 0, 2));
  // 16 zero bytes print as 32 hex digits.
  EXPECT_EQ(Mac(&mac, Seeded(28, 1), Seeded(100, 2)), std::string(32, '0'));
  FECMac_Free(&mac);
}

TEST_F(FECMacTest, RefusesBadKeysAndDigests) {
  const auto key = Seeded(33, 1);
  FECMacState mac;
  EXPECT_FALSE(FECMac_Init(&mac, key.data(), 33, 2));
  // The struct starts uninitialised, so a refused call must itself set ctx to null.
  EXPECT_EQ(mac.ctx, nullptr);
  // Only 32 of the 33 bytes are passed, so the digest number 5 is the sole reason for refusal.
  EXPECT_FALSE(FECMac_Init(&mac, key.data(), 32, 5));
  EXPECT_EQ(mac.ctx, nullptr);
}

TEST_F(FECMacTest, OneContextCarriesNothingOver) {
  const auto key = Seeded(32, 5);
  FECMacState shared;
  ASSERT_TRUE(FECMac_Init(&shared, key.data(), key.size(), 2));
  for (uint32_t i = 0; i < 300; ++i) {
    const auto header = Seeded(kFECHeaderSize, 100 + i);
    // Every third payload is empty and the others grow, for example 4 bytes at i = 1 and 898 at i
    // = 299, so state left from a different length would show.
    const auto payload = Seeded(i % 3 == 0 ? 0 : 1 + i * 3, 1000 + i);
    FECMacState fresh;
    ASSERT_TRUE(FECMac_Init(&fresh, key.data(), key.size(), 2));
    ASSERT_EQ(Mac(&shared, header, payload), Mac(&fresh, header, payload)) << i;
    FECMac_Free(&fresh);
  }
  FECMac_Free(&shared);
}

}  // namespace
