// SPDX-License-Identifier: Apache-2.0
#pragma once
// Opening the files that replies are served from. A request opens its file
// when it arrives, and the reply holds it until it is sent, which a client
// that stops reading can put off for as long as the connection lives: what
// one connection may hold, and what all of them may, is bounded here.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace http {

// An open file descriptor, closed when the last holder lets go.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Distinct files one connection may hold open for its replies. Replies that
// serve the same file (the same device and inode) share one descriptor and
// read it with pread at their own offsets, so only a file replaced while
// earlier replies still read the old one needs another. Past the bound the
// open is refused (Busy) until one of them is sent or abandoned.
constexpr std::size_t connectionFileLimit = 8;

// Descriptors kept free below the process's limit (RLIMIT_NOFILE; a quarter
// of it when the limit is small) for accepting connections and serving
// them: a file is not opened when the descriptor it got is among them
// (Busy). Descriptors come lowest first, so getting one of these means
// nearly all below it are taken.
constexpr int descriptorReserve = 64;

struct OpenedFile {
  enum Kind {
    Opened,   // File is set
    Missing,  // no regular file at the path, or it cannot be opened
    Busy,     // a bound above was reached: try again later
  };
  Kind Result = Missing;
  std::shared_ptr<FileHandle> File;
};

// Opens regular files for one connection's replies. Not thread-safe: one per
// connection, used from its event loop.
class FileOpener {
 public:
  // Opens `path` for reading, or finds it already open for another reply of
  // this connection. Never waits: a FIFO opened for reading would otherwise
  // wait for a writer. Anything but a regular file (FIFO, directory, socket,
  // device) is Missing: it has no size and no bytes to serve.
  OpenedFile open(const std::string& path);

 private:
  struct Held {
    dev_t Device;
    ino_t Inode;
    std::weak_ptr<FileHandle> File;
  };

  // The live handle for this file, if a reply of ours holds one. Forgets
  // the ones no reply holds any more.
  std::shared_ptr<FileHandle> find(dev_t device, ino_t inode);

  std::vector<Held> held_;  // at most connectionFileLimit live entries
};

}  // namespace http
