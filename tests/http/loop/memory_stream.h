// SPDX-License-Identifier: Apache-2.0
#pragma once
// A stream for driving the protocol loops from memory: hands out the queued
// input one chunk per read, then reports end of stream; collects everything
// written; can fail writes after a given number of bytes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <string>

#include "http/loop/loop_stream.h"
#include "http/tls/tls_stream.h"

namespace http {

class MemoryStream {
 public:
  std::deque<std::string> Input;
  std::string Output;
  std::size_t FailWritesAfter = std::numeric_limits<std::size_t>::max();
  bool Stopping = false;  // as if the process had begun an orderly stop

  boost::asio::awaitable<std::size_t> readSome(char* data, std::size_t size, boost::system::error_code& ec) {
    if (Input.empty()) {
      ec = boost::asio::error::eof;
      co_return 0;
    }
    co_return take(data, size);
  }

  // Never waits: hands out the next chunk; at the end, 0 and no error (for
  // readSome to report).
  std::size_t readNow(char* data, std::size_t size, boost::system::error_code&) {
    if (Input.empty()) return 0;
    return take(data, size);
  }

  // As if the wait lasted long enough for the caller's buffers to go.
  boost::asio::awaitable<void> waitReadable(boost::system::error_code&, IdleBufferOwner* owner = nullptr,
                                            bool = false) {
    if (owner) owner->releaseIdleBuffers();
    co_return;
  }

  boost::asio::awaitable<void> writeAll(const char* data, std::size_t size, boost::system::error_code& ec,
                                        bool = false) {
    if (Output.size() + size > FailWritesAfter) {
      ec = boost::asio::error::broken_pipe;
      co_return;
    }
    Output.append(data, size);
    co_return;
  }

  std::size_t WritableWaits = 0;

  // Makes writeNow take `room` bytes before it reports a full socket; each
  // waitWritable makes that much room again. Unlimited by default.
  void limitWrites(std::size_t room) { writeRoom_ = room_ = room; }

  std::size_t writeNow(const char* data, std::size_t size, boost::system::error_code& ec) {
    std::size_t n = std::min(size, room_);
    if (Output.size() + n > FailWritesAfter) {
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    Output.append(data, n);
    room_ -= n;
    if (n < size) ec = boost::asio::error::would_block;
    return n;
  }

  boost::asio::awaitable<void> waitWritable(boost::system::error_code&) {
    ++WritableWaits;
    room_ = writeRoom_;
    co_return;
  }

  // Deadlines are the transport's business; a test drives the loops' own
  // progress checks by calling Check->checkProgress with a time it picks.
  ProgressCheck* Check = nullptr;

  std::size_t Yields = 0;  // turns given back (yieldTurn)

  boost::asio::awaitable<void> yieldTurn() {
    ++Yields;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  void cancelRead() {}
  void releaseBuffers() {}
  std::size_t writeBatch() const { return 16 * 1024; }
  bool roomToWrite(boost::system::error_code&) const { return room_ > 0; }
  void setDeadline(std::chrono::steady_clock::time_point) {}
  void clearDeadline() {}
  void requireProgress(std::chrono::steady_clock::duration) {}
  void watchProgress(ProgressCheck* check) { Check = check; }
  bool timedOut() const { return false; }
  bool stopping() const { return Stopping; }

 private:
  std::size_t writeRoom_ = std::numeric_limits<std::size_t>::max();
  std::size_t room_ = writeRoom_;

  // Copies out up to `size` bytes of the first queued chunk.
  std::size_t take(char* data, std::size_t size) {
    std::string& chunk = Input.front();
    std::size_t n = std::min(size, chunk.size());
    std::memcpy(data, chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) Input.pop_front();
    return n;
  }
};

// The loops run on it exactly as on the server's stream.
static_assert(H1LoopStream<MemoryStream> && H2LoopStream<MemoryStream>);

}  // namespace http
