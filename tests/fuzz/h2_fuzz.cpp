// SPDX-License-Identifier: Apache-2.0
// Frames from the network into our nghttp2 session glue: the client preface
// is supplied, the fuzzer writes everything after it.
//
// Beyond the sanitizers, every run checks what a client would see: an
// exception out of the session, a session still waiting once its input has
// ended, output that does not split into frames, a header block that does not
// decode to a reply, a reply on a stream the client never opened, a second
// reply on one stream, data outside a reply, or a reply after the
// connection was declared closed (past a GOAWAY's last stream, or after a
// GOAWAY for an error) all stop the fuzzer with a report.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "http/h2/h2_session_impl.h"
#include "tests/fuzz/fuzz_handlers.h"
#include "tests/fuzz/run_loop.h"
#include "tests/http/loop/memory_stream.h"

namespace {

constexpr std::uint8_t typeData = 0x0, typeHeaders = 0x1, typeRstStream = 0x3, typeSettings = 0x4, typeGoaway = 0x7,
                       typeContinuation = 0x9;
constexpr std::uint8_t flagEndStream = 0x1, flagEndHeaders = 0x4, flagPadded = 0x8, flagPriority = 0x20;

struct Frame {
  std::uint8_t Type;
  std::uint8_t Flags;
  std::uint32_t Stream;
  std::string_view Payload;
};

std::uint32_t read32(std::string_view p) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Takes the next whole frame off the front of `in`; false when none is left
// whole.
bool nextFrame(std::string_view& in, Frame& f) {
  if (in.size() < 9) return false;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  std::uint32_t length = b(0) << 16 | b(1) << 8 | b(2);
  if (in.size() < 9 + length) return false;
  f = {static_cast<std::uint8_t>(b(3)), static_cast<std::uint8_t>(b(4)), read32(in.substr(5)) & 0x7fffffff,
       in.substr(9, length)};
  in.remove_prefix(9 + length);
  return true;
}

// The streams the client opened: every HEADERS frame it sent, read the way
// any reader of the frame layer would.
std::set<std::uint32_t> openedStreams(std::string_view in) {
  std::set<std::uint32_t> opened;
  Frame f;
  while (nextFrame(in, f))
    if (f.Type == typeHeaders) opened.insert(f.Stream);
  return opened;
}

// Decodes one header block of the server's and checks it is a reply: a
// three-digit :status first, no other pseudo-header.
void checkReplyBlock(nghttp2_hd_inflater* inflater, std::string_view block, std::uint32_t stream) {
  auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  std::size_t fields = 0;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) fuzzFail("a header block that does not decode on stream " + std::to_string(stream));
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (fields == 0 && (name != ":status" || value.size() != 3 || value[0] < '1' || value[0] > '5'))
        fuzzFail("a reply that does not start with :status on stream " + std::to_string(stream));
      if (fields > 0 && name.starts_with(":"))
        fuzzFail("a second pseudo-header in a reply on stream " + std::to_string(stream));
      ++fields;
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater);
      break;
    }
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) break;
  }
  if (fields == 0) fuzzFail("an empty reply on stream " + std::to_string(stream));
}

void checkOutput(std::string_view out, const std::set<std::uint32_t>& opened) {
  struct StreamState {
    bool Replied = false;
    bool Ended = false;
  };
  std::map<std::uint32_t, StreamState> streams;
  std::uint32_t goawayLast = 0x7fffffff;
  bool goawayError = false;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) std::abort();
  std::string block;  // a header block being gathered from HEADERS and CONTINUATION
  std::uint32_t blockStream = 0;
  bool first = true;
  Frame f;
  while (nextFrame(out, f)) {
    if (first && (f.Type != typeSettings || f.Stream != 0 || (f.Flags & 1)))
      fuzzFail("the first frame is not the server's SETTINGS");
    first = false;
    if (blockStream != 0 && f.Type != typeContinuation) fuzzFail("a header block broken off");
    std::string name = " on stream " + std::to_string(f.Stream);
    switch (f.Type) {
      case typeHeaders: {
        StreamState& s = streams[f.Stream];
        if (!opened.count(f.Stream)) fuzzFail("a reply on a stream the client never opened" + name);
        if (s.Replied) fuzzFail("a second reply" + name);
        if (s.Ended) fuzzFail("a reply after the stream ended" + name);
        if (goawayError || f.Stream > goawayLast) fuzzFail("a reply after GOAWAY" + name);
        s.Replied = true;
        s.Ended = f.Flags & flagEndStream;
        std::string_view p = f.Payload;
        std::size_t pad = 0;
        if (f.Flags & flagPadded) {
          if (p.empty()) fuzzFail("a padded HEADERS frame without its pad length" + name);
          pad = static_cast<unsigned char>(p[0]);
          p.remove_prefix(1);
        }
        if (f.Flags & flagPriority) p.remove_prefix(std::min<std::size_t>(5, p.size()));
        if (pad > p.size()) fuzzFail("padding longer than its HEADERS frame" + name);
        block.assign(p.substr(0, p.size() - pad));
        blockStream = f.Stream;
        break;
      }
      case typeContinuation:
        if (f.Stream != blockStream) fuzzFail("a CONTINUATION outside its header block" + name);
        block.append(f.Payload);
        break;
      case typeData: {
        StreamState& s = streams[f.Stream];
        if (!s.Replied || s.Ended) fuzzFail("DATA outside a reply" + name);
        if (goawayError) fuzzFail("DATA after a GOAWAY for an error" + name);
        s.Ended = f.Flags & flagEndStream;
        break;
      }
      case typeRstStream: streams[f.Stream].Ended = true; break;
      case typeGoaway:
        if (f.Payload.size() < 8) fuzzFail("a GOAWAY too short");
        goawayLast = std::min(goawayLast, read32(f.Payload) & 0x7fffffff);
        if (read32(f.Payload.substr(4)) != NGHTTP2_NO_ERROR) goawayError = true;
        break;
      default: break;
    }
    if ((f.Type == typeHeaders || f.Type == typeContinuation) && (f.Flags & flagEndHeaders)) {
      checkReplyBlock(inflater, block, blockStream);
      blockStream = 0;
    }
  }
  nghttp2_hd_inflate_del(inflater);
  if (!out.empty()) fuzzFail("output that ends inside a frame");
  if (blockStream != 0) fuzzFail("output that ends inside a header block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Router router = fuzzRouter();
  http::MemoryStream stream;
  stream.Input.emplace_back("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  stream.Input.emplace_back(reinterpret_cast<const char*>(data), size);
  runToEnd(http::serveH2(stream, router), stream.Output);
  checkOutput(stream.Output, openedStreams(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
