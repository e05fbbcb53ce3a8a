// SPDX-License-Identifier: Apache-2.0
#include "http/loop/buffer_pool.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace http {

namespace {

struct Spares {
  void* Blocks[BufferPool::spareLimit];
  std::size_t Count = 0;
  std::size_t LowWater = 0;  // the fewest spares since the last trim: those were not needed
  ~Spares();
};

// Plain flag, valid until the thread's very end: OpenSSL frees its
// thread-local state after our objects are gone, and those blocks must then
// go straight to free().
thread_local bool sparesGone = false;
thread_local Spares threadSpares;

Spares::~Spares() {
  for (std::size_t i = 0; i < Count; ++i) std::free(Blocks[i]);
  Count = LowWater = 0;
  sparesGone = true;
}

// Pooled blocks start on a page, which malloc's own blocks never do below
// its mmap threshold (they follow a 16-byte header): most frees are told
// apart by their address alone, without reading the block's header.
constexpr std::size_t blockAlign = 4096;

bool poolable(void* block) {
  if (reinterpret_cast<std::uintptr_t>(block) % blockAlign != 0) return false;
  std::size_t room = ::malloc_usable_size(block);
  return room >= BufferPool::blockSize && room < BufferPool::blockSize + blockAlign;
}

}  // namespace

void limitHeapRetention() {
  // Setting either one also turns glibc's dynamic raising of both off.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(heapRetention));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(heapRetention));
}

void* BufferPool::allocate(std::size_t size) {
  if (!pooled(size)) return std::malloc(size);
  if (!sparesGone && threadSpares.Count > 0) {
    void* block = threadSpares.Blocks[--threadSpares.Count];
    threadSpares.LowWater = std::min(threadSpares.LowWater, threadSpares.Count);
    return block;
  }
  return std::aligned_alloc(blockAlign, blockSize);
}

void BufferPool::release(void* block) {
  if (!block) return;
  if (!sparesGone && threadSpares.Count < spareLimit && poolable(block)) {
    threadSpares.Blocks[threadSpares.Count++] = block;
    return;
  }
  std::free(block);
}

void BufferPool::trimSpares() {
  if (sparesGone) return;
  // The oldest spares go: the newest are the likeliest to be in the cache.
  std::size_t unused = threadSpares.LowWater;
  for (std::size_t i = 0; i < unused; ++i) std::free(threadSpares.Blocks[i]);
  std::memmove(threadSpares.Blocks, threadSpares.Blocks + unused, (threadSpares.Count - unused) * sizeof(void*));
  threadSpares.Count -= unused;
  threadSpares.LowWater = threadSpares.Count;
}

void BufferPool::freeSpares() {
  if (sparesGone) return;
  for (std::size_t i = 0; i < threadSpares.Count; ++i) std::free(threadSpares.Blocks[i]);
  threadSpares.Count = threadSpares.LowWater = 0;
}

std::size_t BufferPool::spares() { return sparesGone ? 0 : http::threadSpares.Count; }

namespace {
thread_local char scratch[ScratchLoan::size];
thread_local bool scratchLent = false;
}  // namespace

ScratchLoan::ScratchLoan() : data_(scratchLent ? nullptr : scratch) { scratchLent = true; }
ScratchLoan::~ScratchLoan() {
  if (data_) scratchLent = false;
}

}  // namespace http
