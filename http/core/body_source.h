// SPDX-License-Identifier: Apache-2.0
#pragma once
// A reply body kept or made outside the reply, read as the loop sends it.
// Replies hold it by shared pointer, so one body can go to many of them at
// once: a page kept whole (SharedBytes), or the parts of a multipart reply
// made as they are sent (http/file/multipart_body.h).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace http {

struct FileReads;

class BodySource {
 public:
  virtual ~BodySource() = default;
  // The exact length of the body, for Content-Length.
  virtual std::uint64_t size() const = 0;
  // Copies up to `n` bytes of the body, starting `at` bytes into it, to `dst`
  // and returns how many: fewer only at the end of the body or when a file
  // read comes up short, 0 for n > 0 when the body cannot be completed.
  // With `reads`, a file read never waits on the disk: it stops where the
  // pages run out, with reads->Miss set (http/file/disk_reads.h).
  virtual std::size_t read(std::uint64_t at, char* dst, std::size_t n, FileReads* reads = nullptr) const = 0;
};

// Bytes made once and sent by every reply that holds them, without a copy
// of their own: a reply waiting on its client then costs a pointer, not the
// page.
class SharedBytes final : public BodySource {
 public:
  explicit SharedBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read(std::uint64_t at, char* dst, std::size_t n, FileReads* = nullptr) const override {
    if (at >= bytes_.size()) return 0;
    std::size_t take = std::min<std::size_t>(n, bytes_.size() - static_cast<std::size_t>(at));
    std::memcpy(dst, bytes_.data() + at, take);
    return take;
  }

 private:
  std::string bytes_;
};

}  // namespace http
