// SPDX-License-Identifier: Apache-2.0
#pragma once
// A growable byte buffer for socket I/O: no zero-filling on growth, a read
// position for consuming from the front, and release() to give the memory
// back while a connection idles. Storage up to BufferPool::blockSize is one
// pooled block, so a connection that wakes takes its buffer from the pool.

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "http/loop/buffer_pool.h"

namespace http {

class ByteBuffer {
 public:
  const char* data() const { return data_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  // The bytes the buffer holds on to, used or not.
  std::size_t capacity() const { return cap_; }

  // Room for at least `n` more bytes after the end; call commit() with what
  // was written there.
  char* prepare(std::size_t n) {
    if (cap_ - end_ < n) grow(n);
    return data_.get() + end_;
  }
  void commit(std::size_t n) { end_ += n; }
  // Room for `n` bytes in all, made now: filling an empty buffer that
  // would grow on the way copies what it holds at each step.
  void reserve(std::size_t n) {
    if (cap_ - begin_ < n) grow(n - size());
  }
  void append(std::string_view bytes) {
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
  }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }
  // Drops the last `n` bytes.
  void dropBack(std::size_t n) {
    end_ -= n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Frees the storage when nothing is buffered.
  void release() {
    if (empty()) {
      data_.reset();
      cap_ = begin_ = end_ = 0;
    }
  }

 private:
  void grow(std::size_t n) {
    std::size_t used = size();
    if (begin_ > 0 && cap_ - used >= n) {  // enough room once compacted
      std::memmove(data_.get(), data_.get() + begin_, used);
    } else {
      std::size_t cap = cap_ ? cap_ : BufferPool::blockSize;
      while (cap - used < n) cap *= 2;
      std::unique_ptr<char[], Free> bigger(static_cast<char*>(BufferPool::allocate(cap)));
      if (!bigger) throw std::bad_alloc();
      if (used) std::memcpy(bigger.get(), data_.get() + begin_, used);
      data_ = std::move(bigger);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = used;
  }

  struct Free {
    void operator()(char* p) const { BufferPool::release(p); }
  };
  std::unique_ptr<char[], Free> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace http
