/*
 * Exercises the map through its public calls and also reads its fields, so layout, capacity and
 * count are checked along with the results. Fixed cases cover rounding, growth, reuse of deleted
 * entries, collisions, clearing and zero capacity; the last test compares a long random run with
 * std::map. The local Djb2 repeats the map's own hash, which lets the tests predict a home slot
 * and confirm a collision.
 */
#include "lib/hashMap/hash_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

uint32_t Djb2(const void* key, size_t size) {
  const auto* b = static_cast<const unsigned char*>(key);
  uint32_t h = 5381;
  for (size_t i = 0; i < size; ++i) h = h * 33 + b[i];
  return h;
}

TEST(HashMapTest, LayoutFollowsTheRoundedSizes) {
  HashMap* map = HashMap_Alloc(4, 6, 3);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->capacity, 8u);
  // The key's 6 bytes round up to 8 and the value's 3 to 4, so the value starts at 8 + 8 = 16 and
  // an entry takes 20 bytes.
  EXPECT_EQ(map->loadFactor, 2u);
  EXPECT_EQ(map->keyOffset, 8u);
  EXPECT_EQ(map->dataOffset, 16u);
  EXPECT_EQ(map->entrySize, 20u);
  HashMap_Free(map);
  EXPECT_EQ(HashMap_Alloc(0x80000000u, 4, 4), nullptr);  // 2n does not fit
  // Rounding this key size up to a multiple of 4 would wrap, so it is refused before anything is
  // allocated.
  EXPECT_EQ(HashMap_Alloc(4, SIZE_MAX - 1, 4), nullptr);
}

TEST(HashMapTest, GrowsWhenHalfFull) {
  HashMap* map = HashMap_Alloc(4, sizeof(uint32_t), sizeof(uint64_t));
  // Before these four insertions twice the count is 0, 2, 4 and 6, each below 8, so the array
  // stays; the fifth meets 8 >= 8 and doubles it.
  for (uint32_t k = 0; k < 4; ++k) {
    uint64_t v = k * 10;
    ASSERT_TRUE(HashMap_Put(map, &k, &v));
  }
  EXPECT_EQ(map->capacity, 8u);
  uint32_t fifth = 4;
  uint64_t v = 40;
  ASSERT_TRUE(HashMap_Put(map, &fifth, &v));
  EXPECT_EQ(map->capacity, 16u);
  EXPECT_EQ(map->count, 5u);
  for (uint32_t k = 0; k < 5; ++k) {
    void* got = HashMap_Get(map, &k);
    ASSERT_NE(got, nullptr);
    uint64_t stored;
    // The value sits at offset 12 of an entry and is only 4-byte aligned, so it is copied out and
    // not read through a uint64_t pointer.
    memcpy(&stored, got, sizeof stored);
    EXPECT_EQ(stored, k * 10);
  }
  HashMap_Free(map);
}

TEST(HashMapTest, OverwriteRemoveAndReuse) {
  HashMap* map = HashMap_Alloc(8, 4, 4);
  uint32_t k = 7, a = 1, b = 2;
  ASSERT_TRUE(HashMap_Put(map, &k, &a));
  ASSERT_TRUE(HashMap_Put(map, &k, &b));
  EXPECT_EQ(map->count, 1u);
  EXPECT_EQ(memcmp(HashMap_Get(map, &k), &b, 4), 0);
  EXPECT_TRUE(HashMap_Remove(map, &k));
  EXPECT_FALSE(HashMap_Remove(map, &k));
  EXPECT_EQ(HashMap_Get(map, &k), nullptr);
  EXPECT_EQ(map->count, 0u);
  // Putting it again reuses the deleted entry at its home slot.
  ASSERT_TRUE(HashMap_Put(map, &k, &a));
  // The map holds no other key, so key 7 must sit exactly at its home slot; a new entry further
  // along would mean the deleted one was passed over.
  auto* home =
      static_cast<unsigned char*>(map->entries) + (Djb2(&k, 4) % map->capacity) * map->entrySize;
  EXPECT_EQ(static_cast<unsigned char*>(HashMap_Get(map, &k)), home + map->dataOffset);
  HashMap_Free(map);
}

TEST(HashMapTest, CollidingHashesAreBothFound) {
  // djb2 of two bytes: 33 * (5381 * 33 + b0) + b1; (b0, b1 + 33) and
  // (b0 + 1, b1) collide.
  unsigned char k1[2] = {'a', 'A' + 33};
  // 33 * 97 + 98 and 33 * 98 + 65 are both 3299, so the two hashes are equal and only the key
  // bytes tell the entries apart.
  unsigned char k2[2] = {'b', 'A'};
  ASSERT_EQ(Djb2(k1, 2), Djb2(k2, 2));
  HashMap* map = HashMap_Alloc(2, 2, 4);
  uint32_t v1 = 111, v2 = 222;
  ASSERT_TRUE(HashMap_Put(map, k1, &v1));
  ASSERT_TRUE(HashMap_Put(map, k2, &v2));
  EXPECT_EQ(memcmp(HashMap_Get(map, k1), &v1, 4), 0);
  EXPECT_EQ(memcmp(HashMap_Get(map, k2), &v2, 4), 0);
  HashMap_Free(map);
}

TEST(HashMapTest, IterateWithClearEmptiesTheMap) {
  HashMap* map = HashMap_Alloc(4, 4, 4);
  for (uint32_t k = 0; k < 6; ++k) ASSERT_TRUE(HashMap_Put(map, &k, &k));
  uint32_t gone = 3;
  // Leaves a deleted entry in the array, which the walk must skip without calling the function and
  // yet reset.
  HashMap_Remove(map, &gone);
  std::map<uint32_t, int> seen;
  HashMap_Iterate(
      map,
      [](void* key, void* data, void* client) {
        uint32_t k, v;
        memcpy(&k, key, 4);
        memcpy(&v, data, 4);
        EXPECT_EQ(k, v);
        (*static_cast<std::map<uint32_t, int>*>(client))[k]++;
      },
      true, &seen);
  // Five of the six keys remain, and the count of 1 for each shows that none was visited twice.
  EXPECT_EQ(seen.size(), 5u);
  for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
  EXPECT_EQ(map->count, 0u);
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(HashMap_Get(map, &k), nullptr);
  HashMap_Free(map);
}

TEST(HashMapTest, ZeroCapacityMapStillWorks) {
  HashMap* map = HashMap_Alloc(0, 4, 4);
  ASSERT_NE(map, nullptr);
  uint32_t k = 1;
  // Looking up and removing must give up before taking the hash modulo a capacity of 0; the Put
  // that follows grows the array from 0 to 2 entries.
  EXPECT_EQ(HashMap_Get(map, &k), nullptr);
  EXPECT_FALSE(HashMap_Remove(map, &k));
  ASSERT_TRUE(HashMap_Put(map, &k, &k));
  EXPECT_NE(HashMap_Get(map, &k), nullptr);
  HashMap_Free(map);
}

TEST(HashMapTest, AgreesWithStdMapUnderRandomOperations) {
  struct Key {
    uint16_t a;
    unsigned char b[3];
  };
  HashMap* map = HashMap_Alloc(1, sizeof(Key), sizeof(uint32_t));
  std::map<std::vector<unsigned char>, uint32_t> model;
  std::mt19937 rng(42);
  // The field values allow only 300 * 3 = 900 combinations, so 20000 steps often meet keys that
  // are present, overwritten or removed earlier.
  for (int i = 0; i < 20000; ++i) {
    Key k{};
    k.a = static_cast<uint16_t>(rng() % 300);
    k.b[0] = static_cast<unsigned char>(rng() % 3);
    // The model is keyed by the struct's raw bytes, padding included, because those are what the
    // map hashes and compares.
    std::vector<unsigned char> mk(reinterpret_cast<unsigned char*>(&k),
                                  reinterpret_cast<unsigned char*>(&k) + sizeof k);
    uint32_t v = static_cast<uint32_t>(rng());
    switch (rng() % 3) {
      case 0: {
        ASSERT_TRUE(HashMap_Put(map, &k, &v));
        model[mk] = v;
        break;
      }
      case 1: {
        ASSERT_EQ(HashMap_Remove(map, &k), model.erase(mk) == 1);
        break;
      }
      default: {
        void* got = HashMap_Get(map, &k);
        auto it = model.find(mk);
        ASSERT_EQ(got != nullptr, it != model.end());
        if (got != nullptr) {
          EXPECT_EQ(memcmp(got, &it->second, 4), 0);
        }
      }
    }
    ASSERT_EQ(map->count, model.size());
    // Holds after every step because Put grows the array before it adds an entry and Remove only
    // lowers the count.
    ASSERT_LE(2u * map->count, map->capacity);
  }
  HashMap_Free(map);
}

}  // namespace
