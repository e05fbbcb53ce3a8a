// SPDX-License-Identifier: Apache-2.0
#pragma once
// The multipart/byteranges body a reply should carry, built the plain way,
// for tests to compare what the loops send against.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace http {

// `ranges` are (first, last) byte positions in `content`.
inline std::string multipartText(const std::string& content,
                                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                                 const std::string& boundary, const std::string& partType) {
  std::string out;
  for (const auto& [first, last] : ranges) {
    out += (out.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Type: " + partType + "\r\nContent-Range: bytes " +
           std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(content.size()) + "\r\n\r\n" +
           content.substr(first, last - first + 1);
  }
  return out + "\r\n--" + boundary + "--\r\n";
}

// The boundary named by a multipart/byteranges Content-Type, or "".
inline std::string boundaryOf(const std::string& contentType) {
  const std::string prefix = "multipart/byteranges; boundary=";
  return contentType.rfind(prefix, 0) == 0 ? contentType.substr(prefix.size()) : std::string();
}

// A temporary file of 300,000 bytes and rangeLimit-many ranges of 1,000
// bytes spread over it: a multipart reply of over 200 KB, more than the
// loops send in one write or one frame. Removed when it goes.
struct RangedFile {
  std::string Path = "/tmp/ranged-file-XXXXXX";
  std::string Content;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Ranges;
  std::string RangeValue = "bytes=";  // the Range header asking for them

  explicit RangedFile(std::size_t rangeCount) {
    for (int i = 0; i < 300'000; ++i) Content += static_cast<char>('a' + i * 7 % 26);
    int fd = ::mkstemp(Path.data());
    if (fd >= 0) {
      if (::write(fd, Content.data(), Content.size()) != static_cast<ssize_t>(Content.size())) Path.clear();
      ::close(fd);
    }
    for (std::uint64_t i = 0; i < rangeCount; ++i) {
      Ranges.emplace_back(1500 * i, 1500 * i + 999);
      RangeValue += (i ? "," : "") + std::to_string(1500 * i) + "-" + std::to_string(1500 * i + 999);
    }
  }
  ~RangedFile() { ::unlink(Path.c_str()); }
  RangedFile(const RangedFile&) = delete;
  RangedFile& operator=(const RangedFile&) = delete;
};

}  // namespace http
