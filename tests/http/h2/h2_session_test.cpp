// SPDX-License-Identifier: Apache-2.0
#include "http/h2/h2_session_impl.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>
#include <string>
#include <utility>
#include <vector>

#include "http/core/later_reply.h"
#include "http/file/byte_ranges.h"
#include "http/file/disk_reads.h"
#include "http/file/file_server.h"
#include "tests/http/file/cold_file.h"
#include "tests/http/file/multipart_text.h"
#include "tests/http/h2/h2_frames.h"
#include "tests/http/loop/memory_stream.h"

namespace http {
namespace {

// A MemoryStream whose empty input chunks are pauses: the read yields to the
// event loop a few times, so the session's writer sends what is queued and
// finished streams close, as between two bursts from a real client. When the
// input runs out, AtEnd runs first, with the session still alive and idle.
class PausingStream : public MemoryStream {
 public:
  std::function<void()> AtEnd;

  // Every read goes through readSome, where the pauses are.
  std::size_t readNow(char*, std::size_t, error_code&) { return 0; }

  asio::awaitable<std::size_t> readSome(char* data, std::size_t size, error_code& ec) {
    while (!Input.empty() && Input.front().empty()) {
      Input.pop_front();
      co_await yield();
    }
    if (Input.empty()) {
      co_await yield();
      if (AtEnd) AtEnd();
    }
    co_return co_await MemoryStream::readSome(data, size, ec);
  }

 private:
  static asio::awaitable<void> yield() {
    for (int i = 0; i < 16; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
};

// A GET whose header list decodes to `references` times 4 KB from about
// 4 KB on the wire: one 4,000-byte field added to the dynamic table, then
// referenced again and again. 250 stay just under the 1 MiB limit.
std::string largeHeaderRequest(std::uint32_t stream, std::size_t references = 250) {
  std::string block;
  literal(block, ":method", "GET", 0);
  literal(block, ":scheme", "https", 0);
  literal(block, ":path", "/", 0);
  literal(block, ":authority", "a", 0);
  literal(block, "x-pad", std::string(4000, 'v'), 0x40);
  block.append(references, static_cast<char>(0x80 | 62));
  return frame(headersType, endStream | endHeaders, stream, block);
}

std::size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void reached(ResponseWriter& w, const Request&) { w.write("handler reached"); }

// However many requests with large headers a connection has sent, once they
// are answered and closed the connection holds no more than a small, fixed
// amount: the header budget bounds what streams hold while open, and nothing
// may keep it afterwards (an idle connection costs a client one request per
// idle period to keep).
TEST(H2SessionTest, IdleConnectionKeepsNothingOfLargeHeaders) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report heap use";
#endif
  Router router;
  router.handle("/", reached);
  PausingStream stream;
  stream.Input.emplace_back("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, ""));
  std::uint32_t id = 1;
  // Seven at a time: as many as the connection's header budget lets be open.
  constexpr int rounds = 8, perRound = 7;
  for (int round = 0; round < rounds; ++round) {
    std::string burst;
    for (int i = 0; i < perRound; ++i, id += 2) burst += largeHeaderRequest(id);
    stream.Input.push_back(burst);
    stream.Input.emplace_back();  // pause: replies go out, streams close
  }

  std::size_t before = heapInUse();
  std::size_t atEnd = 0;
  stream.AtEnd = [&] { atEnd = heapInUse(); };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached);
  io.run_for(std::chrono::seconds(60));

  ASSERT_NE(atEnd, 0u) << "the session never read to the end of its input";
  // Every request was answered: none was over a limit.
  const std::string_view answered = "handler reached";
  std::size_t replies = 0;
  for (auto at = stream.Output.find(answered); at != std::string::npos; at = stream.Output.find(answered, at + 1))
    ++replies;
  EXPECT_EQ(replies, std::size_t{rounds * perRound});
  const std::ptrdiff_t held = static_cast<std::ptrdiff_t>(atEnd) - static_cast<std::ptrdiff_t>(before);
  EXPECT_LT(held, 2 << 20) << "an idle connection still holds " << held / 1024 << " KiB after " << (id / 2)
                           << " requests with 1 MiB of headers";
}

void echoBody(ResponseWriter& w, const Request& r) { w.write(r.Method + " " + r.Path + " " + r.Body); }
void throwing(ResponseWriter& w, const Request&) {
  w.write("half");
  throw std::runtime_error("handler failed on purpose");
}

// Runs one session over `stream` with short stream time-outs; `atEnd` runs
// once the input is used up, with the session still alive.
void runSession(PausingStream& stream, std::function<void()> atEnd = {}) {
  Router router;
  router.handle("/", echoBody);
  router.handle("/fail", throwing);
  boost::asio::io_context io;
  h2detail::H2Session<PausingStream> session(stream, router, io.get_executor(),
                                             {std::chrono::seconds(1), std::chrono::seconds(1)});
  stream.AtEnd = [&] {
    if (!atEnd) return;
    auto once = std::move(atEnd);
    atEnd = nullptr;
    once();
    stream.Input.push_back(frame(pingType, 0, 0, std::string(8, 'p')));  // one more turn for the writer
  };
  boost::asio::co_spawn(io, session.run(), boost::asio::detached);
  io.run_for(std::chrono::seconds(30));
}

TEST(H2SessionTest, HandlerThatThrowsGets500AndTheSessionGoesOn) {
  PausingStream stream;
  stream.Input.push_back(preface + requestFrame(1, "GET", "/fail", true));
  stream.Input.emplace_back();
  stream.Input.push_back(requestFrame(3, "GET", "/after", true));
  runSession(stream);
  std::string data;
  for (const OutFrame& f : framesOf(stream.Output))
    if (f.Type == dataType) data += std::to_string(f.Stream) + ":" + f.Payload;
  EXPECT_EQ(data, "1:500 Internal Server Error\n3:GET /after ");
}

// Replies finished later, as a slow store would: /held keeps its reply
// unfinished, /release finishes it from another thread, then answers itself.
std::shared_ptr<LaterReply> held;

void holdLater(ResponseWriter& w, const Request&) { held = w.replyLater(); }
void releaseHeld(ResponseWriter& w, const Request&) {
  std::thread([later = held] {
    later->writer().write("held reply");
    later->finish();
  }).join();
  w.write("released");
}

// The DATA of each stream, "id:payload", in the order sent.
std::vector<std::string> dataByStream(std::string_view out) {
  std::vector<std::string> data;
  for (const OutFrame& f : framesOf(out))
    if (f.Type == dataType) data.push_back(std::to_string(f.Stream) + ":" + f.Payload);
  return data;
}

void runLaterSession(PausingStream& stream) {
  Router router;
  router.handle("/", echoBody);
  router.handle("/held", holdLater);
  router.handle("/release", releaseHeld);
  boost::asio::io_context io;
  h2detail::H2Session<PausingStream> session(stream, router, io.get_executor());
  boost::asio::co_spawn(io, session.run(), boost::asio::detached);
  io.run_for(std::chrono::seconds(30));
}

TEST(H2SessionTest, LaterReplyWaitsWhileOtherStreamsGoOn) {
  PausingStream stream;
  stream.Input.push_back(preface + requestFrame(1, "GET", "/held", true) + requestFrame(3, "GET", "/now", true));
  stream.Input.emplace_back();
  stream.Input.push_back(requestFrame(5, "GET", "/release", true));
  stream.Input.emplace_back();
  runLaterSession(stream);
  held.reset();
  EXPECT_EQ(dataByStream(stream.Output), (std::vector<std::string>{"3:GET /now ", "5:released", "1:held reply"}));
}

// A stream the client resets, or a connection that ends, before the reply
// is finished: the reply is dropped, and finishing it later touches nothing.
TEST(H2SessionTest, LaterReplyOfAGoneStreamIsDropped) {
  for (bool resetFirst : {true, false}) {
    PausingStream stream;
    stream.Input.push_back(preface + requestFrame(1, "GET", "/held", true));
    stream.Input.emplace_back();
    if (resetFirst) {
      stream.Input.push_back(frame(rstType, 0, 1, std::string("\0\0\0\x08", 4)));
      stream.Input.emplace_back();
      stream.Input.push_back(requestFrame(3, "GET", "/release", true));
      stream.Input.emplace_back();
    }
    runLaterSession(stream);
    ASSERT_TRUE(held);
    held->writer().write("too late");
    held->finish();
    held.reset();
    EXPECT_EQ(dataByStream(stream.Output),
              resetFirst ? std::vector<std::string>{"3:released"} : std::vector<std::string>{});
  }
}

TEST(H2SessionTest, StreamsThatStopMovingAreReset) {
  PausingStream stream;
  stream.Input.push_back(preface + requestFrame(1, "POST", "/", false) + frame(dataType, 0, 1, "part of a body") +
                         requestFrame(3, "GET", "/", true));
  runSession(stream, [&] {
    auto now = Clock::now();
    ASSERT_NE(stream.Check, nullptr);
    stream.Check->checkProgress(now);
    stream.Check->checkProgress(now + std::chrono::milliseconds(500));  // not yet
    stream.Check->checkProgress(now + std::chrono::seconds(2));
  });
  std::vector<std::uint32_t> reset;
  for (const OutFrame& f : framesOf(stream.Output)) {
    if (f.Type == rstType) {
      EXPECT_EQ(f.errorCode(), cancelCode);
      reset.push_back(f.Stream);
    }
  }
  EXPECT_EQ(reset, std::vector<std::uint32_t>{1});  // stream 3 was answered at once
}

// Restores a shared budget's limit when a test is done with it.
struct BudgetLimit {
  BudgetLimit(SharedBudget& b, std::size_t limit, std::size_t normal) : budget(b), normalLimit(normal) {
    budget.setLimit(limit);
  }
  ~BudgetLimit() { budget.setLimit(normalLimit); }
  SharedBudget& budget;
  std::size_t normalLimit;
};

TEST(H2SessionTest, UnfinishedUploadsPastTheBudgetAreRefused) {
  BudgetLimit limit(uploadBudget(), 1000, uploadBudgetBytes);
  PausingStream stream;
  std::string body(1500, 'b');
  // Stream 1 arrives whole and is answered; stream 3 waits for more.
  stream.Input.push_back(preface + requestFrame(1, "POST", "/", false) + frame(dataType, endStream, 1, body) +
                         requestFrame(3, "POST", "/", false) + frame(dataType, 0, 3, body));
  runSession(stream, [] {});
  std::string data;
  std::vector<std::uint32_t> refused;
  for (const OutFrame& f : framesOf(stream.Output)) {
    if (f.Type == dataType) data += f.Payload;
    if (f.Type == rstType && f.errorCode() == refusedCode) refused.push_back(f.Stream);
  }
  EXPECT_EQ(data, "POST / " + body);
  EXPECT_EQ(refused, std::vector<std::uint32_t>{3});
  EXPECT_EQ(uploadBudget().used(), 0u);
}

// A body grows by doubling its buffer: one more byte after 1,000 holds
// 2,000, and that is what the budget must see, not the 1,001 sent.
TEST(H2SessionTest, AnUnfinishedUploadIsChargedWhatItsBufferHolds) {
  BudgetLimit limit(uploadBudget(), 1500, uploadBudgetBytes);
  PausingStream stream;
  stream.Input.push_back(preface + requestFrame(3, "POST", "/", false) + frame(dataType, 0, 3, std::string(1000, 'b')));
  stream.Input.push_back(frame(dataType, 0, 3, "b"));
  runSession(stream, [] {});
  std::vector<std::uint32_t> refused;
  for (const OutFrame& f : framesOf(stream.Output))
    if (f.Type == rstType && f.errorCode() == refusedCode) refused.push_back(f.Stream);
  EXPECT_EQ(refused, std::vector<std::uint32_t>{3});
  EXPECT_EQ(uploadBudget().used(), 0u);
}

TEST(H2SessionTest, HeaderBlocksPastTheBudgetEndTheConnection) {
  BudgetLimit limit(headerBudget(), 1000, headerBudgetBytes);
  PausingStream stream;
  std::string pad(2000, 'p');
  stream.Input.push_back(preface + requestFrame(1, "GET", "/", true, pad));  // whole: served
  stream.Input.emplace_back();
  stream.Input.push_back(requestFrame(3, "GET", "/", true, pad, false));  // waits for CONTINUATION
  runSession(stream);
  std::string data;
  std::vector<std::uint32_t> goaway;
  for (const OutFrame& f : framesOf(stream.Output)) {
    if (f.Type == dataType) data += f.Payload;
    if (f.Type == goawayType) goaway.push_back(f.errorCode());
  }
  EXPECT_EQ(data, "GET / ");
  EXPECT_EQ(goaway, std::vector<std::uint32_t>{calmCode});
  EXPECT_EQ(headerBudget().used(), 0u);
}

std::string rangesPath;

void serveRanges(ResponseWriter& w, const Request& r) {
  w.header().set("Content-Type", "text/plain");
  serveFile(w, r, std::make_shared<FileHandle>(::open(rangesPath.c_str(), O_RDONLY)), 0);
}

// A header block past the per-request limit is not decoded further: its
// stream is reset, the connection goes on, and a connection that keeps
// sending such blocks is cut. Trailers count the same as headers.
TEST(H2SessionTest, OversizeHeaderBlocksResetTheirStreamThenEndTheConnection) {
  // Trailers: a small request whose trailer block expands past the limit.
  std::string trailers;
  literal(trailers, "x-pad", std::string(4000, 't'), 0x40);
  trailers.append(300, static_cast<char>(0x80 | 62));
  const struct {
    const char* label;
    std::string (*oversize)(std::uint32_t id, const std::string& trailers);
  } kinds[] = {
      {"headers", [](std::uint32_t id, const std::string&) { return largeHeaderRequest(id, 300); }},
      {"trailers",
       [](std::uint32_t id, const std::string& t) {
         return requestFrame(id, "POST", "/", false) + frame(headersType, endStream | endHeaders, id, t);
       }},
      // Tiny fields, past the count: each costs far more to hold than its bytes.
      {"fields",
       [](std::uint32_t id, const std::string&) {
         std::string block;
         literal(block, ":method", "GET", 0);
         literal(block, ":scheme", "https", 0);
         literal(block, ":path", "/", 0);
         literal(block, ":authority", "a", 0);
         for (std::size_t i = 0; i < requestFieldLimit; ++i) literal(block, "a", "", 0);
         return frame(headersType, endStream | endHeaders, id, block);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.label);
    PausingStream stream;
    stream.Input.push_back(preface + kind.oversize(1, trailers) + requestFrame(3, "GET", "/ok", true));
    stream.Input.emplace_back();
    for (std::uint32_t id = 5; id <= 13; id += 2) {
      stream.Input.push_back(kind.oversize(id, trailers));
      stream.Input.emplace_back();  // pause: the reset goes out
    }
    runSession(stream);
    std::vector<std::uint32_t> reset, goaway;
    for (const OutFrame& f : framesOf(stream.Output)) {
      if (f.Type == rstType && f.errorCode() == calmCode) reset.push_back(f.Stream);
      if (f.Type == goawayType) goaway.push_back(f.errorCode());
    }
    EXPECT_EQ(dataOf(stream.Output, 3), "GET /ok ");
    // Four resets, then the fifth block ends the connection.
    EXPECT_EQ(reset, (std::vector<std::uint32_t>{1, 5, 7, 9}));
    EXPECT_EQ(goaway, std::vector<std::uint32_t>{calmCode});
  }
}

// Frames that ask nothing of us are paid for with requests: a connection
// may send a few for every request it makes, and one that sends only such
// frames is cut.
TEST(H2SessionTest, FramesThatAskNothingAreBoundedPerRequest) {
  const std::string windowUpdate = frame(8, 0, 0, std::string("\0\0\0\1", 4));
  const std::string priority = frame(2, 0, 1001, std::string("\0\0\0\0\x10", 5));
  const std::string emptyData = frame(dataType, 0, 1, "");
  for (const std::string* quiet : {&windowUpdate, &priority, &emptyData}) {
    SCOPED_TRACE(static_cast<int>((*quiet)[3]));
    {  // with requests among them: served, never cut
      PausingStream stream;
      std::string input = preface + requestFrame(1, "POST", "/", false);  // open for the empty DATA
      for (std::uint32_t id = 3; id < 2 * 60; id += 2) {
        input += requestFrame(id, "GET", "/", true);
        for (int i = 0; i < 30; ++i) input += *quiet;
      }
      stream.Input.push_back(input);
      runSession(stream);
      for (const OutFrame& f : framesOf(stream.Output)) EXPECT_NE(f.Type, goawayType);
    }
    {  // alone: cut
      PausingStream stream;
      std::string input = preface + requestFrame(1, "POST", "/", false);
      for (int i = 0; i < 1200; ++i) input += *quiet;
      stream.Input.push_back(input);
      runSession(stream);
      std::vector<std::uint32_t> goaway;
      for (const OutFrame& f : framesOf(stream.Output))
        if (f.Type == goawayType) goaway.push_back(f.errorCode());
      EXPECT_EQ(goaway, std::vector<std::uint32_t>{calmCode});
    }
  }
}

// The parts are made as nghttp2 asks for DATA, a frame's worth at a time,
// and come out byte for byte as a multipart body built whole would.
TEST(H2SessionTest, MultipartRepliesAreStreamedWhole) {
  RangedFile file(rangeLimit);
  rangesPath = file.Path;

  Router router;
  router.handle("/", serveRanges);
  PausingStream stream;
  // Windows wide open, so the whole reply goes out before the input ends.
  std::string settings("\x00\x04\x7f\xff\xff\xff", 6);
  std::string block;
  literal(block, ":method", "GET", 0);
  literal(block, ":scheme", "https", 0);
  literal(block, ":path", "/", 0);
  literal(block, ":authority", "a", 0);
  literal(block, "range", file.RangeValue, 0);
  stream.Input.emplace_back("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, settings) +
                            frame(8, 0, 0, std::string("\x7f\xff\x00\x00", 4)) +
                            frame(headersType, endStream | endHeaders, 1, block));
  stream.Input.emplace_back();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached);
  io.run_for(std::chrono::seconds(60));

  const std::string body = dataOf(stream.Output, 1);
  ASSERT_EQ(body.rfind("--", 0), 0u) << body.substr(0, 100);
  const std::string boundary = body.substr(2, body.find("\r\n") - 2);
  const std::string want = multipartText(file.Content, file.Ranges, boundary, "text/plain");
  EXPECT_GT(want.size(), 200'000u);
  EXPECT_EQ(body, want);
  // The length the head announces is what the DATA frames carried.
  auto head = headOf(stream.Output, 1);
  EXPECT_EQ(head[":status"], "206");
  EXPECT_EQ(head["content-length"], std::to_string(want.size()));
}

// The path's file through the connection's opener, as the capture is served.
void serveOpened(ResponseWriter& w, const Request& r) {
  OpenedFile opened = w.openFile(rangesPath);
  if (!opened.File) {
    errorReply(w, opened.Result == OpenedFile::Busy ? 503 : 404, "not served");
    return;
  }
  w.header().set("Content-Type", "text/plain");
  serveFile(w, r, std::move(opened.File), 0);
}

// Descriptors of this process open on `path`.
int descriptorsOn(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++count;
  }
  return count;
}

// GETs of "/" on streams 1, 3, ... after a preface with wide-open windows,
// each with `range` if it is not empty.
std::string openAndGet(int requests, const std::string& range) {
  std::string settings("\x00\x04\x7f\xff\xff\xff", 6);
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, settings) +
                    frame(8, 0, 0, std::string("\x7f\xff\x00\x00", 4));
  for (int i = 0; i < requests; ++i) {
    std::string block;
    literal(block, ":method", "GET", 0);
    literal(block, ":scheme", "https", 0);
    literal(block, ":path", "/", 0);
    literal(block, ":authority", "a", 0);
    if (!range.empty()) literal(block, "range", range, 0);
    out += frame(headersType, endStream | endHeaders, static_cast<std::uint32_t>(2 * i + 1), block);
  }
  return out;
}

// The writer's turn is bounded by what it costs, not by the socket's room
// (unlimited here): past writeSliceBytes bytes, writeSliceFrames frames or
// writeSliceFileReads file reads it gives the loop back, then goes on, and
// every reply still arrives whole.
TEST(H2SessionTest, WriterGivesBackItsTurnPastWhatATurnMayCost) {
  RangedFile file(0);
  rangesPath = file.Path;
  std::string oneByteRanges = "bytes=";  // a multipart reply of small parts: one file read per part
  for (std::size_t i = 0; i < rangeLimit; ++i) oneByteRanges += (i ? "," : "") + std::to_string(1500 * i) + "-" + std::to_string(1500 * i);
  const struct {
    const char* label;
    int requests;
    std::string range;
    bool yields;
  } cases[] = {
      {"one reply of 200 parts: within every bound", 1, oneByteRanges, false},
      {"two of them: past the file reads", 2, oneByteRanges, true},
      // At the default 16 KiB frames the byte bound and the frame bound meet.
      {"the whole file, past the bytes", static_cast<int>(h2detail::writeSliceBytes / file.Content.size() + 1), "", true},
      {"128 one-byte replies: past the frames", 128, "bytes=0-0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Router router;
    router.handle("/", serveRanges);
    PausingStream stream;
    stream.Input.emplace_back(openAndGet(c.requests, c.range));
    stream.Input.emplace_back();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached);
    io.run_for(std::chrono::seconds(60));
    EXPECT_EQ(stream.Yields > 0, c.yields) << stream.Yields;
    for (int i = 0; i < c.requests; ++i) {
      const std::string body = dataOf(stream.Output, static_cast<std::uint32_t>(2 * i + 1));
      if (c.range.empty()) EXPECT_EQ(body, file.Content);
      else if (c.range == "bytes=0-0") EXPECT_EQ(body, file.Content.substr(0, 1));
      else {
        std::size_t parts = 0;
        for (std::size_t at = 0; (at = body.find("Content-Range: ", at)) != std::string::npos; ++at) ++parts;
        EXPECT_EQ(parts, rangeLimit);
        EXPECT_TRUE(body.ends_with("--\r\n"));
      }
    }
  }
}

// A file whose pages are not in memory is read by the pool, never on the
// loop, and its replies arrive whole: a download, and a multipart reply
// whose parts each miss.
TEST(H2SessionTest, RepliesFromAFileNotInMemoryArriveWhole) {
  RangedFile file(rangeLimit);
  rangesPath = file.Path;
  for (const std::string& range : {std::string(), file.RangeValue}) {
    SCOPED_TRACE(range.substr(0, 20));
    // The pages may come back between the eviction and the read (the
    // kernel reads ahead): a few tries, each reply whole, and the pool must
    // have read in one of them.
    bool pooled = false;
    for (int attempt = 0; attempt < 3 && !pooled; ++attempt) {
      if (!evictFromCache(file.Path)) GTEST_SKIP() << "the page cache keeps this file's pages (tmpfs?)";
      const std::size_t poolReads = diskReadsDone();
      Router router;
      router.handle("/", serveRanges);
      PausingStream stream;
      stream.Input.emplace_back(openAndGet(1, range));
      stream.Input.emplace_back();
      boost::asio::io_context io;
      boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached);
      io.run_for(std::chrono::seconds(60));
      const std::string body = dataOf(stream.Output, 1);
      if (range.empty()) {
        EXPECT_EQ(body, file.Content);
      } else {
        ASSERT_EQ(body.rfind("--", 0), 0u) << body.substr(0, 100);
        EXPECT_EQ(body, multipartText(file.Content, file.Ranges, body.substr(2, body.find("\r\n") - 2), "text/plain"));
      }
      pooled = diskReadsDone() > poolReads;
    }
    EXPECT_TRUE(pooled);
  }
}

// A connection that ends, and a loop destroyed, while the pool reads for
// them: the pool's result is never posted to the dead loop, and the file
// closes once the pool is done with it.
TEST(H2SessionTest, LoopDestroyedWhileThePoolReadsForIt) {
  RangedFile file(0);
  rangesPath = file.Path;
  if (!evictFromCache(file.Path)) GTEST_SKIP() << "the page cache keeps this file's pages (tmpfs?)";
  Router router;
  router.handle("/", serveRanges);
  {
    PausingStream stream;
    stream.Input.emplace_back(openAndGet(1, ""));
    stream.Input.emplace_back();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached);
    for (int i = 0; i < 100'000 && diskReadsInFlight() == 0 && !io.stopped(); ++i) io.run_one_for(std::chrono::milliseconds(1));
    // The io_context goes first, then the stream it served.
  }
  for (int i = 0; i < 5000 && diskReadsInFlight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(diskReadsInFlight(), 0u);
  EXPECT_EQ(descriptorsOn(file.Path), 0);
}

// A client that gives no window and opens as many downloads as it may holds
// them stalled for as long as it likes: all of them read one descriptor.
TEST(H2SessionTest, StalledDownloadsOfOneFileShareADescriptor) {
  RangedFile file(0);
  rangesPath = file.Path;
  Router router;
  router.handle("/", serveOpened);
  PausingStream stream;
  std::string block;
  literal(block, ":method", "GET", 0);
  literal(block, ":scheme", "https", 0);
  literal(block, ":path", "/", 0);
  literal(block, ":authority", "a", 0);
  std::string requests;
  for (std::uint32_t id = 1; id < 2 * h2detail::maxConcurrentStreams; id += 2)
    requests += frame(headersType, endStream | endHeaders, id, block);
  stream.Input.emplace_back("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                            frame(4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6)) + requests);
  stream.Input.emplace_back();
  int whileStalled = -1;
  stream.AtEnd = [&] { whileStalled = descriptorsOn(file.Path); };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached);
  io.run_for(std::chrono::seconds(60));

  EXPECT_EQ(whileStalled, 1);
  EXPECT_EQ(descriptorsOn(file.Path), 0);
  EXPECT_EQ(dataOf(stream.Output, 1), "") << "the window was shut";
}

// A body held in memory, large enough to take many frames.
std::string memoryBody() {
  std::string body;
  for (int i = 0; i < 100'000; ++i) body += static_cast<char>('A' + i * 11 % 26);
  return body;
}
void serveMemory(ResponseWriter& w, const Request&) { w.write(memoryBody()); }

std::string windowUpdate(std::uint32_t stream, std::uint32_t increment) {
  std::string p;
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(increment >> shift);
  return frame(8, 0, stream, p);
}

// The client's SETTINGS with `window` for every stream, and the connection's
// window opened all the way.
std::string smallWindows(std::uint32_t window) {
  std::string settings("\x00\x04", 2);
  for (int shift = 24; shift >= 0; shift -= 8) settings += static_cast<char>(window >> shift);
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, settings) + windowUpdate(0, 0x7fffffff - 65535);
}

// Bodies from files and from memory leave in frames cut by small windows
// that the client opens bit by bit, through a socket that keeps filling up,
// many streams at once; each arrives whole and byte for byte.
TEST(H2SessionTest, BodiesArriveWholeThroughSmallWindowsAndAFullSocket) {
  RangedFile file(0);
  rangesPath = file.Path;
  Router router;
  router.handle("/file", serveOpened);
  router.handle("/memory", serveMemory);
  PausingStream stream;
  stream.limitWrites(7'000);  // the socket takes 7,000 bytes, then is full until waited on
  constexpr std::uint32_t window = 16'000, streams = 12;
  std::string requests;
  for (std::uint32_t id = 1; id < 2 * streams; id += 2)
    requests += requestFrame(id, "GET", id % 4 == 1 ? "/file" : "/memory", true);
  stream.Input.push_back(smallWindows(window) + requests);
  for (std::size_t round = 0; round * window < file.Content.size(); ++round) {
    stream.Input.emplace_back();  // pause: the writer sends what the windows allow
    std::string updates;
    for (std::uint32_t id = 1; id < 2 * streams; id += 2) updates += windowUpdate(id, window);
    stream.Input.push_back(updates);
  }
  stream.Input.emplace_back();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached);
  io.run_for(std::chrono::seconds(60));

  EXPECT_GT(stream.WritableWaits, 100u);
  const std::string inMemory = memoryBody();
  for (std::uint32_t id = 1; id < 2 * streams; id += 2) {
    const std::string& want = id % 4 == 1 ? file.Content : inMemory;
    const std::string got = dataOf(stream.Output, id);
    EXPECT_EQ(got.size(), want.size()) << "stream " << id;
    EXPECT_TRUE(got == want) << "stream " << id << " differs from its body";
  }
  for (const OutFrame& f : framesOf(stream.Output)) EXPECT_NE(f.Type, rstType) << "stream " << f.Stream;
}

// A file that shrinks while its download waits for the client's window
// cannot give the length the reply promised: the stream is reset, never
// ended as if the short body were whole.
TEST(H2SessionTest, FileThatShrinksMidDownloadResetsItsStream) {
  RangedFile file(0);
  rangesPath = file.Path;
  Router router;
  router.handle("/", serveOpened);
  PausingStream stream;
  constexpr std::uint32_t window = 20'000;
  stream.Input.push_back(smallWindows(window) + requestFrame(1, "GET", "/", true));
  stream.Input.emplace_back();  // pause: the first window's worth goes out
  stream.AtEnd = [&] {
    ASSERT_EQ(::truncate(file.Path.c_str(), 3 * window), 0);
    stream.Input.push_back(windowUpdate(1, 0x7fffffff - window));
  };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached);
  io.run_for(std::chrono::seconds(60));

  const std::string got = dataOf(stream.Output, 1);
  EXPECT_GE(got.size(), window);
  EXPECT_LE(got.size(), 3 * window);
  EXPECT_EQ(got, file.Content.substr(0, got.size()));
  std::vector<std::uint32_t> resets;
  for (const OutFrame& f : framesOf(stream.Output))
    if (f.Type == rstType && f.Stream == 1) resets.push_back(f.errorCode());
  EXPECT_EQ(resets, std::vector<std::uint32_t>{2}) << "INTERNAL_ERROR, once";
}

// Serves the file at `path`, with the request's ranges.
Handler fileAt(const std::string& path) {
  return [path](ResponseWriter& w, const Request& r) {
    w.header().set("Content-Type", "text/plain");
    serveFile(w, r, std::make_shared<FileHandle>(::open(path.c_str(), O_RDONLY)), 0);
  };
}

// Runs `stream` through a session until the session is over, then lets
// `held` go and waits until the pool is done with what it held.
void runUntilOver(PausingStream& stream, const Router& router, HeldDiskReads& held) {
  boost::asio::io_context io;
  bool over = false;
  boost::asio::co_spawn(io, serveH2(stream, router), [&](std::exception_ptr) { over = true; });
  for (int i = 0; i < 10'000 && !over; ++i) io.run_one_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(over);
  held.release();
  io.run_for(std::chrono::seconds(30));  // the pool's ends, posted here
  for (int i = 0; i < 5000 && diskReadsInFlight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// While one stream's read is with the disk pool, the connection's other
// streams go on: one from memory arrives whole, and one that misses too
// waits for the connection's one read rather than taking a second. Then
// both arrive whole.
TEST(H2SessionTest, AStreamWaitingOnTheDiskHoldsNoOtherStream) {
  RangedFile first(0), second(0);
  bool sawHeld = false;
  for (int attempt = 0; attempt < 3 && !sawHeld; ++attempt) {
    if (!evictFromCache(first.Path) || !evictFromCache(second.Path))
      GTEST_SKIP() << "the page cache keeps this file's pages (tmpfs?)";
    HeldDiskReads held;
    Router router;
    router.handle("/first", fileAt(first.Path));
    router.handle("/second", fileAt(second.Path));
    router.handle("/memory", serveMemory);
    PausingStream stream;
    stream.Input.push_back(openAndGet(0, "") + requestFrame(1, "GET", "/first", true) +
                           requestFrame(3, "GET", "/second", true) + requestFrame(5, "GET", "/memory", true));
    stream.Input.emplace_back();  // pause: what can go out goes
    stream.AtEnd = [&] {
      EXPECT_LE(diskReadsInFlight(), connectionDiskReadLimit);
      sawHeld = diskReadsInFlight() == 1 && dataOf(stream.Output, 1).empty() &&
                dataOf(stream.Output, 5) == memoryBody();
      held.release();
    };
    runUntilOver(stream, router, held);
    EXPECT_EQ(dataOf(stream.Output, 1), first.Content);
    EXPECT_EQ(dataOf(stream.Output, 3), second.Content);
    EXPECT_EQ(dataOf(stream.Output, 5), memoryBody());
  }
  EXPECT_TRUE(sawHeld);
}

// A stream the client resets while the pool reads for it, one we reset past
// its send time-out meanwhile, and a connection that ends meanwhile (a
// frame no SETTINGS may be): the read's end touches none of them, the file
// closes once the pool is done with it, and on a connection that goes on,
// the next stream that needs the disk has it.
TEST(H2SessionTest, AStreamOrConnectionGoneWhileThePoolReadsForIt) {
  RangedFile file(0);
  enum class Gone { ClientReset, TimedOut, Connection };
  for (Gone gone : {Gone::ClientReset, Gone::TimedOut, Gone::Connection}) {
    SCOPED_TRACE(static_cast<int>(gone));
    if (!evictFromCache(file.Path)) GTEST_SKIP() << "the page cache keeps this file's pages (tmpfs?)";
    HeldDiskReads held;
    Router router;
    router.handle("/file", fileAt(file.Path));
    router.handle("/memory", serveMemory);
    PausingStream stream;
    stream.Input.push_back(openAndGet(0, "") + requestFrame(1, "GET", "/file", true));
    stream.Input.emplace_back();  // pause: stream 1 misses, and its read is held
    const std::string another = requestFrame(3, "GET", "/memory", true);
    switch (gone) {
      case Gone::ClientReset: stream.Input.push_back(frame(rstType, 0, 1, std::string("\0\0\0\x08", 4)) + another); break;
      case Gone::TimedOut: stream.Input.push_back(another); break;
      case Gone::Connection: stream.Input.push_back(frame(4, 0, 0, "bad")); break;
    }
    stream.Input.emplace_back();
    std::size_t heldReads = 0;
    stream.AtEnd = [&] {
      if (gone == Gone::Connection || heldReads) return;
      heldReads = diskReadsInFlight();
      if (gone == Gone::TimedOut) {
        ASSERT_NE(stream.Check, nullptr);
        auto now = Clock::now();
        stream.Check->checkProgress(now);
        stream.Check->checkProgress(now + sendTimeout + std::chrono::seconds(1));
      }
      held.release();
      stream.Input.push_back(requestFrame(5, "GET", "/file", true));
    };
    runUntilOver(stream, router, held);
    EXPECT_EQ(dataOf(stream.Output, 1), "");
    std::vector<std::uint32_t> resets, goaways;
    for (const OutFrame& f : framesOf(stream.Output)) {
      if (f.Type == rstType) resets.push_back(f.Stream);
      if (f.Type == goawayType) goaways.push_back(f.errorCode());
    }
    EXPECT_EQ(resets, gone == Gone::TimedOut ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
    if (gone == Gone::Connection) {
      EXPECT_EQ(goaways.size(), 1u);
    } else {
      EXPECT_EQ(heldReads, 1u);
      EXPECT_EQ(dataOf(stream.Output, 3), memoryBody());
      EXPECT_EQ(dataOf(stream.Output, 5), file.Content);
    }
    EXPECT_EQ(diskReadsInFlight(), 0u);
    EXPECT_EQ(descriptorsOn(file.Path), 0);
  }
}

// Past diskReadLimit reads in the pool, a stream that misses asks again
// diskRetryDelay later (from memory first), never at once, and its reply
// still arrives whole.
TEST(H2SessionTest, AStreamFindingThePoolFullTriesAgainLater) {
  RangedFile file(0), other(0);
  bool refused = false;
  Router router;
  router.handle("/file", fileAt(file.Path));
  for (int attempt = 0; attempt < 3 && !refused; ++attempt) {
    if (!evictFromCache(file.Path)) GTEST_SKIP() << "the page cache keeps this file's pages (tmpfs?)";
    PausingStream stream;
    stream.Input.push_back(openAndGet(0, "") + requestFrame(1, "GET", "/file", true));
    stream.Input.emplace_back();
    PoolFullSeen seen = runWithThePoolFull(
        other.Path, [&](auto& io) { boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached); },
        [&] { return dataOf(stream.Output, 1).size() == file.Content.size(); });
    EXPECT_EQ(dataOf(stream.Output, 1), file.Content);
    EXPECT_LE(seen.Refusals, seen.Over / diskRetryDelay + 1);
    refused = seen.Refusals > 0;
  }
  EXPECT_TRUE(refused);
}

void hello(ResponseWriter& w, const Request&) { w.write("hello"); }

// During an orderly stop the session says GOAWAY (no error, naming the last
// stream it took) once, after the replies in hand.
TEST(H2SessionTest, StoppingSendsOneGoawayAfterTheRepliesInHand) {
  Router router;
  router.handle("/", hello);
  PausingStream stream;
  stream.Input.emplace_back(preface + requestFrame(1, "GET", "/", true));
  stream.Input.emplace_back();  // pause: the reply goes out
  stream.AtEnd = [&] { stream.Stopping = true; };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached);
  io.run_for(std::chrono::seconds(60));

  auto frames = framesOf(stream.Output);
  std::size_t goaways = 0, dataAt = 0, goawayAt = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].Type == dataType && frames[i].Payload == "hello") dataAt = i + 1;
    if (frames[i].Type != goawayType) continue;
    ++goaways;
    goawayAt = i + 1;
    const std::string& p = frames[i].Payload;
    ASSERT_GE(p.size(), 8u);
    EXPECT_EQ(p.substr(0, 4), std::string("\0\0\0\1", 4));  // last stream id
    EXPECT_EQ(p.substr(4, 4), std::string(4, '\0'));        // NO_ERROR
  }
  EXPECT_EQ(goaways, 1u);
  EXPECT_NE(dataAt, 0u);
  EXPECT_GT(goawayAt, dataAt);
}

}  // namespace
}  // namespace http
