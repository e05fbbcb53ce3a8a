// SPDX-License-Identifier: Apache-2.0
#pragma once
// The allocator each HTTP/2 session gives nghttp2. nghttp2 keeps a 16 KiB
// frame buffer for the whole life of a session, though it only fills it
// while frames are being written: on an idle connection that buffer is
// about a third of what the connection costs. That buffer is the one large
// block nghttp2 allocates while it creates a session; large blocks made in
// that window (and only those) are placed on whole pages, so an idle session
// can give their pages back to the system. They come back zeroed on the next
// write, which nghttp2 does not mind: it never reads what it wrote there once
// the frame has left. Large blocks made later (a big header field kept in the
// HPACK table, say) hold live state and are never touched.
//
// Blocks of a page or more (below the frame buffer's size) made in that
// window hold live state: nghttp2's table of open streams is one, 4 KiB of
// buckets that read all zero once the last stream has gone. They too go on
// whole pages, and an idle session gives back those pages that are all zero,
// which read back the same. That needs no knowledge of nghttp2 at all.
//
// The frame buffer's two facts are nghttp2's internals, not its API, as is
// the order in which a session makes its HPACK rings (startPaging). They
// were checked for the nghttp2 version the build names (H2_PAGING_VERIFIED_VERSION, set by
// cmake/nghttp2_paging.cmake), and tests/http/h2/h2_memory_test.cpp checks them
// on the nghttp2 at hand. Paging is on only when the nghttp2 running is that
// version; with any other, sessions keep the frame buffer (about 16 KiB more
// per idle HTTP/2 connection) and work as before.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace http {

// Whether the nghttp2 running is the version the paging was verified with.
bool h2PagingVerified();

class H2Memory {
 public:
  // `paging` false makes this a plain allocator; the default is on only for
  // the verified nghttp2.
  explicit H2Memory(bool paging = h2PagingVerified()) : pagingOn_(paging) {}
  H2Memory(const H2Memory&) = delete;
  H2Memory& operator=(const H2Memory&) = delete;

  // For nghttp2_session_server_new3; the session must not outlive this.
  nghttp2_mem* mem() { return &mem_; }

  // Bracket the creation of the session: large blocks allocated in between
  // are the ones given back when idle. `noDeflateTable`: the session keeps
  // no HPACK table for what it sends (its maximum dynamic table size is 0).
  // Its encoder's ring of table entries, the first ring-sized block a new
  // session makes, is then never read or written, and goes on a page of its
  // own that is given back at once and never comes back.
  void startPaging(bool noDeflateTable = false) {
    paging_ = pagingOn_;
    unusedRingDue_ = pagingOn_ && noDeflateTable;
  }
  void stopPaging() { paging_ = unusedRingDue_ = false; }

  // Call after nghttp2 has written frames into its buffers.
  void noteWrite() { written_ = touched_ = stirred_ = true; }
  // Call after nghttp2 has read input: it may have looked into or changed
  // its stream table (a stream opened and reset by the client, a
  // WINDOW_UPDATE for a closed stream) without writing a frame. On some
  // kernels reading a page given back brings back a page of its own rather
  // than the shared zero page, so a lookup alone makes the table resident.
  void noteRead() { touched_ = stirred_ = true; }
  // Whether nghttp2 has neither read nor written since the last call.
  bool quietSinceLastLook() { return !std::exchange(stirred_, false); }

  // Gives back the pages of the large blocks. Only when nghttp2 has nothing
  // half-sent: every frame it produced has been taken. A few times in a row,
  // then about once a second: a connection that goes idle between every
  // request (one stream at a time) would otherwise fault the pages back in
  // for every request, while a new one goes idle two or three times in its
  // first milliseconds (after its SETTINGS, after its first replies). A
  // release refused for that stays owed (releaseOwed) until a later call.
  void releaseIdle();
  bool releaseOwed() const { return touched_; }

  // Pages of the blocks given back when idle that are resident now.
  std::size_t residentPages() const;

  // Blocks at least this large, made between startPaging and stopPaging,
  // go on their own pages and are given back whole.
  static constexpr std::size_t pagedSize = 16 * 1024;
  // Blocks from a page up to pagedSize made then go on their own pages too,
  // and give back only the pages that are all zero.
  static std::size_t sparseSize();
  // An HPACK context's ring of entry pointers for a 4 KiB table, as nghttp2
  // makes it with a new session.
  static constexpr std::size_t hpackRingSize = 128 * sizeof(void*);

  // The frame-buffer-sized blocks on their own pages, and whether `p` points
  // into one.
  std::size_t pagedBlocks() const;
  bool inPagedBlock(const void* p) const;
  std::size_t sparseBlocks() const;
  std::size_t unusedBlocks() const;

 private:
  enum class Kind : std::uint8_t {
    Sparse,   // live state: only its all-zero pages go
    Scratch,  // the frame buffer: contents dead once sent
    Unused,   // never touched: given back once, when made
  };
  struct Block {
    void* ptr;
    std::size_t size;
    Kind Use;
  };

  std::size_t blocksOf(Kind use) const;

  std::vector<Block>::iterator find(void* ptr);
  void* allocate(std::size_t size);
  void release(void* ptr);
  void* resize(void* ptr, std::size_t size);

  static void* mallocCb(std::size_t size, void* self) { return static_cast<H2Memory*>(self)->allocate(size); }
  static void freeCb(void* ptr, void* self) { static_cast<H2Memory*>(self)->release(ptr); }
  static void* callocCb(std::size_t n, std::size_t size, void* self);
  static void* reallocCb(void* ptr, std::size_t size, void* self) {
    return static_cast<H2Memory*>(self)->resize(ptr, size);
  }

  nghttp2_mem mem_{this, mallocCb, freeCb, callocCb, reallocCb};
  std::vector<Block> paged_;
  bool pagingOn_;
  bool paging_ = false;
  bool unusedRingDue_ = false;
  bool written_ = false;  // the frame buffer holds frames since the last release
  bool touched_ = false;  // nghttp2 ran since the last release
  bool stirred_ = false;  // nghttp2 ran since the last quietSinceLastLook
  // Releases allowed now (at most releaseBurst), one more each second.
  static constexpr double releaseBurst = 4;
  double releases_ = releaseBurst;
  std::chrono::steady_clock::time_point lastRefill_ = std::chrono::steady_clock::now();
};

}  // namespace http
