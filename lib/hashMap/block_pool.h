// BlockPool: fixed-size blocks handed out from chunks that go back to the
// system only when the pool is destroyed; BlockQueue: a list of such blocks.
//
// A block is an 8-byte link word followed by the payload: callers use the
// payload at kBlockPoolLinkSize bytes past the block's start, and link blocks
// into a queue themselves through the link word (head or tail insertion,
// keeping the queue's head and tail; the tail's link is null). While a block
// is free its link word chains it on the pool's free list. No locking: the
// owner serialises access.
#ifndef KYX_LIB_HASHMAP_BLOCK_POOL_H_
#define KYX_LIB_HASHMAP_BLOCK_POOL_H_

#include <cstddef>
#include <cstdint>

inline constexpr size_t kBlockPoolLinkSize = 8;
inline constexpr uint32_t kBlockPoolDefaultBlocksPerChunk = 32;

struct BlockPool {
  void* freeList;      // first free block, or null
  void* chunks;        // most recently added chunk, or null
  uint32_t blockSize;  // payload size + 8
  uint32_t blocksPerChunk;
};

struct BlockQueue {
  void* head;       // first block, or null
  void* tail;       // last block, or null
  BlockPool* pool;  // the pool the blocks come from
  bool ownsPool;    // false when created; set it to hand the pool to the queue
};

// A pool of blocks of payloadSize bytes. With blocksPerChunk not 0 the first
// chunk of that many blocks is allocated at once; with 0 chunks of 32 blocks
// are made on demand. Null when memory runs out or the sizes overflow.
BlockPool* BlockPool_Create(uint32_t payloadSize, uint32_t blocksPerChunk);

// A block with its link word zeroed, growing the pool by one chunk when no
// block is free; null when memory runs out.
void* BlockPool_Alloc(BlockPool* pool);

// Puts a block of this pool back on its free list.
void BlockPool_Free(void* block, BlockPool* pool);

// Frees every chunk and the pool; null is allowed.
void BlockPool_Destroy(BlockPool* pool);

// An empty queue drawing from pool, or null when memory runs out.
BlockQueue* BlockQueue_Create(BlockPool* pool);

// Returns the queue's blocks to the pool in one step (in queue order),
// destroys the pool when the queue owns it, and frees the queue. Null is
// allowed.
void BlockQueue_Destroy(BlockQueue* queue);

#endif  // KYX_LIB_HASHMAP_BLOCK_POOL_H_
