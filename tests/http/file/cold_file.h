// SPDX-License-Identifier: Apache-2.0
#pragma once
// Dropping a test file's pages from the page cache, so that the loops meet
// reads that would wait on the disk, and holding the disk pool's reads, so
// that tests see what a connection does while its read is out or the pool
// is full.

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/file/disk_reads.h"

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

// While it lives, the pool starts no read: those handed to it stay in
// flight until release(), or until it goes.
class HeldDiskReads {
 public:
  HeldDiskReads() { holdDiskReads(true); }
  ~HeldDiskReads() { release(); }
  HeldDiskReads(const HeldDiskReads&) = delete;
  HeldDiskReads& operator=(const HeldDiskReads&) = delete;
  void release() { holdDiskReads(false); }
};

// What connections did while the pool was full: how often they found it
// so, and over how long.
struct PoolFullSeen {
  std::size_t Refusals = 0;
  std::chrono::steady_clock::duration Over{};
};

// Runs a loop whose connections `start(io)` spawns with the pool full:
// diskReadLimit reads of `filler` held there. The pool is let go once they
// have found it full `refusals` times, or once `done()`; the loop runs until
// it has nothing left to do.
inline PoolFullSeen runWithThePoolFull(const std::string& filler, std::function<void(boost::asio::io_context&)> start,
                                       std::function<bool()> done, std::size_t refusals = 3) {
  HeldDiskReads held;
  boost::asio::io_context io;
  auto file = std::make_shared<FileHandle>(::open(filler.c_str(), O_RDONLY));
  while (diskReadsInFlight() < diskReadLimit) startDiskRead({file, 0, 1, {}}, io.get_executor(), [] {});
  PoolFullSeen seen;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const std::size_t before = diskReadsRefused();
        const auto begun = std::chrono::steady_clock::now();
        boost::asio::steady_timer tick(io);
        while (diskReadsRefused() - before < refusals && !done() &&
               std::chrono::steady_clock::now() - begun < std::chrono::seconds(30)) {
          tick.expires_after(std::chrono::microseconds(200));
          co_await tick.async_wait(boost::asio::use_awaitable);
        }
        seen.Refusals = diskReadsRefused() - before;
        seen.Over = std::chrono::steady_clock::now() - begun;
        held.release();
      },
      boost::asio::detached);
  start(io);
  io.run_for(std::chrono::seconds(60));
  return seen;
}

}  // namespace http
