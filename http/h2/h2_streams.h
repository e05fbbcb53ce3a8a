// SPDX-License-Identifier: Apache-2.0
#pragma once
// The pieces the HTTP/2 handler (http/h2/h2_handler.h) keeps per stream and per
// connection, with the limits on them: stream objects, the ledger of what
// streams hold, and the small records that let us answer frames on streams
// nghttp2 no longer knows. For the handler, its tests and fuzzers only.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/core/later_reply.h"
#include "http/core/limits.h"
#include "http/core/request.h"
#include "http/core/response_writer.h"
#include "http/metrics/metrics.h"

namespace http {

using Clock = std::chrono::steady_clock;

namespace h2detail {

// A request's header list, advertised as SETTINGS_MAX_HEADER_LIST_SIZE.
constexpr std::size_t headerListLimit = requestHeaderLimit;
// What a header field costs in HPACK's accounting (RFC 7541, 4.1): its name
// and value plus 32 bytes; SETTINGS_MAX_HEADER_LIST_SIZE counts the same way.
// A field is charged that or what holding it costs (Headers::fieldCost),
// whichever is more.
constexpr std::size_t hpackEntryOverhead = 32;
// Decoded header bytes all live streams of one connection may hold. HPACK
// lets a few wire bytes expand into many decoded ones, so without this one
// connection could pin every open stream times the per-request limit.
constexpr std::size_t connectionHeaderBudget = 8 * 1024 * 1024;
// Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
// Each one whose reply waits on a window the client never opens is held
// until its send time-out, about 0.7 KiB of ours and nghttp2's, so this is
// what such a connection can pin; browsers open a few dozen at most, and
// nginx (128) and h2o (100) stop near here too.
constexpr std::uint32_t maxConcurrentStreams = 128;
// Body bytes the unfinished uploads of one connection may hold, so that a
// few connections cannot take the whole upload budget: 16 full ticket
// bodies. Past it, or past the shared budget, those uploads are refused.
constexpr std::size_t connectionUploadLimit = 1024 * 1024;
// Frames that ask nothing of us but CPU: WINDOW_UPDATE, PRIORITY, PING,
// SETTINGS, RST_STREAM, GOAWAY, and empty DATA that does not end its stream.
// nghttp2 handles each at some cost and caps none of them (only the replies
// to PING and SETTINGS it queues); frames of types it does not know it skips
// without calling us, for no more than the cost of their bytes. A
// connection starts with quietFrameCredit of them, earns
// quietFramesPerRequest with each request it makes and
// quietFramesPerDataFrame with each DATA frame we send it (a client
// acknowledges those with WINDOW_UPDATEs), and never holds more than
// quietFrameCredit. Past it the connection ends with GOAWAY
// ENHANCE_YOUR_CALM.
constexpr std::int32_t quietFrameCredit = 1000;
constexpr std::int32_t quietFramesPerRequest = 32;
constexpr std::int32_t quietFramesPerDataFrame = 2;
// A header block (request headers or trailers) that passes headerListLimit,
// requestFieldLimit or the connection's header budget is not decoded further: nghttp2 skips
// the rest of it, and the stream is reset (ENHANCE_YOUR_CALM). Decoding
// goes on only as far as HPACK's state needs, so a block whose few wire
// bytes expand into megabytes costs little. A connection that sends more
// than this many such blocks ends with GOAWAY ENHANCE_YOUR_CALM.
constexpr int oversizeBlockLimit = 4;

// How long a stream may go without moving a byte either way: the request
// body not growing, the reply not taken (a shut flow-control window). The
// loop's defaults; tests pass short ones.
struct StreamTimeouts {
  Clock::duration Body = bodyTimeout;
  Clock::duration Send = sendTimeout;
};

// What a pooled exchange may keep of its last request for the next one:
// an ordinary header list's strings and a small body's buffer. Larger ones
// are freed, so that an idle pool stays small.
constexpr std::size_t keptHeaderBytes = 16 * 1024;
constexpr std::size_t keptBodyCapacity = 4096;

// A request and the reply its handler builds. A stream holds one only until
// its reply is submitted (nghttp2 has copied the head, and the body's pieces
// have moved to the stream): a reply that then waits on the client's window
// costs the stream's small record, not a whole request and reply.
struct H2Exchange {
  Request Req;
  ResponseWriter W;
  std::size_t BodyBuffer = defaultBodyBuffer;  // what the route keeps of a body
  bool TargetOk = false;                       // Path and RawQuery filled in, once the headers are in
  AwaitedReply Later;                          // the reply its handler finishes later, until it is sent

  // Readies the exchange for another stream. Strings keep their buffers,
  // but not a large body's, nor a large header list's
  // (`largeHeaders`): kept, they would let a client pin a pool's worth of
  // the per-request header limit on an idle connection, past the
  // connection's header budget.
  void recycle(bool largeHeaders) {
    if (largeHeaders) Req.Header = Headers();
    Req.reset();
    if (Req.Body.capacity() > keptBodyCapacity) std::string().swap(Req.Body);
    W.reset();
    BodyBuffer = defaultBodyBuffer;
    TargetOk = false;
    Later.drop();
  }
};

// Where a stream is in its life, as we see it. H2Handler::moveTo alone
// changes it, and keeps the connection's counts of streams (open, requests
// open, bodies held) as it goes. Forward only: a stream is answered at most
// once, and one that has ended only closes. In the order of a stream's
// life: answered() counts on it.
enum class StreamState : std::uint8_t {
  Idle,       // no stream: the object waits in the pool
  Headers,    // its request's header block is arriving
  Screening,  // its headers came without its body: its route may refuse it on
              // them once the read is done (H2Handler::screen)
  Body,       // its headers are in, its body is arriving
  Replying,   // answered: its reply is being made or sent
  HeadAlone,  // its reply's head was submitted alone: the body goes to nghttp2
              // only once the client's windows let it start (H2Handler::releaseHeldBody)
  HeadSent,   // that head has been sent; the body still waits for the windows
  Ended,      // reset by us, or its reply made whole
  EndedEarly, // reset by us before its header block was in
};
// Its header block is in: a request, not a stream still sending headers.
constexpr bool headersIn(StreamState s) {
  return s != StreamState::Idle && s != StreamState::Headers && s != StreamState::EndedEarly;
}
// Answered, or ended: nothing more of its request is taken.
constexpr bool answered(StreamState s) { return s >= StreamState::Replying; }
constexpr bool ended(StreamState s) { return s == StreamState::Ended || s == StreamState::EndedEarly; }
constexpr bool bodyHeld(StreamState s) { return s == StreamState::HeadAlone || s == StreamState::HeadSent; }

// How the client has ended its side of a stream, for ClosedStreamIds.
enum class ClientEnd : std::uint8_t {
  Open,
  Ended,  // it sent END_STREAM (and perhaps RST_STREAM after)
  Reset,  // it sent RST_STREAM without END_STREAM
};

// What a stream keeps for its whole life, kept small (96 bytes): a client
// may hold maxConcurrentStreams of them per connection on a window it never
// opens, until each one's send time-out.
struct H2Stream {
  // From the stream's first HEADERS until its reply is submitted.
  std::unique_ptr<H2Exchange> Ex;
  // The reply's body once submitted, and where sending it has got to.
  std::vector<BodyPiece> Body;
  std::uint64_t PieceDone = 0;
  std::uint32_t Piece = 0;
  std::uint32_t Fields = 0;  // header fields and trailers so far
  std::size_t HeaderBytes = 0;
  std::size_t BodyCharged = 0;  // of the unfinished body's buffer, in the ledger
  // Progress, counted without reading the clock: bytes moved in or out bump
  // Moves; the once-a-second check notes when it last saw the count change.
  std::uint64_t Moves = 0;
  std::uint64_t MovesSeen = 0;
  Clock::time_point StillSince{};
  int32_t Id = 0;
  StreamState State = StreamState::Idle;  // changed by H2Handler::moveTo only
  ClientEnd Client = ClientEnd::Open;
  bool HeadersTooLarge = false;  // a header block went past its limits
  bool LengthDeclared = false;   // its request carried content-length

  bool headersIn() const { return h2detail::headersIn(State); }
  bool answered() const { return h2detail::answered(State); }
  bool ended() const { return h2detail::ended(State); }

  // Whether its exchange, when it goes back, must let go of its header
  // list's buffers (H2Exchange::recycle).
  bool largeHeaders() const { return HeaderBytes > keptHeaderBytes || HeadersTooLarge; }

  // Readies the object for another stream; its exchange has gone back, and
  // it is Idle again. The body's list keeps its capacity (its pieces, and
  // the file they hold open, go now).
  void recycle() {
    Body.clear();
    PieceDone = 0;
    Piece = 0;
    Fields = 0;
    HeaderBytes = 0;
    BodyCharged = 0;
    Moves = MovesSeen = 0;
    StillSince = {};
    Id = 0;
    Client = ClientEnd::Open;
    HeadersTooLarge = false;
    LengthDeclared = false;
  }
};

// Objects of one kind that a session reuses, so that a busy connection
// stops allocating per request. At most `idleLimit` wait idle; past that,
// those given back are freed.
template <class T>
class ReusePool {
 public:
  explicit ReusePool(std::size_t idleLimit) : idleLimit_(idleLimit) {}

  // An idle object, or a new one readied by `fresh(T&)`.
  template <class Fresh>
  T* take(Fresh&& fresh) {
    if (!idle_.empty()) {
      T* t = idle_.back();
      idle_.pop_back();
      return t;
    }
    T* t = owned_.emplace_back(std::make_unique<T>()).get();
    fresh(*t);
    return t;
  }
  // `t`, already recycled, is idle again, or freed.
  void giveBack(T* t) {
    if (idle_.size() < idleLimit_) {
      idle_.push_back(t);
      return;
    }
    auto it = std::find_if(owned_.begin(), owned_.end(), [t](const auto& p) { return p.get() == t; });
    std::swap(*it, owned_.back());
    owned_.pop_back();
  }
  void dropIdle() {
    for (T* t : idle_)
      owned_.erase(std::find_if(owned_.begin(), owned_.end(), [t](const auto& p) { return p.get() == t; }));
    idle_.clear();
  }
  // Calls `f(T&)` for every object, idle ones too.
  template <class F>
  void forEach(F&& f) {
    for (auto& owned : owned_) f(*owned);
  }
  template <class F>
  void forEach(F&& f) const {
    for (const auto& owned : owned_) f(std::as_const(*owned));
  }

 private:
  std::size_t idleLimit_;
  std::vector<std::unique_ptr<T>> owned_;  // every object, in use or idle
  std::vector<T*> idle_;
};

// Stream objects are reused within a session. At most this many wait idle.
constexpr std::size_t streamPoolLimit = 32;

// The exchanges not in use on this thread. An exchange is held only from a
// stream's first HEADERS until its reply is submitted, so the sessions of
// one event loop share them: the one a stream takes is most often one that
// another connection has just given back, still in the cache, where one of
// the session's own would be a second old when thousands of connections
// take turns, and would stay with its connection in between. A stream
// answered within the read that brought it gives its exchange back at once,
// so a few serve a loop; those kept hold at most a small header list and
// body each (H2Exchange::recycle), some 20 KiB at worst.
class ExchangePool {
 public:
  static ExchangePool& forThisThread() {
    thread_local ExchangePool pool;
    return pool;
  }
  std::unique_ptr<H2Exchange> take() {
    if (idle_.empty()) return std::make_unique<H2Exchange>();
    std::unique_ptr<H2Exchange> ex = std::move(idle_.back());
    idle_.pop_back();
    return ex;
  }
  // `ex`, already recycled, waits for the next stream, or is freed.
  void giveBack(std::unique_ptr<H2Exchange> ex) {
    if (idle_.size() < idleLimit) idle_.push_back(std::move(ex));
  }

 private:
  static constexpr std::size_t idleLimit = 16;
  std::vector<std::unique_ptr<H2Exchange>> idle_;
};

// What the streams of one connection hold: decoded header bytes, within the
// per-request limit and the connection's budget, and the connection's share
// of the process's budgets for header blocks and bodies still arriving (the
// only ones that wait on the client). Every change to those counts goes
// through here.
class HoldLedger {
 public:
  // Charges a header field of `bytes` to `s`. False, with nothing charged,
  // when that passes the per-request limits or the connection's budget.
  bool noteHeader(H2Stream& s, std::size_t bytes) {
    if (s.Fields == requestFieldLimit || s.HeaderBytes + bytes > headerListLimit ||
        headerBytesHeld_ + bytes > connectionHeaderBudget) {
      metrics::count(s.Fields == requestFieldLimit                  ? metrics::Limit::RequestFieldLimit
                     : s.HeaderBytes + bytes > headerListLimit ? metrics::Limit::RequestHeaderLimit
                                                               : metrics::Limit::ConnectionHeaderBudget);
      return false;
    }
    ++s.Fields;
    s.HeaderBytes += bytes;
    headerBytesHeld_ += bytes;
    if (!s.headersIn()) unfinishedHeaderBytes_ += bytes;
    return true;
  }
  // `s`'s header fields are no longer needed: it is being reset for its
  // header block (a client that does not read would keep them until the
  // reset has been sent), or its reply is submitted and its exchange has
  // gone back. They stop counting, and go now if the stream still has them.
  void dropHeaders(H2Stream& s) {
    headerBytesHeld_ -= s.HeaderBytes;
    if (!s.headersIn()) unfinishedHeaderBytes_ -= s.HeaderBytes;
    s.HeaderBytes = 0;
    if (s.Ex) s.Ex->Req.Header = Headers();
  }
  std::size_t headerBytesHeld() const { return headerBytesHeld_; }
  // `s`'s header block is in: its bytes no longer wait for the client.
  void headersDone(const H2Stream& s) { unfinishedHeaderBytes_ -= s.HeaderBytes; }
  // `s`'s unfinished body grew. It is charged at its buffer's capacity,
  // which grows by doubling: what it holds, not only what was sent.
  // Only while `s` has its exchange, as the next one.
  void noteBody(H2Stream& s) {
    unfinishedBodyBytes_ += s.Ex->Req.Body.capacity() - s.BodyCharged;
    s.BodyCharged = s.Ex->Req.Body.capacity();
  }
  // `s`'s body no longer waits: its request is being answered.
  void bodyDone(H2Stream& s) {
    unfinishedBodyBytes_ -= s.BodyCharged;
    s.BodyCharged = 0;
  }
  // `s`'s unfinished body is let go (the upload refused, or the stream reset).
  void dropBody(H2Stream& s) {
    bodyDone(s);
    std::string().swap(s.Ex->Req.Body);
  }
  void streamClosed(H2Stream& s) {
    headerBytesHeld_ -= s.HeaderBytes;
    if (!s.headersIn()) unfinishedHeaderBytes_ -= s.HeaderBytes;
    bodyDone(s);
  }

  enum class Settled { Ok, RefuseUploads, EndConnection };
  // Takes from the shared budgets what waits now: after each batch of
  // input, and again after uploads were refused or streams reset.
  // EndConnection when the header budget is spent; RefuseUploads when the
  // unfinished bodies pass the connection's limit or the upload budget.
  Settled settle() {
    if (!headerShare_.resize(unfinishedHeaderBytes_)) {
      metrics::count(metrics::Limit::HeaderBudgetBytes);
      return Settled::EndConnection;
    }
    if (unfinishedBodyBytes_ > connectionUploadLimit || !uploadShare_.resize(unfinishedBodyBytes_)) {
      metrics::count(unfinishedBodyBytes_ > connectionUploadLimit ? metrics::Limit::ConnectionUploadLimit
                                                                  : metrics::Limit::UploadBudgetBytes);
      return Settled::RefuseUploads;
    }
    return Settled::Ok;
  }

 private:
  std::size_t headerBytesHeld_ = 0;
  std::size_t unfinishedHeaderBytes_ = 0;
  std::size_t unfinishedBodyBytes_ = 0;
  BudgetShare headerShare_{headerBudget()};
  BudgetShare uploadShare_{uploadBudget()};
};

// The client stream ids a connection passed over: opening stream 7 right
// after stream 1 leaves 3 and 5 idle for good, since new ids must grow. A
// HEADERS frame on one of them is a connection error (RFC 9113, 5.1.1).
// nghttp2 cannot tell such an id from one it has closed and forgotten (where
// a late frame is the client's innocent race with our RST_STREAM), so it
// ignores both; this record tells them apart. Only the latest gaps are kept:
// past that bound an old gap is forgotten and a HEADERS on it is ignored, as
// nghttp2 would.
class SkippedStreamIds {
 public:
  static constexpr std::size_t gapLimit = 16;

  // Call for every stream the client opens, in the order it opens them.
  void noteOpened(int32_t id) {
    if (id > lastOpened_ + 2) {
      if (gaps_.size() == gapLimit) gaps_.erase(gaps_.begin());
      gaps_.push_back({lastOpened_ + 2, id - 2});
    }
    if (id > lastOpened_) lastOpened_ = id;
  }
  bool skipped(int32_t id) const {
    if (id >= lastOpened_) return false;
    for (const auto& [first, last] : gaps_)
      if (id >= first && id <= last) return true;
    return false;
  }

 private:
  int32_t lastOpened_ = -1;                        // the next expected id is lastOpened_ + 2 = 1
  std::vector<std::pair<int32_t, int32_t>> gaps_;  // inclusive, oldest first
};

// The latest client streams that ended in a way that makes a later frame on
// them the client's fault. nghttp2 is told to forget closed streams (see
// H2Handler::start), and then it cannot tell a closed stream from one it
// never saw: it ignores both. This record keeps what RFC 9113 (5.1) needs
// to answer:
//   - the client had ended its side (END_STREAM): any DATA or HEADERS after
//     that is a connection error STREAM_CLOSED;
//   - the client reset the stream: DATA or HEADERS after its own RST_STREAM
//     is a stream error STREAM_CLOSED, answered once.
// Streams we reset are not recorded: the client may have sent frames before
// our RST_STREAM reached it, and those must be ignored, as nghttp2 does.
// Only the latest closedLimit are kept (64 bytes in the session); a frame
// on an older one is ignored.
class ClosedStreamIds {
 public:
  static constexpr std::size_t closedLimit = 16;
  enum class Late { Ignore, StreamError, ConnectionError };

  void noteClosed(int32_t id, ClientEnd client) {
    if (client == ClientEnd::Open) return;
    ids_[next_] = static_cast<std::uint32_t>(id) | (client == ClientEnd::Ended ? endedBit : 0);
    next_ = (next_ + 1) % closedLimit;
  }
  // What a DATA or HEADERS frame on `id` calls for. A stream error is
  // answered once: later frames on that id are ignored.
  Late late(int32_t id) {
    for (std::uint32_t& entry : ids_) {
      if ((entry & ~endedBit) != static_cast<std::uint32_t>(id) || entry == 0) continue;
      if (entry & endedBit) return Late::ConnectionError;
      entry = 0;
      return Late::StreamError;
    }
    return Late::Ignore;
  }

 private:
  static constexpr std::uint32_t endedBit = 1u << 31;  // stream ids use 31 bits
  std::array<std::uint32_t, closedLimit> ids_{};       // 0: empty
  std::uint8_t next_ = 0;
};

// Where each frame of the client's byte stream begins. nghttp2 shows us
// most frame headers (its begin-frame callback), but not that of a DATA
// frame on a stream it has forgotten, which it skips in silence; the late
// frames ClosedStreamIds answers are found here instead, before nghttp2
// sees them.
// A frame's header as the client sent it.
struct FrameHead {
  std::uint8_t Type;
  std::uint8_t Flags;
  std::uint32_t Length;
  std::int32_t StreamId;
};

// One of the frames quietFrameCredit pays for: a frame type nghttp2 knows,
// other than HEADERS, CONTINUATION and PUSH_PROMISE (which a client may not
// send), and DATA only when empty and not ending its stream.
inline bool quietFrame(const FrameHead& f) {
  switch (f.Type) {
    case NGHTTP2_DATA: return f.Length == 0 && !(f.Flags & NGHTTP2_FLAG_END_STREAM);
    case NGHTTP2_PRIORITY:
    case NGHTTP2_RST_STREAM:
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
    case NGHTTP2_GOAWAY:
    case NGHTTP2_WINDOW_UPDATE: return true;
    default: return false;
  }
}

class FrameHeads {
 public:
  // Calls onHead(FrameHead) for each frame header completed by the `n`
  // bytes at `data`, the next bytes of the connection.
  template <class OnHead>
  void scan(const uint8_t* data, std::size_t n, OnHead&& onHead) {
    while (n > 0) {
      if (skip_ > 0) {
        std::size_t take = std::min<std::size_t>(skip_, n);
        skip_ -= take;
        data += take;
        n -= take;
        continue;
      }
      std::size_t take = std::min<std::size_t>(sizeof head_ - have_, n);
      std::memcpy(head_ + have_, data, take);
      have_ += take;
      data += take;
      n -= take;
      if (have_ < sizeof head_) return;
      have_ = 0;
      skip_ = std::uint32_t{head_[0]} << 16 | std::uint32_t{head_[1]} << 8 | head_[2];
      onHead(FrameHead{head_[3], head_[4], skip_,
                       static_cast<std::int32_t>((std::uint32_t{head_[5]} << 24 | std::uint32_t{head_[6]} << 16 |
                                                  std::uint32_t{head_[7]} << 8 | head_[8]) &
                                                 0x7FFFFFFF)});
    }
  }

 private:
  std::uint32_t skip_ = 24;  // the client's connection preface comes first
  std::uint8_t head_[9];
  std::uint8_t have_ = 0;
};

}  // namespace h2detail
}  // namespace http
