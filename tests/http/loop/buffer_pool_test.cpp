// SPDX-License-Identifier: Apache-2.0
#include "http/loop/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "http/loop/byte_buffer.h"

namespace http {
namespace {

class BufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { BufferPool::freeSpares(); }
  void TearDown() override { BufferPool::freeSpares(); }
};

TEST_F(BufferPoolTest, AWokenConnectionTakesTheBlockAnIdleOneLeft) {
  void* a = BufferPool::allocate(16709);     // OpenSSL's read buffer
  std::memset(a, 1, BufferPool::blockSize);  // a whole block, whatever was asked
  BufferPool::release(a);
  EXPECT_EQ(BufferPool::spares(), 1u);
  EXPECT_EQ(BufferPool::allocate(BufferPool::pooledFrom), a);  // any pooled size takes it
  EXPECT_EQ(BufferPool::spares(), 0u);
  BufferPool::release(a);

  // Small and large requests are malloc's; freeing them never fills the pool
  // (a large block has too much room to be taken for one of ours, even when
  // an allocator puts it on a page, as sanitizers' allocators do).
  void* small = BufferPool::allocate(BufferPool::pooledFrom - 1);
  void* large = BufferPool::allocate(2 * BufferPool::blockSize);
  BufferPool::release(small);
  BufferPool::release(large);
  EXPECT_EQ(BufferPool::spares(), 1u);
  // A page-aligned block of a block's size from elsewhere may join; it is one.
  BufferPool::release(std::aligned_alloc(4096, BufferPool::blockSize));
  EXPECT_EQ(BufferPool::spares(), 2u);
}

TEST_F(BufferPoolTest, SparesAreBoundedAndTheUnneededOnesGo) {
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < BufferPool::spareLimit + 10; ++i) blocks.push_back(BufferPool::allocate(17000));
  for (void* b : blocks) BufferPool::release(b);
  EXPECT_EQ(BufferPool::spares(), BufferPool::spareLimit);

  BufferPool::trimSpares();  // starts a period: all spares unused so far
  // During this period at most 3 were taken at once: the rest were spare all along.
  for (int round = 0; round < 5; ++round) {
    void* x = BufferPool::allocate(17000);
    void* y = BufferPool::allocate(17000);
    void* z = BufferPool::allocate(17000);
    BufferPool::release(z);
    BufferPool::release(y);
    BufferPool::release(x);
  }
  BufferPool::trimSpares();
  EXPECT_EQ(BufferPool::spares(), 3u);
  BufferPool::trimSpares();  // a second with no request: nothing is kept
  EXPECT_EQ(BufferPool::spares(), 0u);
}

TEST_F(BufferPoolTest, ByteBufferStorageComesBackThroughThePool) {
  {
    ByteBuffer b;
    b.append("request");
    EXPECT_GE(b.capacity(), BufferPool::blockSize);
    b.consume(b.size());
    b.release();
    EXPECT_EQ(BufferPool::spares(), 1u);
    char* p = b.prepare(100);
    std::memcpy(p, "x", 1);
    b.commit(1);
    EXPECT_EQ(BufferPool::spares(), 0u);
    // Growing past a block leaves the pool to malloc and gives the block back.
    b.prepare(3 * BufferPool::blockSize);
    EXPECT_EQ(std::string_view(b.data(), b.size()), "x");
    EXPECT_EQ(BufferPool::spares(), 1u);
  }
  EXPECT_EQ(BufferPool::spares(), 1u);
}

}  // namespace
}  // namespace http
