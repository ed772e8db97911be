/*
 * Keeps the map in one calloc'ed block, where each entry carries its state and hash ahead of its
 * key and value bytes. Put, Get and Remove hash the key and search with Probe; Put inserts into
 * the free entry Probe noted, after calling Grow when the array is half full. Removal only marks
 * an entry deleted, so probe chains stay whole until Grow rebuilds the array or a clearing Iterate
 * wipes it. Addresses into the array die when Grow replaces it.
 */
#include "lib/hashMap/hash_map.h"

#include <cstdlib>
#include <cstring>

#include "lib/misc/panic.h"

namespace {

// Zero has to mean empty: an array fresh from calloc is then a valid empty one without further
// set-up.
constexpr uint32_t kEmpty = 0;
constexpr uint32_t kInUse = 1;
// Lookups walk past a deleted entry but stop at an empty one; marking a removed entry empty would
// hide keys stored further along its chain.
constexpr uint32_t kDeleted = 2;
constexpr uint32_t kLoadFactor = 2;
constexpr size_t kHeaderSize = 8;  // state and hash

// One entry of the flat array: state, hash, key, value. Entries are only
// 4-byte aligned, so fields are read and written with memcpy.
struct EntryRef {
  unsigned char* p;
  uint32_t state() const {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
  void setState(uint32_t v) const { memcpy(p, &v, 4); }
  uint32_t hash() const {
    uint32_t v;
    memcpy(&v, p + 4, 4);
    return v;
  }
  void setHash(uint32_t v) const { memcpy(p + 4, &v, 4); }
};

uint32_t Djb2(const void* key, size_t size) {
  const auto* b = static_cast<const unsigned char*>(key);
  uint32_t h = 5381;
  for (size_t i = 0; i < size; ++i) h = h * 33 + b[i];
  return h;
}

// Caps instead of wrapping: a count of 0x80000000 would double to 0 in 32 bits and make a huge map
// look empty.
uint32_t SaturatedLoad(uint32_t count) {
  uint64_t load = uint64_t{kLoadFactor} * count;
  return load > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(load);
}

// Rounds up to a multiple of 4; false when that overflows.
bool RoundUp4(size_t n, size_t* out) {
  // 6 becomes 9 & ~3 = 8, and 8 stays 8; the check keeps n + 3 from wrapping to a small size.
  if (n > SIZE_MAX - 3) return false;
  *out = (n + 3) & ~size_t{3};
  return true;
}

EntryRef EntryAt(const HashMap* map, void* entries, uint64_t index) {
  return {static_cast<unsigned char*>(entries) + index * map->entrySize};
}

// Probes the slots (home + i) mod capacity for i = 0..capacity. Returns the
// key's entry (or null); *firstFree gets the first empty or deleted entry
// passed on the way (or null).
unsigned char* Probe(const HashMap* map, const void* key, uint32_t hash,
                     unsigned char** firstFree) {
  if (firstFree != nullptr) *firstFree = nullptr;
  if (map->capacity == 0) return nullptr;
  uint64_t home = hash % map->capacity;
  // The bound ends the search when no entry is empty, and the 64-bit sum cannot wrap near the
  // largest capacity. With capacity 8 and hash 15 the order is 7, 0, 1 and so on.
  for (uint64_t i = 0; i <= map->capacity; ++i) {
    EntryRef e = EntryAt(map, map->entries, (home + i) % map->capacity);
    uint32_t state = e.state();
    if (state == kEmpty) {
      if (firstFree != nullptr && *firstFree == nullptr) *firstFree = e.p;
      return nullptr;
    }
    if (state == kDeleted) {
      if (firstFree != nullptr && *firstFree == nullptr) *firstFree = e.p;
      continue;
    }
    // Different hashes rule the key out without a memcmp; equal ones prove nothing, so the key
    // bytes decide.
    if (e.hash() == hash && memcmp(e.p + map->keyOffset, key, map->keySize) == 0) return e.p;
  }
  return nullptr;
}

// The first empty or deleted entry of the probe sequence of `hash` in
// `entries` (of `capacity` entries), or null.
unsigned char* FirstFree(const HashMap* map, void* entries, uint32_t capacity, uint32_t hash) {
  if (capacity == 0) return nullptr;
  uint64_t home = hash % capacity;
  for (uint64_t i = 0; i <= capacity; ++i) {
    EntryRef e = EntryAt(map, entries, (home + i) % capacity);
    if (e.state() != kInUse) return e.p;
  }
  return nullptr;
}

// Moves the entries in use to a larger array and leaves deleted ones behind. When calloc fails the
// map stays as it was, and Put can still take a free entry of the old array.
void Grow(HashMap* map) {
  if (map->capacity == UINT32_MAX) {
    if (map->count == UINT32_MAX) Panic("Ran out of room in the hashtable\n");
    return;
  }
  auto doubled = [](uint32_t c) -> uint32_t {
    if (c == 0) return 2;  // an empty map cannot double
    return c > UINT32_MAX / 2 ? UINT32_MAX : c * 2;
  };
  uint32_t capacity = doubled(map->capacity);
  // Goes on until twice the count is below the capacity: count 4 at capacity 8 gives 16.
  while (capacity < UINT32_MAX && SaturatedLoad(map->count) >= capacity) {
    capacity = doubled(capacity);
  }
  void* entries = calloc(capacity, map->entrySize);  // calloc checks the product
  if (entries == nullptr) return;
  uint32_t count = 0;
  for (uint64_t i = 0; i < map->capacity; ++i) {
    EntryRef old = EntryAt(map, map->entries, i);
    if (old.state() != kInUse) continue;
    // Keys in the old array are distinct, so the first free entry will do without comparing keys,
    // and the stored hash saves computing it again.
    unsigned char* slot = FirstFree(map, entries, capacity, old.hash());
    memcpy(slot, old.p, map->entrySize);  // a new array half empty always has room
    ++count;
  }
  free(map->entries);
  map->entries = entries;
  map->capacity = capacity;
  map->count = count;
}

}  // namespace

HashMap* HashMap_Alloc(uint32_t numEntries, size_t keySize, size_t dataSize) {
  if (numEntries > UINT32_MAX / 2) return nullptr;
  size_t keyRounded;
  size_t dataRounded;
  // The order matters: the second subtraction cannot underflow because the test before it has
  // already bounded keyRounded.
  if (!RoundUp4(keySize, &keyRounded) || !RoundUp4(dataSize, &dataRounded) ||
      keyRounded > SIZE_MAX - kHeaderSize || dataRounded > SIZE_MAX - kHeaderSize - keyRounded) {
    return nullptr;
  }
  auto* map = static_cast<HashMap*>(calloc(1, sizeof(HashMap)));
  if (map == nullptr) return nullptr;
  map->capacity = numEntries * 2;
  map->loadFactor = kLoadFactor;
  map->keySize = keySize;
  map->dataSize = dataSize;
  map->keyOffset = kHeaderSize;
  map->dataOffset = kHeaderSize + keyRounded;
  map->entrySize = kHeaderSize + keyRounded + dataRounded;
  if (map->capacity != 0) {
    map->entries = calloc(map->capacity, map->entrySize);
    if (map->entries == nullptr) {
      free(map);
      return nullptr;
    }
  }
  return map;
}

void HashMap_Free(HashMap* map) {
  if (map == nullptr) return;
  free(map->entries);
  free(map);
}

bool HashMap_Put(HashMap* map, const void* key, const void* data) {
  uint32_t hash = Djb2(key, map->keySize);
  unsigned char* free_ = nullptr;
  if (unsigned char* found = Probe(map, key, hash, &free_)) {
    memcpy(found + map->dataOffset, data, map->dataSize);
    return true;
  }
  // Reached only for new keys, so overwriting never moves the array. Four entries at capacity 8
  // give 8 >= 8, so the fifth key grows it first.
  if (SaturatedLoad(map->count) >= map->capacity) {
    Grow(map);
    // Grow may have freed the array that free_ points into, so the slot is looked up again.
    free_ = FirstFree(map, map->entries, map->capacity, hash);
  }
  if (free_ == nullptr) return false;
  EntryRef e{free_};
  e.setState(kInUse);
  e.setHash(hash);
  memcpy(free_ + map->keyOffset, key, map->keySize);
  memcpy(free_ + map->dataOffset, data, map->dataSize);
  ++map->count;
  return true;
}

void* HashMap_Get(HashMap* map, const void* key) {
  unsigned char* found = Probe(map, key, Djb2(key, map->keySize), nullptr);
  return found != nullptr ? found + map->dataOffset : nullptr;
}

bool HashMap_Remove(HashMap* map, const void* key) {
  unsigned char* found = Probe(map, key, Djb2(key, map->keySize), nullptr);
  if (found == nullptr) return false;
  EntryRef{found}.setState(kDeleted);
  --map->count;
  return true;
}

void HashMap_Iterate(HashMap* map, HashMapIteratorFn fn, bool clear, void* clientData) {
  for (uint64_t i = 0; i < map->capacity; ++i) {
    EntryRef e = EntryAt(map, map->entries, i);
    uint32_t state = e.state();
    if (state == kInUse) {
      fn(e.p + map->keyOffset, e.p + map->dataOffset, clientData);
      if (clear) {
        // Empty instead of deleted is possible here because the walk resets the whole array,
        // leaving no chain to break.
        e.setState(kEmpty);
        --map->count;
      }
    } else if (state == kDeleted && clear) {
      e.setState(kEmpty);
    }
  }
}
