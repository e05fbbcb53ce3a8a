// SPDX-License-Identifier: Apache-2.0
#pragma once
// Dropping a test file's pages from the page cache, so that the loops meet
// reads that would wait on the disk.

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace http {

// Drops the pages of `path` from the page cache; true when a read that must
// not wait then finds them gone (false where eviction does nothing, as on
// tmpfs). Only the last byte is probed: a probe starts the kernel's read-
// ahead from where it looks.
inline bool evictFromCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::fdatasync(fd);  // dirty pages would stay
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  off_t last = ::lseek(fd, 0, SEEK_END) - 1;
  char c = 0;
  iovec iov{&c, 1};
  bool gone = last >= 0 && ::preadv2(fd, &iov, 1, last, RWF_NOWAIT) < 0 && errno == EAGAIN;
  ::close(fd);
  return gone;
}

}  // namespace http
