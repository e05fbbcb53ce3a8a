#pragma once
// The body of the loop declared in http/h2_session.h, for h2_session.cpp
// and tests and fuzzers only.
//
// The HTTP/2 loop: nghttp2 does the framing, flow control, HPACK and its own
// checks (malformed requests, floods, rapid reset); we feed it bytes, answer
// each request stream through the router, and write what it wants to send.
// Reading and writing run as two coroutines, so a download blocked on the
// client's flow-control window never stops us from reading its WINDOW_UPDATE
// or new requests. The writer exists only while the connection is in use:
// when the connection gives back its buffers while it waits idle, the writer
// ends too, and the next frame from the client starts it again.
//
// Written against a Stream with readNow, waitReadable, readSome, writeAll
// and cancelRead (see TlsStream), so tests and fuzzers can drive it from
// memory.

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <algorithm>
#include <utility>
#include <vector>

#include "http/byte_buffer.h"
#include "http/http_date.h"
#include "http/h2_memory.h"
#include "http/later_reply.h"
#include "http/limits.h"
#include "http/router.h"
#include "http/h2_session.h"
#include "http/tls_stream.h"

namespace http {

namespace h2detail {

constexpr std::size_t headerListLimit = 1024 * 1024;
// What a header field costs in HPACK's accounting (RFC 7541, 4.1): its name
// and value plus 32 bytes; SETTINGS_MAX_HEADER_LIST_SIZE counts the same way.
constexpr std::size_t hpackEntryOverhead = 32;
// Decoded header bytes all live streams of one connection may hold. HPACK
// lets a few wire bytes expand into many decoded ones, so without this one
// connection could pin 250 streams times the per-request limit.
constexpr std::size_t connectionHeaderBudget = 8 * 1024 * 1024;
constexpr std::size_t readChunk = 16 * 1024;
constexpr std::size_t writeBatch = 64 * 1024;
constexpr std::uint32_t maxConcurrentStreams = 250;
// Body bytes the unfinished uploads of one connection may hold, so that a
// few connections cannot take the whole upload budget: 16 full ticket
// bodies. Past it, or past the shared budget, those uploads are refused.
constexpr std::size_t connectionUploadLimit = 1024 * 1024;

// How long a stream may go without moving a byte either way: the request
// body not growing, the reply not taken (a shut flow-control window). The
// loop's defaults; tests pass short ones.
struct StreamTimeouts {
  Clock::duration Body = bodyTimeout;
  Clock::duration Send = sendTimeout;
};

// What a pooled stream object may keep of its last request for the next
// one: an ordinary header list's strings and a small body's buffer. Larger
// ones are freed, so that an idle pool stays small.
constexpr std::size_t keptHeaderBytes = 16 * 1024;
constexpr std::size_t keptBodyCapacity = 4096;

struct H2Stream {
  Request Req;
  ResponseWriter W;
  std::size_t HeaderBytes = 0;
  bool HeadersTooLarge = false;
  bool HeadersDone = false;  // a request, not a stream still sending headers
  bool Dispatched = false;
  bool Ended = false;        // reset by us, or its reply made whole
  std::size_t BodyBuffer = defaultBodyLimit + 1;  // what the route keeps of a body
  bool TargetOk = false;  // Path and RawQuery filled in, once the headers are in
  int32_t Id = 0;
  // Progress, counted without reading the clock: bytes moved in or out bump
  // Moves; the once-a-second check notes when it last saw the count change.
  std::uint64_t Moves = 0;
  std::uint64_t MovesSeen = 0;
  Clock::time_point StillSince{};
  std::size_t Piece = 0;         // body position while sending
  std::uint64_t PieceDone = 0;
  AwaitedReply Later;  // the reply its handler finishes later, until it is sent

  // Readies the object for another stream. Strings keep their buffers, but
  // not a large body's: a pool of idle streams must stay small.
  void recycle() {
    // A large header list's buffers go too: kept, they would let a client
    // pin a pool's worth of the per-request header limit on an idle
    // connection, past the connection's header budget.
    if (HeaderBytes > keptHeaderBytes || HeadersTooLarge) Req.Header = Headers();
    Req.reset();
    if (Req.Body.capacity() > keptBodyCapacity) std::string().swap(Req.Body);
    W.reset();  // closes the reply's file
    HeaderBytes = 0;
    HeadersTooLarge = HeadersDone = Dispatched = Ended = false;
    BodyBuffer = defaultBodyLimit + 1;
    TargetOk = false;
    Id = 0;
    Moves = MovesSeen = 0;
    StillSince = {};
    Piece = 0;
    PieceDone = 0;
    Later.drop();
  }
};

// Stream objects are reused within a session, so a busy connection stops
// allocating per request. At most this many wait idle.
constexpr std::size_t streamPoolLimit = 32;

inline std::string_view view(const uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// nghttp2 copies the name and value when the reply is submitted, so they
// need only live until then.
inline nghttp2_nv makeNv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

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
  int32_t lastOpened_ = -1;  // the next expected id is lastOpened_ + 2 = 1
  std::vector<std::pair<int32_t, int32_t>> gaps_;  // inclusive, oldest first
};

template <class Stream>
class H2Session final : public ProgressCheck, IdleBufferOwner {
 public:
  H2Session(Stream& tls, const Router& router, asio::any_io_executor ex, StreamTimeouts timeouts = {})
      : tls_(tls),
        router_(router),
        timeouts_(timeouts),
        wake_(ex, asio::steady_timer::time_point::max()),
        writerEnded_(ex, asio::steady_timer::time_point::max()) {}
  ~H2Session() {
    tls_.watchProgress(nullptr);
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();

  // Resets the streams that have not moved a byte for their time-out.
  void checkProgress(Clock::time_point now) override;

 private:
  // After each batch of input: what the unfinished requests hold may not
  // pass the shared budgets. False when the connection must end.
  bool holdWhileWaiting();
  void refuseUploads();

  bool start();
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  // Starts the writer, or ends its wait, to send what nghttp2 has queued.
  void wakeWriter() {
    if (writerWaiting_)
      wake_.cancel();
    else if (!writerRunning_ && !writeDone_)
      startWriter();
  }
  void startWriter();
  // While the reader waits idle: nothing is buffered then. A connection
  // that has made one request is likely to stay idle and goes idle at once;
  // one that makes request after request, only once a whole tick of the
  // loop's timer has passed without a request (checkProgress): with
  // thousands of connections taking turns, each would otherwise pay for its
  // writer, its stream objects and its paged-out memory again on every
  // request.
  void releaseIdleBuffers() override {
    in_.release();
    if (streamsDone_ <= 1) goIdle();
  }
  // The writer ends once it has nothing to send, giving nghttp2's idle
  // pages back as it goes, and the idle stream objects go.
  void goIdle() {
    retireWriter_ = true;
    if (writerWaiting_) wake_.cancel();
    dropStreamPool();
  }
  void dropStreamPool();

  void answer(int32_t id, H2Stream& s);
  void awaitLaterReply(int32_t id, H2Stream& s, AwaitedReply later);
  void submitReply(int32_t id, H2Stream& s);
  // The stream object nghttp2 holds for `id` (its stream user data).
  H2Stream* stream(int32_t id) { return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id)); }
  H2Stream* takeStream();
  void giveBack(H2Stream* s);

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
                      const uint8_t* value, size_t valueLen, uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* self);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* self);

  Stream& tls_;
  const Router& router_;
  StreamTimeouts timeouts_;
  H2Memory memory_;  // outlives session_, which the destructor deletes
  FileOpener files_;  // the files all streams' replies read, shared among them
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<H2Stream>> owned_;  // every stream object, open or pooled
  std::vector<H2Stream*> pool_;
  std::size_t openStreams_ = 0;
  std::size_t streamsDone_ = 0;
  std::size_t streamsDoneSeen_ = 0;  // at the timer's last look
  std::string nameScratch_;  // lower-cased reply header names
  std::vector<nghttp2_nv> nvScratch_;
  ByteBuffer in_;
  ByteBuffer out_;
  asio::steady_timer wake_;
  asio::steady_timer writerEnded_;  // the reader, done, waits here for the writer
  SkippedStreamIds skipped_;
  std::size_t headerBytesHeld_ = 0;
  // Header bytes of blocks still arriving, and body bytes of requests still
  // arriving; what the connection holds of the shared budgets for them.
  std::size_t unfinishedHeaderBytes_ = 0;
  std::size_t unfinishedBodyBytes_ = 0;
  BudgetShare headerShare_{headerBudget()};
  BudgetShare uploadShare_{uploadBudget()};
  std::size_t requestsOpen_ = 0;
  bool writerWaiting_ = false;
  bool writerRunning_ = false;
  bool retireWriter_ = false;  // end the writer once it is idle
  bool awaitingWriter_ = false;
  bool readDone_ = false;
  bool writeDone_ = false;
  bool goawaySent_ = false;
};

template <class Stream>
bool H2Session<Stream>::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  // nghttp2 would keep up to 250 closed streams (~220 bytes each) in case a
  // new stream names one as its parent in the client's priority tree;
  // without them such a stream gets the default priority. An idle session's
  // stream table is then empty, and its pages can go (H2Memory).
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  nghttp2_option_set_no_closed_streams(options, 1);
  // Reply headers are coded from the static table and as literals, without
  // a dynamic table of our own: looking a field up in a per-connection table
  // walks its hash chains, cache misses on a connection that was idle (25 %
  // of the CPU per request with 8,000 connections taking turns, none
  // measurable with 8 busy ones), and the table is ~0.3 KiB an idle
  // connection keeps. A reply's head grows by some 30 bytes.
  nghttp2_option_set_max_deflate_dynamic_table_size(options, 0);
  memory_.startPaging();
  int rv = nghttp2_session_server_new3(&session_, cbs, this, options, memory_.mem());
  memory_.stopPaging();
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, headerListLimit},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

template <class Stream>
asio::awaitable<void> H2Session<Stream>::run() {
  if (!start()) co_return;
  tls_.watchProgress(this);
  startWriter();  // our SETTINGS
  co_await readLoop();
  // The writer holds `this`: wait until it has sent what is left and ended.
  while (writerRunning_) {
    awaitingWriter_ = true;
    co_await writerEnded_.async_wait(asio::as_tuple(asio::deferred));
    awaitingWriter_ = false;
  }
}

template <class Stream>
void H2Session<Stream>::startWriter() {
  writerRunning_ = true;
  retireWriter_ = false;
  asio::co_spawn(wake_.get_executor(), writeLoop(), [this](std::exception_ptr failed) {
    writerRunning_ = false;
    if (failed) {  // out of memory, say: the connection ends
      writeDone_ = true;
      tls_.cancelRead();
    }
    if (awaitingWriter_) writerEnded_.cancel();
  });
}

template <class Stream>
void H2Session<Stream>::dropStreamPool() {
  for (H2Stream* idle : pool_)
    owned_.erase(std::find_if(owned_.begin(), owned_.end(), [idle](const auto& s) { return s.get() == idle; }));
  pool_.clear();
}

template <class Stream>
asio::awaitable<void> H2Session<Stream>::readLoop() {
  while (!writeDone_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
    error_code ec;
    char* buf = in_.prepare(readChunk);
    std::size_t n = tls_.readNow(buf, readChunk, ec);
    if (n == 0 && ec == asio::error::would_block) {
      // Nothing yet: our buffer and OpenSSL's go (at once, or within a
      // second while streams are open or come one after another).
      ec = {};
      // Busy (buffers kept for a second) while streams are open, or once
      // the connection has made more than one request: the next one is
      // likely to come soon.
      co_await tls_.waitReadable(ec, this, openStreams_ > 0 || streamsDone_ > 1);
      if (!ec) continue;
    } else if (n == 0) {
      ec = {};
      n = co_await tls_.readSome(buf, readChunk, ec);
    }
    if (n == 0) {
      // An idle connection past its time gets a polite GOAWAY.
      if (tls_.timedOut()) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      break;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), n);
    if (rv < 0) break;  // nghttp2 has queued the GOAWAY the error calls for
    wakeWriter();
    if (!holdWhileWaiting()) break;
  }
  readDone_ = true;
  wakeWriter();
}

template <class Stream>
asio::awaitable<void> H2Session<Stream>::writeLoop() {
  for (;;) {
    // Stopping: no new streams past the ones already received; nghttp2 ends
    // the session once they are done.
    if (!goawaySent_ && tls_.stopping()) {
      goawaySent_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
    while (out_.size() < writeBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      memory_.noteWrite();
      out_.append(view(data, static_cast<std::size_t>(n)));
    }
    if (!out_.empty()) {
      error_code ec;
      co_await tls_.writeAll(out_.data(), out_.size(), ec);
      out_.clear();
      if (ec) break;
      continue;
    }
    if (openStreams_ == 0) {
      // Idle, and every frame nghttp2 made has been taken.
      out_.release();
      if (retireWriter_) {
        memory_.releaseIdle();
        if (!readDone_) co_return;  // the next frame starts a new writer
      }
    }
    if (readDone_) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    writerWaiting_ = true;
    // Deferred: the wait then needs no coroutine frame of its own.
    co_await wake_.async_wait(asio::as_tuple(asio::deferred));
    writerWaiting_ = false;
  }
  writeDone_ = true;
  // The reader may be parked waiting for input that no longer matters.
  tls_.cancelRead();
}

template <class Stream>
void H2Session<Stream>::answer(int32_t id, H2Stream& s) {
  s.Dispatched = true;
  unfinishedBodyBytes_ -= s.Req.Body.size();
  ++s.Moves;
  if (s.HeadersTooLarge) {
    errorReply(s.W, 431, "431 Request Header Fields Too Large");
  } else {
    s.Req.ProtoMajor = 2;
    s.Req.ProtoMinor = 0;
    s.Req.ArrivedAt = InputClock::now();
    if (s.TargetOk)
      serveGuarded(router_, s.W, s.Req);
    else
      errorReply(s.W, 400, "400 Bad Request");
  }
  if (AwaitedReply later{s.W.takeLater()}) return awaitLaterReply(id, s, std::move(later));
  submitReply(id, s);
}

// A reply its handler finishes later is submitted once finished; the other
// streams go on meanwhile. A stream that closes first (the client reset it,
// or left) drops its hold and the reply is never sent.
template <class Stream>
void H2Session<Stream>::awaitLaterReply(int32_t id, H2Stream& s, AwaitedReply later) {
  if (later->finished()) {
    later.moveInto(s.W);
    return submitReply(id, s);
  }
  s.Later = std::move(later);
  s.Later->whenFinished(wake_.get_executor(), [this, id, &s] {
    s.Later.moveInto(s.W);
    ++s.Moves;
    try {
      submitReply(id, s);
    } catch (...) {  // out of memory: this stream ends, not the loop
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
    wakeWriter();
  });
}

template <class Stream>
bool H2Session<Stream>::holdWhileWaiting() {
  if (!headerShare_.resize(unfinishedHeaderBytes_)) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    wakeWriter();
    return false;
  }
  if (unfinishedBodyBytes_ > connectionUploadLimit || !uploadShare_.resize(unfinishedBodyBytes_)) refuseUploads();
  return true;
}

// Refused streams were never processed, so RST_STREAM REFUSED_STREAM tells
// the client it may send them again.
template <class Stream>
void H2Session<Stream>::refuseUploads() {
  for (auto& owned : owned_) {
    H2Stream& s = *owned;
    if (!s.Id || !s.HeadersDone || s.Dispatched) continue;
    unfinishedBodyBytes_ -= s.Req.Body.size();
    std::string().swap(s.Req.Body);
    s.Dispatched = s.Ended = true;  // later DATA is dropped
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_REFUSED_STREAM);
  }
  uploadShare_.resize(unfinishedBodyBytes_);
  wakeWriter();
}

template <class Stream>
void H2Session<Stream>::checkProgress(Clock::time_point now) {
  if (requestsOpen_ == 0) {
    // No request for a whole tick: idle, with whatever memory it holds.
    if (openStreams_ == 0 && streamsDone_ == streamsDoneSeen_ && writerRunning_) goIdle();
    streamsDoneSeen_ = streamsDone_;
    return;
  }
  bool reset = false;
  for (auto& owned : owned_) {
    H2Stream& s = *owned;
    if (!s.Id || !s.HeadersDone || s.Ended) continue;
    if (s.Moves != s.MovesSeen || s.StillSince == Clock::time_point{}) {
      s.MovesSeen = s.Moves;
      s.StillSince = now;
      continue;
    }
    if (now - s.StillSince < (s.Dispatched ? timeouts_.Send : timeouts_.Body)) continue;
    if (!s.Dispatched) {
      unfinishedBodyBytes_ -= s.Req.Body.size();
      std::string().swap(s.Req.Body);
      s.Dispatched = true;
    }
    s.Ended = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_CANCEL);
    reset = true;
  }
  if (reset) {
    uploadShare_.resize(unfinishedBodyBytes_);
    wakeWriter();
  }
}

template <class Stream>
void H2Session<Stream>::submitReply(int32_t id, H2Stream& s) {
  int status = s.W.status();
  char statusText[4];
  std::to_chars(statusText, statusText + 3, status);
  statusText[3] = 0;
  std::uint64_t bodySize = s.W.bodySize();
  char lengthText[24];
  auto lengthEnd = std::to_chars(lengthText, lengthText + sizeof lengthText, bodySize).ptr;

  // nghttp2 wants lower-case names. They go into one scratch string first
  // and the name/value pairs are built afterwards, once it stops growing.
  const auto fields = s.W.header().fields();
  nameScratch_.clear();
  for (const auto& [name, value] : fields) {
    if (isHopByHopField(name)) continue;
    for (char c : name) nameScratch_ += lowerAscii(c);
  }
  std::vector<nghttp2_nv>& nva = nvScratch_;
  nva.clear();
  nva.push_back(makeNv(":status", std::string_view(statusText, 3)));
  bool haveDate = false;
  std::size_t at = 0;
  for (const auto& [name, value] : fields) {
    if (isHopByHopField(name)) continue;
    std::string_view lower(nameScratch_.data() + at, name.size());
    at += name.size();
    if (lower == "date") haveDate = true;
    nva.push_back(makeNv(lower, value));
  }
  bool bodyAllowed = statusAllowsBody(status);
  if (bodyAllowed) nva.push_back(makeNv("content-length", std::string_view(lengthText, lengthEnd - lengthText)));
  if (!haveDate) nva.push_back(makeNv("date", currentHttpDate()));

  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = readBody;
  bool sendBody = bodyAllowed && bodySize > 0 && s.Req.Method != "HEAD";
  if (!sendBody) s.Ended = true;
  if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), sendBody ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
}

template <class Stream>
int H2Session<Stream>::onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self) {
  auto* me = static_cast<H2Session*>(self);
  if (hd->type == NGHTTP2_HEADERS && (hd->stream_id & 1) && me->skipped_.skipped(hd->stream_id)) {
    nghttp2_session_terminate_session(me->session_, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

template <class Stream>
int H2Session<Stream>::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* me = static_cast<H2Session*>(self);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    me->skipped_.noteOpened(frame->hd.stream_id);
    H2Stream* s = me->takeStream();
    s->Id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(me->session_, frame->hd.stream_id, s);
  }
  return 0;
}

template <class Stream>
int H2Session<Stream>::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
                        const uint8_t* value, size_t valueLen, uint8_t, void* self) {
  auto* me = static_cast<H2Session*>(self);
  H2Stream* s = me->stream(frame->hd.stream_id);
  if (!s || s->Dispatched || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are dropped
  std::size_t bytes = nameLen + valueLen + hpackEntryOverhead;
  if (s->HeaderBytes + bytes > headerListLimit || me->headerBytesHeld_ + bytes > connectionHeaderBudget)
    s->HeadersTooLarge = true;
  if (s->HeadersTooLarge) return 0;
  s->HeaderBytes += bytes;
  me->headerBytesHeld_ += bytes;
  me->unfinishedHeaderBytes_ += bytes;
  std::string_view n = view(name, nameLen), v = view(value, valueLen);
  try {
    if (n == ":method")
      s->Req.Method.assign(v);
    else if (n == ":path")
      s->Req.Target.assign(v);
    else if (n == ":authority")
      s->Req.Host.assign(v);
    else if (n.empty() || n.front() != ':') {
      if (n == "host" && s->Req.Host.empty()) s->Req.Host.assign(v);
      s->Req.Header.add(n, v);
    }
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;  // out of memory: end the connection, not the process
  }
  return 0;
}

template <class Stream>
int H2Session<Stream>::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* me = static_cast<H2Session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* s = me->stream(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->HeadersDone) {
    s->HeadersDone = true;
    me->unfinishedHeaderBytes_ -= s->HeaderBytes;
    s->TargetOk = parseTarget(s->Req);
    if (s->TargetOk) s->BodyBuffer = me->router_.bodyBuffer(s->Req);
    // While requests are open, the connection must keep moving bytes.
    if (me->requestsOpen_++ == 0) me->tls_.requireProgress(sendTimeout);
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->Dispatched) {
    try {
      me->answer(frame->hd.stream_id, *s);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;  // out of memory: end the connection, not the process
    }
  }
  return 0;
}

template <class Stream>
int H2Session<Stream>::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* self) {
  auto* me = static_cast<H2Session*>(self);
  H2Stream* s = me->stream(id);
  // Once answered, only the reply's bytes count as the stream's progress:
  // DATA that is dropped must not keep a stream with a shut window alive.
  if (!s || s->Dispatched) return 0;
  ++s->Moves;
  std::size_t room = s->BodyBuffer - s->Req.Body.size();
  try {
    if (len <= room) {
      s->Req.Body.append(view(data, len));
      me->unfinishedBodyBytes_ += len;
      return 0;
    }
    // More than any handler reads: answer now with what we have and drop
    // the rest as it comes. No RST_STREAM to stop the upload: RFC 9113
    // allows one, but some clients then discard the reply they already have.
    s->Req.Body.append(view(data, room));
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  me->unfinishedBodyBytes_ += room;
  s->Req.BodyTruncated = true;
  try {
    me->answer(id, *s);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

template <class Stream>
int H2Session<Stream>::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto* me = static_cast<H2Session*>(self);
  H2Stream* s = me->stream(id);
  if (!s) return 0;
  me->headerBytesHeld_ -= s->HeaderBytes;
  if (!s->HeadersDone) me->unfinishedHeaderBytes_ -= s->HeaderBytes;
  else if (!s->Dispatched) me->unfinishedBodyBytes_ -= s->Req.Body.size();
  // With no request left the connection is idle and on the clock again.
  if (s->HeadersDone && --me->requestsOpen_ == 0) me->tls_.setDeadline(Clock::now() + idleTimeout);
  me->giveBack(s);
  return 0;
}

template <class Stream>
H2Stream* H2Session<Stream>::takeStream() {
  ++openStreams_;
  if (!pool_.empty()) {
    H2Stream* s = pool_.back();
    pool_.pop_back();
    return s;
  }
  H2Stream* s = owned_.emplace_back(std::make_unique<H2Stream>()).get();
  s->W.useFileOpener(&files_);
  return s;
}

template <class Stream>
void H2Session<Stream>::giveBack(H2Stream* s) {
  --openStreams_;
  ++streamsDone_;
  s->recycle();
  if (pool_.size() < streamPoolLimit) {
    pool_.push_back(s);
    return;
  }
  auto it = std::find_if(owned_.begin(), owned_.end(), [s](const auto& p) { return p.get() == s; });
  std::swap(*it, owned_.back());
  owned_.pop_back();
}

template <class Stream>
ssize_t H2Session<Stream>::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  const auto& pieces = s->W.body();
  std::size_t done = 0;
  while (done < length && s->Piece < pieces.size()) {
    const BodyPiece& p = pieces[s->Piece];
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(p.size() - s->PieceDone, length - done));
    std::size_t take = 0;
    try {
      take = p.read(s->PieceDone, reinterpret_cast<char*>(buf) + done, want);
    } catch (...) {  // never through nghttp2's C code
    }
    // A file that shrank under us cannot give the promised length: reset
    // the stream rather than send a short body as if it were whole.
    if (take == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    done += take;
    s->PieceDone += take;
    if (s->PieceDone == p.size()) {
      ++s->Piece;
      s->PieceDone = 0;
    }
  }
  if (done) ++s->Moves;
  if (s->Piece == pieces.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    s->Ended = true;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace h2detail

// Serves HTTP/2 on `stream` until the session ends; the caller closes the
// stream.
template <class Stream>
asio::awaitable<void> serveH2(Stream& stream, const Router& router) {
  h2detail::H2Session<Stream> session(stream, router, co_await asio::this_coro::executor);
  co_await session.run();
}

}  // namespace http
