// SPDX-License-Identifier: Apache-2.0
#pragma once
// How much a connection's socket may hold unsent (TCP_NOTSENT_LOWAT), and
// how that limit widens for a peer that shows it reads. It starts small, so
// a peer that never reads pins little kernel memory, and doubles each time
// the peer has taken unsentWidening times the current limit, up to
// maxUnsentLimit, so a fast reader wakes us rarely. A peer that has taken
// enough is sent full records gathered a few at a time (gathering,
// writeBatch). The constants and their reasons are in send_pacer.cpp.
//
// Owned by its TlsStream (http/tls/tls_stream.h), which reports every byte the
// socket takes (noteSent) and asks before it seals or writes (roomToWrite).

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>

namespace http {

class SendPacer {
 public:
  // In writeNow, full records are held back until this much is gathered,
  // and leave with the next one in one write (see send_pacer.cpp).
  static constexpr std::size_t gatherLimit = 48 * 1024;

  // Sets the initial limit on `fd`, a socket that outlives the pacer.
  explicit SendPacer(int fd);
  SendPacer(const SendPacer&) = delete;
  SendPacer& operator=(const SendPacer&) = delete;

  // Whether the socket has room for another write: its unsent bytes are
  // below the limit it started with or has grown to. Asks the kernel only
  // once what was written since it last asked could have reached the limit.
  // False with `ec` set when the socket has failed.
  bool roomToWrite(boost::system::error_code& ec);
  // roomToWrite for writes whose own outcome reports a failure: a failed
  // socket counts as room.
  bool roomOrFailed();

  // Counts what the socket took, and widens the limit when due.
  void noteSent(std::size_t n) {
    sent_ += n;
    sentSinceAsked_ += n;
    if (sent_ >= widenAt_) widen();
  }

  // Whether full records are gathered into one write (gatherLimit): only
  // for a peer whose limit has grown to twice that.
  bool gathering() const { return unsentLimit_ >= 2 * static_cast<int>(gatherLimit); }
  // What a writer had best offer at a time: one record's payload, or a few
  // records' once gathering.
  std::size_t writeBatch() const;

 private:
  void widen();

  int fd_;
  std::uint64_t sent_ = 0;  // what the socket has taken in all
  std::uint64_t widenAt_;
  int unsentLimit_;
  bool unsentLimited_ = false;      // the socket took the limit (a TCP socket)
  std::size_t unsentAsked_ = 0;     // unsent bytes when we last asked the kernel
  std::size_t sentSinceAsked_ = 0;  // what the socket took since
};

}  // namespace http
