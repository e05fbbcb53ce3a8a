// Frames from the network into our nghttp2 session glue: the client preface
// is supplied, the fuzzer writes everything after it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "http/h2_session.h"
#include "tests/fuzz/fuzz_handlers.h"
#include "tests/http/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Router router = fuzzRouter();
  http::MemoryStream stream;
  stream.Input.emplace_back("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  stream.Input.emplace_back(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, http::serveH2(stream, router), boost::asio::detached);
  io.run();
  return 0;
}
