// SPDX-License-Identifier: Apache-2.0
#include "http/file/file_opener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "http/metrics/metrics.h"

namespace http {
namespace {

// Whether `fd` is among the descriptors kept in reserve.
bool inReserve(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  rlim_t soft = std::min<rlim_t>(limit.rlim_cur, INT_MAX);
  rlim_t reserve = std::min<rlim_t>(descriptorReserve, soft / 4);
  return static_cast<rlim_t>(fd) >= soft - reserve;
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<FileHandle> FileOpener::find(dev_t device, ino_t inode) {
  std::erase_if(held_, [](const Held& h) { return h.File.expired(); });
  for (const Held& h : held_) {
    if (h.Device == device && h.Inode == inode) return h.File.lock();
  }
  return nullptr;
}

OpenedFile FileOpener::open(const std::string& path) {
  // The status first: a file this connection already holds costs no
  // descriptor at all. A held descriptor keeps its inode from being reused,
  // so a match is that very file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (auto file = find(st.st_dev, st.st_ino)) return {OpenedFile::Opened, std::move(file)};
  if (held_.size() >= connectionFileLimit) {
    metrics::count(metrics::Limit::ConnectionFileLimit);
    return {OpenedFile::Busy, nullptr};
  }

  // O_NONBLOCK only matters to the open itself: the path may have become a
  // FIFO since the stat. Reads of a regular file never wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {errno == EMFILE || errno == ENFILE ? OpenedFile::Busy : OpenedFile::Missing, nullptr};
  auto file = std::make_shared<FileHandle>(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (inReserve(fd)) return {OpenedFile::Busy, nullptr};
  // Replaced since the stat, by a file we hold after all.
  if (auto held = find(st.st_dev, st.st_ino)) return {OpenedFile::Opened, std::move(held)};
  held_.push_back({st.st_dev, st.st_ino, file});
  return {OpenedFile::Opened, std::move(file)};
}

}  // namespace http
