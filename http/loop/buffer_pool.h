// SPDX-License-Identifier: Apache-2.0
#pragma once
// Spare I/O buffers, one stack per thread.
//
// A connection that waits between requests gives its buffers back: its read
// and write buffers, and OpenSSL's two record buffers, 16-18 KiB each. With
// thousands of connections taking turns, every request takes four such
// blocks again, and glibc finds a free block of that size slowly in a heap
// spread over hundreds of megabytes (it was a tenth of the CPU at 10,000
// connections). Here a connection that goes idle leaves its blocks on its
// loop's stack, and the next one to wake takes them back at once, while they
// are still in the cache.
//
// Every block is an ordinary block of `blockSize` bytes from malloc (page
// aligned), so a pooled block may be freed with free(), and a page-aligned
// block of that size from anywhere may join the pool. A thread keeps at most `spareLimit` blocks,
// and its event loop's timer frees those no request needed for a whole
// second (`trimSpares`), so an idle server holds none.

#include <cstddef>

namespace http {

// Fixes glibc's thresholds for the process: blocks of heapRetention bytes and
// more come straight from the system and go straight back, and each thread's
// heap keeps at most that much free at its top. glibc otherwise raises both
// as soon as a large block is freed (up to twice the largest one, 64 MiB at
// most) and then keeps that much free in every event loop's heap for good:
// on a 15-core host, one burst of 1 MiB header blocks left 2.3 MiB free but
// resident in each of 15 heaps, which malloc_trim does not reach. The value
// sits above the blocks a busy connection takes again and again (the 128 KiB
// file chunk of an HTTP/1.1 download), which stay in the heap as before.
// Call once at start, before the event loops run.
inline constexpr std::size_t heapRetention = 512 * 1024;
void limitHeapRetention();

class BufferPool {
 public:
  // Large enough for OpenSSL's record buffers (a 16 KiB record plus its
  // header, tag and alignment) and for our 16 KiB reads.
  static constexpr std::size_t blockSize = 20 * 1024;
  // Smaller requests are left to malloc: its small-block caches are fast.
  static constexpr std::size_t pooledFrom = 8 * 1024;
  static constexpr std::size_t spareLimit = 64;

  // Whether a request of `size` bytes is served from the pool.
  static bool pooled(std::size_t size) { return size >= pooledFrom && size <= blockSize; }

  // A block of at least `size` bytes; pooled sizes get a whole block.
  static void* allocate(std::size_t size);
  // Takes any block from malloc or allocate(); null is ignored.
  static void release(void* block);

  // Frees the spares that stayed unused since the last call; for the event
  // loop's once-a-second timer.
  static void trimSpares();
  // Frees every spare of this thread: for a loop gone quiet.
  static void freeSpares();
  static std::size_t spares();
};

// The thread's read buffer for input that is read and parsed before the
// event loop turns, lent to one reader at a time: the many connections of a
// loop that read in turn then keep no read buffer of their own between reads
// (and the one they share stays in the cache). While it is lent (a reader
// resumed inside another's parsing, say), a loan gets nothing and the reader
// uses a buffer of its own.
class ScratchLoan {
 public:
  static constexpr std::size_t size = 16 * 1024;
  ScratchLoan();
  ~ScratchLoan();
  ScratchLoan(const ScratchLoan&) = delete;
  ScratchLoan& operator=(const ScratchLoan&) = delete;
  // `size` bytes, or null when the buffer was already lent.
  char* data() const { return data_; }

 private:
  char* data_;
};

}  // namespace http
