// SPDX-License-Identifier: Apache-2.0
#include "http/h2/h2_memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

namespace http {
namespace {

// A frame-buffer-sized block as nghttp2 would get it; `atCreation` says it
// was allocated while the session was being made.
struct Block {
  explicit Block(H2Memory& m, std::size_t size = 16394, bool atCreation = true) : mem(m.mem()), size(size) {
    if (atCreation) m.startPaging();
    ptr = static_cast<char*>(mem->malloc(size, mem->mem_user_data));
    m.stopPaging();
  }
  ~Block() { mem->free(ptr, mem->mem_user_data); }
  void fill(char c) { std::memset(ptr, c, size); }
  // Whether the first page still holds what was written.
  bool kept(char c) const { return ptr[0] == c && ptr[4095] == c; }

  nghttp2_mem* mem;
  std::size_t size;
  char* ptr;
};

// An idle session's frame buffer loses its pages (they read back as zero);
// small blocks and large blocks made after the session (live HPACK state,
// say) are untouched.
TEST(H2MemoryTest, IdleReleaseGivesBackOnlyTheFrameBuffer) {
  H2Memory memory(true);
  Block large(memory);
  Block small(memory, 1000);
  Block later(memory, 16394, false);
  large.fill('x');
  small.fill('y');
  later.fill('z');

  memory.releaseIdle();
  EXPECT_TRUE(large.kept('x')) << "nothing was written since the start: nothing to give back";

  memory.noteWrite();
  memory.releaseIdle();
  EXPECT_EQ(large.ptr[0], 0);
  EXPECT_EQ(large.ptr[16383], 0);
  EXPECT_EQ(large.ptr[16393], 0);  // its last page too
  EXPECT_EQ(std::string(small.ptr, 1000), std::string(1000, 'y'));
  EXPECT_EQ(std::string(later.ptr, later.size), std::string(later.size, 'z'));
}

bool resident(const void* page) {
  unsigned char vec = 0;
  return ::mincore(const_cast<void*>(page), 4096, &vec) == 0 && (vec & 1) != 0;
}

// Blocks of a page or more that hold live state (nghttp2's stream table)
// give back only their pages that are all zero, and read the same after.
TEST(H2MemoryTest, LiveBlocksGiveBackOnlyPagesThatAreAllZero) {
  H2Memory memory(true);
  Block table(memory, 2 * 4096);
  std::memset(table.ptr, 0, table.size);
  table.ptr[4096 + 7] = 1;
  ASSERT_EQ(memory.sparseBlocks(), 1u);
  ASSERT_EQ(memory.pagedBlocks(), 0u);
  ASSERT_TRUE(resident(table.ptr));

  memory.noteWrite();
  memory.releaseIdle();
  EXPECT_FALSE(resident(table.ptr)) << "the all-zero page was kept";
  EXPECT_TRUE(resident(table.ptr + 4096));
  EXPECT_EQ(table.ptr[4096 + 7], 1);
  EXPECT_EQ(std::string(table.ptr, 4096), std::string(4096, '\0'));
  table.ptr[5] = 2;  // usable again as ever
  EXPECT_EQ(table.ptr[5], 2);
}

// A connection that goes idle between every request must not pay for a
// release each time: a few in a row, then none until time has passed.
TEST(H2MemoryTest, ReleasesAreRationed) {
  H2Memory memory(true);
  Block large(memory);
  int released = 0;
  for (int i = 0; i < 20; ++i) {
    large.fill('x');
    memory.noteWrite();
    memory.releaseIdle();
    if (!large.kept('x')) ++released;
  }
  EXPECT_GE(released, 1);
  EXPECT_LE(released, 5);
}

// realloc and calloc keep nghttp2's contract across the large/small border.
TEST(H2MemoryTest, ReallocAndCallocKeepContents) {
  H2Memory memory(true);
  nghttp2_mem* mem = memory.mem();
  memory.startPaging();
  char* p = static_cast<char*>(mem->realloc(nullptr, 100, mem->mem_user_data));
  std::memset(p, 'a', 100);
  p = static_cast<char*>(mem->realloc(p, 40000, mem->mem_user_data));  // small -> large
  EXPECT_EQ(std::string(p, 100), std::string(100, 'a'));
  std::memset(p, 'b', 40000);
  p = static_cast<char*>(mem->realloc(p, 200, mem->mem_user_data));  // large -> small
  EXPECT_EQ(std::string(p, 200), std::string(200, 'b'));
  mem->free(p, mem->mem_user_data);

  char* z = static_cast<char*>(mem->calloc(4, 8192, mem->mem_user_data));
  EXPECT_EQ(std::string(z, 4 * 8192), std::string(4 * 8192, '\0'));
  mem->free(z, mem->mem_user_data);
}

// What the paging rests on, checked on the nghttp2 at hand (an upgrade that
// breaks it fails here, not in production): a new server session allocates
// exactly one large block, the frames it sends come out of that block, and
// after every frame has been sent it never reads that block again, so a
// session whose block is paged out between requests sends byte for byte what
// a session with a plain allocator sends. If this fails after an nghttp2
// upgrade, leave that version out of cmake/nghttp2_paging.cmake.
class Exchange {
 public:
  static constexpr std::size_t bodySize = 40000;  // more than one frame buffer's worth
  static constexpr int requests = 4;              // every one followed by a page-out

  // `asServed`: with the options H2Handler sets (no closed streams kept, no
  // HPACK table for what the server sends).
  explicit Exchange(H2Memory& memory, bool asServed = false) : memory_(memory) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onServerFrame);
    nghttp2_option* options;
    nghttp2_option_new(&options);
    if (asServed) {
      nghttp2_option_set_no_closed_streams(options, 1);
      nghttp2_option_set_max_deflate_dynamic_table_size(options, 0);
    }
    memory.startPaging(asServed);
    nghttp2_session_server_new3(&server_, cbs, this, options, memory.mem());
    memory.stopPaging();
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(cbs);

    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onClientData);
    nghttp2_session_client_new(&client_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
    nghttp2_submit_settings(server_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Exchange() {
    nghttp2_session_del(client_);
    nghttp2_session_del(server_);
  }

  // Makes the requests one after another, the server's memory paged out
  // after each answer; true when every body arrived whole.
  bool run() {
    std::string filler(1000, 'f');  // header fields for the HPACK tables to keep
    for (int i = 0; i < requests; ++i) {
      std::string path = "/" + std::to_string(i);
      const nghttp2_nv nva[] = {nv(":method", "GET"), nv(":path", path), nv(":scheme", "https"),
                                nv(":authority", "localhost"), nv("x-filler", filler)};
      nghttp2_submit_request(client_, nullptr, nva, std::size(nva), nullptr, nullptr);
      received_.clear();
      pump();
      if (received_ != std::string(bodySize, static_cast<char>('a' + i))) return false;
      memory_.releaseIdle();
    }
    return true;
  }

  const std::string& serverOutput() const { return serverOutput_; }
  bool framesFromPagedBlock() const { return framesFromPagedBlock_; }

 private:
  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  // Carries bytes both ways until neither side has anything to send.
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      const uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(client_, &data)) > 0) {
        nghttp2_session_mem_recv(server_, data, static_cast<std::size_t>(n));
        moved = true;
      }
      while ((n = nghttp2_session_mem_send(server_, &data)) > 0) {
        if (!memory_.inPagedBlock(data)) framesFromPagedBlock_ = false;
        memory_.noteWrite();
        serverOutput_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        nghttp2_session_mem_recv(client_, data, static_cast<std::size_t>(n));
        moved = true;
      }
    }
  }

  static int onServerFrame(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
    if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* me = static_cast<Exchange*>(self);
    me->fill_ = static_cast<char>('a' + (frame->hd.stream_id - 1) / 2);
    me->left_ = bodySize;
    const nghttp2_nv nva[] = {nv(":status", "200")};
    nghttp2_data_provider body{};
    body.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* self) -> ssize_t {
      auto* me = static_cast<Exchange*>(self);
      std::size_t n = std::min(length, me->left_);
      std::memset(buf, me->fill_, n);
      me->left_ -= n;
      if (me->left_ == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(session, frame->hd.stream_id, nva, std::size(nva), &body);
    return 0;
  }

  static int onClientData(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* self) {
    static_cast<Exchange*>(self)->received_.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  H2Memory& memory_;
  nghttp2_session* server_ = nullptr;
  nghttp2_session* client_ = nullptr;
  std::string serverOutput_;
  std::string received_;
  char fill_ = 0;
  std::size_t left_ = 0;
  bool framesFromPagedBlock_ = true;
};

TEST(H2MemoryTest, NghttpTwoKeepsNoLiveStateInThePagedBlock) {
  H2Memory paged(true);
  Exchange withPaging(paged);
  ASSERT_EQ(paged.pagedBlocks(), 1u) << "a new session no longer makes exactly one large block";
  EXPECT_EQ(paged.sparseBlocks(), 1u)
      << "a new session no longer makes exactly one page-sized block (its stream table)";
  ASSERT_TRUE(withPaging.run()) << "a body came back wrong after the session's block was paged out";
  EXPECT_TRUE(withPaging.framesFromPagedBlock()) << "the large block is not (or not only) the frame buffer";

  H2Memory plain(false);
  Exchange withoutPaging(plain);
  EXPECT_EQ(plain.pagedBlocks(), 0u);
  ASSERT_TRUE(withoutPaging.run());
  EXPECT_EQ(withPaging.serverOutput(), withoutPaging.serverOutput());
}

// A server that keeps no HPACK table of its own never touches its encoder's
// ring: it stays out of memory while requests with indexed fields (the
// decoder's table fills) come and go, and the replies are unchanged. Once
// idle, the session holds none of the pages it gives back.
TEST(H2MemoryTest, WithoutADeflateTableTheEncodersRingStaysOut) {
  H2Memory paged(true);
  Exchange withPaging(paged, true);
  ASSERT_EQ(paged.unusedBlocks(), 1u) << "a new session no longer makes an HPACK ring first";
  ASSERT_TRUE(withPaging.run());
  EXPECT_EQ(paged.residentPages(), 0u);

  H2Memory plain(false);
  Exchange withoutPaging(plain, true);
  ASSERT_TRUE(withoutPaging.run());
  EXPECT_EQ(withPaging.serverOutput(), withoutPaging.serverOutput());
}

// The paging is on exactly when the nghttp2 running is the one it was
// verified with.
TEST(H2MemoryTest, PagingFollowsTheVerifiedVersion) {
#ifdef H2_PAGING_VERIFIED_VERSION
  EXPECT_EQ(h2PagingVerified(), std::string(nghttp2_version(0)->version_str) == H2_PAGING_VERIFIED_VERSION);
#else
  EXPECT_FALSE(h2PagingVerified());
#endif
  H2Memory memory;
  Block large(memory);
  EXPECT_EQ(memory.pagedBlocks(), h2PagingVerified() ? 1u : 0u);
}

}  // namespace
}  // namespace http
