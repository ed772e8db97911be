// HashTable: the runtime libraries' chained hash table (module `hashTable`).
//
// Keys are NUL-terminated texts (compared exactly or without regard to ASCII
// case) or pointer-sized integers; values are pointer-sized. A table created
// with HASH_FLAG_ATOMIC allows concurrent lookups, inserts and value
// replacements without a lock; removal and clearing always need the caller's
// lock against every other user. Without that flag the owner serialises all
// access. Entries come from the checked allocators (out of memory stops the
// process).
#ifndef KYX_LIB_MISC_HASH_TABLE_H_
#define KYX_LIB_MISC_HASH_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

// Key argument of HashTable_Alloc: a key type in bits 0-2, plus flags.
inline constexpr int HASH_STRING_KEY = 0;     // text, compared exactly
inline constexpr int HASH_ISTRING_KEY = 1;    // text, ASCII case ignored
inline constexpr int HASH_INT_KEY = 2;        // pointer-sized integer
inline constexpr int HASH_FLAG_ATOMIC = 8;    // inserts and replacements by compare-and-swap
inline constexpr int HASH_FLAG_COPYKEY = 16;  // the table keeps (and frees) its own key copies

struct HashTable;

// Called with a value the table lets go of (removal without an out pointer,
// replacement, clearing).
using HashTableFreeEntryFn = void (*)(void* value);

// A table of `numBuckets` buckets (a power of two, at least 2; anything else
// stops the process with "HashTable_Alloc only takes powers of 2 \n"). An
// unknown key type stops the process. `freeFn` may be null.
HashTable* HashTable_Alloc(uint32_t numBuckets, int keyType, HashTableFreeEntryFn freeFn);

// The table in *variable, created (as by HashTable_Alloc) and published by
// compare-and-swap when *variable is null; safe from any number of threads.
HashTable* HashTable_AllocOnce(std::atomic<HashTable*>* variable, uint32_t numBuckets, int keyType,
                               HashTableFreeEntryFn freeFn);

// Clears the table and frees it; null is allowed.
void HashTable_Free(HashTable* table);

// Removes every entry (values go to the free function); count becomes 0.
void HashTable_Clear(HashTable* table);

// Inserts key → value. False (and nothing changes) when the key is present.
// For an integer table pass the key as (const void*)(uintptr_t)n.
bool HashTable_Insert(HashTable* table, const void* key, void* value);

// The value stored under key: the existing one, or `value` after inserting it.
void* HashTable_LookupOrInsert(HashTable* table, const void* key, void* value);

// True when key is present; then *value (when value is not null) gets its value.
bool HashTable_Lookup(const HashTable* table, const void* key, void** value);

// Removes key. With `value` not null its value is handed out there; otherwise
// it goes to the free function. False when the key is absent.
bool HashTable_Remove(HashTable* table, const void* key, void** value);

// Replaces the value of key by newValue when it currently is oldValue (by
// compare-and-swap in an atomic table); the old value then goes to the free
// function. False when the key is absent or its value differs.
bool HashTable_ReplaceIfEqual(HashTable* table, const void* key, void* oldValue, void* newValue);

// The number of entries.
size_t HashTable_GetNumElements(const HashTable* table);

#endif  // KYX_LIB_MISC_HASH_TABLE_H_
