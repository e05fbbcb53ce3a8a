// SPDX-License-Identifier: Apache-2.0
#include "http/h1/h1_connection_impl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/core/http_date.h"
#include "http/core/later_reply.h"
#include "http/file/byte_ranges.h"
#include "http/file/disk_reads.h"
#include "http/file/file_server.h"
#include "tests/http/file/cold_file.h"
#include "tests/http/file/multipart_text.h"
#include "tests/http/loop/memory_stream.h"

namespace http {
namespace {

// Answers with what it saw, so tests can tell which request a reply belongs to.
void echo(ResponseWriter& w, const Request& r) {
  w.header().set("X-Truncated", r.BodyTruncated ? "yes" : "no");
  w.write(r.Method + " " + r.Path + " " + r.Body);
}

void fail(ResponseWriter& w, const Request&) {
  w.write("half a reply");
  throw std::runtime_error("handler failed on purpose");
}

// Lets only requests carrying "Authorization: yes" on to their body.
void screenAuthorized(ResponseWriter& w, const Request& r) {
  if (r.Header.get("Authorization") != "yes") errorReply(w, 401, "auth required");
}

void echoAuthorization(ResponseWriter& w, const Request& r) {
  w.write("Authorization: " + std::string(r.Header.get("Authorization")));
}

std::string filePath;

void serveTestFile(ResponseWriter& w, const Request&) {
  int fd = ::open(filePath.c_str(), O_RDONLY);
  auto file = std::make_shared<FileHandle>(fd);
  w.write("<");
  w.writeFile(file, 2, 5);
  w.write(">");
}

// The file at filePath, served with the request's ranges.
void serveTestFileRanges(ResponseWriter& w, const Request& r) {
  w.header().set("Content-Type", "text/plain");
  serveFile(w, r, std::make_shared<FileHandle>(::open(filePath.c_str(), O_RDONLY)), 0);
}

struct Reply {
  std::string StatusLine;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;
};

// Splits the raw output into replies, using Content-Length for bodies.
// Replies flagged in `bodiless` (answers to HEAD) are read without one.
std::vector<Reply> parseReplies(std::string out, std::vector<bool> bodiless = {}) {
  std::vector<Reply> replies;
  while (!out.empty()) {
    auto end = out.find("\r\n\r\n");
    if (end == std::string::npos) break;
    Reply r;
    std::string head = out.substr(0, end);
    out.erase(0, end + 4);
    auto lineEnd = head.find("\r\n");
    r.StatusLine = head.substr(0, lineEnd);
    while (lineEnd != std::string::npos) {
      auto next = head.find("\r\n", lineEnd + 2);
      std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      auto colon = line.find(": ");
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.Headers[name] = line.substr(colon + 2);
      lineEnd = next;
    }
    bool noBody = replies.size() < bodiless.size() && bodiless[replies.size()];
    if (!noBody && r.Headers.count("content-length")) {
      std::size_t n = std::stoul(r.Headers["content-length"]);
      r.Body = out.substr(0, n);
      out.erase(0, n);
    }
    replies.push_back(r);
  }
  return replies;
}

// The stream of the connection under test: /stop begins an orderly stop
// while its request is in hand.
MemoryStream* stopDuringRequest = nullptr;

class H1ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("/", echo);
    router_.handle("/file", serveTestFile);
    router_.handle("/fail", fail);
    router_.handle("/screened", echo, screenAuthorized);
    router_.handle("/ranges", serveTestFileRanges);
    router_.handle("/stop", [](ResponseWriter& w, const Request& r) {
      stopDuringRequest->Stopping = true;
      echo(w, r);
    });
  }

  std::string run(std::deque<std::string> input, std::size_t writeRoom = std::numeric_limits<std::size_t>::max()) {
    boost::asio::io_context io;
    MemoryStream stream;
    stream.Input = std::move(input);
    stream.limitWrites(writeRoom);
    stopDuringRequest = &stream;
    boost::asio::co_spawn(io, serveH1(stream, router_), boost::asio::detached);
    io.run();
    yields_ = stream.Yields;
    return stream.Output;
  }

  Router router_;
  std::size_t yields_ = 0;  // turns the last run gave back
};

TEST_F(H1ConnectionTest, PipelinedRequestsAreAnsweredInOrderHoweverTheBytesArrive) {
  std::string pipelined =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /d HTTP/1.1\r\nHost: x\r\n\r\n";
  std::deque<std::string> oneByteAtATime;
  for (char c : pipelined) oneByteAtATime.emplace_back(1, c);

  for (auto input : {std::deque<std::string>{pipelined}, oneByteAtATime}) {
    auto replies = parseReplies(run(input));
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].Body, "GET /a ");
    EXPECT_EQ(replies[1].Body, "POST /b hello");
    EXPECT_EQ(replies[2].Body, "POST /c abcde");
    EXPECT_EQ(replies[3].Body, "GET /d ");
    for (auto& r : replies) {
      EXPECT_EQ(r.StatusLine, "HTTP/1.1 200 OK");
      EXPECT_TRUE(r.Headers.count("date"));
      EXPECT_FALSE(r.Headers.count("connection"));
    }
  }
}

TEST_F(H1ConnectionTest, MalformedRequestsGetAnErrorAndTheConnectionCloses) {
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"headers over 1 MiB",
       "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(1100, 'x').insert(0, "X-Big: ") + "\r\n" +
           [] {
             std::string many;
             for (int i = 0; i < 1000; ++i)
               many += "X-Filler-" + std::to_string(i) + ": " + std::string(1100, 'y') + "\r\n";
             return many;
           }() +
           "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto replies = parseReplies(run({c.request + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, c.statusLine);
    EXPECT_EQ(replies[0].Headers["connection"], "close");
  }
}

TEST_F(H1ConnectionTest, Http10WithoutHostIsServedAndClosedUnlessKeptAlive) {
  auto replies = parseReplies(run({"GET /x HTTP/1.0\r\n\r\nGET /y HTTP/1.0\r\n\r\n"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Body, "GET /x ");
  EXPECT_EQ(replies[0].Headers["connection"], "close");

  replies = parseReplies(run({"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /y HTTP/1.0\r\n\r\n"}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Headers["connection"], "keep-alive");
}

TEST_F(H1ConnectionTest, BodyPastTheLimitIsCutAndTheConnectionClosesAfterTheReply) {
  std::string body(defaultBodyLimit + 11, 'b');
  auto replies = parseReplies(run({"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"}));
  ASSERT_EQ(replies.size(), 1u);  // the tail of the body is never taken for a request
  EXPECT_EQ(replies[0].Headers["x-truncated"], "yes");
  EXPECT_EQ(replies[0].Body.size(), std::string("POST / ").size() + defaultBodyLimit + 1);
  EXPECT_EQ(replies[0].Headers["connection"], "close");
}

// During an orderly stop the request in hand is answered in full and is the
// connection's last, whether or not more were pipelined behind it.
TEST_F(H1ConnectionTest, StoppingAnswersTheRequestInHandAndCloses) {
  auto replies =
      parseReplies(run({"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                        "POST /stop HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                        "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Body, "GET /a ");
  EXPECT_FALSE(replies[0].Headers.count("connection"));
  EXPECT_EQ(replies[1].StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(replies[1].Body, "POST /stop hello");
  EXPECT_EQ(replies[1].Headers["connection"], "close");
}

TEST_F(H1ConnectionTest, BodyAtTheLimitKeepsTheConnection) {
  std::string body(defaultBodyLimit + 1, 'b');
  auto replies = parseReplies(run({"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Headers["x-truncated"], "no");
  EXPECT_EQ(replies[1].Body, "GET /next ");
}

TEST_F(H1ConnectionTest, ExpectContinueIsAnsweredBeforeTheBodyIsAwaited) {
  std::string out = run({"POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "hi"});
  ASSERT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << out;
  auto replies = parseReplies(out.substr(25));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Body, "POST /up hi");
}

TEST_F(H1ConnectionTest, HeadGetsTheHeadersOfGetWithoutTheBody) {
  std::string out = run({"HEAD /page HTTP/1.1\r\nHost: x\r\n\r\nGET /page HTTP/1.1\r\nHost: x\r\n\r\n"});
  auto replies = parseReplies(out, {true});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Headers["content-length"], "11");  // the length of "HEAD /page "
  EXPECT_EQ(replies[0].Body, "");
  EXPECT_EQ(replies[1].Body, "GET /page ");
}

TEST_F(H1ConnectionTest, FileRangesAreStreamedAndTheFileIsClosedAfterwards) {
  char name[] = "/tmp/h1-test-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ::close(fd);
  filePath = name;
  int before = ::open("/dev/null", O_RDONLY);
  ::close(before);

  auto replies = parseReplies(run({"GET /file HTTP/1.1\r\nHost: x\r\n\r\n"}));
  ::unlink(name);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Body, "<23456>");
  int after = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor is the same again
  ::close(after);
  EXPECT_EQ(after, before);
}

// A multipart reply larger than the output buffer goes out in several
// writes, parts split across them, byte for byte as announced.
TEST_F(H1ConnectionTest, MultipartRepliesAreStreamedWhole) {
  RangedFile file(rangeLimit);
  filePath = file.Path;
  auto replies = parseReplies(run({"GET /ranges HTTP/1.1\r\nHost: x\r\nRange: " + file.RangeValue + "\r\n\r\n"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 206 Partial Content");
  const std::string boundary = boundaryOf(replies[0].Headers["content-type"]);
  const std::string want = multipartText(file.Content, file.Ranges, boundary, "text/plain");
  EXPECT_GT(want.size(), 200'000u);
  EXPECT_EQ(replies[0].Body, want);
}

// A turn is bounded by what its replies cost, not only by their count:
// past turnFileReadLimit file reads (a multipart reply makes one per part)
// or turnFileBytes bytes of files the loop gives its thread back, mid-reply
// if need be, and every reply still arrives whole.
TEST_F(H1ConnectionTest, TurnsGiveBackTheLoopPastWhatTheirRepliesCost) {
  RangedFile file(0);
  filePath = file.Path;
  std::string oneByteRanges;
  for (std::size_t i = 0; i < rangeLimit; ++i) oneByteRanges += (i ? "," : "") + std::to_string(1500 * i) + "-" + std::to_string(1500 * i);
  const std::string ranged = "GET /ranges HTTP/1.1\r\nHost: x\r\nRange: bytes=" + oneByteRanges + "\r\n\r\n";
  // Enough whole-file replies that one starts past turnFileBytes, still fewer
  // than turnReplyLimit.
  const std::size_t wholeFileCount = h1detail::turnFileBytes / file.Content.size() + 2;
  static_assert(h1detail::turnFileBytes / 300'000 + 2 < h1detail::turnReplyLimit);
  std::string wholeFiles;
  for (std::size_t i = 0; i < wholeFileCount; ++i) wholeFiles += "GET /ranges HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* label;
    std::string input;
    std::size_t replies;
    bool yields;
  } cases[] = {
      {"one reply of 200 parts: within the bounds", ranged, 1, false},
      {"two pipelined: past the file reads", ranged + ranged, 2, true},
      {"the whole file, pipelined past the bytes", wholeFiles, wholeFileCount, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto replies = parseReplies(run({c.input}));
    EXPECT_EQ(yields_ > 0, c.yields) << yields_;
    ASSERT_EQ(replies.size(), c.replies);
    for (const Reply& r : replies) {
      if (r.StatusLine == "HTTP/1.1 200 OK") {
        EXPECT_EQ(r.Body, file.Content);
        continue;
      }
      std::size_t parts = 0;
      for (std::size_t at = 0; (at = r.Body.find("Content-Range: ", at)) != std::string::npos; ++at) ++parts;
      EXPECT_EQ(parts, rangeLimit);
    }
  }
}

// A file whose pages are not in memory is read by the pool, never on the
// loop, and its replies arrive whole.
TEST_F(H1ConnectionTest, RepliesFromAFileNotInMemoryArriveWhole) {
  RangedFile file(rangeLimit);
  filePath = file.Path;
  // The pages may come back between the eviction and the read (the kernel
  // reads ahead): a few tries, each reply whole, and the pool must have
  // read in one of them.
  bool pooled = false;
  for (int attempt = 0; attempt < 3 && !pooled; ++attempt) {
    if (!evictFromCache(file.Path)) GTEST_SKIP() << "the page cache keeps this file's pages (tmpfs?)";
    const std::size_t poolReads = diskReadsDone();
    auto replies = parseReplies(run({"GET /ranges HTTP/1.1\r\nHost: x\r\n\r\n"
                                     "GET /ranges HTTP/1.1\r\nHost: x\r\nRange: " + file.RangeValue + "\r\n\r\n"}));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].Body, file.Content);
    const std::string boundary = boundaryOf(replies[1].Headers["content-type"]);
    EXPECT_EQ(replies[1].Body, multipartText(file.Content, file.Ranges, boundary, "text/plain"));
    pooled = diskReadsDone() > poolReads;
  }
  EXPECT_TRUE(pooled);
}

// Past diskReadLimit reads in the pool, a connection that misses asks again
// diskRetryDelay later (from memory first), never at once, and its reply
// still arrives whole.
TEST_F(H1ConnectionTest, AConnectionFindingThePoolFullTriesAgainLater) {
  RangedFile file(0), other(0);
  filePath = file.Path;
  bool refused = false;
  for (int attempt = 0; attempt < 3 && !refused; ++attempt) {
    if (!evictFromCache(file.Path)) GTEST_SKIP() << "the page cache keeps this file's pages (tmpfs?)";
    MemoryStream stream;
    stream.Input.push_back("GET /ranges HTTP/1.1\r\nHost: x\r\n\r\n");
    PoolFullSeen seen = runWithThePoolFull(
        other.Path, [&](auto& io) { boost::asio::co_spawn(io, serveH1(stream, router_), boost::asio::detached); },
        [&] { return stream.Output.size() > file.Content.size(); });
    auto replies = parseReplies(stream.Output);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Body, file.Content);
    EXPECT_LE(seen.Refusals, seen.Over / diskRetryDelay + 1);
    refused = seen.Refusals > 0;
  }
  EXPECT_TRUE(refused);
}

// A client that takes the reply a little at a time: the file's bytes the
// socket did not take are read again, and still go out once each, in order.
TEST_F(H1ConnectionTest, FileRepliesSurviveSocketsThatFillUp) {
  RangedFile file(40);
  filePath = file.Path;
  for (std::size_t room : {4093ul, 16384ul + 7, 200'000ul}) {
    SCOPED_TRACE(room);
    auto replies = parseReplies(run({"GET /ranges HTTP/1.1\r\nHost: x\r\n\r\n",
                                     "GET /ranges HTTP/1.1\r\nHost: x\r\nRange: " + file.RangeValue + "\r\n\r\n"},
                                    room));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].Body, file.Content);
    const std::string boundary = boundaryOf(replies[1].Headers["content-type"]);
    EXPECT_EQ(replies[1].Body, multipartText(file.Content, file.Ranges, boundary, "text/plain"));
  }
}

// What the loop sends for file replies, pipelined on one connection: each
// reply's Content-Length is the length of the body that follows it, so the
// next reply starts where it said.
TEST_F(H1ConnectionTest, FileRepliesAnnounceTheBodyTheySend) {
  RangedFile file(3);
  filePath = file.Path;
  const std::string later = formatHttpDate(1);  // the test file is served as modified at 0
  struct Case {
    std::string Headers;
    bool Head;
    std::string Status;
    std::string Body;  // "multipart": the parts of file.Ranges
  };
  const std::vector<Case> cases = {
      {"", false, "200 OK", file.Content},
      {"", true, "200 OK", ""},
      {"Range: bytes=10-19\r\n", false, "206 Partial Content", file.Content.substr(10, 10)},
      {"Range: " + file.RangeValue + "\r\n", false, "206 Partial Content", "multipart"},
      {"If-Modified-Since: " + later + "\r\n", false, "304 Not Modified", ""},
      {"If-Unmodified-Since: " + formatHttpDate(0) + "\r\nIf-Match: \"x\"\r\n", false, "412 Precondition Failed", ""},
      {"Range: bytes=400000-\r\n", false, "416 Range Not Satisfiable", "invalid range: failed to overlap\n"},
  };
  std::string input;
  std::vector<bool> bodiless;
  for (const Case& c : cases) {
    input += std::string(c.Head ? "HEAD" : "GET") + " /ranges HTTP/1.1\r\nHost: x\r\n" + c.Headers + "\r\n";
    bodiless.push_back(c.Head);
  }
  auto replies = parseReplies(run({input}), bodiless);
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Status + " " + cases[i].Headers);
    Reply& r = replies[i];
    EXPECT_EQ(r.StatusLine, "HTTP/1.1 " + cases[i].Status);
    std::string want = cases[i].Body == "multipart"
                           ? multipartText(file.Content, file.Ranges, boundaryOf(r.Headers["content-type"]), "text/plain")
                           : cases[i].Body;
    EXPECT_EQ(r.Body, want);
    if (cases[i].Status.starts_with("304"))
      EXPECT_EQ(r.Headers.count("content-length"), 0u);
    else
      EXPECT_EQ(r.Headers["content-length"], std::to_string(cases[i].Head ? file.Content.size() : want.size()));
  }
}

TEST_F(H1ConnectionTest, ConnectionCloseEndsTheConnectionAfterThatReply) {
  auto replies =
      parseReplies(run({"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Headers["connection"], "close");
}

TEST_F(H1ConnectionTest, HandlerThatThrowsGets500AndTheConnectionGoesOn) {
  auto replies = parseReplies(run({"GET /fail HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(replies[0].Body, "500 Internal Server Error\n");
  EXPECT_EQ(replies[1].Body, "GET /next ");
}

// Replies finished later, by another thread, as a slow store would: the
// loop waits for each, in request order, and a finish that comes after the
// connection has gone touches nothing of it.
std::vector<std::thread> finishers;
std::shared_ptr<LaterReply> held;

void finishOnAnotherThread(ResponseWriter& w, const Request& r) {
  std::shared_ptr<LaterReply> later = w.replyLater();
  finishers.emplace_back([later, text = "later " + r.Path] {
    later->writer().writeHeader(201);
    later->writer().write(text);
    later->finish();
  });
}

void holdLater(ResponseWriter& w, const Request&) { held = w.replyLater(); }

TEST_F(H1ConnectionTest, LaterRepliesGoOutInRequestOrder) {
  router_.handle("/later", finishOnAnotherThread);
  std::string out =
      run({"GET /later HTTP/1.1\r\nHost: x\r\n\r\nGET /now HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  for (auto& t : finishers) t.join();
  finishers.clear();
  auto replies = parseReplies(out);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(replies[0].Body, "later /later");
  EXPECT_EQ(replies[1].Body, "GET /now ");
  EXPECT_EQ(replies[2].Body, "later /later");
  EXPECT_EQ(replies[2].Headers["connection"], "close");
}

TEST_F(H1ConnectionTest, LaterReplyFinishedAfterTheConnectionEndedIsDropped) {
  router_.handle("/held", holdLater);
  {
    MemoryStream stream;
    boost::asio::io_context io;
    stream.Input = {"GET /now HTTP/1.1\r\nHost: x\r\n\r\nGET /held HTTP/1.1\r\nHost: x\r\n\r\n"};
    boost::asio::co_spawn(io, serveH1(stream, router_), boost::asio::detached);
    io.poll();
    ASSERT_TRUE(held);
    // The reply before the held one went out; the loop waits, reading nothing.
    EXPECT_EQ(parseReplies(stream.Output).size(), 1u);
  }  // the loop and the connection go while the reply is unfinished
  held->writer().write("too late");
  held->finish();
  held.reset();
}

// A body's length is known only when chunked is the last coding, applied
// once; the body's bytes must never be read as a request of their own.
TEST_F(H1ConnectionTest, TransferCodingsOtherThanAFinalChunkedAreRefused) {
  struct Case {
    const char* codings;
    const char* version;
    const char* statusLine;
  };
  const Case cases[] = {
      {"chunked, gzip", "1.1", "HTTP/1.1 400 Bad Request"}, {"gzip", "1.1", "HTTP/1.1 400 Bad Request"},
      {"xchunked", "1.1", "HTTP/1.1 400 Bad Request"},      {"chunked, chunked", "1.1", "HTTP/1.1 400 Bad Request"},
      {"chunked", "1.0", "HTTP/1.1 400 Bad Request"},
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codings + std::string(" on HTTP/") + c.version);
    std::string request = std::string("POST / HTTP/") + c.version + "\r\nHost: x\r\nTransfer-Encoding: " + c.codings +
                          "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n";
    // A server that fell back to Content-Length, or to no body at all,
    // would answer the smuggled request too.
    auto replies = parseReplies(run({request + smuggled}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, c.statusLine);
    EXPECT_EQ(replies[0].Headers["connection"], "close");
  }
  // Chunked last, but after a coding we do not implement: in one field or two.
  for (std::string codings : {"gzip, chunked", "gzip\r\nTransfer-Encoding: chunked"}) {
    auto replies = parseReplies(
        run({"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings + "\r\n\r\n" + body + smuggled}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 501 Not Implemented");
  }
  std::vector<Reply> replies;
  replies = parseReplies(run({"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + body + smuggled}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Body, "POST / hello");
  EXPECT_EQ(replies[1].Body, "GET /smuggled ");
}

TEST_F(H1ConnectionTest, ContinueOnlyPastTheRoutesScreen) {
  const std::string head = "POST /screened HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n";
  std::string out = run({head + "\r\n", "hi"});
  auto replies = parseReplies(out);
  ASSERT_EQ(replies.size(), 1u) << out;
  EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(replies[0].Headers["connection"], "close");

  out = run({head + "Authorization: yes\r\n\r\n", "hi"});
  ASSERT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << out;
  replies = parseReplies(out.substr(25));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Body, "POST /screened hi");
}

std::string fieldLines(std::size_t count, std::size_t valueSize) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i)
    lines += "X-F" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
  return lines;
}

std::string tinyFields(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "a:\r\n";
  return lines;
}

// A request's fields count at what they cost to hold, and there are at most
// requestFieldLimit of them.
TEST_F(H1ConnectionTest, FieldsAreCountedAndChargedAtTheirCost) {
  struct Case {
    const char* name;
    std::string fields;
    const char* statusLine;
  };
  const Case cases[] = {
      {"the most fields", tinyFields(requestFieldLimit - 1), "HTTP/1.1 200 OK"},  // and Host
      {"one field too many", tinyFields(requestFieldLimit), "HTTP/1.1 431 Request Header Fields Too Large"},
      // Under 1 MiB as sent, over it at what the fields cost.
      {"small fields beside a large one",
       "X-Big: " + std::string(requestHeaderLimit - 12 * 1024, 'b') + "\r\n" + fieldLines(requestFieldLimit - 2, 1),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto replies = parseReplies(run({"GET / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n"}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, c.statusLine);
  }
}

// What a chunked body may leave waiting in the buffer is bounded: a chunk's
// size line, and trailers, which count against the header's limits and are
// never taken for header fields.
TEST_F(H1ConnectionTest, ChunkLinesAndTrailersAreBounded) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    const char* statusLine;
  };
  const Case cases[] = {
      {"an extension that never ends", "1;" + std::string(2 * h1detail::chunkLineLimit, 'a'),
       "HTTP/1.1 400 Bad Request"},
      {"leading zeros that never end", std::string(2 * h1detail::chunkLineLimit, '0'), "HTTP/1.1 400 Bad Request"},
      {"trailers that never end", "0\r\n" + fieldLines(200, 8000), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"too many trailer fields", "0\r\n" + fieldLines(requestFieldLimit, 1) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"an extension within the limit", "1;" + std::string(1000, 'a') + "\r\nx\r\n0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"trailers within the limits", "1\r\nx\r\n0\r\n" + fieldLines(10, 100) + "Host: y\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto replies = parseReplies(run({head + c.body}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, c.statusLine);
    if (replies[0].StatusLine != "HTTP/1.1 200 OK") {
      EXPECT_EQ(replies[0].Headers["connection"], "close");
    }
  }
  // Credentials in a trailer are not credentials.
  router_.handle("/auth", echoAuthorization);
  auto replies =
      parseReplies(run({"POST /auth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "2\r\nhi\r\n0\r\nAuthorization: yes\r\n\r\n"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Body, "Authorization: ");
}

// The connection that keeps ahead, and whether it had finished when another
// connection of its event loop was served.
MemoryStream* busyStream = nullptr;
std::size_t busyRequests = 0;
bool busyDoneFirst = false;

std::size_t repliesIn(const std::string& out) {
  std::size_t n = 0;
  for (auto at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

void probeBusy(ResponseWriter& w, const Request&) {
  busyDoneFirst = busyStream->Input.empty() && repliesIn(busyStream->Output) == busyRequests;
  w.write("ok");
}

// A connection that keeps ahead of the loop (requests pipelined faster than
// they are answered, or a request a byte per read) lets the other
// connections of its event loop in after a bounded turn.
TEST_F(H1ConnectionTest, AConnectionThatKeepsAheadLetsOthersIn) {
  const std::string one = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string pipelined;
  for (int i = 0; i < 200; ++i) pipelined += one;
  std::deque<std::string> byByte;
  for (char ch : one + one) byByte.emplace_back(1, ch);
  struct Case {
    const char* name;
    std::deque<std::string> input;
    std::size_t requests;
  };
  const Case cases[] = {{"pipelined", {pipelined}, 200}, {"a byte per read", byByte, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    MemoryStream busy, other;
    busy.Input = c.input;
    other.Input = {"GET /probe HTTP/1.1\r\nHost: x\r\n\r\n"};
    busyStream = &busy;
    busyRequests = c.requests;
    busyDoneFirst = true;
    router_.handle("/probe", probeBusy);
    boost::asio::co_spawn(io, serveH1(busy, router_), boost::asio::detached);
    boost::asio::co_spawn(io, serveH1(other, router_), boost::asio::detached);
    io.run();
    EXPECT_FALSE(busyDoneFirst);
    EXPECT_EQ(repliesIn(busy.Output), c.requests);
    EXPECT_EQ(parseReplies(other.Output).size(), 1u);
  }
}

// Restores a shared budget's limit when a test is done with it.
class BudgetLimit {
 public:
  BudgetLimit(SharedBudget& budget, std::size_t limit, std::size_t normal) : budget_(budget), normal_(normal) {
    budget_.setLimit(limit);
  }
  ~BudgetLimit() { budget_.setLimit(normal_); }

 private:
  SharedBudget& budget_;
  std::size_t normal_;
};

// What a request holds while it waits for more input is charged to the
// shared budgets; a request that arrives whole is never charged.
TEST_F(H1ConnectionTest, WaitingRequestsArePaidForFromTheSharedBudgets) {
  {
    BudgetLimit limit(headerBudget(), 1000, headerBudgetBytes);
    std::string pad = "X-Pad: " + std::string(2000, 'p') + "\r\n";
    auto replies = parseReplies(run({"GET / HTTP/1.1\r\nHost: x\r\n" + pad + "\r\n"}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Body, "GET / ");
    replies = parseReplies(run({"GET / HTTP/1.1\r\nHost: x\r\n" + pad, "\r\n"}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(replies[0].Headers["connection"], "close");
  }
  {
    BudgetLimit limit(uploadBudget(), 1000, uploadBudgetBytes);
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n";
    auto replies = parseReplies(run({head + std::string(3000, 'b')}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 200 OK");
    replies = parseReplies(run({head + std::string(1500, 'b'), std::string(1500, 'b')}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(replies[0].Headers["connection"], "close");
  }
  // The input buffer, while it holds an unfinished chunk line, is part of
  // the body; while it holds trailers, part of the header.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    BudgetLimit limit(uploadBudget(), 1000, uploadBudgetBytes);
    auto replies = parseReplies(run({chunked + "5;ext", "\r\nhello\r\n0\r\n\r\n"}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 503 Service Unavailable");
  }
  {
    BudgetLimit limit(headerBudget(), 4000, headerBudgetBytes);
    auto replies = parseReplies(run({chunked + "5\r\nhello\r\n0\r\nX-T: a\r\n", "\r\n"}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    replies = parseReplies(run({chunked + "5\r\nhello\r\n0\r\nX-T: a\r\n\r\n"}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].StatusLine, "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(headerBudget().used(), 0u);
  EXPECT_EQ(uploadBudget().used(), 0u);
}

}  // namespace
}  // namespace http
