/*
 * Checks the hash table through its public functions: construction limits, key comparison,
 * ownership of values, long chains and concurrent inserts. The fixture points gFreed at its own
 * vector before a test body runs, and RecordFree appends to it each value that a table releases.
 * Tests that pass RecordFree read that vector to tell values handed back to the caller from values
 * the table let go. Such a table has to be freed inside the test body, because TearDown clears
 * gFreed and RecordFree dereferences it unchecked.
 */
#include "lib/misc/hash_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

const void* IntKey(uintptr_t k) {
  return reinterpret_cast<const void*>(k);
}

// The free callback is a plain function pointer without a context argument, so it reaches the
// running test's vector through this global.
std::vector<void*>* gFreed = nullptr;
void RecordFree(void* v) {
  gFreed->push_back(v);
}

class HashTableTest : public ::testing::Test {
 protected:
  void SetUp() override { gFreed = &freed_; }
  void TearDown() override { gFreed = nullptr; }
  std::vector<void*> freed_;
};

TEST(HashTableDeathTest, BucketCountMustBeAPowerOfTwo) {
  EXPECT_DEATH(HashTable_Alloc(1000, HASH_STRING_KEY, nullptr),
               "HashTable_Alloc only takes powers of 2 \n");
  // 1 is a power of two but lies below the minimum of 2, so it dies with the same message as 1000.
  EXPECT_DEATH(HashTable_Alloc(1, HASH_STRING_KEY, nullptr), "only takes powers of 2");
  // 5 fits in the key-type bits 0-2 but matches none of the three key types.
  EXPECT_DEATH(HashTable_Alloc(16, 5, nullptr), "NOT_REACHED");
  HashTable_Free(HashTable_Alloc(1024, HASH_STRING_KEY, nullptr));
  HashTable_Free(nullptr);
}

TEST_F(HashTableTest, CaseSensitivityByKeyType) {
  HashTable* exact = HashTable_Alloc(16, HASH_STRING_KEY, nullptr);
  HashTable* folded = HashTable_Alloc(16, HASH_ISTRING_KEY | HASH_FLAG_COPYKEY, nullptr);
  int v = 1;
  EXPECT_TRUE(HashTable_Insert(exact, "ABC", &v));
  std::string key = "ABC";
  EXPECT_TRUE(HashTable_Insert(folded, key.c_str(), &v));
  // The new text has the same length and overwrites the string's buffer in place, so a table that
  // had borrowed the pointer would now see "zzz".
  key = "zzz";  // the table holds its own copy
  EXPECT_FALSE(HashTable_Lookup(exact, "abc", nullptr));
  void* got = nullptr;
  EXPECT_TRUE(HashTable_Lookup(folded, "abc", &got));
  EXPECT_EQ(got, &v);
  EXPECT_TRUE(HashTable_Lookup(folded, "aBc", nullptr));
  EXPECT_FALSE(HashTable_Lookup(folded, "zzz", nullptr));
  HashTable_Free(exact);
  HashTable_Free(folded);
}

TEST_F(HashTableTest, InsertPresentKeyKeepsOldValue) {
  HashTable* ht = HashTable_Alloc(8, HASH_INT_KEY, RecordFree);
  int a = 1, b = 2;
  EXPECT_TRUE(HashTable_Insert(ht, IntKey(42), &a));
  EXPECT_FALSE(HashTable_Insert(ht, IntKey(42), &b));
  EXPECT_EQ(HashTable_LookupOrInsert(ht, IntKey(42), &b), &a);
  EXPECT_EQ(HashTable_LookupOrInsert(ht, IntKey(43), &b), &b);
  EXPECT_EQ(HashTable_GetNumElements(ht), 2u);
  // The refused &b was not released either: a failed insert leaves its value with the caller.
  EXPECT_TRUE(freed_.empty());
  HashTable_Free(ht);
  EXPECT_EQ(freed_.size(), 2u);
}

TEST_F(HashTableTest, RemoveHandsOutOrFrees) {
  HashTable* ht = HashTable_Alloc(4, HASH_INT_KEY, RecordFree);
  int a = 1, b = 2;
  HashTable_Insert(ht, IntKey(1), &a);
  HashTable_Insert(ht, IntKey(2), &b);
  void* out = nullptr;
  EXPECT_TRUE(HashTable_Remove(ht, IntKey(1), &out));
  EXPECT_EQ(out, &a);
  EXPECT_TRUE(freed_.empty());
  EXPECT_TRUE(HashTable_Remove(ht, IntKey(2), nullptr));
  ASSERT_EQ(freed_.size(), 1u);
  EXPECT_EQ(freed_[0], &b);
  EXPECT_FALSE(HashTable_Remove(ht, IntKey(2), nullptr));
  EXPECT_EQ(HashTable_GetNumElements(ht), 0u);
  HashTable_Free(ht);
}

TEST_F(HashTableTest, ReplaceIfEqual) {
  HashTable* ht = HashTable_Alloc(4, HASH_STRING_KEY | HASH_FLAG_ATOMIC, RecordFree);
  int a = 1, b = 2, c = 3;
  HashTable_Insert(ht, "k", &a);
  // The entry holds &a, so expecting &b must fail and release nothing; the size check after the
  // next call would also catch a stray release.
  EXPECT_FALSE(HashTable_ReplaceIfEqual(ht, "k", &b, &c));
  EXPECT_TRUE(HashTable_ReplaceIfEqual(ht, "k", &a, &b));
  ASSERT_EQ(freed_.size(), 1u);
  EXPECT_EQ(freed_[0], &a);
  EXPECT_FALSE(HashTable_ReplaceIfEqual(ht, "missing", &a, &b));
  void* got;
  HashTable_Lookup(ht, "k", &got);
  EXPECT_EQ(got, &b);
  HashTable_Clear(ht);
  EXPECT_EQ(HashTable_GetNumElements(ht), 0u);
  EXPECT_FALSE(HashTable_Lookup(ht, "k", nullptr));
  HashTable_Free(ht);
}

TEST_F(HashTableTest, ManyKeysInFewBuckets) {
  // 500 keys over 2 buckets average 250 per chain, so lookups depend on walking chains. The keys
  // are temporaries that die at the end of the insert statement, hence HASH_FLAG_COPYKEY.
  HashTable* ht = HashTable_Alloc(2, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
  for (int i = 0; i < 500; ++i) {
    void* value = reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1));
    ASSERT_TRUE(HashTable_Insert(ht, std::to_string(i).c_str(), value));
  }
  for (int i = 0; i < 500; ++i) {
    void* v;
    ASSERT_TRUE(HashTable_Lookup(ht, std::to_string(i).c_str(), &v));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v), static_cast<uintptr_t>(i + 1));
  }
  EXPECT_EQ(HashTable_GetNumElements(ht), 500u);
  HashTable_Free(ht);
}

TEST(HashTableConcurrencyTest, AtomicInsertsAndAllocOnceFromManyThreads) {
  static std::atomic<HashTable*> shared{nullptr};
  constexpr int kThreads = 8;
  constexpr int kKeys = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> inserted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&inserted, t] {
      HashTable* ht = HashTable_AllocOnce(&shared, 64, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
      for (int k = 1; k <= kKeys; ++k) {
        // Values run from 1 to 8 and are never null, so the null check below can't trip on a
        // stored value.
        void* mine = reinterpret_cast<void*>(static_cast<uintptr_t>(t + 1));
        // The 8 threads make 16000 attempts on 2000 keys, so 14000 of them must be refused.
        if (HashTable_Insert(ht, IntKey(static_cast<uintptr_t>(k)), mine)) inserted++;
        void* v = HashTable_LookupOrInsert(ht, IntKey(static_cast<uintptr_t>(k)), mine);
        EXPECT_NE(v, nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  HashTable* ht = shared.load();
  EXPECT_EQ(inserted.load(), kKeys);  // each key went in exactly once
  EXPECT_EQ(HashTable_GetNumElements(ht), static_cast<size_t>(kKeys));
  HashTable_Free(ht);
}

}  // namespace
