/*
 * Carves malloc'd chunks into equal blocks and recycles them through a last-in, first-out free
 * list. Chunks form a second list through their header word, which is how destruction finds the
 * memory whatever state the blocks are in. A queue borrows its pool's blocks and splices them back
 * when destroyed, so a pool it does not own must outlive it.
 */
#include "lib/hashMap/block_pool.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kChunkHeader = 8;  // link to the previously added chunk

// Link words are read and written with memcpy: with a payload that is not a
// multiple of 8 they are not pointer-aligned.
void* LinkOf(const void* p) {
  void* next;
  memcpy(&next, p, sizeof next);
  return next;
}
void SetLink(void* p, void* next) {
  memcpy(p, &next, sizeof next);
}

// Call this only with an empty free list, which it overwrites. On failure the pool stays
// unchanged, and callers detect that by freeList still being null.
void AddChunk(BlockPool* pool) {
  size_t blockSize = pool->blockSize;
  size_t n = pool->blocksPerChunk;
  if (n != 0 && blockSize > (SIZE_MAX - kChunkHeader) / n) return;
  auto* chunk = static_cast<unsigned char*>(malloc(kChunkHeader + blockSize * n));
  if (chunk == nullptr) return;
  SetLink(chunk, pool->chunks);
  pool->chunks = chunk;
  unsigned char* first = chunk + kChunkHeader;
  // With 40-byte blocks, they start at chunk offsets 8, 48, 88 and so on, each linked to the next
  // and the last to null.
  for (size_t i = 0; i < n; ++i) {
    SetLink(first + i * blockSize, i + 1 < n ? first + (i + 1) * blockSize : nullptr);
  }
  if (n != 0) pool->freeList = first;
}

}  // namespace

BlockPool* BlockPool_Create(uint32_t payloadSize, uint32_t blocksPerChunk) {
  if (payloadSize > UINT32_MAX - kBlockPoolLinkSize) return nullptr;
  auto* pool = static_cast<BlockPool*>(calloc(1, sizeof(BlockPool)));
  if (pool == nullptr) return nullptr;
  pool->blockSize = payloadSize + static_cast<uint32_t>(kBlockPoolLinkSize);
  if (blocksPerChunk == 0) {
    pool->blocksPerChunk = kBlockPoolDefaultBlocksPerChunk;
    return pool;
  }
  pool->blocksPerChunk = blocksPerChunk;
  AddChunk(pool);
  // blocksPerChunk is not 0 here, so a null list can only mean that the chunk was not made.
  if (pool->freeList == nullptr) {
    free(pool);
    return nullptr;
  }
  return pool;
}

void* BlockPool_Alloc(BlockPool* pool) {
  if (pool->freeList == nullptr) AddChunk(pool);
  void* block = pool->freeList;
  if (block == nullptr) return nullptr;
  pool->freeList = LinkOf(block);
  SetLink(block, nullptr);
  return block;
}

void BlockPool_Free(void* block, BlockPool* pool) {
  SetLink(block, pool->freeList);
  pool->freeList = block;
}

void BlockPool_Destroy(BlockPool* pool) {
  if (pool == nullptr) return;
  void* chunk = pool->chunks;
  while (chunk != nullptr) {
    // The link lives inside the chunk, so it must be read before the free.
    void* previous = LinkOf(chunk);
    free(chunk);
    chunk = previous;
  }
  free(pool);
}

BlockQueue* BlockQueue_Create(BlockPool* pool) {
  auto* queue = static_cast<BlockQueue*>(calloc(1, sizeof(BlockQueue)));
  if (queue == nullptr) return nullptr;
  queue->pool = pool;
  return queue;
}

void BlockQueue_Destroy(BlockQueue* queue) {
  if (queue == nullptr) return;
  // An empty queue has no tail to write a link into.
  if (queue->head != nullptr) {
    // The whole chain goes back in one step.
    SetLink(queue->tail, queue->pool->freeList);
    queue->pool->freeList = queue->head;
  }
  // This comes after the splice, which still writes to the pool and its blocks.
  if (queue->ownsPool) BlockPool_Destroy(queue->pool);
  free(queue);
}
