// SPDX-License-Identifier: Apache-2.0
#pragma once
// HTTP/2 frames by hand for the tests that drive the HTTP/2 handler and
// session from bytes: a client's frames and HPACK literals, and the server's
// output split back into frames.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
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

inline void hpackInt(std::string& out, std::size_t value, int prefixBits, std::uint8_t first) {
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
inline void literal(std::string& out, std::string_view name, std::string_view value, std::uint8_t first) {
  out += static_cast<char>(first);
  hpackInt(out, name.size(), 7, 0);
  out += name;
  hpackInt(out, value.size(), 7, 0);
  out += value;
}

constexpr std::uint8_t headersType = 1;
constexpr std::uint8_t endStream = 0x1, endHeaders = 0x4;

struct OutFrame {
  std::uint8_t Type;
  std::uint32_t Stream;
  std::string Payload;
  std::uint8_t Flags = 0;
  std::uint32_t errorCode() const {  // of RST_STREAM or GOAWAY
    std::size_t at = Type == 7 ? 4 : 0;
    std::uint32_t code = 0;
    for (std::size_t i = at; i < at + 4 && i < Payload.size(); ++i)
      code = code << 8 | static_cast<std::uint8_t>(Payload[i]);
    return code;
  }
};

inline std::vector<OutFrame> framesOf(std::string_view out) {
  std::vector<OutFrame> frames;
  while (out.size() >= 9) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(out[i]); };
    std::size_t length = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
    std::uint32_t stream =
        (std::uint32_t{byte(5)} << 24 | std::uint32_t{byte(6)} << 16 | std::uint32_t{byte(7)} << 8 | byte(8)) &
        0x7FFFFFFF;
    if (out.size() < 9 + length) break;
    frames.push_back({byte(3), stream, std::string(out.substr(9, length)), byte(4)});
    out.remove_prefix(9 + length);
  }
  return frames;
}

constexpr std::uint8_t dataType = 0, rstType = 3, goawayType = 7, pingType = 6, windowUpdateType = 8;
constexpr std::uint32_t cancelCode = 8, refusedCode = 7, calmCode = 11;

inline std::string requestFrame(std::uint32_t stream, std::string_view method, std::string_view path, bool last,
                                std::string_view pad = {}, bool wholeBlock = true) {
  std::string block;
  literal(block, ":method", method, 0);
  literal(block, ":scheme", "https", 0);
  literal(block, ":path", path, 0);
  literal(block, ":authority", "a", 0);
  if (!pad.empty()) literal(block, "x-pad", pad, 0);
  return frame(headersType, (last ? endStream : 0) | (wholeBlock ? endHeaders : 0), stream, block);
}

inline const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "");

// The payloads of the DATA frames the server sent on `stream`.
inline std::string dataOf(std::string_view out, std::uint32_t stream) {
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

// The reply head the server sent on `stream` (its first HEADERS frame, one
// frame whole), decoded with nghttp2's own HPACK decoder: name to value.
inline std::map<std::string, std::string> headOf(std::string_view out, std::uint32_t stream) {
  std::map<std::string, std::string> head;
  for (const OutFrame& f : framesOf(out)) {
    if (f.Type != headersType || f.Stream != stream) continue;
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) return head;
    const auto* in = reinterpret_cast<const std::uint8_t*>(f.Payload.data());
    std::size_t left = f.Payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        head[std::string(reinterpret_cast<const char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      if (used == 0 && left == 0) break;
    }
    nghttp2_hd_inflate_del(inflater);
    break;
  }
  return head;
}

}  // namespace http
