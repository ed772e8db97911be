/*
 * Checks the registry without sockets or waiting: owners are plain numbers and deadlines are fixed
 * points in time handed in by the test. A second part encodes one good request, damages it in one
 * place per case, and checks what the decoder accepts and what it says when it refuses.
 */
#include "hosts/priv/privd_registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hosts/priv/privd_wire.h"

namespace kyx::priv {
namespace {

// `id` must hold at least kAuthIdLength bytes, as memcpy does not stop at a terminator. `ttlMs`
// counts from the clock's zero point, not from the present, so a test chooses its own `now` on the
// same scale.
Registration Make(uint32_t pid, uint32_t handle, const char* id, int ttlMs, int owner) {
  Registration r;
  r.pid = pid;
  r.handle = handle;
  std::memcpy(r.authId, id, kAuthIdLength);
  r.deadline = Clock::time_point{} + std::chrono::milliseconds(ttlMs);
  r.owner = owner;
  return r;
}

const uint8_t* Id(const char* text) {
  return reinterpret_cast<const uint8_t*>(text);
}

TEST(PrivdRegistryTest, MatchesOnceAndOnlyItsOwnId) {
  Registry registry;
  ASSERT_EQ(registry.Add(Make(10, 1, "AAAAAAAA", 100, 3)), Registry::AddResult::kAdded);
  ASSERT_EQ(registry.Add(Make(10, 2, "BBBBBBBB", 100, 4)), Registry::AddResult::kAdded);
  // The two misses differ from the stored id in its last and its first byte, so a comparison that
  // skipped either end would show here.
  EXPECT_FALSE(registry.TakeMatch(Id("AAAAAAAB")));  // one byte off
  EXPECT_FALSE(registry.TakeMatch(Id("BAAAAAAA")));
  auto r = registry.TakeMatch(Id("BBBBBBBB"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->handle, 2u);
  EXPECT_EQ(r->owner, 4);
  EXPECT_FALSE(registry.TakeMatch(Id("BBBBBBBB")));  // replayed
  // The entry for handle 1 is still there: neither a miss nor another entry's match removes it.
  EXPECT_EQ(registry.size(), 1u);
}

TEST(PrivdRegistryTest, RefusesASecondEntryForAHandleOrAnId) {
  Registry registry;
  ASSERT_EQ(registry.Add(Make(10, 1, "AAAAAAAA", 100, 3)), Registry::AddResult::kAdded);
  EXPECT_EQ(registry.Add(Make(10, 1, "CCCCCCCC", 100, 5)), Registry::AddResult::kDuplicateHandle);
  // Handle 1 is free for process 11, since handles are told apart per process; the id alone
  // clashes.
  EXPECT_EQ(registry.Add(Make(11, 1, "AAAAAAAA", 100, 5)), Registry::AddResult::kDuplicateAuthId);
  // This pid, handle and id were each part of a refused call above, so success shows that a
  // refusal stores nothing.
  EXPECT_EQ(registry.Add(Make(11, 1, "CCCCCCCC", 100, 5)), Registry::AddResult::kAdded);
}

TEST(PrivdRegistryTest, ExpiresByDeadlineAndDropsByOwner) {
  Registry registry;
  registry.Add(Make(1, 1, "11111111", 300, 7));
  registry.Add(Make(1, 2, "22222222", 100, 8));
  registry.Add(Make(1, 3, "33333333", 200, 9));
  EXPECT_EQ(registry.NextDeadline(), Clock::time_point{} + std::chrono::milliseconds(100));
  // At 200 the deadlines 100 and 200 are both due, as an equal deadline counts as expired; 300
  // stays, which leaves owner 7 for the check below.
  auto expired = registry.TakeExpired(Clock::time_point{} + std::chrono::milliseconds(200));
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_FALSE(registry.TakeByOwner(8));
  ASSERT_TRUE(registry.TakeByOwner(7));
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(registry.NextDeadline());
}

TEST(PrivdWireTest, RequestReader) {
  Request tcp;
  tcp.pid = 42;
  tcp.handle = 7;
  tcp.ttlMs = 5000;
  std::memcpy(tcp.authId, "ABCDEFGH", kAuthIdLength);
  uint8_t good[kRequestSize];
  EncodeRequest(tcp, good);

  struct Case {
    const char* name;
    size_t offset;  // byte to change, or kRequestSize for none
    uint8_t value;
    size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"as encoded", kRequestSize, 0, kRequestSize, true},
      {"short", kRequestSize, 0, kRequestSize - 1, false},
      {"empty", kRequestSize, 0, 0, false},
      {"bad magic", 0, 0, kRequestSize, false},
      {"type 0", 4, 0, kRequestSize, false},
      {"type 3", 4, 3, kRequestSize, false},
      {"UDP", 4, 2, kRequestSize, true},
  };
  for (const Case& c : cases) {
    uint8_t packet[kRequestSize + 1] = {};
    std::memcpy(packet, good, kRequestSize);
    if (c.offset < kRequestSize) packet[c.offset] = c.value;
    Request out;
    std::string why;
    EXPECT_EQ(DecodeRequest(packet, c.size, &out, &why), c.ok) << c.name;
    if (!c.ok) {
      // The daemon logs this text when it drops a requester, so a refusal needs a reason.
      EXPECT_FALSE(why.empty()) << c.name;
    } else {
      EXPECT_EQ(out.pid, 42u) << c.name;
      EXPECT_EQ(out.handle, 7u) << c.name;
      EXPECT_EQ(std::memcmp(out.authId, "ABCDEFGH", kAuthIdLength), 0) << c.name;
    }
  }
  // Without a time to live a TCP registration would never wait; a UDP
  // request has none.
  tcp.ttlMs = 0;
  EncodeRequest(tcp, good);
  Request out;
  std::string why;
  EXPECT_FALSE(DecodeRequest(good, kRequestSize, &out, &why));
  // The reason ends up in the daemon's log, so it must not repeat the auth id.
  EXPECT_EQ(why.find("ABCDEFGH"), std::string::npos);
  tcp.type = RequestType::kUdp;
  EncodeRequest(tcp, good);
  EXPECT_TRUE(DecodeRequest(good, kRequestSize, &out, &why));
}

}  // namespace
}  // namespace kyx::priv
