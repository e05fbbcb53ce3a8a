#include "http/impl/h2_session.h"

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

#include "http/byte_ranges.h"
#include "http/file_server.h"
#include "http/later_reply.h"
#include "tests/http/memory_stream.h"
#include "tests/http/multipart_text.h"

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

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out += static_cast<char>(payload.size() >> 16);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size());
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

void hpackInt(std::string& out, std::size_t value, int prefixBits, std::uint8_t first) {
  std::size_t limit = (1u << prefixBits) - 1;
  if (value < limit) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A literal field with a new name; `first` 0x00 leaves it out of the
// decoder's dynamic table, 0x40 adds it there (as index 62).
void literal(std::string& out, std::string_view name, std::string_view value, std::uint8_t first) {
  out += static_cast<char>(first);
  hpackInt(out, name.size(), 7, 0);
  out += name;
  hpackInt(out, value.size(), 7, 0);
  out += value;
}

constexpr std::uint8_t headersType = 1;
constexpr std::uint8_t endStream = 0x1, endHeaders = 0x4;

// A GET whose header list decodes to about 1 MiB from about 4 KB on the wire:
// one 4,000-byte field added to the dynamic table, then referenced 260 times.
std::string largeHeaderRequest(std::uint32_t stream) {
  std::string block;
  literal(block, ":method", "GET", 0);
  literal(block, ":scheme", "https", 0);
  literal(block, ":path", "/", 0);
  literal(block, ":authority", "a", 0);
  literal(block, "x-pad", std::string(4000, 'v'), 0x40);
  block.append(260, static_cast<char>(0x80 | 62));
  return frame(headersType, endStream | endHeaders, stream, block);
}

std::size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Every request here is over the header limit and answered by the loop.
void unreachable(ResponseWriter& w, const Request&) { w.write("handler reached"); }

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
  router.handle("/", unreachable);
  PausingStream stream;
  stream.Input.emplace_back("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, ""));
  std::uint32_t id = 1;
  for (int round = 0; round < 8; ++round) {
    std::string burst;
    for (int i = 0; i < 32; ++i, id += 2) burst += largeHeaderRequest(id);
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
  // Every request was answered 431, so the headers really were large.
  const std::string_view tooLarge = "431 Request Header Fields Too Large";
  std::size_t replies = 0;
  for (auto at = stream.Output.find(tooLarge); at != std::string::npos; at = stream.Output.find(tooLarge, at + 1))
    ++replies;
  EXPECT_EQ(replies, 8u * 32u);
  const std::ptrdiff_t held = static_cast<std::ptrdiff_t>(atEnd) - static_cast<std::ptrdiff_t>(before);
  EXPECT_LT(held, 2 << 20) << "an idle connection still holds " << held / 1024 << " KiB after " << (id / 2)
                           << " requests with 1 MiB of headers";
}

struct OutFrame {
  std::uint8_t Type;
  std::uint32_t Stream;
  std::string Payload;
  std::uint32_t errorCode() const {  // of RST_STREAM or GOAWAY
    std::size_t at = Type == 7 ? 4 : 0;
    std::uint32_t code = 0;
    for (std::size_t i = at; i < at + 4 && i < Payload.size(); ++i) code = code << 8 | static_cast<std::uint8_t>(Payload[i]);
    return code;
  }
};

std::vector<OutFrame> framesOf(std::string_view out) {
  std::vector<OutFrame> frames;
  while (out.size() >= 9) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(out[i]); };
    std::size_t length = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
    std::uint32_t stream = (std::uint32_t{byte(5)} << 24 | std::uint32_t{byte(6)} << 16 | std::uint32_t{byte(7)} << 8 | byte(8)) & 0x7FFFFFFF;
    if (out.size() < 9 + length) break;
    frames.push_back({byte(3), stream, std::string(out.substr(9, length))});
    out.remove_prefix(9 + length);
  }
  return frames;
}

constexpr std::uint8_t dataType = 0, rstType = 3, goawayType = 7, pingType = 6;
constexpr std::uint32_t cancelCode = 8, refusedCode = 7, calmCode = 11;

std::string requestFrame(std::uint32_t stream, std::string_view method, std::string_view path, bool last,
                         std::string_view pad = {}, bool wholeBlock = true) {
  std::string block;
  literal(block, ":method", method, 0);
  literal(block, ":scheme", "https", 0);
  literal(block, ":path", path, 0);
  literal(block, ":authority", "a", 0);
  if (!pad.empty()) literal(block, "x-pad", pad, 0);
  return frame(headersType, (last ? endStream : 0) | (wholeBlock ? endHeaders : 0), stream, block);
}

const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "");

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

TEST(H2SessionTest, HeaderBlocksPastTheBudgetEndTheConnection) {
  BudgetLimit limit(headerBudget(), 1000, headerBudgetBytes);
  PausingStream stream;
  std::string pad(2000, 'p');
  stream.Input.push_back(preface + requestFrame(1, "GET", "/", true, pad));  // whole: served
  stream.Input.emplace_back();
  stream.Input.push_back(requestFrame(3, "GET", "/", true, pad, false));   // waits for CONTINUATION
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

// The payloads of the DATA frames the server sent on `stream`.
std::string dataOf(std::string_view out, std::uint32_t stream) {
  std::string data;
  while (out.size() >= 9) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(out[i])); };
    std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    std::uint32_t id = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
    if (byte(3) == 0 && id == stream) data.append(out.substr(9, length));
    out.remove_prefix(std::min(out.size(), 9 + length));
  }
  return data;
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
    EXPECT_EQ(p.substr(4, 4), std::string(4, '\0'));           // NO_ERROR
  }
  EXPECT_EQ(goaways, 1u);
  EXPECT_NE(dataAt, 0u);
  EXPECT_GT(goawayAt, dataAt);
}

}  // namespace
}  // namespace http
