// SPDX-License-Identifier: Apache-2.0
#pragma once
// Running a protocol loop to its end inside a fuzz target, and stopping the
// fuzzer with a report when what came out breaks a rule.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

// Prints what went wrong and the loop's output (its start), then aborts:
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void fuzzFail(std::string_view what, std::string_view output = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n--- output, %zu bytes ---\n%.*s\n", static_cast<int>(what.size()),
               what.data(), output.size(), static_cast<int>(std::min<std::size_t>(output.size(), 2000)), output.data());
  std::abort();
}

// Runs `loop` until nothing is left to do. An exception out of it, or a loop
// still waiting once the in-memory stream has run dry (nothing could ever
// wake it), fails the run.
inline void runToEnd(boost::asio::awaitable<void> loop, const std::string& output) {
  boost::asio::io_context io;
  bool finished = false;
  std::exception_ptr escaped;
  boost::asio::co_spawn(io, std::move(loop), [&](std::exception_ptr e) {
    finished = true;
    escaped = e;
  });
  io.run();
  if (escaped) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      fuzzFail(std::string("exception out of the loop: ") + e.what(), output);
    } catch (...) {
      fuzzFail("exception out of the loop", output);
    }
  }
  if (!finished) fuzzFail("the loop is still waiting after its input ended", output);
}
