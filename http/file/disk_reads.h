// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading reply bodies from files without holding an event loop on the disk.
// A loop reads with RWF_NOWAIT, which gives what the page cache holds and
// never waits; where the cache runs out, the read is handed to a small pool
// of threads that bring the pages into memory, and the reply that wanted
// them waits for the pool's event while the loop serves the others (on
// HTTP/2, the connection's other streams too). Then the loop reads again,
// from memory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "http/file/file_opener.h"

namespace http {

// Threads that make the reads which wait on the disk, for the whole
// process: a disk serves a few reads at once well, and more threads would
// only queue in the kernel instead of here.
constexpr std::size_t diskReadThreads = 4;
// Reads handed to the pool and not yet done, for the whole process. Past
// it a connection waits diskRetryDelay and reads again (the pages may have
// come meanwhile, else it asks the pool again), so a flood of uncached
// ranges queues behind its own connections, never on a loop.
constexpr std::size_t diskReadLimit = 64;
constexpr auto diskRetryDelay = std::chrono::milliseconds(2);
// A connection has at most this many reads with the pool: its HTTP/1.1 loop
// waits for the one it handed over; on HTTP/2 the stream that handed it over
// waits, and streams that miss meanwhile wait in line for the pool, one read
// at a time, while the connection's other streams go on. One connection's
// scattered misses then queue behind each other, not in the pool ahead of
// other connections.
constexpr std::size_t connectionDiskReadLimit = 1;
// What one read of the pool brings into memory: the rest of the range it
// was asked for, up to this. A long download then brings its next stretch
// in one read (the kernel reads ahead from there on its own), while a
// one-byte range costs a page.
constexpr std::size_t diskReadAhead = 1024 * 1024;

// A stretch of a file the reader will want later.
struct FileStretch {
  std::uint64_t Offset = 0;
  std::size_t Length = 0;
};

// Parts of a multipart reply after one that missed whose pages the pool
// asks the kernel to start reading before it waits for that one, so that
// a reply of scattered ranges waits on the disk about once, not once per
// part.
constexpr std::size_t diskHintParts = 64;

// Where reading stopped because the pages were not in memory: `Length`
// bytes of `File` from `Offset` are wanted next, and the `Later` stretches
// after them (the rest of a long range, the next parts of a multipart
// reply): the kernel is asked to start reading those too, so that a long
// download or a reply of scattered ranges does not wait on the disk for
// each stretch in turn.
struct DiskMiss {
  std::shared_ptr<FileHandle> File;
  std::uint64_t Offset = 0;
  std::size_t Length = 0;
  std::vector<FileStretch> Later;
  explicit operator bool() const { return File != nullptr; }
};

// Handed down to a body's reads by a loop that must not wait on the disk:
// counts what they cost (each file read a system call; a multipart reply
// makes one per part) and notes where they stopped for the disk.
struct FileReads {
  std::size_t Made = 0;
  DiskMiss Miss;
};

// Reads up to `n` bytes of `file` at `offset` into `dst` and returns how
// many; `wanted` (at least `n`) is what the reader goes on to need of that
// range, for the pool to bring in at once. Without `reads` this is a plain
// read, which may wait on the disk. With it, it never waits: it returns
// what memory holds, fewer than `n` and `reads->Miss` set where the pages
// ran out. Fewer than `n` without a miss means the file ends there.
std::size_t readFileAt(const std::shared_ptr<FileHandle>& file, std::uint64_t offset, char* dst, std::size_t n,
                       std::uint64_t wanted, FileReads* reads);

// Has the pool bring the pages `miss` names into memory, and returns on
// the caller's executor once they are in (or could not be read: the next
// read then finds out), or after diskRetryDelay when the pool is full. The
// file stays open until the pool is done with it, whatever becomes of the
// caller; a loop destroyed meanwhile is never posted to.
boost::asio::awaitable<void> awaitDiskRead(DiskMiss miss);

// The same for a caller that goes on with other work meanwhile (an HTTP/2
// connection's other streams): `done` runs on `ex`, never within this call,
// when awaitDiskRead would return. A loop destroyed meanwhile destroys
// `done` uncalled; a caller that may itself be gone by then must let `done`
// find that out.
void startDiskRead(DiskMiss miss, const boost::asio::any_io_executor& ex, std::function<void()> done);

// Reads handed to the pool and not yet done, all it has made, and all it
// turned away full, for tests and the metrics.
std::size_t diskReadsInFlight();
std::size_t diskReadsDone();
std::size_t diskReadsRefused();

// For tests: while held, the pool starts no read; those handed to it wait,
// in flight (counted against diskReadLimit), until it is let go.
void holdDiskReads(bool held);

}  // namespace http
