// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the protocol loops (serveH1, serveH2) ask of the stream they run on.
// The server's stream is TlsStream (http/tls/tls_stream.h), which documents
// each call; tests and fuzzers drive the same loops from memory
// (tests/http/loop/memory_stream.h). Both are checked against these concepts
// where they are declared.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>

namespace http {

class IdleBufferOwner;
class ProgressCheck;

// What both loops use: reads that never wait and reads that do, the idle
// wait, writes that never wait and the wait for room, the loop's turns,
// the deadlines, and the orderly stop.
template <class S>
concept LoopStream = requires(S& s, char* in, const char* out, std::size_t n, boost::system::error_code& ec,
                              IdleBufferOwner* owner, std::chrono::steady_clock::duration within,
                              std::chrono::steady_clock::time_point when) {
  { s.readNow(in, n, ec) } -> std::same_as<std::size_t>;
  { s.readSome(in, n, ec) } -> std::same_as<boost::asio::awaitable<std::size_t>>;
  { s.waitReadable(ec, owner, true) } -> std::same_as<boost::asio::awaitable<void>>;
  { s.writeNow(out, n, ec) } -> std::same_as<std::size_t>;
  { s.waitWritable(ec) } -> std::same_as<boost::asio::awaitable<void>>;
  { s.yieldTurn() } -> std::same_as<boost::asio::awaitable<void>>;
  { s.stopping() } -> std::same_as<bool>;
  s.setDeadline(when);
  s.requireProgress(within);
};

// The HTTP/1.1 loop also writes a whole reply at once, ending the stream
// with its last one.
template <class S>
concept H1LoopStream = LoopStream<S> && requires(S& s, const char* out, std::size_t n, boost::system::error_code& ec) {
  { s.writeAll(out, n, ec, true) } -> std::same_as<boost::asio::awaitable<void>>;
};

// The HTTP/2 pump also sizes its batches to the stream, asks for room
// before it makes frames, ends a pending read from its writer, gives back
// the stream's buffers while its streams wait, and is looked at once a
// second (ProgressCheck).
template <class S>
concept H2LoopStream = LoopStream<S> && requires(S& s, boost::system::error_code& ec, ProgressCheck* check) {
  { s.writeBatch() } -> std::same_as<std::size_t>;
  { s.roomToWrite(ec) } -> std::same_as<bool>;
  { s.timedOut() } -> std::same_as<bool>;
  s.cancelRead();
  s.releaseBuffers();
  s.watchProgress(check);
};

}  // namespace http
