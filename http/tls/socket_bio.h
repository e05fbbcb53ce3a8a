// SPDX-License-Identifier: Apache-2.0
#pragma once
// The BIO through which OpenSSL reads and writes a connection's socket, and
// the buffers it keeps: what it holds back of the records OpenSSL seals,
// and what it has read ahead of OpenSSL. Owned by its TlsStream
// (http/tls/tls_stream.h), which waits through Asio whenever the BIO would
// block; never blocks, never waits.
//
// It exists to save system calls, which dominate a short connection: small
// records (handshake flights, session tickets, small replies, the
// close_notify) are held back and leave together in one write when the
// connection next waits, ends a write or closes; a full-size record goes out
// at once, together with whatever is held back, in one writev and without a
// copy. Small reads (the 5-byte record headers OpenSSL asks for before the
// handshake has keys) are served from one larger read.
//
// Buffers and who owns what
//
//   out_       Records held back: small ones, at most holdBackLimit bytes;
//              in write-through (TlsStream::writeNow), full records
//              gathered for one write, and what the socket did not take of
//              the last write (a record, or SendPacer::gatherLimit and a
//              record, at most); out_[outPos_..] is still to send. Emptied
//              by every flush, freed while the connection waits idle.
//   in_        A 4 KiB read-ahead, only while OpenSSL asks for small reads
//              (the handshake). Freed as soon as OpenSSL reads whole
//              records by itself, and before any idle wait.
//   landing_   512 bytes inside the BIO. The read that ends an idle wait
//              lands here (or in in_ during the handshake); a keep-alive
//              request usually fits, so it costs no second read.
//   inBuf_     Points into in_ or landing_; [inPos_, inEnd_) is what the BIO
//              has still to hand to OpenSSL. OpenSSL takes it before the
//              socket is read again.
//   drained_   A guess, not a fact: the last read of the socket came back
//              short, so the socket probably holds nothing more. The BIO
//              and TlsStream::readNow then answer "would block" without a
//              system call and leave the read to the wait that follows (Asio
//              tries a read before it queues one). A wrong guess loses no
//              bytes: the wait finds them at once, having perhaps given back
//              buffers a little early.
//   landedErr_ The end of stream or error the stream's Asio read met,
//              reported once to OpenSSL as the BIO's own read's outcome.

#include <openssl/bio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/tls/send_pacer.h"

namespace http {

struct WatchEntry;

// KeyUpdate messages a peer may send on one connection. Each makes us derive
// new keys (and send our own when the peer asks), ~20 us, however few bytes
// it takes; a client renews its keys after some 2^24 records (RFC 8446,
// 5.5), many gigabytes, so one connection needs a handful. h2o cuts a
// connection after about 530. Past it reads fail with connection_aborted
// and the connection ends, on both protocols.
inline constexpr std::size_t keyUpdateLimit = 128;

class SocketBio {
 public:
  // Reads ahead this much while OpenSSL asks for small reads.
  static constexpr std::size_t readAheadSize = 4096;

  // `fd` is the connection's non-blocking socket; bytes moving either way
  // are noted as progress in `entry`. Both outlive the BIO.
  SocketBio(int fd, WatchEntry& entry);
  SocketBio(const SocketBio&) = delete;
  SocketBio& operator=(const SocketBio&) = delete;

  // A new OpenSSL BIO over this one, for SSL_set_bio; null when out of
  // memory.
  BIO* make();

  SendPacer& pacer() { return pacer_; }
  const SendPacer& pacer() const { return pacer_; }

  // Writing.
  std::size_t heldBack() const { return out_.size() - outPos_; }
  // Sends what is held back without waiting: true when nothing is left;
  // false when the socket is full, or with `ec` set when it failed.
  bool flushNow(boost::system::error_code& ec);
  // While set, every record leaves as it is sealed, and full ones are
  // gathered for a peer that reads; what the socket does not take of a
  // write is held back.
  void writeThrough(bool on) { writeThrough_ = on; }
  // The last write left bytes the socket did not take.
  bool socketFull() const { return socketFull_; }
  // Drops what is held back (the connection is closing).
  void dropHeld() {
    out_.clear();
    outPos_ = 0;
  }
  // Frees the hold-back buffer when nothing is held back.
  void releaseIdle();

  // Reading.
  bool inputBuffered() const { return inPos_ < inEnd_; }
  std::string_view buffered() const { return {inBuf_ + inPos_, inEnd_ - inPos_}; }
  // The last read came back short: the socket is probably empty.
  bool drained() const { return drained_; }
  // An end of stream or error awaits OpenSSL's next read.
  bool landedError() const { return landedErr_ >= 0; }
  // Reads go to a new read-ahead buffer, unless there is one already or
  // input is buffered.
  void startReadAhead();
  // Whether what is buffered is in the read-ahead buffer, and how much of
  // that buffer is left from where the buffered bytes begin.
  bool readingAhead() const { return in_ && inBuf_ == in_.get(); }
  std::size_t readAheadLeft() const { return readAheadSize - inPos_; }
  // Frees the read-ahead buffer before an idle wait; later reads land in
  // landing_.
  void dropReadAhead();
  // Where the stream's Asio read lands: the read-ahead buffer while there is
  // one, else landing_; with `append`, after what the read-ahead buffer
  // holds, which must then be in use with room left.
  boost::asio::mutable_buffer landingSpace(bool append);
  // That read brought `n` bytes (or none, ending with `failed`, not a
  // cancellation).
  void landed(bool append, std::size_t n);
  void landFailed(const boost::system::error_code& failed);

  // The peer's KeyUpdate messages; past keyUpdateLimit the BIO hands
  // OpenSSL no more input.
  void noteKeyUpdate() { ++keyUpdates_; }
  bool tooManyKeyUpdates() const { return keyUpdates_ > keyUpdateLimit; }

 private:
  static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written);
  static int read(BIO* bio, char* data, std::size_t size, std::size_t* got);
  static long ctrl(BIO* bio, int cmd, long, void*);
  static BIO_METHOD* method();

  int onWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);
  int onRead(BIO* bio, char* data, std::size_t size, std::size_t* got);
  void holdBack(const char* data, std::size_t size);
  // Fills the read-ahead buffer with one read; false with errno set when
  // nothing came (0 bytes: end of stream, errno 0).
  bool fillInput();
  // Notes what a read of the socket brought: n bytes of `asked`, or -1.
  void readResult(ssize_t n, std::size_t asked);
  // Bytes came from the peer: progress for the deadline, and a new reading
  // of the clock the requests they carry are stamped with (InputClock,
  // http/core/request.h).
  void noteReceived();
  // The socket took `n` bytes: progress, and the pacer's count.
  void noteSent(std::size_t n);

  int fd_;
  WatchEntry& entry_;
  SendPacer pacer_;  // what the socket may hold unsent
  // The buffers are described at the top of this file.
  std::string out_;
  std::size_t outPos_ = 0;
  std::unique_ptr<char[]> in_;
  char* inBuf_ = nullptr;
  std::size_t inPos_ = 0;
  std::size_t inEnd_ = 0;
  bool drained_ = false;
  bool writeThrough_ = false;
  bool socketFull_ = false;
  int landedErr_ = -1;  // -1 none, 0 end of stream, else an errno
  std::size_t keyUpdates_ = 0;
  char landing_[512];
};

}  // namespace http
