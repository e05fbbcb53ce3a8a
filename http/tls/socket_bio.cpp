// SPDX-License-Identifier: Apache-2.0
#include "http/tls/socket_bio.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

#include "http/core/request.h"
#include "http/loop/watch_entry.h"

namespace http {

namespace {

// Records up to this size are held back; a full record (16 KiB of payload
// plus its header and tag) is larger and goes out at once.
constexpr std::size_t holdBackLimit = 16 * 1024;

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A read that brought nothing: errno 0 is the end of the stream.
int readFailed(BIO* bio) {
  if (errno == 0)
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  else if (retryable(errno))
    BIO_set_retry_read(bio);
  return 0;
}

}  // namespace

SocketBio::SocketBio(int fd, WatchEntry& entry) : fd_(fd), entry_(entry), pacer_(fd) {}

int SocketBio::write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  return static_cast<SocketBio*>(BIO_get_data(bio))->onWrite(bio, data, size, written);
}

int SocketBio::read(BIO* bio, char* data, std::size_t size, std::size_t* got) {
  return static_cast<SocketBio*>(BIO_get_data(bio))->onRead(bio, data, size, got);
}

long SocketBio::ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:  // we flush when the connection waits or a write ends
      return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default: return 0;
  }
}

BIO_METHOD* SocketBio::method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tidewatch socket");
    BIO_meth_set_write_ex(made, write);
    BIO_meth_set_read_ex(made, read);
    BIO_meth_set_ctrl(made, ctrl);
    return made;
  }();
  return m;
}

BIO* SocketBio::make() {
  BIO* bio = BIO_new(method());
  if (!bio) return nullptr;
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  return bio;
}

inline void SocketBio::noteReceived() {
  InputClock::tick();
  entry_.Moved = true;
}

inline void SocketBio::noteSent(std::size_t n) {
  entry_.Moved = true;
  pacer_.noteSent(n);
}

inline void SocketBio::readResult(ssize_t n, std::size_t asked) {
  drained_ = n < 0 ? (errno == EAGAIN || errno == EWOULDBLOCK) : static_cast<std::size_t>(n) < asked;
}

void SocketBio::holdBack(const char* data, std::size_t size) {
  if (heldBack() == 0) {
    out_.clear();
    outPos_ = 0;
  }
  out_.append(data, size);
}

int SocketBio::onWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  std::size_t held = heldBack();
  // A record, once given to the socket, leaves nothing in OpenSSL: what the
  // socket does not take now is held back here rather than in OpenSSL's
  // record buffer. For a small record that is a copy of a few bytes; in
  // write-through, of what is left of one full record, which spares the
  // caller from offering its bytes again, so that a writer blocked on a
  // client that stops reading holds one copy of them (ours), not its own
  // and OpenSSL's.
  bool small = held + size <= holdBackLimit;
  // In write-through, full records are gathered a few at a time (gatherLimit).
  bool gather = writeThrough_ && !socketFull_ && held + size <= SendPacer::gatherLimit && pacer_.gathering();
  if ((small && !writeThrough_) || gather) {
    holdBack(data, size);
    *written = size;
    return 1;
  }
  iovec iov[2];
  int count = 0;
  if (held > 0) iov[count++] = {out_.data() + outPos_, held};
  iov[count++] = {const_cast<char*>(data), size};
  ssize_t n = -1;
  if (pacer_.roomOrFailed())
    n = ::writev(fd_, iov, count);
  else
    errno = EAGAIN;
  if (n < 0 && !retryable(errno)) return 0;
  auto sent = n < 0 ? std::size_t{0} : static_cast<std::size_t>(n);
  if (sent > 0) noteSent(sent);
  std::size_t taken = 0;  // of this record
  socketFull_ = sent < held + size;
  if (sent < held) {
    outPos_ += sent;
  } else {
    out_.clear();
    outPos_ = 0;
    taken = sent - held;
  }
  if ((small || writeThrough_) && taken < size) {
    holdBack(data + taken, size - taken);
    taken = size;
  }
  if (taken == 0) {
    BIO_set_retry_write(bio);
    errno = EAGAIN;
    return 0;
  }
  *written = taken;
  return 1;
}

bool SocketBio::fillInput() {
  if (!in_) in_ = std::make_unique<char[]>(readAheadSize);
  inBuf_ = in_.get();
  inPos_ = inEnd_ = 0;
  ssize_t n;
  do n = ::read(fd_, inBuf_, readAheadSize);
  while (n < 0 && errno == EINTR);
  readResult(n, readAheadSize);
  if (n <= 0) {
    if (n == 0) errno = 0;
    return false;
  }
  inEnd_ = static_cast<std::size_t>(n);
  noteReceived();
  return true;
}

int SocketBio::onRead(BIO* bio, char* data, std::size_t size, std::size_t* got) {
  BIO_clear_retry_flags(bio);
  if (tooManyKeyUpdates()) {
    // OpenSSL handles every message it has buffered within one call; from
    // here it gets no more, and the call fails (TlsStream::readSome then
    // says why).
    errno = ECONNABORTED;
    return readFailed(bio);
  }
  if (!inputBuffered()) {
    if (landedErr_ >= 0) {
      errno = landedErr_;
      landedErr_ = -1;
      return readFailed(bio);
    }
    if (drained_) {
      // Nothing had come at the last read; the wait that follows reads.
      errno = EAGAIN;
      return readFailed(bio);
    }
    if (size >= readAheadSize) {
      in_.reset();  // past the handshake: OpenSSL reads ahead by itself
      inBuf_ = nullptr;
      ssize_t n = ::read(fd_, data, size);
      readResult(n, size);
      if (n <= 0) {
        if (n == 0) errno = 0;
        return readFailed(bio);
      }
      noteReceived();
      *got = static_cast<std::size_t>(n);
      return 1;
    }
    if (!fillInput()) return readFailed(bio);
  }
  std::size_t n = std::min(size, inEnd_ - inPos_);
  std::memcpy(data, inBuf_ + inPos_, n);
  inPos_ += n;
  *got = n;
  return 1;
}

bool SocketBio::flushNow(boost::system::error_code& ec) {
  while (heldBack() > 0) {
    if (!pacer_.roomOrFailed()) {
      socketFull_ = true;
      return false;
    }
    ssize_t n = ::write(fd_, out_.data() + outPos_, heldBack());
    if (n > 0) {
      outPos_ += static_cast<std::size_t>(n);
      noteSent(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socketFull_ = true;
      return false;
    }
    ec = n < 0 ? boost::system::error_code(errno, boost::system::system_category())
               : boost::system::error_code(boost::asio::error::broken_pipe);
    return false;
  }
  out_.clear();
  outPos_ = 0;
  socketFull_ = false;
  return true;
}

void SocketBio::releaseIdle() {
  if (heldBack() == 0) {
    std::string().swap(out_);
    outPos_ = 0;
  }
}

void SocketBio::startReadAhead() {
  if (in_ || inputBuffered()) return;
  in_ = std::make_unique<char[]>(readAheadSize);
  inBuf_ = in_.get();
  inPos_ = inEnd_ = 0;
}

void SocketBio::dropReadAhead() {
  if (!in_) return;
  in_.reset();
  inBuf_ = nullptr;
}

boost::asio::mutable_buffer SocketBio::landingSpace(bool append) {
  std::size_t kept = append ? inEnd_ : 0;
  char* target = in_ ? in_.get() : landing_;
  return {target + kept, (in_ ? readAheadSize : sizeof landing_) - kept};
}

void SocketBio::landed(bool append, std::size_t n) {
  std::size_t kept = append ? inEnd_ : 0;
  std::size_t room = (in_ ? readAheadSize : sizeof landing_) - kept;
  if (!append) inPos_ = 0;
  inBuf_ = in_ ? in_.get() : landing_;
  inEnd_ = kept + n;
  drained_ = n < room;
  noteReceived();
}

void SocketBio::landFailed(const boost::system::error_code& failed) {
  drained_ = false;
  landedErr_ = failed == boost::asio::error::eof                    ? 0
               : failed.category() == boost::system::system_category() ? failed.value()
                                                                       : EIO;
}

}  // namespace http
