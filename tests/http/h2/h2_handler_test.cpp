// SPDX-License-Identifier: Apache-2.0
#include "http/h2/h2_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/http/h2/h2_frames.h"
#include "tests/http/h2/h2_handler_probe.h"

namespace http {
namespace {

// The handler alone, fed bytes: no socket, no event loop, no coroutine.
class Transport : public H2Transport {
 public:
  void requireProgress(Clock::duration) override {}
  void setDeadline(Clock::time_point) override {}
  void wakeWriter() override { ++Wakes; }
  int Wakes = 0;
};

void echoPath(ResponseWriter& w, const Request& r) { w.write(r.Method + " " + r.Path); }

class H2HandlerTest : public ::testing::Test {
 protected:
  H2HandlerTest() {
    router_.handle("/", echoPath);
    EXPECT_TRUE(handler_.start());
  }

  // Feeds `bytes` and returns the frames the handler then wants to send.
  std::vector<OutFrame> exchange(const std::string& bytes) {
    if (!handler_.onRead(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) ended_ = true;
    ByteBuffer out;
    handler_.takeOutput(out, 1 << 20);
    return framesOf(std::string_view(out.data(), out.size()));
  }

  static std::string dataFrom(const std::vector<OutFrame>& frames, std::uint32_t stream) {
    std::string data;
    for (const OutFrame& f : frames)
      if (f.Type == dataType && f.Stream == stream) data += f.Payload;
    return data;
  }

  static std::vector<std::pair<int, std::uint32_t>> resetsAndGoaway(const std::vector<OutFrame>& frames) {
    std::vector<std::pair<int, std::uint32_t>> out;  // (stream or -1 for GOAWAY, code)
    for (const OutFrame& f : frames) {
      if (f.Type == rstType) out.push_back({static_cast<int>(f.Stream), f.errorCode()});
      if (f.Type == goawayType) out.push_back({-1, f.errorCode()});
    }
    return out;
  }

  Router router_;
  Transport transport_;
  boost::asio::io_context io_;  // for replies finished later; none here
  H2Handler handler_{router_, transport_, io_.get_executor()};
  bool ended_ = false;
};

constexpr std::uint32_t streamClosedCode = 5;

TEST_F(H2HandlerTest, AnswersARequestFromBytesAlone) {
  std::vector<OutFrame> frames = exchange(preface + requestFrame(1, "GET", "/a", true));
  EXPECT_EQ(dataFrom(frames, 1), "GET /a");
  EXPECT_GT(transport_.Wakes, 0);
  EXPECT_EQ(handler_.openStreams(), 0u);  // the reply was taken whole: the stream is closed
}

// A route that refuses all but PUT on the headers alone, counting its calls.
int screens = 0, handled = 0;
void refuseAllButPut(ResponseWriter& w, const Request& r) {
  ++screens;
  if (r.Method != "PUT") errorReply(w, 401, "refused");
}
void echoBody(ResponseWriter& w, const Request& r) {
  ++handled;
  refuseAllButPut(w, r);
  if (!w.answered()) w.write("got " + r.Body);
}

// A request whose body is still to come is answered on its headers when its
// route refuses it there, and the body it goes on sending is dropped; one
// the route lets through, or whose body came in the same read, is answered
// by its handler as always.
TEST_F(H2HandlerTest, RefusalOnTheHeadersAloneComesBeforeTheBody) {
  screens = handled = 0;
  router_.handle("/t", echoBody, refuseAllButPut);
  EXPECT_EQ(dataFrom(exchange(preface + requestFrame(1, "POST", "/t", false)), 1), "refused\n");
  EXPECT_EQ(dataFrom(exchange(frame(dataType, endStream, 1, "body")), 1), "");
  EXPECT_EQ(dataFrom(exchange(requestFrame(3, "PUT", "/t", false)), 3), "");
  EXPECT_EQ(dataFrom(exchange(frame(dataType, endStream, 3, "body")), 3), "got body");
  EXPECT_EQ(dataFrom(exchange(requestFrame(5, "POST", "/t", false) + frame(dataType, endStream, 5, "body")), 5),
            "refused\n");
  EXPECT_EQ(handled, 2);  // streams 3 and 5
  EXPECT_EQ(screens, 4);  // 1 and 3 on their headers, 3 and 5 in their handler
  EXPECT_EQ(handler_.openStreams(), 0u);
  EXPECT_FALSE(ended_);
}

// A reply made whole while the client is still uploading a body of no
// declared length is followed by RST_STREAM NO_ERROR, after its last frame; the stream is then closed, so
// the DATA the client goes on sending earns window for the connection only.
// Requests whose body came whole, or has a declared length, get no reset.
TEST_F(H2HandlerTest, AnUploadAnsweredEarlyIsAskedToStop) {
  router_.handle("/t", echoBody, refuseAllButPut);
  struct Case {
    const char* Name;
    std::string Input;
    std::vector<std::pair<std::uint8_t, bool>> Frames;  // (type, END_STREAM) on the stream, in order
  };
  const Case cases[] = {
      {"refused on its head, body to come", requestFrame(1, "POST", "/t", false),
       {{headersType, false}, {dataType, true}, {rstType, false}}},
      {"refused on its head, body in the same read", requestFrame(3, "POST", "/t", false) + frame(dataType, endStream, 3, "b"),
       {{headersType, false}, {dataType, true}}},
      {"answered after its body", requestFrame(5, "PUT", "/t", false) + frame(dataType, endStream, 5, "b"),
       {{headersType, false}, {dataType, true}}},
      {"no body", requestFrame(7, "GET", "/t", true), {{headersType, false}, {dataType, true}}},
      // Held to its length by nghttp2; left to end there.
      {"refused on its head, body of declared length to come", [] {
         std::string block;
         for (auto [name, value] : {std::pair{":method", "POST"}, {":scheme", "https"}, {":path", "/t"},
                                    {":authority", "a"}, {"content-length", "10"}})
           literal(block, name, value, 0);
         return frame(headersType, endHeaders, 9, block);
       }(),
       {{headersType, false}, {dataType, true}}},
  };
  std::string input = preface;
  for (const Case& c : cases) {
    std::vector<OutFrame> frames = exchange(input + c.Input);
    input.clear();
    const std::uint32_t id = static_cast<std::uint32_t>(&c - cases) * 2 + 1;
    std::vector<std::pair<std::uint8_t, bool>> got;
    for (const OutFrame& f : frames)
      if (f.Stream == id) got.push_back({f.Type, f.Type != rstType && (f.Flags & endStream)});
    EXPECT_EQ(got, c.Frames) << c.Name;
    for (const OutFrame& f : frames) {
      if (f.Stream == id && f.Type == rstType) {
        EXPECT_EQ(f.errorCode(), 0u) << c.Name;
      }
    }
  }
  // Past half of stream 1's window: nghttp2 would grant it more were it open.
  std::vector<OutFrame> frames = exchange(frame(dataType, 0, 1, std::string(16384, 'x')) +
                                          frame(dataType, 0, 1, std::string(16384, 'x')) +
                                          frame(dataType, 0, 1, std::string(16384, 'x')));
  bool connectionGrant = false;
  for (const OutFrame& f : frames) {
    EXPECT_NE(f.Stream, 1u) << int(f.Type);
    connectionGrant |= f.Type == windowUpdateType && f.Stream == 0;
  }
  EXPECT_TRUE(connectionGrant);
  EXPECT_EQ(handler_.openStreams(), 1u);  // stream 9, until its body is in
  EXPECT_FALSE(ended_);
}

// nghttp2 forgets closed streams; the handler still answers what RFC 9113
// asks of frames that arrive on them.
TEST_F(H2HandlerTest, LateFramesOnClosedStreams) {
  exchange(preface + requestFrame(1, "GET", "/", true));  // answered and closed
  // The client reset stream 3 itself: one stream error, then silence.
  exchange(requestFrame(3, "POST", "/", false) + frame(rstType, 0, 3, std::string("\0\0\0\x08", 4)));
  EXPECT_EQ(resetsAndGoaway(exchange(frame(dataType, 0, 3, "late"))),
            (std::vector<std::pair<int, std::uint32_t>>{{3, streamClosedCode}}));
  EXPECT_TRUE(resetsAndGoaway(exchange(frame(dataType, 0, 3, "later"))).empty());
  EXPECT_FALSE(ended_);
  // A request on a new stream is still served.
  EXPECT_EQ(dataFrom(exchange(requestFrame(5, "GET", "/b", true)), 5), "GET /b");
  // DATA after the client's own END_STREAM on stream 1: a connection error.
  EXPECT_EQ(resetsAndGoaway(exchange(frame(dataType, 0, 1, "x"))),
            (std::vector<std::pair<int, std::uint32_t>>{{-1, streamClosedCode}}));
  EXPECT_FALSE(handler_.wantRead());
}

// A reply whose body the client's window holds back keeps the stream open
// with only the body's pieces: its request and reply go back at once, the
// connection's quiet memory can go meanwhile, and the body still arrives
// whole, in order, as the window opens.
TEST_F(H2HandlerTest, RepliesWaitingOnTheWindowHoldNoRequestAndFinishWhole) {
  static const std::string body = [] {
    std::string b;
    for (int i = 0; b.size() < 100000; ++i) b += std::to_string(i) + ",";
    return b;
  }();
  router_.handle("/big", [](ResponseWriter& w, const Request&) { w.write(body); });
  constexpr std::uint8_t settingsType = 4, windowUpdateType = 8;
  auto windowUpdate = [](std::uint32_t stream, std::uint32_t more) {
    std::string grant;
    for (int shift = 24; shift >= 0; shift -= 8) grant += static_cast<char>(more >> shift);
    return frame(windowUpdateType, 0, stream, grant);
  };
  const std::string shutWindow("\0\x04\0\0\0\0", 6);  // SETTINGS_INITIAL_WINDOW_SIZE = 0
  std::vector<OutFrame> frames = exchange("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(settingsType, 0, 0, shutWindow) +
                                          requestFrame(1, "GET", "/big", true) + requestFrame(3, "GET", "/big", true));
  for (std::uint32_t stream : {1u, 3u}) {
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [&](const OutFrame& f) { return f.Type == headersType && f.Stream == stream; }));
    EXPECT_EQ(dataFrom(frames, stream), "");
  }
  EXPECT_EQ(handler_.openStreams(), 2u);
  EXPECT_EQ(H2HandlerProbe::exchangesHeld(handler_), 0u);
  EXPECT_EQ(H2HandlerProbe::headerBytesHeld(handler_), 0u);
  if (h2PagingVerified()) {
    // Quiet for a whole look: nghttp2's frame buffer goes, and comes back
    // unharmed for the bodies below.
    std::size_t held = H2HandlerProbe::idlePagesHeld(handler_);
    handler_.releaseQuietMemory();  // nghttp2 ran since the last look
    EXPECT_EQ(H2HandlerProbe::idlePagesHeld(handler_), held);
    handler_.releaseQuietMemory();
    EXPECT_LT(H2HandlerProbe::idlePagesHeld(handler_), held);
  }

  // A larger initial window opens both streams' windows at once.
  const std::string someWindow("\0\x04\0\0\x10\0", 6);  // 4096
  frames = exchange(frame(settingsType, 0, 0, someWindow));
  std::string got1 = dataFrom(frames, 1), got3 = dataFrom(frames, 3);
  EXPECT_EQ(got1.size(), 4096u);
  EXPECT_EQ(got3.size(), 4096u);
  for (int round = 0; round < 100 && handler_.openStreams() > 0; ++round) {
    frames = exchange(windowUpdate(1, 16384) + windowUpdate(3, 16384) + windowUpdate(0, 32768));
    got1 += dataFrom(frames, 1);
    got3 += dataFrom(frames, 3);
  }
  EXPECT_EQ(got1, body);
  EXPECT_EQ(got3, body);
  EXPECT_EQ(handler_.openStreams(), 0u);
  EXPECT_FALSE(ended_);
}

// A window the client opens before the reply's head has left lets the body
// follow the head at once.
TEST_F(H2HandlerTest, AWindowOpenedBeforeTheHeadLeftLetsTheBodyFollow) {
  router_.handle("/big", [](ResponseWriter& w, const Request&) { w.write(std::string(1000, 'b')); });
  constexpr std::uint8_t settingsType = 4, windowUpdateType = 8;
  const std::string shutWindow("\0\x04\0\0\0\0", 6);  // SETTINGS_INITIAL_WINDOW_SIZE = 0
  std::vector<OutFrame> frames =
      exchange("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(settingsType, 0, 0, shutWindow) +
               requestFrame(1, "GET", "/big", true) + frame(windowUpdateType, 0, 1, std::string("\0\0\x04\0", 4)));
  EXPECT_EQ(dataFrom(frames, 1), std::string(1000, 'b'));
  EXPECT_EQ(handler_.openStreams(), 0u);
}

// Header blocks past the field limit: each stream is reset, the one past
// the limit on such blocks ends the connection, and what was decoded of
// them goes at once, before the reset or the GOAWAY is taken to send (a
// client that does not read would otherwise keep it).
TEST_F(H2HandlerTest, OversizeHeaderBlocksAreLetGoBeforeTheirResetsAreSent) {
  constexpr std::uint32_t lastStream = 2 * h2detail::oversizeBlockLimit + 1;
  std::string bytes = preface;
  for (std::uint32_t stream = 1; stream <= lastStream; stream += 2) {
    std::string block;
    literal(block, ":method", "GET", 0);
    literal(block, ":scheme", "https", 0);
    literal(block, ":path", "/", 0);
    literal(block, "x-big", std::string(1000, 'v'), stream == 1 ? 0x40 : 0);  // index 62
    for (std::size_t i = 0; i < requestFieldLimit; ++i) block += static_cast<char>(0x80 | 62);
    bytes += frame(headersType, endStream | endHeaders, stream, block);
    bool last = stream == lastStream;
    EXPECT_EQ(handler_.onRead(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), !last);
    EXPECT_EQ(H2HandlerProbe::headerBytesHeld(handler_), 0u) << "stream " << stream;
    bytes.clear();
    ByteBuffer out;
    handler_.takeOutput(out, 1 << 20);
    std::vector<std::pair<int, std::uint32_t>> expected{{last ? -1 : static_cast<int>(stream), calmCode}};
    EXPECT_EQ(resetsAndGoaway(framesOf(std::string_view(out.data(), out.size()))), expected) << "stream " << stream;
  }
}

// An idle session gives back the pages of nghttp2's frame buffer and empty
// stream table after input that made it send nothing, too: a stream the
// client opens and resets writes the table, and on some kernels a mere
// look-up (a WINDOW_UPDATE for a closed stream) brings a given-back page back.
// The encoder's unused HPACK ring is never touched, even by a request that
// fills the decoder's table.
TEST(H2HandlerMemoryTest, IdleSessionGivesBackItsPagesAfterInputAlone) {
  if (!h2PagingVerified()) GTEST_SKIP() << "no paging with this nghttp2";
  constexpr std::uint8_t windowUpdateType = 8;
  const std::string cases[] = {
      frame(windowUpdateType, 0, 1, std::string("\0\0\x10\0", 4)),
      requestFrame(3, "POST", "/", false) + frame(rstType, 0, 3, std::string("\0\0\0\x08", 4)),
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input.size());
    Router router;
    router.handle("/", echoPath);
    Transport transport;
    boost::asio::io_context io;
    H2Handler handler(router, transport, io.get_executor());
    ASSERT_TRUE(handler.start());
    ByteBuffer out;
    auto feed = [&](const std::string& bytes) {
      EXPECT_TRUE(handler.onRead(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      out.clear();
      handler.takeOutput(out, 1 << 20);
    };
    std::string block;
    literal(block, ":method", "GET", 0);
    literal(block, ":scheme", "https", 0);
    literal(block, ":path", "/a", 0);
    literal(block, ":authority", "a", 0x40);  // kept in the decoder's table
    feed(preface + frame(headersType, endStream | endHeaders, 1, block));  // answered and closed
    ASSERT_NE(out.size(), 0u);
    handler.releaseIdleMemory();
    ASSERT_EQ(H2HandlerProbe::idlePagesHeld(handler), 0u);
    feed(input);
    EXPECT_TRUE(out.empty());
    handler.releaseIdleMemory();
    EXPECT_EQ(H2HandlerProbe::idlePagesHeld(handler), 0u) << "pages touched by input alone were kept";
  }
}

}  // namespace
}  // namespace http
