// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the ticket JSON decoder and string encoder. Beyond
// "never crashes" (the sanitizers' job) it checks what the handler relies on:
// decoded fields are valid UTF-8, and encoding then decoding gives back the
// same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/ticket_json.h"

using namespace tidewatch;

namespace {

// A plain validator written apart from the decoder's, so the two cannot share
// a mistake.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void require(bool ok) {
  if (!ok) std::abort();
}

// The encoder's output must be safe in HTML and decode back to `text` (with
// invalid bytes already replaced when `text` is valid UTF-8).
void checkRoundTrip(std::string_view text) {
  std::string json = "{\"title\":";
  appendJsonString(json, text);
  json += "}";
  for (char c : json) {
    unsigned char b = static_cast<unsigned char>(c);
    require(b >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  require(json.find("\xE2\x80\xA8") == std::string::npos && json.find("\xE2\x80\xA9") == std::string::npos);
  require(validUtf8(json));
  if (json.size() > ticketBodyLimit) return;
  TicketInput back;
  require(decodeTicketInput(json, back) == TicketDecode::Ok);
  require(validUtf8(back.Title));
  if (validUtf8(text)) require(back.Title == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  TicketInput decoded;
  TicketDecode result = decodeTicketInput(input, decoded);
  // Only a body longer than the limit can fail on the limit.
  require(result != TicketDecode::TooLarge || input.size() > ticketBodyLimit);
  if (result == TicketDecode::Ok) {
    require(validUtf8(decoded.Title) && validUtf8(decoded.Body));
    checkRoundTrip(decoded.Title);
    checkRoundTrip(decoded.Body);
  }
  checkRoundTrip(input);
  return 0;
}
