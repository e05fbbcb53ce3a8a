// SPDX-License-Identifier: Apache-2.0
#pragma once
// The body of a multipart/byteranges reply (RFC 9110 section 14.6), made as
// it is sent: a part's head is formatted when the loop reaches it and its
// bytes are read from the file then. A reply holds its ranges and never the
// text of its parts, so its memory does not grow with what it sends.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/core/response_writer.h"
#include "http/file/byte_ranges.h"

namespace http {

class MultipartBody final : public BodySource {
 public:
  // One part per range, in the given order. The ranges lie within the first
  // `fileSize` bytes of `file`; `partType` is each part's Content-Type, or ""
  // for none. The parser bounds how many ranges a reply gets (rangeLimit).
  MultipartBody(std::shared_ptr<FileHandle> file, std::uint64_t fileSize, const std::vector<ByteRange>& ranges,
                std::string boundary, std::string partType);

  // The exact length of the whole body, for Content-Length.
  std::uint64_t size() const override { return size_; }

  // Copies up to `n` bytes of the body, starting `at` bytes into it, to `dst`
  // and returns how many; fewer than `n` only at the end of the body or when
  // a read of the file comes up short, 0 when the file has fewer bytes than
  // a range needs (it shrank). With `reads`, fewer also where a part's
  // pages are not in memory (reads->Miss says which).
  std::size_t read(std::uint64_t at, char* dst, std::size_t n, FileReads* reads = nullptr) const override;

 private:
  struct Part {
    ByteRange Range;
    std::uint64_t HeadAt = 0;  // where the part's head starts in the body
    std::uint64_t DataAt = 0;  // where its bytes start
  };

  std::string head(std::size_t part) const;
  std::string closing() const;

  std::shared_ptr<FileHandle> file_;
  std::uint64_t fileSize_;
  std::string boundary_;
  std::string partType_;
  std::vector<Part> parts_;
  std::uint64_t closingAt_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace http
