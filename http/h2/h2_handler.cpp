// SPDX-License-Identifier: Apache-2.0
#include "http/h2/h2_handler.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "http/core/ascii.h"
#include "http/core/http_date.h"
#include "http/metrics/metrics.h"

namespace http {

using namespace h2detail;

namespace {

inline std::string_view view(const uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// nghttp2 copies the name and value when the reply is submitted, so they
// need only live until then; a name flagged NO_COPY_NAME is taken as it is,
// and must live until the frame has gone (a literal).
inline nghttp2_nv makeNv(std::string_view name, std::string_view value, uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}

// The reply header names this server sends, lower-cased and living as long
// as the program, for nghttp2 to take without copying; "" for any other.
std::string_view knownLowerName(std::string_view name) {
  static constexpr std::string_view known[] = {
      "content-type",
      "content-length",
      "date",
      "last-modified",
      "accept-ranges",
      "content-range",
      "location",
      "allow",
      "www-authenticate",
      "retry-after",
      "content-disposition",
      "x-content-type-options",
  };
  for (std::string_view k : known)
    if (k.size() == name.size() && equalsIgnoreCase(k, name)) return k;
  return {};
}

// Runs the body of an nghttp2 callback. An exception (out of memory) must
// not cross nghttp2's C code: it ends the connection, not the process.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

// A DATA frame's head, and the payload a frame carries at most unless the
// client allows larger frames (we never use more).
constexpr std::size_t frameHeadBytes = 9;
constexpr std::size_t maxDataPayload = 16 * 1024;
// A DATA frame shorter than this does not squeeze into the end of a batch:
// it would cost a frame head, and a read, for a sliver.
constexpr std::size_t minDataPayload = 1024;

// What is left of the reply's body to send.
std::uint64_t bodyLeft(const H2Stream& s) {
  const auto& pieces = s.Body;
  std::uint64_t left = 0;
  for (std::size_t i = s.Piece; i < pieces.size(); ++i) left += pieces[i].size();
  return left - s.PieceDone;
}

// Copies the next `n` bytes of the reply's body to `dst` and moves past
// them. False, having moved nowhere, when a file gives fewer bytes than
// its piece promised, or when its pages are not in memory (reads.Miss).
bool readBodyInto(H2Stream& s, char* dst, std::size_t n, FileReads& reads) {
  const auto& pieces = s.Body;
  std::size_t piece = s.Piece;
  std::uint64_t at = s.PieceDone;
  std::size_t done = 0;
  while (done < n && piece < pieces.size()) {
    const BodyPiece& p = pieces[piece];
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(p.size() - at, n - done));
    std::size_t take = 0;
    try {
      take = p.read(at, dst + done, want, &reads);
    } catch (...) {  // never through nghttp2's C code
    }
    if (take == 0 || reads.Miss) return false;
    done += take;
    at += take;
    if (at == p.size()) {
      ++piece;
      at = 0;
    }
  }
  if (done < n) return false;
  s.Piece = static_cast<std::uint32_t>(piece);
  s.PieceDone = at;
  return true;
}

}  // namespace

H2Handler::H2Handler(const Router& router, H2Transport& transport, boost::asio::any_io_executor executor,
                     StreamTimeouts timeouts)
    : router_(router), transport_(transport), executor_(std::move(executor)), timeouts_(timeouts) {}

H2Handler::~H2Handler() {
  if (session_) nghttp2_session_del(session_);
}

bool H2Handler::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(cbs, sendData);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, dataLength);
  // nghttp2 would keep up to 250 closed streams (~220 bytes each) in case a
  // new stream names one as its parent in the client's priority tree;
  // without them such a stream gets the default priority. An idle session's
  // stream table is then empty, and its pages can go (H2Memory). What RFC
  // 9113 asks of frames on closed streams, ClosedStreamIds keeps instead.
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  nghttp2_option_set_no_closed_streams(options, 1);
  // Reply headers are coded from the static table and as literals, without
  // a dynamic table of our own: looking a field up in a per-connection table
  // walks its hash chains, cache misses on a connection that was idle (a
  // large share of a request's CPU with thousands of connections taking
  // turns, docs/PERFORMANCE.md "How cost grows"), and the table is memory
  // an idle connection keeps. A reply's head grows by some 30 bytes.
  nghttp2_option_set_max_deflate_dynamic_table_size(options, 0);
  memory_.startPaging(/*noDeflateTable=*/true);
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

bool H2Handler::onRead(const uint8_t* data, std::size_t n) {
  if (!screenFrameHeads(data, n)) return false;
  memory_.noteRead();
  if (nghttp2_session_mem_recv(session_, data, n) < 0) return false;
  if (screensDue_) {
    screensDue_ = false;
    streams_.forEach([this](H2Stream& s) {
      if (s.State == StreamState::Screening) screen(s);
    });
  }
  if (windowsMoved_) {
    windowsMoved_ = false;
    streams_.forEach([this](H2Stream& s) {
      if (bodyHeld(s.State)) releaseHeldBody(s);
    });
  }
  transport_.wakeWriter();
  return holdWhileWaiting();
}

void H2Handler::takeOutput(ByteBuffer& out, std::size_t limit, std::size_t fileReads) {
  out_ = &out;
  outLimit_ = limit;
  // At least the first frame is begun, so that every call moves on.
  fileReads = std::max<std::size_t>(fileReads, 1);
  readsLimit_ = fileReads > SIZE_MAX - reads_.Made ? SIZE_MAX : reads_.Made + fileReads;
  out.reserve(limit);
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    // DATA frames go through readBody, sendData and dataLength meanwhile;
    // 0 when nothing is queued, or when the next DATA frame waits for room
    // or for the next turn.
    paused_ = false;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) break;
    if (n == 0) {
      // The disk pool is free again and the streams resumed with it read
      // from memory: the next stream in line for it tries now.
      if (!paused_ && !diskReading_ && resumeNextWaiting()) continue;
      break;
    }
    ++framesTaken_;
    memory_.noteWrite();
    out.append(view(data, static_cast<std::size_t>(n)));
  }
  out_ = nullptr;
}

bool H2Handler::wantRead() const { return nghttp2_session_want_read(session_) != 0; }
bool H2Handler::wantWrite() const { return nghttp2_session_want_write(session_) != 0; }
std::size_t H2Handler::backlog() const { return nghttp2_session_get_outbound_queue_size(session_); }

void H2Handler::stop() {
  if (goawaySent_) return;
  goawaySent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void H2Handler::timeOut() { nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR); }

// Looks at the frame headers among the next `n` bytes of input, before
// nghttp2 does: answers DATA and HEADERS frames that arrive on streams
// closed in a way that makes them the client's fault, and charges the
// frames that ask nothing of us but CPU to the connection's quiet-frame
// credit. They are counted here, not in nghttp2's callbacks, because
// nghttp2 drops DATA on a stream it has closed without calling us: empty
// DATA frames on a stream we had answered early and reset went uncounted,
// and a client could send them at full speed for as long as it liked.
// False once the credit has run out: the connection then ends.
bool H2Handler::screenFrameHeads(const uint8_t* data, std::size_t n) {
  bool calm = true;
  frameHeads_.scan(data, n, [&](const h2detail::FrameHead& f) {
    if (!calm) return;
    // A new request earns its credit here, so that quiet frames sent
    // after it in the same read are paid for.
    if (f.Type == NGHTTP2_HEADERS && (f.StreamId & 1) && f.StreamId > lastRequestHead_) {
      lastRequestHead_ = f.StreamId;
      earnQuietFrames(h2detail::quietFramesPerRequest);
    }
    if (h2detail::quietFrame(f) && --quietCredit_ < 0) {
      calm = false;
      return;
    }
    if (f.Type != NGHTTP2_DATA && f.Type != NGHTTP2_HEADERS) return;
    switch (closed_.late(f.StreamId)) {
      case ClosedStreamIds::Late::Ignore: break;
      case ClosedStreamIds::Late::StreamError:
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, f.StreamId, NGHTTP2_STREAM_CLOSED);
        break;
      case ClosedStreamIds::Late::ConnectionError:
        // nghttp2 ignores all further input.
        nghttp2_session_terminate_session(session_, NGHTTP2_STREAM_CLOSED);
        break;
    }
  });
  if (calm) return true;
  metrics::count(metrics::Limit::QuietFrameCredit);
  endCalmly();
  transport_.wakeWriter();
  return false;
}

void H2Handler::dropStreamPool() { streams_.dropIdle(); }

void H2Handler::moveTo(H2Stream& s, StreamState to) {
  const StreamState from = s.State;
  if (from == to || (ended(from) && to != StreamState::Idle)) return;
  s.State = to;
  if (from == StreamState::Idle) ++openStreams_;
  if (to == StreamState::Idle) {
    --openStreams_;
    ++streamsDone_;
  }
  heldBodies_ += bodyHeld(to);
  heldBodies_ -= bodyHeld(from);
  if (headersIn(to) && !headersIn(from)) {
    // While requests are open, the connection must keep moving bytes.
    if (requestsOpen_++ == 0) transport_.requireProgress(sendTimeout);
  } else if (headersIn(from) && !headersIn(to)) {
    // With no request left the connection is idle and on the clock again.
    if (--requestsOpen_ == 0) transport_.setDeadline(Clock::now() + idleTimeout);
  }
}

void H2Handler::end(H2Stream& s) { moveTo(s, s.headersIn() ? StreamState::Ended : StreamState::EndedEarly); }

void H2Handler::answer(H2Stream& s) {
  moveTo(s, StreamState::Replying);
  ledger_.bodyDone(s);
  ++s.Moves;
  H2Exchange& ex = *s.Ex;
  ex.Req.ProtoMajor = 2;
  ex.Req.ProtoMinor = 0;
  ex.Req.ArrivedAt = InputClock::now();
  if (ex.TargetOk)
    serveGuarded(router_, ex.W, ex.Req);
  else
    errorReply(ex.W, 400, "400 Bad Request");
  if (AwaitedReply later{ex.W.takeLater()}) return awaitLaterReply(s, std::move(later));
  submitReply(s);
}

void H2Handler::screen(H2Stream& s) {
  H2Exchange& ex = *s.Ex;
  ex.Req.ProtoMajor = 2;
  ex.Req.ProtoMinor = 0;
  if (!screenGuarded(router_, ex.W, ex.Req)) return moveTo(s, StreamState::Body);
  moveTo(s, StreamState::Replying);
  ledger_.dropBody(s);
  ++s.Moves;
  submitReply(s);
}

void H2Handler::awaitLaterReply(H2Stream& s, AwaitedReply later) {
  if (later->finished()) {
    later.moveInto(s.Ex->W);
    return submitReply(s);
  }
  // Runs only while the stream still holds its exchange: when the exchange
  // goes back, its hold on the reply is dropped.
  s.Ex->Later = std::move(later);
  s.Ex->Later->whenFinished(executor_, [this, &s] {
    s.Ex->Later.moveInto(s.Ex->W);
    ++s.Moves;
    try {
      submitReply(s);
    } catch (...) {  // out of memory: this stream ends, not the loop
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_INTERNAL_ERROR);
    }
    transport_.wakeWriter();
  });
}

bool H2Handler::holdWhileWaiting() {
  switch (ledger_.settle()) {
    case HoldLedger::Settled::Ok: return true;
    case HoldLedger::Settled::RefuseUploads: refuseUploads(); return true;
    case HoldLedger::Settled::EndConnection:
      endCalmly();
      transport_.wakeWriter();
      return false;
  }
  return false;
}

void H2Handler::endCalmly() {
  // No request still arriving will be answered: what they hold goes now,
  // not once the GOAWAY has reached a client that may not read it.
  streams_.forEach([this](H2Stream& s) {
    if (!s.Id || s.answered()) return;
    ledger_.dropBody(s);
    ledger_.dropHeaders(s);
    end(s);
  });
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

// Refused streams were never processed, so RST_STREAM REFUSED_STREAM tells
// the client it may send them again.
void H2Handler::refuseUploads() {
  streams_.forEach([this](H2Stream& s) {
    if (s.State != StreamState::Screening && s.State != StreamState::Body) return;
    ledger_.dropBody(s);
    end(s);  // later DATA is dropped
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_REFUSED_STREAM);
  });
  ledger_.settle();
  transport_.wakeWriter();
}

void H2Handler::checkProgress(Clock::time_point now) {
  if (requestsOpen_ == 0) return;
  bool reset = false;
  streams_.forEach([&](H2Stream& s) {
    if (!s.headersIn() || s.ended()) return;
    if (s.Moves != s.MovesSeen || s.StillSince == Clock::time_point{}) {
      s.MovesSeen = s.Moves;
      s.StillSince = now;
      return;
    }
    if (now - s.StillSince < (s.answered() ? timeouts_.Send : timeouts_.Body)) return;
    metrics::count(s.answered() ? metrics::Limit::SendTimeout : metrics::Limit::BodyTimeout);
    if (!s.answered()) ledger_.dropBody(s);
    end(s);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_CANCEL);
    reset = true;
  });
  if (reset) {
    ledger_.settle();
    transport_.wakeWriter();
  }
}

void H2Handler::submitReply(H2Stream& s) {
  const ResponseWriter& w = s.Ex->W;
  int status = w.status();
  metrics::countReply(metrics::Proto::H2, s.Ex->Req.Path, status, w.startedAt());
  const Decimal statusText(static_cast<std::uint64_t>(status));
  std::uint64_t bodySize = w.bodySize();
  const Decimal lengthText(bodySize);
  const std::string_view length = lengthText.view();
  const std::string_view date = currentHttpDate();
  // nghttp2 copies each name and value of the head, lower-casing the names
  // as it copies them; the names replies usually carry go to it as
  // lower-case literals, which it takes as they are. Since it copies the
  // list at once, one list per thread serves: one of each connection's own
  // would be memory an idle connection keeps and, with thousands of
  // connections taking turns, cold when the next reply comes.
  thread_local std::vector<nghttp2_nv> nva;
  nva.clear();
  nva.push_back(makeNv(":status", statusText.view(), NGHTTP2_NV_FLAG_NO_COPY_NAME));
  forEachHeadField(w, length, date, [&](std::string_view name, std::string_view value) {
    const std::string_view lower = knownLowerName(name);
    nva.push_back(lower.empty() ? makeNv(name, value) : makeNv(lower, value, NGHTTP2_NV_FLAG_NO_COPY_NAME));
  });
  bool bodyAllowed = statusAllowsBody(status);

  nghttp2_data_provider provider = bodyProvider(s);
  bool sendBody = bodyAllowed && bodySize > 0 && s.Ex->Req.Method != "HEAD";
  if (!sendBody) end(s);
  // A body that no window lets start is not given to nghttp2 yet: the same
  // HEADERS go out alone, and the body follows as nghttp2 would have sent
  // it, once the windows open.
  bool hold = sendBody && sendWindow(s) <= 0;
  int rv = hold ? nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.Id, nullptr, nva.data(), nva.size(), nullptr)
                : nghttp2_submit_response(session_, s.Id, nva.data(), nva.size(), sendBody ? &provider : nullptr);
  if (rv < 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_INTERNAL_ERROR);
  } else if (sendBody) {
    s.Ex->W.swapBody(s.Body);
    if (hold) moveTo(s, StreamState::HeadAlone);
  }
  // nghttp2 has copied the head: from here on the stream needs only its
  // body, which may wait on the client's window for as long as the client
  // likes. The request and reply go back for the next stream.
  returnExchange(s);
  ledger_.dropHeaders(s);
}

std::int32_t H2Handler::sendWindow(const H2Stream& s) const {
  return std::min(nghttp2_session_get_stream_remote_window_size(session_, s.Id),
                  nghttp2_session_get_remote_window_size(session_));
}

void H2Handler::releaseHeldBody(H2Stream& s) {
  // nghttp2 takes a stream's DATA only once its HEADERS are done with
  // (nghttp2_submit_data); one we reset gets none.
  if (s.State != StreamState::HeadSent || sendWindow(s) <= 0) return;
  moveTo(s, StreamState::Replying);
  nghttp2_data_provider provider = bodyProvider(s);
  if (nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, s.Id, &provider) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_INTERNAL_ERROR);
}

int H2Handler::onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self) {
  auto* me = static_cast<H2Handler*>(self);
  if (hd->type == NGHTTP2_HEADERS && (hd->stream_id & 1) && me->skipped_.skipped(hd->stream_id)) {
    nghttp2_session_terminate_session(me->session_, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Handler::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* me = static_cast<H2Handler*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return guarded([&] {
    me->skipped_.noteOpened(frame->hd.stream_id);
    H2Stream* s = me->takeStream();
    s->Id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(me->session_, frame->hd.stream_id, s);
    return 0;
  });
}

int H2Handler::chargeHeader(H2Stream& s, std::size_t bytes) {
  if (ledger_.noteHeader(s, bytes)) return 0;
  if (++oversizeBlocks_ > oversizeBlockLimit) {
    metrics::count(metrics::Limit::OversizeBlockLimit);
    endCalmly();
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  // Our reset goes first, so nghttp2 adds none of its own (INTERNAL_ERROR)
  // when told to skip the rest of the block.
  s.HeadersTooLarge = true;
  if (!s.ended()) {
    if (!s.answered()) {
      ledger_.dropBody(s);
      ledger_.dropHeaders(s);
    }
    end(s);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.Id, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int H2Handler::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
                        const uint8_t* value, size_t valueLen, uint8_t, void* self) {
  auto* me = static_cast<H2Handler*>(self);
  H2Stream* s = me->stream(frame->hd.stream_id);
  if (!s) return 0;
  // Trailers are charged like headers (nghttp2 checks every field it
  // decodes), then dropped.
  std::size_t cost = std::max(nameLen + valueLen + hpackEntryOverhead, Headers::fieldCost(nameLen, valueLen));
  if (int rv = me->chargeHeader(*s, cost)) return rv;
  if (s->answered() || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return guarded([&] {
    std::string_view n = view(name, nameLen), v = view(value, valueLen);
    Request& r = s->Ex->Req;  // held until the stream is answered
    if (n == ":method")
      r.Method.assign(v);
    else if (n == ":path")
      r.Target.assign(v);
    else if (n == ":authority")
      r.Host.assign(v);
    else if (n.empty() || n.front() != ':') {
      if (n == "host" && r.Host.empty()) r.Host.assign(v);
      if (n == "content-length") s->LengthDeclared = true;
      r.Header.add(n, v);
    }
    return 0;
  });
}

int H2Handler::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* me = static_cast<H2Handler*>(self);
  // Either may open the windows of held bodies; onRead looks once the
  // whole input is in.
  if ((frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) && me->heldBodies_ > 0)
    me->windowsMoved_ = true;
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    // Called before nghttp2 closes the stream.
    if (H2Stream* s = me->stream(frame->hd.stream_id); s && s->Client == ClientEnd::Open) s->Client = ClientEnd::Reset;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* s = me->stream(frame->hd.stream_id);
  if (!s) return 0;
  const bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (endStream) s->Client = ClientEnd::Ended;
  if (frame->hd.type == NGHTTP2_HEADERS && s->State == StreamState::Headers) {
    me->ledger_.headersDone(*s);
    H2Exchange& ex = *s->Ex;  // a stream's first header block comes before its answer
    ex.TargetOk = parseTarget(ex.Req);
    if (ex.TargetOk) ex.BodyBuffer = me->router_.bodyBuffer(ex.Req);
    bool screenDue = ex.TargetOk && !endStream;
    if (screenDue) me->screensDue_ = true;
    me->moveTo(*s, screenDue ? StreamState::Screening : StreamState::Body);
  }
  if (!endStream || s->answered()) return 0;
  return guarded([&] {
    me->answer(*s);
    return 0;
  });
}

int H2Handler::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
  auto* me = static_cast<H2Handler*>(self);
  H2Stream* s = me->stream(id);
  // Once answered, only the reply's bytes count as the stream's progress:
  // DATA that is dropped must not keep a stream with a shut window alive.
  if (!s || s->answered()) return 0;
  ++s->Moves;
  return guarded([&] {
    keepBody(s->Ex->Req, view(data, len), s->Ex->BodyBuffer);
    me->ledger_.noteBody(*s);
    // More than any handler reads: answer now with what we have; once the
    // reply has left, onFrameSend asks a client whose body has no declared
    // length to stop uploading.
    if (s->Ex->Req.BodyTruncated) me->answer(*s);
    return 0;
  });
}

int H2Handler::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto* me = static_cast<H2Handler*>(self);
  H2Stream* s = me->stream(id);
  if (!s) return 0;
  me->ledger_.streamClosed(*s);
  me->closed_.noteClosed(id, s->Client);
  me->giveBack(s);
  return 0;
}

int H2Handler::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* me = static_cast<H2Handler*>(self);
  H2Stream* s = me->stream(frame->hd.stream_id);
  if (!s) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && s->Client == ClientEnd::Open && !s->LengthDeclared) {
    // The whole reply has left while the client is still uploading a body
    // of no declared length, which nothing else would end: asking it to
    // stop (RFC 9113 section 8.1) closes the stream, so the rest of its
    // body is granted no more stream window. Submitted only now, the reset
    // follows the reply's last frame. Not a refusal: the client must keep
    // the reply, and a DATA frame already on its way is ignored. A body of
    // declared length is left to end there (nghttp2 holds it to it): some
    // clients (curl 7.88) report such a reset as a failed transfer.
    nghttp2_submit_rst_stream(me->session_, NGHTTP2_FLAG_NONE, s->Id, NGHTTP2_NO_ERROR);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS || s->State != StreamState::HeadAlone) return 0;
  me->moveTo(*s, StreamState::HeadSent);
  // The client may have opened its windows before the head left.
  me->releaseHeldBody(*s);
  return 0;
}

H2Handler::H2Stream* H2Handler::takeStream() {
  std::unique_ptr<H2Exchange> ex = h2detail::ExchangePool::forThisThread().take();
  ex->W.useFileOpener(&files_);
  H2Stream* s = streams_.take([](H2Stream&) {});
  s->Ex = std::move(ex);
  moveTo(*s, StreamState::Headers);
  return s;
}

void H2Handler::returnExchange(H2Stream& s) {
  std::unique_ptr<H2Exchange> ex = std::move(s.Ex);
  ex->recycle(s.largeHeaders());  // closes the files of a body it still has
  ex->W.useFileOpener(nullptr);   // the next stream to take it may be another connection's
  h2detail::ExchangePool::forThisThread().giveBack(std::move(ex));
}

void H2Handler::giveBack(H2Stream* s) {
  if (lastStream_ == s) lastStream_ = nullptr;
  moveTo(*s, StreamState::Idle);
  if (s->Ex) returnExchange(*s);
  s->recycle();
  streams_.giveBack(s);
}

nghttp2_data_provider H2Handler::bodyProvider(H2Stream& s) {
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = readBody;
  return provider;
}

// The frame's body is read here, straight into the writer's buffer after
// room for its head, which sendData (called next, within the same
// nghttp2_session_mem_send) writes there: only here may a stream whose pages
// are not in memory be set aside (deferred) while the others go on. A frame
// that does not fit what is left of the batch, or that comes once the
// turn's file reads are spent, is not begun: nghttp2 offers it first again
// on the next takeOutput.
ssize_t H2Handler::readBody(nghttp2_session*, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* self) {
  auto* me = static_cast<H2Handler*>(self);
  auto* s = static_cast<H2Stream*>(source->ptr);
  ByteBuffer& out = *me->out_;
  std::uint64_t left = bodyLeft(*s);
  auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, length));
  if ((!out.empty() && out.size() + frameHeadBytes + n > me->outLimit_) || me->reads_.Made >= me->readsLimit_) {
    me->paused_ = true;
    return NGHTTP2_ERR_PAUSE;
  }
  return guarded([&]() -> ssize_t {
    me->reads_.Miss = {};
    if (!readBodyInto(*s, out.prepare(frameHeadBytes + n) + frameHeadBytes, n, me->reads_)) {
      if (!me->reads_.Miss) {
        // A file that shrank under us cannot give the promised length:
        // reset the stream rather than send a short body as if it were
        // whole.
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      me->waitForDisk(id, std::exchange(me->reads_.Miss, {}));
      return NGHTTP2_ERR_DEFERRED;
    }
    me->bodyReadFor_ = s;
    me->bodyReadLength_ = n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == left) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      me->end(*s);
    }
    return static_cast<ssize_t>(n);
  });
}

void H2Handler::waitForDisk(int32_t id, DiskMiss miss) {
  if (diskReading_) {
    diskWaiting_.push_back(id);
    return;
  }
  if (!alive_) alive_ = std::make_shared<char>();
  startDiskRead(std::move(miss), executor_, [this, alive = std::weak_ptr<void>(alive_), id] {
    if (!alive.expired()) diskReadDone(id);
  });
  diskReading_ = true;
}

void H2Handler::diskReadDone(int32_t id) {
  diskReading_ = false;
  // The first in line reads again, and so does the stream the read was
  // for, from memory; whichever misses again takes the pool, and the line
  // waits on. The first in line goes back to nghttp2 first, so that it is
  // offered first: the other has its pages. One at a time: each stream that
  // waited then tries once per read, not once per read of every other
  // stream, and a stream whose pages are in memory by its turn lets the
  // next one try at once (takeOutput). A stream that has gone meanwhile
  // (reset, or past its send time-out) has nothing to resume.
  resumeNextWaiting();
  nghttp2_session_resume_data(session_, id);
  // Also when nothing was resumed: the writer may be waiting for this read
  // to end before it ends itself.
  transport_.wakeWriter();
}

bool H2Handler::resumeNextWaiting() {
  while (!diskWaiting_.empty()) {
    int32_t next = diskWaiting_.front();
    diskWaiting_.erase(diskWaiting_.begin());
    if (nghttp2_session_resume_data(session_, next) == 0) return true;
  }
  std::vector<int32_t>().swap(diskWaiting_);  // most reads have none waiting: the list's memory goes
  return false;
}

// A DATA frame fills what is left of the writer's batch, so that the TLS
// records cut from it leave full; when only a sliver is left, the frame is
// a whole one and waits for the next batch (readBody).
ssize_t H2Handler::dataLength(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t maxFrame, void* self) {
  auto* me = static_cast<H2Handler*>(self);
  std::size_t used = me->out_ ? me->out_->size() : 0;
  std::size_t limit = std::max(me->outLimit_, frameHeadBytes + minDataPayload);
  std::size_t room = used + frameHeadBytes + minDataPayload <= limit ? limit - used : limit;
  return static_cast<ssize_t>(std::min<std::size_t>({room - frameHeadBytes, maxFrame, maxDataPayload}));
}

// The frame's head, before the body readBody has just put in the writer's
// buffer. We set no padding callback, so frames carry no padding.
int H2Handler::sendData(nghttp2_session*, nghttp2_frame*, const uint8_t* head, size_t length,
                        nghttp2_data_source* source, void* self) {
  auto* me = static_cast<H2Handler*>(self);
  ByteBuffer& out = *me->out_;
  auto* s = static_cast<H2Stream*>(source->ptr);
  if (std::exchange(me->bodyReadFor_, nullptr) != s || me->bodyReadLength_ != length)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // never: nghttp2 sends the frame it has just read
  me->memory_.noteWrite();
  // The room readBody made, still there: nothing was added since.
  std::memcpy(out.prepare(frameHeadBytes + length), head, frameHeadBytes);
  out.commit(frameHeadBytes + length);
  ++me->framesTaken_;
  ++s->Moves;
  me->earnQuietFrames(quietFramesPerDataFrame);
  return 0;
}

}  // namespace http
