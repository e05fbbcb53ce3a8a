// SPDX-License-Identifier: Apache-2.0
#include "http/file/multipart_body.h"

#include "http/file/disk_reads.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace http {

// Lays the multipart body out once as offsets, then produces whatever slice of it is asked for.
// The constructor formats each head only to measure it, and read() formats it again from the same
// unchanged fields, so the recorded offsets and size() stay exact. No read position is kept: the
// caller passes `at`, and may ask for the same offset again after a miss.
MultipartBody::MultipartBody(std::shared_ptr<FileHandle> file, std::uint64_t fileSize,
                             const std::vector<ByteRange>& ranges, std::string boundary, std::string partType)
    : file_(std::move(file)), fileSize_(fileSize), boundary_(std::move(boundary)), partType_(std::move(partType)) {
  parts_.reserve(ranges.size());
  std::uint64_t at = 0;
  for (const ByteRange& range : ranges) {
    Part& part = parts_.emplace_back();
    part.Range = range;
    part.HeadAt = at;
    // head() looks the range up in parts_, so part.Range must be set before this. With heads of 80
    // and 82 bytes and two ranges of 10, the heads start at 0 and 90, the data at 80 and 172, and
    // the closing at 182.
    part.DataAt = at + head(parts_.size() - 1).size();
    at = part.DataAt + range.Length;
  }
  closingAt_ = at;
  size_ = at + closing().size();
}

std::string MultipartBody::head(std::size_t part) const {
  // The CRLF ending one part's bytes belongs to the next delimiter.
  std::string text = part == 0 ? "--" : "\r\n--";
  text += boundary_;
  text += "\r\n";
  if (!partType_.empty()) text += "Content-Type: " + partType_ + "\r\n";
  text += "Content-Range: " + contentRange(parts_[part].Range, fileSize_) + "\r\n\r\n";
  return text;
}

std::string MultipartBody::closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

std::size_t MultipartBody::read(std::uint64_t at, char* dst, std::size_t n, FileReads* reads) const {
  std::size_t done = 0;
  // `from` lies inside the text at both calls and the loop has room left, so at least one byte is
  // copied and the loop advances.
  auto copyText = [&](const std::string& text, std::uint64_t from) {
    std::size_t take = std::min<std::size_t>(text.size() - static_cast<std::size_t>(from), n - done);
    std::memcpy(dst + done, text.data() + from, take);
    done += take;
    at += take;
  };
  while (done < n && at < size_) {
    if (at >= closingAt_) {
      copyText(closing(), at - closingAt_);
      continue;
    }
    // The last part whose head starts at or before `at`.
    auto it = std::upper_bound(parts_.begin(), parts_.end(), at,
                               [](std::uint64_t offset, const Part& p) { return offset < p.HeadAt; });
    // The first HeadAt is 0, so `it` is never begin(); without parts, closingAt_ is 0 and the
    // branch above takes over.
    const Part& part = *std::prev(it);
    if (at < part.DataAt) {
      copyText(head(static_cast<std::size_t>(std::prev(it) - parts_.begin())), at - part.HeadAt);
      continue;
    }
    std::uint64_t into = at - part.DataAt;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(part.Range.Length - into, n - done));
    std::size_t got = readFileAt(file_, part.Range.Start + into, dst + done, want, part.Range.Length - into, reads);
    done += got;
    at += got;
    // Going round again would repeat the read at the same offset, endlessly if it keeps giving
    // nothing.
    if (got < want) {
      if (reads && reads->Miss) {
        // The next parts are likely not in memory either: the pool has the
        // kernel start on them while it waits for this one.
        std::size_t next = static_cast<std::size_t>(it - parts_.begin());
        for (std::size_t i = next; i < parts_.size() && i < next + diskHintParts; ++i)
          reads->Miss.Later.push_back(
              {parts_[i].Range.Start, static_cast<std::size_t>(std::min<std::uint64_t>(parts_[i].Range.Length, diskReadAhead))});
      }
      break;
    }
  }
  return done;
}

}  // namespace http
