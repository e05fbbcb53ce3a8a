// SPDX-License-Identifier: Apache-2.0
#include "http/core/response_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

// A reply is built up in a ResponseWriter and then inspected: its first status holds, neighbouring
// bytes merge, file ranges stay pieces of their own, and errorReply swaps the content for a short
// text. Pipe read ends serve as files, since the tests look only at handles, offsets and lengths.
// The write end is closed at once, leaving one descriptor, owned by the returned handle.
std::shared_ptr<FileHandle> pipeReadEnd() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  return std::make_shared<FileHandle>(fds[0]);
}

TEST(ResponseWriterTest, FirstStatusWinsAndDefaultIs200) {
  ResponseWriter w;
  EXPECT_EQ(w.status(), 200);
  w.writeHeader(201);
  w.writeHeader(500);
  EXPECT_EQ(w.status(), 201);
  w.reset();
  EXPECT_EQ(w.status(), 200);
}

TEST(ResponseWriterTest, AdjacentBytesShareOnePiece) {
  ResponseWriter w;
  auto file = pipeReadEnd();
  w.write("ab");
  w.write("");
  w.write("c");
  w.writeFile(file, 10, 5);
  w.writeFile(file, 0, 0);
  w.write("d");
  w.writeString("e");
  // The empty write and the zero-length file range add no piece, which leaves "abc", five file
  // bytes and "de": 3 + 5 + 2 = 10 bytes in all.
  ASSERT_EQ(w.body().size(), 3u);
  EXPECT_EQ(w.body()[0].Bytes, "abc");
  EXPECT_EQ(w.body()[1].File, file);
  EXPECT_EQ(w.body()[1].Offset, 10u);
  EXPECT_EQ(w.body()[2].Bytes, "de");
  EXPECT_EQ(w.bodySize(), 10u);

  // Taken whole as the first piece, and grown like any other after it.
  ResponseWriter taken;
  taken.writeString(std::string(100, 'x'));
  taken.write("y");
  ASSERT_EQ(taken.body().size(), 1u);
  EXPECT_EQ(taken.body()[0].Bytes, std::string(100, 'x') + "y");
}

TEST(ResponseWriterTest, FileHandleClosesOnLastRelease) {
  auto file = pipeReadEnd();
  // The number is copied first because file is null after its reset, and the descriptor's fate is
  // checked through it.
  int fd = file->fd();
  ResponseWriter w;
  // The length must not be zero, as an empty range would be dropped and the writer would hold no
  // handle.
  w.writeFile(file, 0, 1);
  file.reset();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // the writer still holds it
  w.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(HopByHopFieldTest, NamesTheEightFieldsInAnyCaseAndNothingElse) {
  for (const char* name : {"Connection", "content-length", "KEEP-ALIVE", "Proxy-Connection", "Transfer-Encoding",
                           "upgrade", "TE", "Trailer"})
    EXPECT_TRUE(isHopByHopField(name)) << name;
  // These are near misses: a prefix, one letter too many, or the right length with a wrong letter,
  // as in "tf" beside TE.
  for (const char* name : {"", "t", "tf", "Trailers", "Upgrades", "connectio", "keep_alive", "Content-Type",
                           "content-lengths", "Transfer-Encodinx", "Date", "x-proxy-connectio"})
    EXPECT_FALSE(isHopByHopField(name)) << name;
}

TEST(ErrorReplyTest, ReplacesBodyAndKeepsHandlerHeaders) {
  ResponseWriter w;
  w.header().set("Allow", "GET, HEAD");
  w.header().set("WWW-Authenticate", "Basic realm=\"x\"");
  w.header().set("Content-Length", "99");
  w.header().set("Content-Type", "text/html");
  w.write("half a page");
  w.writeFile(pipeReadEnd(), 0, 100);

  // The old Content-Length described the discarded page and would misframe the new body, so it has
  // to go, while Allow and WWW-Authenticate belong to the error and must stay.
  errorReply(w, 405, "method not allowed");

  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.header().get("Allow"), "GET, HEAD");
  EXPECT_EQ(w.header().get("WWW-Authenticate"), "Basic realm=\"x\"");
  EXPECT_FALSE(w.header().has("Content-Length"));
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff");
  ASSERT_EQ(w.body().size(), 1u);
  EXPECT_EQ(w.body()[0].Bytes, "method not allowed\n");
}

}  // namespace
}  // namespace http
