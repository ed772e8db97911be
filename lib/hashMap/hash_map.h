// HashMap: fixed-size keys with fixed-size values in one flat array with open
// addressing (linear probing). A key can be any plain record; keys are
// compared byte for byte, hashed with djb2. The map never allocates per
// entry and grows (doubling) only on insertion, so that it is at most half
// full. No locking: the owner serialises access.
#ifndef KYX_LIB_HASHMAP_HASH_MAP_H_
#define KYX_LIB_HASHMAP_HASH_MAP_H_

#include <cstddef>
#include <cstdint>

struct HashMap {
  void* entries;        // `capacity` entries of `entrySize` bytes
  uint32_t capacity;    // number of entries
  uint32_t count;       // entries in use
  uint32_t loadFactor;  // always 2
  size_t keySize;
  size_t dataSize;
  size_t entrySize;   // 8 + key size and data size, each rounded up to 4
  size_t keyOffset;   // 8
  size_t dataOffset;  // 8 + rounded key size
};

// A map with capacity 2 × numEntries, all entries empty; null when memory
// runs out or the sizes overflow (numEntries above 2^31 - 1, or an entry
// array beyond the address space).
HashMap* HashMap_Alloc(uint32_t numEntries, size_t keySize, size_t dataSize);

// Frees the entries and the map; null is allowed.
void HashMap_Free(HashMap* map);

// Stores a copy of keySize bytes at key and dataSize bytes at data (inserting
// or overwriting). False when no free entry could be found (the map could not
// grow).
bool HashMap_Put(HashMap* map, const void* key, const void* data);

// The address of the stored value within the map (valid until the next Put or
// Remove), or null.
void* HashMap_Get(HashMap* map, const void* key);

// True when the key was there (it is removed).
bool HashMap_Remove(HashMap* map, const void* key);

// Calls fn(key, value, clientData) for every entry in use, in array order.
// With `clear`, the map is empty afterwards (each entry after its call).
// fn must not put into or remove from the map.
using HashMapIteratorFn = void (*)(void* key, void* data, void* clientData);
void HashMap_Iterate(HashMap* map, HashMapIteratorFn fn, bool clear, void* clientData);

#endif  // KYX_LIB_HASHMAP_HASH_MAP_H_
