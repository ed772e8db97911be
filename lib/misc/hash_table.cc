/*
 * Implements a chained hash table whose keys are strings, case-insensitive strings or
 * pointer-sized integers. A key is hashed to a bucket and its chain is searched; new entries go in
 * at the head, and in an atomic table a compare-and-swap lets several threads insert at once.
 * Lookups take no lock and rely on entries being complete before they are linked. Removing,
 * clearing and freeing release entries immediately, so they need a table that no other thread is
 * using.
 */
#include "lib/misc/hash_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/misc/panic.h"

// Entries are linked with atomics so that an atomic table can be read and
// extended by many threads at once; a non-atomic table uses the same
// operations, which cost nothing more on the machines we run on.
struct HashTableEntry {
  std::atomic<HashTableEntry*> next;
  // Either the caller's pointer, which must then outlive the entry, or the table's own copy when
  // copyKey is set.
  const void* key;
  std::atomic<void*> value;
};

struct HashTable {
  uint32_t numBuckets;
  // Base-2 logarithm of numBuckets, the shift used when folding the hash.
  uint32_t numBits;
  uint32_t keyType;
  bool atomic;
  bool copyKey;
  HashTableFreeEntryFn freeEntryFn;
  std::atomic<HashTableEntry*>* buckets;
  std::atomic<uint64_t> numElements;
};

namespace {

constexpr int kKeyTypeMask = 7;

// Changes ASCII letters only, whatever the locale; bytes from 0x80 stay as they are.
inline unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

uint32_t HashTableHash(const HashTable* ht, const void* key) {
  uint32_t h = 0;
  switch (ht->keyType) {
    case HASH_STRING_KEY:
    case HASH_ISTRING_KEY: {
      const auto* s = static_cast<const unsigned char*>(key);
      for (; *s != '\0'; ++s) {
        unsigned char c = ht->keyType == HASH_ISTRING_KEY ? AsciiLower(*s) : *s;
        h ^= c;
        // Rotates left by 5 bits, so the order of the characters matters.
        h = (h << 5) | (h >> 27);
      }
      break;
    }
    case HASH_INT_KEY: {
      auto k = reinterpret_cast<uintptr_t>(key);
      h = static_cast<uint32_t>((static_cast<uint64_t>(k) >> 32) ^ k) * 48271u;
      break;
    }
    default:
      NOT_REACHED();
  }
  // Folds the upper bits onto the lower ones until the value is a bucket index. Integer key 2
  // hashes to 96542; with 2048 buckets that becomes 47 ^ 286 = 305.
  uint32_t mask = ht->numBuckets - 1;
  while (h > mask) h = (h >> ht->numBits) ^ (h & mask);
  return h;
}

bool KeyEqual(const HashTable* ht, const void* a, const void* b) {
  switch (ht->keyType) {
    case HASH_STRING_KEY:
      return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
    case HASH_ISTRING_KEY: {
      const auto* x = static_cast<const unsigned char*>(a);
      const auto* y = static_cast<const unsigned char*>(b);
      // Stops at the end of x or at the first difference. A shorter y differs at its NUL, so
      // neither string is read past its end.
      while (*x != '\0' && AsciiLower(*x) == AsciiLower(*y)) {
        ++x;
        ++y;
      }
      return AsciiLower(*x) == AsciiLower(*y);
    }
    default:
      return a == b;
  }
}

HashTableEntry* FindInChain(const HashTable* ht, HashTableEntry* e, const void* key) {
  for (; e != nullptr; e = e->next.load(std::memory_order_acquire)) {
    if (KeyEqual(ht, e->key, key)) return e;
  }
  return nullptr;
}

HashTableEntry* Find(const HashTable* ht, const void* key) {
  uint32_t i = HashTableHash(ht, key);
  return FindInChain(ht, ht->buckets[i].load(std::memory_order_acquire), key);
}

// freeValue is false when the value still belongs to the caller: after a lost insertion race, or
// when HashTable_Remove hands it out.
void FreeEntry(const HashTable* ht, HashTableEntry* e, bool freeValue) {
  if (ht->copyKey) free(const_cast<void*>(e->key));
  if (freeValue && ht->freeEntryFn != nullptr) ht->freeEntryFn(e->value.load());
  e->~HashTableEntry();
  free(e);
}

// Inserts key → value unless the key is present; returns the entry now
// holding the key.
HashTableEntry* InsertOrFind(HashTable* ht, const void* key, void* value, bool* inserted) {
  uint32_t i = HashTableHash(ht, key);
  std::atomic<HashTableEntry*>& bucket = ht->buckets[i];
  HashTableEntry* head = bucket.load(std::memory_order_acquire);
  if (HashTableEntry* found = FindInChain(ht, head, key)) {
    *inserted = false;
    return found;
  }
  // The entry is filled in completely before it is linked, since other threads may read it as soon
  // as the bucket points to it.
  auto* e = new (Util_SafeMalloc(sizeof(HashTableEntry))) HashTableEntry;
  e->key = ht->copyKey ? Util_SafeStrdup(static_cast<const char*>(key)) : key;
  e->value.store(value, std::memory_order_relaxed);
  e->next.store(head, std::memory_order_relaxed);
  if (!ht->atomic) {
    bucket.store(e, std::memory_order_release);
  } else {
    // A failed exchange loads the current head into `head`, so the chain is searched again from
    // there. Without that search two threads could both add the same key.
    while (!bucket.compare_exchange_weak(head, e, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      // Someone changed the bucket: the key may be there now.
      if (HashTableEntry* found = FindInChain(ht, head, key)) {
        // Drops only the unused entry and its key copy; the value is left to the caller.
        FreeEntry(ht, e, false);
        *inserted = false;
        return found;
      }
      e->next.store(head, std::memory_order_relaxed);
    }
  }
  ht->numElements.fetch_add(1, std::memory_order_relaxed);
  *inserted = true;
  return e;
}

}  // namespace

HashTable* HashTable_Alloc(uint32_t numBuckets, int keyType, HashTableFreeEntryFn freeFn) {
  // One bucket cannot work with the index folding: at least 2.
  if (numBuckets < 2 || (numBuckets & (numBuckets - 1)) != 0) {
    Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
  }
  int type = keyType & kKeyTypeMask;
  if (type != HASH_STRING_KEY && type != HASH_ISTRING_KEY && type != HASH_INT_KEY) {
    NOT_REACHED();
  }
  auto* ht = static_cast<HashTable*>(Util_SafeCalloc(1, sizeof(HashTable)));
  new (ht) HashTable{};
  ht->numBuckets = numBuckets;
  // For a power of 2 the trailing zeros give the logarithm: 2048 yields 11.
  ht->numBits = static_cast<uint32_t>(__builtin_ctz(numBuckets));
  ht->keyType = static_cast<uint32_t>(type);
  ht->atomic = (keyType & HASH_FLAG_ATOMIC) != 0;
  ht->copyKey = (keyType & HASH_FLAG_COPYKEY) != 0;
  ht->freeEntryFn = freeFn;
  ht->buckets = static_cast<std::atomic<HashTableEntry*>*>(
      Util_SafeCalloc(numBuckets, sizeof(std::atomic<HashTableEntry*>)));
  for (uint32_t i = 0; i < numBuckets; ++i) new (&ht->buckets[i]) std::atomic<HashTableEntry*>();
  return ht;
}

HashTable* HashTable_AllocOnce(std::atomic<HashTable*>* variable, uint32_t numBuckets, int keyType,
                               HashTableFreeEntryFn freeFn) {
  HashTable* ht = variable->load(std::memory_order_acquire);
  if (ht != nullptr) return ht;
  HashTable* mine = HashTable_Alloc(numBuckets, keyType, freeFn);
  HashTable* expected = nullptr;
  // Threads that arrive together may each build a table, but one alone is published. On failure
  // `expected` receives the winner, which is returned after the spare table is freed.
  if (variable->compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
  HashTable_Free(mine);
  return expected;
}

void HashTable_Clear(HashTable* ht) {
  for (uint32_t i = 0; i < ht->numBuckets; ++i) {
    HashTableEntry* e = ht->buckets[i].exchange(nullptr);
    while (e != nullptr) {
      // The link has to be read before the entry holding it is freed.
      HashTableEntry* next = e->next.load();
      FreeEntry(ht, e, true);
      e = next;
    }
  }
  ht->numElements.store(0);
}

void HashTable_Free(HashTable* ht) {
  if (ht == nullptr) return;
  HashTable_Clear(ht);
  free(ht->buckets);
  ht->~HashTable();
  free(ht);
}

// A key already present keeps its old value; the result is then false and the new value remains
// the caller's to release.
bool HashTable_Insert(HashTable* ht, const void* key, void* value) {
  bool inserted;
  InsertOrFind(ht, key, value, &inserted);
  return inserted;
}

// Returns the value now stored under the key. A caller compares it with its own to learn whether
// it was inserted, as Err_CodeToString does before freeing its spare record.
void* HashTable_LookupOrInsert(HashTable* ht, const void* key, void* value) {
  bool inserted;
  return InsertOrFind(ht, key, value, &inserted)->value.load(std::memory_order_acquire);
}

// The result tells a stored null value from a missing key; *value is untouched when the key is
// missing.
bool HashTable_Lookup(const HashTable* ht, const void* key, void** value) {
  HashTableEntry* e = Find(ht, key);
  if (e == nullptr) return false;
  if (value != nullptr) *value = e->value.load(std::memory_order_acquire);
  return true;
}

bool HashTable_Remove(HashTable* ht, const void* key, void** value) {
  uint32_t i = HashTableHash(ht, key);
  // Points at whichever link leads to the current entry, so the bucket head and the middle of a
  // chain are unlinked the same way.
  std::atomic<HashTableEntry*>* link = &ht->buckets[i];
  for (HashTableEntry* e = link->load(); e != nullptr; e = link->load()) {
    if (KeyEqual(ht, e->key, key)) {
      link->store(e->next.load());
      ht->numElements.fetch_sub(1, std::memory_order_relaxed);
      if (value != nullptr) *value = e->value.load();
      // With a `value` pointer the caller takes over the stored value; without one it goes to
      // freeEntryFn.
      FreeEntry(ht, e, value == nullptr);
      return true;
    }
    link = &e->next;
  }
  return false;
}

// Swaps the value only while it is still oldValue, which then goes to freeEntryFn. On false the
// table is unchanged and newValue stays with the caller.
bool HashTable_ReplaceIfEqual(HashTable* ht, const void* key, void* oldValue, void* newValue) {
  HashTableEntry* e = Find(ht, key);
  if (e == nullptr) return false;
  if (ht->atomic) {
    void* expected = oldValue;
    if (!e->value.compare_exchange_strong(expected, newValue, std::memory_order_acq_rel)) {
      return false;
    }
  } else {
    if (e->value.load() != oldValue) return false;
    e->value.store(newValue);
  }
  if (ht->freeEntryFn != nullptr) ht->freeEntryFn(oldValue);
  return true;
}

// While other threads insert, the count is only a momentary figure, as it is updated after the
// entry is linked.
size_t HashTable_GetNumElements(const HashTable* ht) {
  return static_cast<size_t>(ht->numElements.load(std::memory_order_relaxed));
}
