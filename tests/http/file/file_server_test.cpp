// SPDX-License-Identifier: Apache-2.0
#include "http/file/file_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/core/ascii.h"
#include "http/core/http_date.h"
#include "http/file/byte_ranges.h"
#include "tests/http/file/multipart_text.h"

namespace http {
namespace {

// Builds replies from a small temporary file and checks what is left in the ResponseWriter, with
// no connection or loop involved. The fixture makes the file, serve() turns a method and header
// list into a Request and runs serveFile on it, and each test inspects the writer's status, fields
// and body pieces. Two helpers stand in for the sending side: bodyOf reads the pieces into a
// string, and wireField finds a field of the head as it would be sent. File contents follow a
// fixed pattern held in content_, so expected bodies are cut straight from it.
constexpr std::time_t Modified = 1'700'000'000;

// Reassembles what the loop would send, reading each piece the way it does,
// `chunk` bytes at a time.
std::string bodyOf(const ResponseWriter& w, std::size_t chunk = 64 * 1024) {
  std::string out;
  for (const BodyPiece& piece : w.body()) {
    // Offsets are relative to the piece, so they start at 0 again for each one.
    std::uint64_t done = 0;
    while (done < piece.size()) {
      // The last request is cut to what remains: a 1000-byte piece read 7 bytes at a time takes
      // 142 full reads (994 bytes) and then asks for 6.
      std::string bytes(std::min<std::uint64_t>(chunk, piece.size() - done), '\0');
      std::size_t got = piece.read(done, bytes.data(), bytes.size());
      // A zero read before the announced size would repeat for ever. It is recorded as a failure,
      // and the bytes so far are returned so that the caller's comparison shows where they stop.
      if (got == 0) {
        ADD_FAILURE() << "piece ended at " << done << " of " << piece.size();
        return out;
      }
      // A read may give fewer bytes than asked for; the unused tail of the buffer must not get
      // into the result.
      out.append(bytes, 0, got);
      done += got;
    }
  }
  return out;
}

// The value of `name` in the head either loop sends for `w` (the same
// fields, from the same helper, with Content-Length from the body's size),
// or "" when the head has no such field.
std::string wireField(const ResponseWriter& w, std::string_view name) {
  std::string value;
  // The Decimal temporary lives until the whole call ends, so the view into it stays valid for
  // every callback. The date is a fixed filler.
  forEachHeadField(w, Decimal(w.bodySize()).view(), "Thu, 01 Jan 1970 00:00:00 GMT",
                   [&](std::string_view field, std::string_view v) {
                     // The view is copied into a string, as it may not outlive the call. If a
                     // field came twice, the last value would win.
                     if (equalsIgnoreCase(field, name)) value = v;
                   });
  return value;
}

std::size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  // Large blocks that malloc maps on their own are counted in hblkhd and not in uordblks, so both
  // are needed for a true total.
  return m.uordblks + m.hblkhd;
}

// "bytes=0-0,2-2,4-4,...": `count` one-byte ranges that neither touch nor
// overlap.
std::string separateRanges(std::size_t count) {
  std::string header = "bytes=";
  for (std::size_t i = 0; i < count; ++i) {
    // Steps of two leave one unasked byte between neighbours, so nothing can be merged or count as
    // overlapping. The last range starts at 2 * (count - 1), which must lie inside the file for
    // every range to be satisfiable.
    std::string at = std::to_string(2 * i);
    header += (i ? "," : "") + at + "-" + at;
  }
  return header;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override { createFile(1000); }

  void createFile(std::size_t size) {
    content_.clear();
    // The letters repeat every 26 bytes, so a body that starts one byte off differs from the
    // expected text: offset 0 is 'a', offset 1 is 'b', offset 26 is 'a' again.
    for (std::size_t i = 0; i < size; ++i) content_ += static_cast<char>('a' + i % 26);
    std::string path = ::testing::TempDir() + "file_server_test.XXXXXX";
    // mkstemp writes the chosen name over the X's in place, hence the mutable data(). The name is
    // unlinked once the file is open, so the data lives only as long as the descriptor and no
    // cleanup is needed.
    int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ::unlink(path.c_str());
    // This leaves the descriptor's offset at the end of the file, which SizeIsTakenAtCallTime
    // relies on to append.
    ASSERT_EQ(::write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    file_ = std::make_shared<FileHandle>(fd);
  }

  ResponseWriter serve(const char* method, const std::vector<std::pair<std::string, std::string>>& headers) {
    Request r;
    r.Method = method;
    r.Path = "/file.txt";
    // add keeps repeated names as separate fields, which the case sending If-Modified-Since twice
    // needs.
    for (const auto& [name, value] : headers) r.Header.add(name, value);
    ResponseWriter w;
    // Set before serveFile, as a handler would: it stays on 200 and single-range replies, moves
    // into the parts of a multipart one, and is dropped or replaced on 304, 412 and 500.
    w.header().set("Content-Type", "text/plain");
    serveFile(w, r, file_, Modified);
    return w;
  }

  std::string content_;
  std::shared_ptr<FileHandle> file_;
};

TEST_F(FileServerTest, Table) {
  // HTTP dates count whole seconds, so one second either way is the smallest step that can change
  // a condition's outcome.
  const std::string before = formatHttpDate(Modified - 1);
  const std::string same = formatHttpDate(Modified);
  const std::string after = formatHttpDate(Modified + 1);
  struct Case {
    const char* Name;
    const char* Method;
    std::vector<std::pair<std::string, std::string>> Headers;
    int WantStatus;
    std::string WantContentRange;  // "" means absent
    std::string WantBody;
  };
  const std::string whole = content_;
  // The file has 1000 bytes, so the last position is 999: "-100" starts at 1000 - 100 = 900,
  // "-5000" reaches back past the start and becomes 0-999, and "995-2000" is clipped to 995-999. A
  // Range that is not understood, overlaps itself or has too many parts is ignored and gives 200
  // with the whole file, while one starting at 1000 gives 416. HEAD rows expect the same body as
  // GET, since the writer still holds it; leaving it out is the loop's work.
  const Case cases[] = {
      {"whole", "GET", {}, 200, "", whole},
      {"head whole", "HEAD", {}, 200, "", whole},
      {"first 100", "GET", {{"Range", "bytes=0-99"}}, 206, "bytes 0-99/1000", content_.substr(0, 100)},
      {"head range", "HEAD", {{"Range", "bytes=0-99"}}, 206, "bytes 0-99/1000", content_.substr(0, 100)},
      {"suffix", "GET", {{"Range", "bytes=-100"}}, 206, "bytes 900-999/1000", content_.substr(900)},
      {"suffix longer than file", "GET", {{"Range", "bytes=-5000"}}, 206, "bytes 0-999/1000", whole},
      {"open ended", "GET", {{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", content_.substr(990)},
      {"end clipped", "GET", {{"Range", "bytes=995-2000"}}, 206, "bytes 995-999/1000", content_.substr(995)},
      {"other methods get ranges too", "POST", {{"Range", "bytes=1-1"}}, 206, "bytes 1-1/1000", "b"},
      {"unknown unit", "GET", {{"Range", "lines=0-9"}}, 200, "", whole},
      {"past the end", "GET", {{"Range", "bytes=1000-"}}, 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"too many ranges", "GET", {{"Range", separateRanges(rangeLimit + 1)}}, 200, "", whole},
      {"overlapping ranges", "GET", {{"Range", "bytes=0-9,5-14"}}, 200, "", whole},
      {"if-range disables range", "GET", {{"Range", "bytes=0-9"}, {"If-Range", same}}, 200, "", whole},
      {"modified since earlier", "GET", {{"If-Modified-Since", before}}, 200, "", whole},
      {"not modified since same second", "GET", {{"If-Modified-Since", same}}, 304, "", ""},
      {"not modified since later", "HEAD", {{"If-Modified-Since", after}}, 304, "", ""},
      {"modified-since ignored for POST", "POST", {{"If-Modified-Since", after}}, 200, "", whole},
      {"modified-since unparsable", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "", whole},
      {"modified-since twice", "GET", {{"If-Modified-Since", after}, {"If-Modified-Since", after}}, 200, "", whole},
      {"unmodified since earlier", "GET", {{"If-Unmodified-Since", before}}, 412, "", ""},
      {"unmodified since same second", "GET", {{"If-Unmodified-Since", same}}, 200, "", whole},
      {"none-match star GET", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"none-match star POST", "POST", {{"If-None-Match", "*"}}, 412, "", ""},
      {"none-match tag overrides modified-since",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", after}},
       200,
       "",
       whole},
      {"match star", "GET", {{"If-Match", "*"}}, 200, "", whole},
      {"match tag", "GET", {{"If-Match", "\"x\""}}, 412, "", ""},
      {"quoted star is a tag", "GET", {{"If-Match", "\"a, *, b\""}}, 412, "", ""},
      {"match tag beats range", "GET", {{"If-Match", "\"x\""}, {"Range", "bytes=0-9"}}, 412, "", ""},
      {"match overrides unmodified-since", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200, "", whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResponseWriter w = serve(c.Method, c.Headers);
    EXPECT_EQ(w.status(), c.WantStatus);
    EXPECT_EQ(w.header().get("Content-Range"), c.WantContentRange);
    EXPECT_EQ(bodyOf(w), c.WantBody);
    // A 304 and a 416 still carry the file's date and Accept-Ranges; only the 412 leaves them out.
    bool describesFile = c.WantStatus != 412;
    EXPECT_EQ(w.header().get("Accept-Ranges"), describesFile ? "bytes" : "");
    EXPECT_EQ(w.header().get("Last-Modified"), describesFile ? same : "");
    if (c.WantStatus == 200 || c.WantStatus == 206) {
      // This holds for HEAD too: the announced length is that of the body a GET would get.
      EXPECT_EQ(wireField(w, "Content-Length"), std::to_string(c.WantBody.size()));
      EXPECT_EQ(w.header().get("Content-Type"), "text/plain");
    }
    if (c.WantStatus == 304 || c.WantStatus == 412) {
      EXPECT_FALSE(w.header().has("Content-Type"));
      // A 304 has no body, so its head no length; a 412's body is empty.
      EXPECT_EQ(wireField(w, "Content-Length"), c.WantStatus == 304 ? "" : "0");
    }
  }
}

TEST_F(FileServerTest, WholeFileIsOneFilePieceNeverRead) {
  ResponseWriter w = serve("GET", {});
  ASSERT_EQ(w.body().size(), 1u);
  // The piece must name the very handle that was passed in, which shows that the bytes were not
  // copied into the reply.
  EXPECT_EQ(w.body()[0].File, file_);
  EXPECT_EQ(w.body()[0].Offset, 0u);
  EXPECT_EQ(w.body()[0].Length, 1000u);
}

TEST_F(FileServerTest, MultipleRangesMakeMultipartBody) {
  ResponseWriter w = serve("GET", {{"Range", "bytes=0-9, 500-504,-3"}});
  EXPECT_EQ(w.status(), 206);
  // Each part carries its own Content-Range, so the outer head has none.
  EXPECT_FALSE(w.header().has("Content-Range"));

  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type(w.header().get("Content-Type"));
  // Must hold before the substr below, which would otherwise cut an unrelated value.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 24u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The opening delimiter has no line break before it, later ones do, and the closing one ends in
  // "--". The suffix "-3" becomes 997-999, and the space after the first comma in the request is
  // accepted.
  std::string want = "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-9/1000\r\n\r\n" +
                     content_.substr(0, 10) + "\r\n--" + boundary +
                     "\r\nContent-Type: text/plain\r\nContent-Range: bytes 500-504/1000\r\n\r\n" +
                     content_.substr(500, 5) + "\r\n--" + boundary +
                     "\r\nContent-Type: text/plain\r\nContent-Range: bytes 997-999/1000\r\n\r\n" +
                     content_.substr(997) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(bodyOf(w), want);
  EXPECT_EQ(wireField(w, "Content-Length"), std::to_string(want.size()));

  // A second reply must pick another boundary, so the boundary cannot be a constant.
  ResponseWriter again = serve("GET", {{"Range", "bytes=0-9,500-504"}});
  EXPECT_NE(again.header().get("Content-Type"), type);
}

// The parts are made as the loop reads them: the whole multipart body is
// one piece, however many ranges, and reads of any size, starting anywhere,
// give the same bytes.
TEST_F(FileServerTest, MultipartBodyIsMadeAsItIsRead) {
  // The largest count still answered with 206; one more falls back to the whole file, as the table
  // shows.
  ResponseWriter w = serve("GET", {{"Range", separateRanges(rangeLimit)}});
  ASSERT_EQ(w.status(), 206);
  ASSERT_EQ(w.body().size(), 1u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::uint64_t i = 0; i < rangeLimit; ++i) ranges.emplace_back(2 * i, 2 * i);
  const std::string want =
      multipartText(content_, ranges, boundaryOf(std::string(w.header().get("Content-Type"))), "text/plain");
  EXPECT_EQ(wireField(w, "Content-Length"), std::to_string(want.size()));
  // A chunk of 1 splits every delimiter and part header, while 1 << 20 asks for the whole body at
  // once. All passes read the same writer, so reading a piece must not use it up.
  for (std::size_t chunk : {1, 2, 7, 61, 4096, 1 << 20}) EXPECT_EQ(bodyOf(w, chunk), want) << chunk;
}

// What a multipart reply keeps while it waits to be sent: its ranges, not
// the text of its parts.
TEST_F(FileServerTest, MultipartReplyHoldsLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report heap use";
#endif
  // Built before the first measurement, so that its own memory is not counted as the reply's.
  const std::string header = separateRanges(rangeLimit);
  std::size_t before = heapInUse();
  ResponseWriter w = serve("GET", {{"Range", header}});
  // The request and the header list inside serve() are gone by now, so the difference is what the
  // writer still holds.
  std::size_t held = heapInUse() - before;
  ASSERT_EQ(w.status(), 206);
  std::size_t sent = w.bodySize();
  // Makes the next bound mean something: a reply that kept its text would need over 20,000 bytes,
  // well past the 12,288 allowed.
  EXPECT_GT(sent, 20'000u);
  EXPECT_LT(held, 12u * 1024) << "a reply of " << sent << " bytes holds " << held << " bytes";
}

TEST_F(FileServerTest, MultipartBodyOfAFileThatShrankEndsShort) {
  ResponseWriter w = serve("GET", {{"Range", "bytes=0-9,900-999"}});
  ASSERT_EQ(w.body().size(), 1u);
  // The ranges were accepted against 1000 bytes. After the cut the first part is still there, but
  // the second, 900-999, lies wholly past the end.
  ASSERT_EQ(::ftruncate(file_->fd(), 500), 0);
  const BodyPiece& piece = w.body()[0];
  std::string bytes(piece.size(), '\0');
  std::uint64_t done = 0;
  while (std::size_t got = piece.read(done, bytes.data() + done, bytes.size() - done)) done += got;
  // More than 10 means the first part's header and data came through. The second part's 100 bytes
  // and the closing delimiter cannot, so the total stays more than 100 short of the announced
  // size; the read returns 0 there and makes up no filler.
  EXPECT_GT(done, 10u);
  EXPECT_LT(done, piece.size() - 100);
}

TEST_F(FileServerTest, SizeIsTakenAtCallTime) {
  ResponseWriter w = serve("GET", {});
  // Appends, as the offset is still at the end, so the file now has 1004 bytes. The reply must
  // keep to the 1000 it announced, or its Content-Length would be wrong.
  ASSERT_EQ(::write(file_->fd(), "more", 4), 4);
  EXPECT_EQ(w.bodySize(), 1000u);
  EXPECT_EQ(bodyOf(w), content_);
}

TEST_F(FileServerTest, EmptyFile) {
  createFile(0);
  ResponseWriter w = serve("GET", {});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(wireField(w, "Content-Length"), "0");
  // An empty file adds no piece at all, not one of length zero.
  EXPECT_TRUE(w.body().empty());

  // Position 0 does not exist in an empty file, so even an open-ended range from the start cannot
  // be met.
  ResponseWriter ranged = serve("GET", {{"Range", "bytes=0-"}});
  EXPECT_EQ(ranged.status(), 416);
  EXPECT_EQ(ranged.header().get("Content-Range"), "bytes */0");
}

TEST_F(FileServerTest, UnseekableFileIsServerError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // A pipe cannot be seeked, so no size can be found for it.
  file_ = std::make_shared<FileHandle>(fds[0]);
  ResponseWriter w = serve("GET", {});
  EXPECT_EQ(w.status(), 500);
  // The error reply's own type must replace the "text/plain" that serve() set beforehand.
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace http
