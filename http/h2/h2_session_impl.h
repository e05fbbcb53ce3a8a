// SPDX-License-Identifier: Apache-2.0
#pragma once
// The body of the loop declared in http/h2/h2_session.h, for h2_session.cpp
// and tests and fuzzers only.
//
// The HTTP/2 pump: it moves bytes between the socket and the connection's
// H2Handler (http/h2/h2_handler.h), which holds the protocol's state. Reading
// and writing run as two coroutines, so a download blocked on the client's
// flow-control window never stops us from reading its WINDOW_UPDATE or new
// requests. The writer exists only while the connection is in use: when the
// connection gives back its buffers while it waits idle, the writer ends
// too, and the next frame from the client starts it again.
//
// Written against any H2LoopStream (http/loop/loop_stream.h), so tests and
// fuzzers can drive it from memory.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>

#include "http/core/limits.h"
#include "http/core/router.h"
#include "http/h2/h2_handler.h"
#include "http/h2/h2_session.h"
#include "http/loop/buffer_pool.h"
#include "http/loop/byte_buffer.h"
#include "http/metrics/metrics.h"
#include "http/tls/tls_stream.h"

namespace http {

namespace h2detail {

// What one read asks for: the thread's scratch buffer, which the common
// read lands in, whole.
constexpr std::size_t readChunk = ScratchLoan::size;
// What one connection may feed the handler in one turn of its event loop:
// then it lets the loop's other connections, and the acceptor, have theirs.
// A client that keeps ahead of us (a frame flood, a stream of 1-byte TLS
// records) would otherwise hold the loop for as long as it keeps sending.
constexpr std::size_t sliceBytes = 64 * 1024;
constexpr int sliceReads = 64;
// Frames the handler queued and the writer has not taken, while the writer
// is stuck on a client that does not read: past this the reader stops
// reading until the writer moves, so a client cannot pile up replies (and
// resets) it never takes.
constexpr std::size_t backlogFrames = 64;
// What the writer may do in one turn of its event loop: bytes handed to
// the TLS layer, frames taken from the handler, and file reads made for
// reply bodies (a multipart reply makes one per part, with its head: some
// 0.8 us each). Past any of them it lets the loop's other connections have
// their turn, then goes on where it was. A client that reads as fast as we
// write widens the socket's room to megabytes, and replies of 200 parts
// cost far more than their bytes, so the socket's room alone bounds
// nothing. Each yield waits behind the loop's other busy connections
// (LoopWatch::nextTurn), so the byte bound is the socket's widest room
// (4 MiB, some 2.5 ms of encryption): a download then yields about as often
// as its socket fills. Under a thousand hostile connections a 4 MiB
// download took 18-21 ms at p50 with a bound of 512 KiB, 7-10 ms with this
// one; what it costs the others is small: beside 10 x 128 downloads read at
// full speed, a kept-alive GET waits 2.3 ms at p99 (0.6 ms at 512 KiB).
constexpr std::size_t writeSliceBytes = 4 * 1024 * 1024;
constexpr std::size_t writeSliceFrames = 256;
constexpr std::size_t writeSliceFileReads = 256;

template <class Stream>
class H2Session final : public ProgressCheck, IdleBufferOwner, H2Transport {
 public:
  H2Session(Stream& tls, const Router& router, asio::any_io_executor ex, StreamTimeouts timeouts = {})
      : tls_(tls),
        handler_(router, *this, ex, timeouts),
        wake_(ex, asio::steady_timer::time_point::max()),
        writerMoved_(ex, asio::steady_timer::time_point::max()) {}
  ~H2Session() { tls_.watchProgress(nullptr); }

  asio::awaitable<void> run();

  // Once a second: stalled streams are reset, and a connection that made no
  // request for a whole tick goes idle.
  void checkProgress(Clock::time_point now) override;

 private:
  enum class Writer : std::uint8_t {
    Absent,    // no writer: not needed yet, or retired while the connection is idle
    Busy,      // taking frames from the handler
    Sending,   // waiting for the socket to take a write
    Parked,    // waiting on wake_ for frames to send
    Retiring,  // ending while idle; its end starts it again if frames came meanwhile
    Done,      // ended for good: the connection is over
  };
  enum class WriterEnd { Retired, Over };

  asio::awaitable<void> readLoop();
  asio::awaitable<WriterEnd> writeLoop();
  // Which time limit a connection past its time was past.
  metrics::Limit timeoutHit() const {
    if (handler_.openStreams() > 0) return metrics::Limit::SendTimeout;
    return handler_.streamsDone() == 0 ? metrics::Limit::HeaderTimeout : metrics::Limit::IdleTimeout;
  }
  void startWriter();
  bool writerAlive() const { return writer_ != Writer::Absent && writer_ != Writer::Done; }
  // The reader waits for the writer to move: to end, or to send.
  asio::awaitable<void> awaitWriter() {
    awaitingWriter_ = true;
    co_await writerMoved_.async_wait(asio::as_tuple(asio::deferred));
    awaitingWriter_ = false;
  }
  // The client is not taking what we send while more waits to go.
  bool backedUp() const {
    return writer_ == Writer::Sending && handler_.backlog() > backlogFrames;
  }

  // H2Transport.
  void requireProgress(Clock::duration within) override { tls_.requireProgress(within); }
  void setDeadline(Clock::time_point when) override { tls_.setDeadline(when); }
  // Starts the writer, or ends its wait, to send what the handler queued.
  void wakeWriter() override {
    if (writer_ == Writer::Parked)
      wake_.cancel();
    else if (writer_ == Writer::Absent)
      startWriter();
  }

  // While the reader waits idle: nothing is buffered then. A connection
  // that has made one request is likely to stay idle and goes idle at once;
  // one that makes request after request, only once a whole tick of the
  // loop's timer has passed without a request (checkProgress): with
  // thousands of connections taking turns, each would otherwise pay for its
  // writer, its stream objects and its paged-out memory again on every
  // request.
  void releaseIdleBuffers() override {
    in_.release();
    if (handler_.streamsDone() <= 1) goIdle();
  }
  // The writer ends once it has nothing to send, giving nghttp2's idle
  // pages back as it goes, and the idle stream objects go.
  void goIdle() {
    retire_ = true;
    if (writer_ == Writer::Parked) wake_.cancel();
    handler_.dropStreamPool();
  }

  Stream& tls_;
  H2Handler handler_;
  ByteBuffer in_;
  ByteBuffer out_;
  asio::steady_timer wake_;
  // The reader waits here for the writer: to end, once the reader is done,
  // or to send some of a backlog (backlogFrames).
  asio::steady_timer writerMoved_;
  Writer writer_ = Writer::Absent;
  bool retire_ = false;  // end the writer once it is idle
  bool awaitingWriter_ = false;
  bool readDone_ = false;
  std::size_t streamsDoneSeen_ = 0;  // at the timer's last look
};

template <class Stream>
asio::awaitable<void> H2Session<Stream>::run() {
  if (!handler_.start()) co_return;
  tls_.watchProgress(this);
  startWriter();  // our SETTINGS
  co_await readLoop();
  // The writer holds `this`: wait until it has sent what is left and ended.
  while (writerAlive()) co_await awaitWriter();
}

template <class Stream>
void H2Session<Stream>::startWriter() {
  writer_ = Writer::Busy;
  retire_ = false;
  asio::co_spawn(wake_.get_executor(), writeLoop(), [this](std::exception_ptr failed, WriterEnd end) {
    if (!failed && end == WriterEnd::Retired) {
      writer_ = Writer::Absent;
      // Frames queued while it was ending: they need a writer after all.
      if (handler_.wantWrite()) startWriter();
    } else {  // over, or out of memory, say: the connection ends
      writer_ = Writer::Done;
      // The reader may be parked waiting for input that no longer matters.
      tls_.cancelRead();
    }
    if (awaitingWriter_) writerMoved_.cancel();
  });
}

template <class Stream>
void H2Session<Stream>::checkProgress(Clock::time_point now) {
  if (handler_.requestsOpen() == 0) {
    // No request for a whole tick: idle, with whatever memory it holds.
    if (handler_.openStreams() == 0 && handler_.streamsDone() == streamsDoneSeen_ && writerAlive()) goIdle();
    // Retired with a release still owed (rationed): without a writer every
    // frame has been taken, so it can be made now.
    if (writer_ == Writer::Absent && handler_.idleMemoryOwed()) handler_.releaseIdleMemory();
    streamsDoneSeen_ = handler_.streamsDone();
    return;
  }
  handler_.checkProgress(now);
  // A parked writer has taken every frame nghttp2 made, and the TLS layer
  // has sent them all: streams that wait on a window (or on a slow handler)
  // keep none of the write buffers meanwhile, OpenSSL's record buffer among
  // them.
  if (writer_ == Writer::Parked) {
    handler_.releaseQuietMemory();
    tls_.releaseBuffers();
  }
}

template <class Stream>
asio::awaitable<void> H2Session<Stream>::readLoop() {
  std::size_t sliceFed = 0;
  int sliceReadsDone = 0;
  while (writer_ != Writer::Done && (handler_.wantRead() || handler_.wantWrite())) {
    if (sliceFed >= sliceBytes || sliceReadsDone >= sliceReads) {
      sliceFed = 0;
      sliceReadsDone = 0;
      co_await tls_.yieldTurn();
      continue;
    }
    if (backedUp()) {
      co_await awaitWriter();
      continue;
    }
    error_code ec;
    std::size_t n = 0;
    bool fed = true;
    {
      // Read and handed to nghttp2 within this turn of the loop: the
      // thread's scratch buffer serves, so a connection keeps no read
      // buffer of its own for the common read.
      ScratchLoan scratch;
      char* buf = scratch.data() ? scratch.data() : in_.prepare(readChunk);
      n = tls_.readNow(buf, readChunk, ec);
      if (n > 0) fed = handler_.onRead(reinterpret_cast<const uint8_t*>(buf), n);
    }
    ++sliceReadsDone;
    if (n > 0) {
      sliceFed += n;
      if (!fed) break;
      continue;
    }
    if (ec == asio::error::would_block) {
      sliceFed = 0;
      sliceReadsDone = 0;
      // Nothing yet: our buffer and OpenSSL's go (at once, or within a
      // second while streams are open or come one after another).
      ec = {};
      // Busy (buffers kept for a second) while streams are open, or once
      // the connection has made more than one request: the next one is
      // likely to come soon.
      co_await tls_.waitReadable(ec, this, handler_.openStreams() > 0 || handler_.streamsDone() > 1);
      if (!ec) continue;
    } else {
      ec = {};
      char* buf = in_.prepare(readChunk);  // the read may wait: a buffer of its own
      n = co_await tls_.readSome(buf, readChunk, ec);
      if (n > 0) {
        sliceFed += n;
        if (!handler_.onRead(reinterpret_cast<const uint8_t*>(buf), n)) break;
        continue;
      }
    }
    // An idle connection past its time gets a polite GOAWAY.
    if (tls_.timedOut() && !tls_.stopping()) metrics::count(timeoutHit());
    if (tls_.timedOut()) handler_.timeOut();
    break;
  }
  readDone_ = true;
  wakeWriter();
}

template <class Stream>
asio::awaitable<typename H2Session<Stream>::WriterEnd> H2Session<Stream>::writeLoop() {
  std::size_t sliceSent = 0;
  std::size_t framesAt = handler_.framesTaken();
  std::size_t readsAt = handler_.fileReadsMade();
  for (;;) {
    if (sliceSent >= writeSliceBytes || handler_.framesTaken() - framesAt >= writeSliceFrames ||
        handler_.fileReadsMade() - readsAt >= writeSliceFileReads) {
      co_await tls_.yieldTurn();
      sliceSent = 0;
      framesAt = handler_.framesTaken();
      readsAt = handler_.fileReadsMade();
    }
    // Stopping: no new streams past the ones already received; nghttp2 ends
    // the session once they are done.
    if (tls_.stopping()) handler_.stop();
    // Frames are taken only while the socket takes them, as much at a time
    // as the TLS layer writes at once (TlsStream::writeBatch: a record's
    // worth, so that a DATA frame fills a record, or a few records for a
    // client that has shown it reads). When the socket is full, what the
    // TLS layer did not take waits in out_ (usually nothing: it keeps the
    // rest of what it sealed), and nothing more is taken, nor any file
    // read, until it has room. Nor is anything taken for a socket whose
    // unsent bytes are already at their limit: those frames would only wait
    // here, in out_. A stream whose next frame is not in memory is set aside
    // by the handler while the pool brings its pages in; the others' frames
    // go on meanwhile, and the handler wakes the writer when it is back.
    error_code ec;
    bool full = out_.empty() && !tls_.roomToWrite(ec) && handler_.wantWrite();
    if (ec) break;
    if (!full) {
      const std::size_t batch = tls_.writeBatch();
      if (out_.size() < batch)
        handler_.takeOutput(out_, batch, writeSliceFileReads - (handler_.fileReadsMade() - readsAt));
      if (!out_.empty()) {
        std::size_t taken = tls_.writeNow(out_.data(), out_.size(), ec);
        out_.consume(taken);
        sliceSent += taken;
        if (!ec) continue;
        if (ec != asio::error::would_block) break;
        full = true;
      } else if (handler_.fileReadsMade() - readsAt >= writeSliceFileReads) {
        // The turn's reads went on frames not in memory: the rest go in
        // the next turn.
        continue;
      }
    }
    if (full) {
      ec = {};
      out_.release();  // when it all went, and only the TLS layer's flush waits
      writer_ = Writer::Sending;
      co_await tls_.waitWritable(ec);
      writer_ = Writer::Busy;
      if (awaitingWriter_) writerMoved_.cancel();
      if (ec) break;
      continue;
    }
    // Over (a GOAWAY for a connection error is out, say): the reader may be
    // waiting for input, so the writer must not retire quietly instead.
    if (!handler_.wantRead() && !handler_.wantWrite()) break;
    // Nothing to send: the buffer goes back to the loop's pool while the
    // writer waits (a connection busy sending requests, or headers and
    // bodies that never end, would otherwise keep it), and comes from there
    // again, still in the cache, for the next batch.
    out_.release();
    if (handler_.openStreams() == 0) {
      // Idle, and every frame nghttp2 made has been taken.
      if (retire_) {
        handler_.releaseIdleMemory();
        // What it wrote since the reader began its idle wait (resets, window
        // updates for what the reader took) left OpenSSL's record buffer in
        // use; nothing else would give it back until the next request.
        tls_.releaseBuffers();
        if (!readDone_) {  // the next frame starts a new writer
          writer_ = Writer::Retiring;
          co_return WriterEnd::Retired;
        }
      }
    }
    // A stream that waits for the disk still has its reply to send once the
    // read is done (the handler wakes us then); the stream's send time-out
    // bounds the wait.
    if (readDone_ && !handler_.waitingOnDisk()) break;
    writer_ = Writer::Parked;
    // Deferred: the wait then needs no coroutine frame of its own.
    co_await wake_.async_wait(asio::as_tuple(asio::deferred));
    writer_ = Writer::Busy;
  }
  co_return WriterEnd::Over;
}

}  // namespace h2detail

// Serves HTTP/2 on `stream` until the session ends; the caller closes the
// stream.
template <H2LoopStream Stream>
asio::awaitable<void> serveH2(Stream& stream, const Router& router) {
  h2detail::H2Session<Stream> session(stream, router, co_await asio::this_coro::executor);
  co_await session.run();
}

}  // namespace http
