#include "http/h2_session.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/http/memory_stream.h"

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

void hello(ResponseWriter& w, const Request&) { w.write("hello"); }

// The frames in `out` (the server's side, which has no preface of its own).
std::vector<std::pair<std::uint8_t, std::string>> framesOf(std::string_view out) {
  std::vector<std::pair<std::uint8_t, std::string>> frames;
  while (out.size() >= 9) {
    std::size_t length = (static_cast<unsigned char>(out[0]) << 16) | (static_cast<unsigned char>(out[1]) << 8) |
                         static_cast<unsigned char>(out[2]);
    if (out.size() < 9 + length) break;
    frames.emplace_back(static_cast<std::uint8_t>(out[3]), std::string(out.substr(9, length)));
    out.remove_prefix(9 + length);
  }
  return frames;
}

// During an orderly stop the session says GOAWAY (no error, naming the last
// stream it took) once, after the replies in hand.
TEST(H2SessionTest, StoppingSendsOneGoawayAfterTheRepliesInHand) {
  Router router;
  router.handle("/", hello);
  PausingStream stream;
  std::string request;
  literal(request, ":method", "GET", 0);
  literal(request, ":scheme", "https", 0);
  literal(request, ":path", "/", 0);
  literal(request, ":authority", "a", 0);
  stream.Input.emplace_back("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "") +
                            frame(headersType, endStream | endHeaders, 1, request));
  stream.Input.emplace_back();  // pause: the reply goes out
  stream.AtEnd = [&] { stream.Stopping = true; };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, serveH2(stream, router), boost::asio::detached);
  io.run_for(std::chrono::seconds(60));

  constexpr std::uint8_t dataType = 0, goawayType = 7;
  auto frames = framesOf(stream.Output);
  std::size_t goaways = 0, dataAt = 0, goawayAt = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].first == dataType && frames[i].second == "hello") dataAt = i + 1;
    if (frames[i].first != goawayType) continue;
    ++goaways;
    goawayAt = i + 1;
    const std::string& p = frames[i].second;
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
