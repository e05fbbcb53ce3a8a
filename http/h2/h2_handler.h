// SPDX-License-Identifier: Apache-2.0
#pragma once
// The HTTP/2 protocol state of one connection, fed the client's bytes and
// asked for bytes to send. nghttp2 does the framing, flow control, HPACK and
// its own checks (malformed requests, floods, rapid reset); this object
// answers each request stream through the router, keeps what streams hold
// within their limits (http/h2/h2_streams.h), answers frames on streams
// nghttp2 has forgotten, and resets streams that stop moving. It never
// touches a socket or waits: the pump (serveH2, http/h2/h2_session_impl.h)
// moves the bytes and tells it the time.

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/core/router.h"
#include "http/file/disk_reads.h"
#include "http/file/file_opener.h"
#include "http/h2/h2_memory.h"
#include "http/h2/h2_streams.h"
#include "http/loop/byte_buffer.h"

namespace http {

// What the handler asks of the connection that carries it.
class H2Transport {
 public:
  // Requests are open: the peer must keep moving bytes, within `within`.
  virtual void requireProgress(Clock::duration within) = 0;
  // No request is open: the connection may sit idle until `when`.
  virtual void setDeadline(Clock::time_point when) = 0;
  // Frames are queued to send.
  virtual void wakeWriter() = 0;

 protected:
  ~H2Transport() = default;
};

class H2Handler {
 public:
  // `executor` is the connection's: replies that handlers finish later
  // (http/core/later_reply.h) are submitted there.
  H2Handler(const Router& router, H2Transport& transport, boost::asio::any_io_executor executor,
            h2detail::StreamTimeouts timeouts = {});
  ~H2Handler();
  H2Handler(const H2Handler&) = delete;
  H2Handler& operator=(const H2Handler&) = delete;

  // Makes the nghttp2 session and queues our SETTINGS. False when that
  // fails (out of memory); nothing else may be called then.
  bool start();

  // Feeds `n` bytes from the client. False when the connection must end;
  // a GOAWAY the error calls for is queued by then.
  bool onRead(const uint8_t* data, std::size_t n);

  // Appends queued frames to `out` until it holds `limit` bytes, nothing
  // is queued, or `fileReads` file reads have been made in this call (no
  // further DATA frame is begun then; the writer's turn is spent). A DATA
  // frame's body goes from the reply (memory or its file) straight into
  // `out`, and only as much of it as fits within `limit` (a whole frame when
  // `out` starts empty): body bytes are read only once the writer has room
  // for them, never for a frame left waiting.
  // File reads never wait on the disk: a stream whose next DATA frame is not
  // in memory is set aside while the disk pool brings its pages in (one read
  // at a time per connection; streams that miss meanwhile wait in line), and
  // the other streams' frames go on. The writer is woken when it may go on.
  void takeOutput(ByteBuffer& out, std::size_t limit, std::size_t fileReads = SIZE_MAX);
  // What takeOutput has cost so far, for the writer's turn: frames taken,
  // and file reads made (a multipart reply makes one per part).
  std::size_t framesTaken() const { return framesTaken_; }
  std::size_t fileReadsMade() const { return reads_.Made; }
  // A stream waits for the disk pool: the connection has something to send
  // once that read is done, whatever the client does meanwhile.
  bool waitingOnDisk() const { return diskReading_; }

  // Whether nghttp2 still wants input, or has frames to send; neither: the
  // session is over.
  bool wantRead() const;
  bool wantWrite() const;
  // Frames queued and not yet taken (not counting DATA).
  std::size_t backlog() const;

  // An orderly stop: a GOAWAY, and no new streams past those received.
  // Once only; later calls do nothing.
  void stop();
  // The connection sat idle past its time: a polite GOAWAY.
  void timeOut();

  // Resets the streams that have not moved a byte for their time-out.
  void checkProgress(Clock::time_point now);

  std::size_t openStreams() const { return openStreams_; }
  // Streams closed so far, and requests open now (streams whose headers
  // are in).
  std::size_t streamsDone() const { return streamsDone_; }
  std::size_t requestsOpen() const { return requestsOpen_; }

  // While the connection is idle and every frame has been taken: nghttp2's
  // idle pages. A release of the pages can be rationed; it is then owed
  // until a later call.
  void releaseIdleMemory() { memory_.releaseIdle(); }
  // Once a second while streams are open, when every frame has been taken:
  // after a whole second in which nghttp2 neither read nor wrote (streams
  // that wait on a shut window, or on a slow handler), its idle pages go
  // too, as on an idle connection. The frame buffer comes back, zeroed,
  // with the next frame.
  void releaseQuietMemory() {
    if (memory_.quietSinceLastLook()) memory_.releaseIdle();
  }
  bool idleMemoryOwed() const { return memory_.releaseOwed(); }
  // The stream objects kept for reuse, while the connection is idle
  // (exchanges go back to the thread's pool as each reply is submitted).
  void dropStreamPool();

 private:
  friend struct H2HandlerProbe;  // the tests' view of what it holds (tests/http/h2/h2_handler_probe.h)

  using H2Stream = h2detail::H2Stream;
  using H2Exchange = h2detail::H2Exchange;
  using StreamState = h2detail::StreamState;

  // The one way a stream's state changes. Keeps the counts of open streams,
  // streams done, requests open and bodies held, and tells the transport
  // when requests begin to be open (progress required) and when the last
  // one closes (the idle deadline). A stream that has ended only closes.
  void moveTo(H2Stream& s, StreamState to);
  // `s` is reset by us or its reply is whole: Ended, or EndedEarly before
  // its header block was in.
  void end(H2Stream& s);

  void answer(H2Stream& s);
  // A request whose body is still to come, once its read is done: answered
  // now if its route refuses it on its headers alone (a ticket without
  // credentials, say), so that the body it goes on sending is dropped as it
  // comes rather than held. One whose body came in the same read is never
  // screened apart: its handler answers the same way.
  void screen(H2Stream& s);
  // A reply its handler finishes later is submitted once finished; the
  // other streams go on meanwhile. A stream that closes first (the client
  // reset it, or left) drops its hold, and the reply is never sent.
  void awaitLaterReply(H2Stream& s, AwaitedReply later);
  void submitReply(H2Stream& s);
  // A body held back while the client's windows were shut (HeadAlone) goes
  // to nghttp2 once its head has been sent and both windows are open.
  // nghttp2 keeps a record of each body it has been given that waits on a
  // window, for as long as the client likes; a held body costs only the
  // stream's own record.
  void releaseHeldBody(H2Stream& s);
  // What the client's windows let `s` send now: the smaller of the
  // stream's and the connection's.
  std::int32_t sendWindow(const H2Stream& s) const;
  void refuseUploads();
  // Ends the connection with GOAWAY ENHANCE_YOUR_CALM, letting go at once
  // of the requests still arriving.
  void endCalmly();
  // Settles the ledger after input; false when the connection must end.
  bool holdWhileWaiting();
  // A header field of `bytes` for `s`; a non-zero nghttp2 code when the
  // block must not be decoded further.
  int chargeHeader(H2Stream& s, std::size_t bytes);
  bool screenFrameHeads(const uint8_t* data, std::size_t n);
  void earnQuietFrames(std::int32_t n) { quietCredit_ = std::min(h2detail::quietFrameCredit, quietCredit_ + n); }
  // The stream object nghttp2 holds for `id` (its stream user data). The
  // callbacks of one frame ask for the same stream again and again (a
  // request's fields one by one), so the last one found is tried first; it
  // is forgotten when it goes back (giveBack), and a stream object keeps
  // its id only while nghttp2 holds it.
  H2Stream* stream(int32_t id) {
    if (lastStream_ && lastStream_->Id == id) return lastStream_;
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
    if (s) lastStream_ = s;
    return s;
  }
  // Stream `id`'s next DATA frame needs the pages `miss` names: the pool is
  // asked for them, or, while it reads for another stream of this
  // connection, the stream waits in line for it. Either way nghttp2 holds
  // the stream's frames back (deferred) meanwhile.
  void waitForDisk(int32_t id, DiskMiss miss);
  // The connection's read with the pool is done (or the pool was full, and
  // the time to ask again has come): the stream it was for, and the first
  // that waited for it, go back to nghttp2, to read again.
  void diskReadDone(int32_t id);
  // Gives the first stream still there that waits for the pool back to
  // nghttp2; false when none waits.
  bool resumeNextWaiting();
  // A stream object with an exchange, for a stream the client opens.
  H2Stream* takeStream();
  void giveBack(H2Stream* s);
  // `s`'s request and reply are done with: its exchange goes back.
  void returnExchange(H2Stream& s);

  // nghttp2's callbacks; `self` is the handler.
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
                      const uint8_t* value, size_t valueLen, uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* self);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  // The reply's body of `s`, read by readBody and sendData.
  static nghttp2_data_provider bodyProvider(H2Stream& s);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* self);
  static ssize_t dataLength(nghttp2_session*, uint8_t type, int32_t id, int32_t connectionWindow,
                            int32_t streamWindow, uint32_t maxFrame, void* self);
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* head, size_t length,
                      nghttp2_data_source* source, void* self);

  const Router& router_;
  H2Transport& transport_;
  boost::asio::any_io_executor executor_;
  h2detail::StreamTimeouts timeouts_;
  H2Memory memory_;   // outlives session_, which the destructor deletes
  FileOpener files_;  // the files all streams' replies read, shared among them
  nghttp2_session* session_ = nullptr;
  h2detail::ReusePool<H2Stream> streams_{h2detail::streamPoolLimit};
  std::size_t openStreams_ = 0;
  std::size_t streamsDone_ = 0;
  std::size_t requestsOpen_ = 0;
  std::size_t heldBodies_ = 0;  // streams whose body waits for the windows to open
  bool windowsMoved_ = false;   // a WINDOW_UPDATE or SETTINGS came while bodies were held
  bool screensDue_ = false;     // a request's headers came without its body (Screening)
  // Where takeOutput puts frames, how far it may fill it, and where its
  // file-read budget ends; set only while it runs (readBody, sendData and
  // dataLength write and look there).
  ByteBuffer* out_ = nullptr;
  std::size_t outLimit_ = 0;
  std::size_t readsLimit_ = 0;
  FileReads reads_;
  // The DATA frame readBody has read the body of, into `out_` past room for
  // its head, for sendData, which nghttp2 calls next, to complete.
  const H2Stream* bodyReadFor_ = nullptr;
  std::size_t bodyReadLength_ = 0;
  // The connection's one read with the disk pool (connectionDiskReadLimit),
  // and the streams that missed while it was out, in the order they did:
  // each is deferred in nghttp2 and listed once, so at most
  // maxConcurrentStreams wait.
  bool diskReading_ = false;
  std::vector<int32_t> diskWaiting_;
  bool paused_ = false;  // readBody left a frame for the next takeOutput
  // Lets a pool read's completion, which may come after the handler has
  // gone, find out whether it has (made at the first miss).
  std::shared_ptr<void> alive_;
  std::size_t framesTaken_ = 0;
  H2Stream* lastStream_ = nullptr;  // see stream()
  h2detail::HoldLedger ledger_;
  h2detail::SkippedStreamIds skipped_;
  h2detail::ClosedStreamIds closed_;
  h2detail::FrameHeads frameHeads_;
  std::int32_t quietCredit_ = h2detail::quietFrameCredit;
  std::int32_t lastRequestHead_ = 0;  // the highest stream a HEADERS frame opened
  int oversizeBlocks_ = 0;
  bool goawaySent_ = false;
};

}  // namespace http
