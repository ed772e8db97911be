/*
 * Tests the pool and queue by looking directly at their link words, chunk list and free list as
 * well as through the calls. Small block counts force growth at known points, and blocks are
 * compared by address to show reuse and order.
 */
#include "lib/hashMap/block_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

void* Link(void* block) {
  void* next;
  memcpy(&next, block, sizeof next);
  return next;
}
void SetLink(void* block, void* next) {
  memcpy(block, &next, sizeof next);
}

// Walks the chunk list, which works with Link because a chunk also keeps its link in its first
// bytes.
size_t ChunkCount(const BlockPool* pool) {
  size_t n = 0;
  for (void* c = pool->chunks; c != nullptr; c = Link(c)) ++n;
  return n;
}

TEST(BlockPoolTest, DefaultChunksAreMadeOnDemand) {
  BlockPool* pool = BlockPool_Create(32, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->blockSize, 40u);
  EXPECT_EQ(pool->blocksPerChunk, 32u);
  EXPECT_EQ(ChunkCount(pool), 0u);
  std::vector<void*> blocks;
  for (int i = 0; i < 32; ++i) {
    void* b = BlockPool_Alloc(pool);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Link(b), nullptr);
    // Filling the whole payload would damage the next block's link if blocks overlapped, and later
    // allocations would then go astray.
    memset(static_cast<char*>(b) + kBlockPoolLinkSize, i, 32);  // the payload is ours
    blocks.push_back(b);
  }
  EXPECT_EQ(ChunkCount(pool), 1u);
  // The 33rd block no longer fits in the first chunk of 32.
  blocks.push_back(BlockPool_Alloc(pool));
  EXPECT_EQ(ChunkCount(pool), 2u);
  std::set<void*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), blocks.size());
  // A freed block is the next one handed out.
  BlockPool_Free(blocks[5], pool);
  EXPECT_EQ(BlockPool_Alloc(pool), blocks[5]);
  BlockPool_Destroy(pool);
}

TEST(BlockPoolTest, FirstChunkUpFrontAndOddPayloads) {
  // A payload of 5 gives 13-byte blocks, and one block per chunk makes the second allocation add a
  // chunk.
  BlockPool* pool = BlockPool_Create(5, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(ChunkCount(pool), 1u);
  void* a = BlockPool_Alloc(pool);
  void* b = BlockPool_Alloc(pool);
  EXPECT_EQ(ChunkCount(pool), 2u);
  EXPECT_NE(a, b);
  BlockPool_Free(a, pool);
  BlockPool_Free(b, pool);
  BlockPool_Destroy(pool);
  // UINT32_MAX - 4 plus the 8 link bytes would wrap around to 3.
  EXPECT_EQ(BlockPool_Create(UINT32_MAX - 4, 1), nullptr);  // payload + 8 overflows
#if !defined(KYX_SANITIZER_address) && !defined(KYX_SANITIZER_thread)
  // A chunk the allocator cannot give (the sanitizers stop on such requests).
  EXPECT_EQ(BlockPool_Create(UINT32_MAX - 8, UINT32_MAX), nullptr);
#endif
}

TEST(BlockPoolTest, QueueDestroyReturnsBlocksInQueueOrder) {
  BlockPool* pool = BlockPool_Create(32, 0);
  BlockQueue* queue = BlockQueue_Create(pool);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(queue->pool, pool);
  EXPECT_FALSE(queue->ownsPool);
  void* blocks[3];
  // Appends at the tail. A new block arrives with a null link, so the tail's link needs no extra
  // write.
  for (void*& b : blocks) {
    b = BlockPool_Alloc(pool);
    if (queue->tail != nullptr) {
      SetLink(queue->tail, b);
    } else {
      queue->head = b;
    }
    queue->tail = b;
  }
  BlockQueue_Destroy(queue);
  // The three blocks now stand ahead of the 29 that were never handed out, so the next allocations
  // return them in queue order.
  EXPECT_EQ(pool->freeList, blocks[0]);
  EXPECT_EQ(Link(blocks[0]), blocks[1]);
  EXPECT_EQ(Link(blocks[1]), blocks[2]);
  for (void* b : blocks) EXPECT_EQ(BlockPool_Alloc(pool), b);
  BlockPool_Destroy(pool);

  BlockPool* owned = BlockPool_Create(8, 4);
  BlockQueue* owner = BlockQueue_Create(owned);
  // From here the queue is responsible for the pool, so the test must not destroy it separately.
  owner->ownsPool = true;
  BlockQueue_Destroy(owner);  // frees the pool too (ASan checks for leaks)
}

}  // namespace
