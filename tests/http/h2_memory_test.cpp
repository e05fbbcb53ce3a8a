#include "http/h2_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
// small blocks, large blocks made after the session (live HPACK state, say)
// and the buffer's tail past its last whole page are untouched.
TEST(H2MemoryTest, IdleReleaseGivesBackOnlyTheFrameBuffer) {
  H2Memory memory;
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
  EXPECT_EQ(large.ptr[16384], 'x');  // past the last whole page
  EXPECT_EQ(std::string(small.ptr, 1000), std::string(1000, 'y'));
  EXPECT_EQ(std::string(later.ptr, later.size), std::string(later.size, 'z'));
}

// A connection that goes idle between every request must not pay for a
// release each time: a few in a row, then none until time has passed.
TEST(H2MemoryTest, ReleasesAreRationed) {
  H2Memory memory;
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
  H2Memory memory;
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

}  // namespace
}  // namespace http
