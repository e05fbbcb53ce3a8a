// SPDX-License-Identifier: Apache-2.0
#include "http/h2/h2_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace http {

namespace {

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Whether a page is in memory. Reading one that was given back would bring
// it back on kernels that do not map the shared zero page for such reads.
bool resident(const void* page) {
  unsigned char vec = 0;
  return ::mincore(const_cast<void*>(page), pageSize(), &vec) != 0 || (vec & 1) != 0;
}

// Whether a page holds only zero bytes.
bool allZero(const char* p, std::size_t n) {
  std::uint64_t any = 0;
  for (std::size_t i = 0; i < n; i += sizeof any) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    any |= word;
  }
  return any == 0;
}

}  // namespace

bool h2PagingVerified() {
#ifdef H2_PAGING_VERIFIED_VERSION
  static const bool verified = std::strcmp(nghttp2_version(0)->version_str, H2_PAGING_VERIFIED_VERSION) == 0;
  return verified;
#else
  return false;
#endif
}

std::size_t H2Memory::sparseSize() { return pageSize(); }

std::size_t H2Memory::blocksOf(Kind use) const {
  return static_cast<std::size_t>(
      std::count_if(paged_.begin(), paged_.end(), [use](const Block& b) { return b.Use == use; }));
}
std::size_t H2Memory::pagedBlocks() const { return blocksOf(Kind::Scratch); }
std::size_t H2Memory::sparseBlocks() const { return blocksOf(Kind::Sparse); }
std::size_t H2Memory::unusedBlocks() const { return blocksOf(Kind::Unused); }

bool H2Memory::inPagedBlock(const void* p) const {
  auto* at = static_cast<const char*>(p);
  return std::any_of(paged_.begin(), paged_.end(), [at](const Block& b) {
    auto* start = static_cast<const char*>(b.ptr);
    return b.Use == Kind::Scratch && at >= start && at < start + b.size;
  });
}

void* H2Memory::allocate(std::size_t size) {
  if (!paging_) return std::malloc(size);  // every allocation after the session's creation
  const bool unused = unusedRingDue_ && size == hpackRingSize;
  if (size < sparseSize() && !unused) return std::malloc(size);
  const std::size_t page = pageSize();
  const std::size_t rounded = (size + page - 1) / page * page;
  void* ptr = std::aligned_alloc(page, rounded);
  if (!ptr) return nullptr;
  if (unused) {
    unusedRingDue_ = false;
    // Whatever the heap left there goes: the block's contents are undefined
    // anyway, and untouched it stays out of memory.
    ::madvise(ptr, rounded, MADV_DONTNEED);
    paged_.push_back({ptr, size, Kind::Unused});
  } else {
    paged_.push_back({ptr, size, size >= pagedSize ? Kind::Scratch : Kind::Sparse});
  }
  return ptr;
}

std::vector<H2Memory::Block>::iterator H2Memory::find(void* ptr) {
  // Every free comes here: blocks on pages of their own start on a page.
  if (reinterpret_cast<std::uintptr_t>(ptr) & (pageSize() - 1)) return paged_.end();
  return std::find_if(paged_.begin(), paged_.end(), [ptr](const Block& b) { return b.ptr == ptr; });
}

void H2Memory::release(void* ptr) {
  if (!ptr) return;
  if (auto it = find(ptr); it != paged_.end()) paged_.erase(it);
  std::free(ptr);
}

void* H2Memory::callocCb(std::size_t n, std::size_t size, void* self) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* ptr = static_cast<H2Memory*>(self)->allocate(n * size);
  if (ptr) std::memset(ptr, 0, n * size);
  return ptr;
}

void* H2Memory::resize(void* ptr, std::size_t size) {
  if (!ptr) return allocate(size);
  auto it = find(ptr);
  if (it == paged_.end() && (!paging_ || size < sparseSize())) return std::realloc(ptr, size);
  const std::size_t oldSize = it != paged_.end() ? it->size : ::malloc_usable_size(ptr);
  void* fresh = allocate(size);
  if (!fresh) return nullptr;
  std::memcpy(fresh, ptr, std::min(oldSize, size));
  release(ptr);
  return fresh;
}

void H2Memory::releaseIdle() {
  if (!touched_) return;
  const auto now = std::chrono::steady_clock::now();
  releases_ = std::min(releaseBurst, releases_ + std::chrono::duration<double>(now - lastRefill_).count());
  lastRefill_ = now;
  if (releases_ < 1) return;
  releases_ -= 1;
  const std::size_t page = pageSize();
  for (const Block& b : paged_) {
    if (b.Use == Kind::Unused) continue;
    if (b.Use == Kind::Scratch) {
      // Every page of it: the buffer's last bytes are as dead as the rest,
      // and the rounding past them was allocated with it and is unused.
      if (written_) ::madvise(b.ptr, (b.size + page - 1) / page * page, MADV_DONTNEED);
      continue;
    }
    for (std::size_t at = 0; at + page <= b.size; at += page) {
      char* p = static_cast<char*>(b.ptr) + at;
      if (resident(p) && allZero(p, page)) ::madvise(p, page, MADV_DONTNEED);
    }
  }
  written_ = touched_ = false;
}

std::size_t H2Memory::residentPages() const {
  const std::size_t page = pageSize();
  std::size_t held = 0;
  for (const Block& b : paged_) {
    std::vector<unsigned char> vec((b.size + page - 1) / page);
    if (::mincore(b.ptr, vec.size() * page, vec.data()) != 0) return held + vec.size();
    held += static_cast<std::size_t>(std::count_if(vec.begin(), vec.end(), [](unsigned char v) { return v & 1; }));
  }
  return held;
}

}  // namespace http
