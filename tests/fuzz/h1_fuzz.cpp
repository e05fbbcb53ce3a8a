// Bytes from the network into the HTTP/1.1 loop, split into reads the way
// the first input byte says, with handlers that echo and stream a file.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "http/h1_connection.h"
#include "tests/fuzz/fuzz_handlers.h"
#include "tests/http/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Router router = fuzzRouter();
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  http::MemoryStream stream;
  for (std::size_t at = 1; at < size; at += chunk)
    stream.Input.emplace_back(reinterpret_cast<const char*>(data) + at, std::min(chunk, size - at));
  boost::asio::io_context io;
  boost::asio::co_spawn(io, http::serveH1(stream, router), boost::asio::detached);
  io.run();
  return 0;
}
