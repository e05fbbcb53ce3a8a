// SPDX-License-Identifier: Apache-2.0
#include "http/tls/send_pacer.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

namespace http {

namespace {

// The unsent limit of a new connection. Past it the socket takes no more
// writes, and it reports itself writable again only once less than half of
// it is unsent. Without a limit the kernel lets each socket queue up to
// tcp_wmem's maximum (4 MiB here): 1,000 clients that asked for a large file
// and never read drove the host's TCP memory to its hard limit, and every
// TCP connection of the host crawled. A socket that never drains holds a
// little under this plus one record (see roomToWrite).
constexpr int initialUnsentLimit = 8 * 1024;
// The limit doubles each time the peer has taken this many times the
// current one: a peer that never reads stays at the initial limit (its own
// receive buffer takes a little over 100 KiB), and pinning a larger limit
// costs a reading peer this many times that much first.
constexpr std::uint64_t unsentWidening = 16;
// A peer that keeps up ends here, at tcp_wmem's default maximum: with a
// small limit a fast download wakes the writer every few tens of kilobytes,
// which cost a third more CPU per byte at a fixed 128 KiB than with no
// limit, and a 1 MiB ceiling still cost an HTTP/1.1 download 8 % of its
// throughput on loopback. A peer must take 32 MiB to be allowed this much.
constexpr int maxUnsentLimit = 4 * 1024 * 1024;
// gatherLimit: four records fill a 64 KiB segment, where one write per
// record made a download cost 20-25 % more server CPU (kernel work per
// write and per segment). Only for a peer whose unsent limit has grown to
// twice this (it has taken about 1 MB): a client that stops reading then
// strands at most this much more with us.
constexpr std::size_t recordPayload = 16 * 1024;

}  // namespace

SendPacer::SendPacer(int fd)
    : fd_(fd), widenAt_(unsentWidening * initialUnsentLimit), unsentLimit_(initialUnsentLimit) {
  unsentLimited_ = ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit_, sizeof unsentLimit_) == 0;
}

void SendPacer::widen() {
  if (unsentLimit_ >= maxUnsentLimit) {
    widenAt_ = UINT64_MAX;
    return;
  }
  unsentLimit_ *= 2;
  widenAt_ = unsentWidening * static_cast<std::uint64_t>(unsentLimit_);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit_, sizeof unsentLimit_);
}

// The kernel refuses a write past the unsent limit only when the write needs
// a new segment; it still appends to the last one, which on loopback grows
// to 64 KiB. Writing whenever it took the last write, we left a peer that
// never reads 35 KiB unsent at any limit from 4 to 16 KiB. So we ask it
// what is unsent before a write, but only once what we wrote since we last
// asked could have reached the limit: a connection of small replies asks
// about once per limit's worth of them, a download about once per record
// until its peer has proven it reads (gathering), and never after. The
// limit stays the kernel's: our answer and its wake-up agree (it reports
// room once less than half the limit is unsent).
bool SendPacer::roomToWrite(boost::system::error_code& ec) {
  if (!unsentLimited_ || gathering()) return true;
  if (unsentAsked_ + sentSinceAsked_ < static_cast<std::size_t>(unsentLimit_)) return true;
  int unsent = 0;
  if (::ioctl(fd_, SIOCOUTQNSD, &unsent) != 0) return true;
  unsentAsked_ = static_cast<std::size_t>(unsent);
  sentSinceAsked_ = 0;
  if (unsent < unsentLimit_) return true;
  // The caller waits for room next, and the kernel wakes a waiter only on a
  // socket it has itself found full, as poll does. A failed socket (reset by
  // its peer) reports itself writable, with its unsent bytes still counted:
  // it must neither look full, which would have the caller wait and find it
  // writable over and over, nor be offered bytes made only to find that out.
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP)) {
    ec = boost::asio::error::broken_pipe;
    return false;
  }
  return (p.revents & POLLOUT) != 0;
}

bool SendPacer::roomOrFailed() {
  boost::system::error_code ec;
  return roomToWrite(ec) || ec;
}

std::size_t SendPacer::writeBatch() const { return gathering() ? gatherLimit + recordPayload : recordPayload; }

}  // namespace http
