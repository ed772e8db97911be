// The RUVO gateway's admission check against Python's hmac: only datagrams
// of the session's label whose authentication field is the session's HMAC
// pass, and they name the agent's port.
#include "hosts/jex/ruvo_gateway.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/misc/testing/python_peer.h"

namespace kyx::jex {
namespace {

// Lays out 16 zero bytes for the authentication field, a 28-byte header and then the payload, 44
// bytes plus the payload in all. The tag fills the header's first four bytes, high byte first, so
// 0xC0DE10E1 becomes C0 DE 10 E1; the rest of the header is filler.
std::string Datagram(uint32_t tag, const std::string& payload) {
  std::string d(16, '\0');
  std::string header(28, '\x11');
  header[0] = static_cast<char>(tag >> 24);
  header[1] = static_cast<char>(tag >> 16);
  header[2] = static_cast<char>(tag >> 8);
  header[3] = static_cast<char>(tag);
  return d + header + payload;
}

TEST(RuvoGatewayTest, AdmitsOnlyTheSessionsAuthenticatedDatagrams) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const uint32_t label = 0xC0DE0000u;
  const struct {
    const char* label;
    const char* digest;
    uint32_t tag;
    std::string payload;
    // The header starts at byte 16 and the payload at 44, so index 3 hits the authentication
    // field, 30 the header's byte 14 and 60 the payload's byte 16.
    int corrupt;  // byte index flipped after signing, -1 none
    bool admitted;
    // Refused rows expect 0, the value the variable starts with, so a refusal must not leave a
    // port behind.
    uint16_t port;
  } cases[] = {
      {"sha256", "sha256", label | 4321, std::string(100, 'p'), -1, true, 4321},
      {"sha512", "sha512", label | 80, "", -1, true, 80},
      {"sha1", "sha1", label | 7, "x", -1, true, 7},
      {"another session's label", "sha256", 0xC0DF0000u | 4321, "p", -1, false, 0},
      {"port 0", "sha256", label, "p", -1, false, 0},
      {"payload changed", "sha256", label | 4321, std::string(50, 'q'), 60, false, 0},
      {"header changed", "sha256", label | 4321, "q", 30, false, 0},
      {"mac changed", "sha256", label | 4321, "q", 3, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string d = Datagram(c.tag, c.payload);
    // Python signs everything after the first 16 bytes and keeps the first 16 bytes of the digest,
    // printed as 32 hex digits. The rows with a wrong label or port 0 are signed correctly too, so
    // their refusal comes from the tag alone.
    std::string body = std::string("print(hmac.new(b'") + key + "', b[16:], '" + c.digest +
                       "').digest()[:16].hex())";
    std::vector<std::string> macs = kyx::testing::PythonPerInput(body, {d}, "hmac");
    ASSERT_EQ(macs.size(), 1u);
    for (size_t i = 0; i < 16; ++i) {
      d[i] = static_cast<char>(std::stoi(macs[0].substr(2 * i, 2), nullptr, 16));
    }
    if (c.corrupt >= 0) d[static_cast<size_t>(c.corrupt)] ^= 0x01;
    RuvoGateway gateway;
    std::string error;
    // The label's low half is set to 0x9999 while the tags carry ports such as 4321 there, so a
    // comparison of more than the high 16 bits would refuse the good rows.
    ASSERT_TRUE(gateway.Start(0, label | 0x9999, reinterpret_cast<const uint8_t*>(key.data()),
                              static_cast<uint32_t>(key.size()), c.digest, &error))
        << error;
    uint16_t port = 0;
    EXPECT_EQ(gateway.Admit(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &port),
              c.admitted);
    EXPECT_EQ(port, c.port);
    // One byte short of the header is never a datagram.
    EXPECT_FALSE(gateway.Admit(reinterpret_cast<const uint8_t*>(d.data()), 43, &port));
  }
}

// The last Start reuses the object after three failed ones, so a failure must leave it able to
// start. Asking for port 0 must then yield the real port number.
TEST(RuvoGatewayTest, RefusesWhatItCannotCheck) {
  RuvoGateway gateway;
  std::string error;
  const uint8_t key[4] = {1, 2, 3, 4};
  EXPECT_FALSE(gateway.Start(0, 0, key, sizeof key, "md5", &error));
  EXPECT_FALSE(gateway.Start(0, 0, key, 0, "sha256", &error));
  EXPECT_FALSE(gateway.Start(0, 0, nullptr, 4, "sha256", &error));
  EXPECT_TRUE(gateway.Start(0, 0, key, sizeof key, "sha256", &error)) << error;
  EXPECT_NE(gateway.port(), 0);
}

}  // namespace
}  // namespace kyx::jex
