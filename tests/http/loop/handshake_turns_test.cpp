// SPDX-License-Identifier: Apache-2.0
#include "http/loop/handshake_turns.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>

namespace {

namespace asio = boost::asio;

// Other work of the loop: one item in every round, as an established
// connection with input waiting each time would be.
struct Rounds {
  asio::io_context& io;
  std::string& trace;
  int left;
  void operator()() {
    trace += '|';
    if (--left > 0) asio::post(io, *this);
  }
};

TEST(HandshakeTurns, ARoundRunsABoundedNumberOfHandshakesInOrder) {
  asio::io_context io(1);
  auto& turns = asio::use_service<http::HandshakeTurns>(io);
  std::string trace;
  asio::post(io, [&] {
    // Seven ClientHellos arrive in one round: the first finds a free turn.
    for (char name = 'a'; name < 'h'; ++name) {
      if (turns.takeNow())
        trace += name;
      else
        turns.wait([&trace, name] { trace += name; });
    }
    Rounds{io, trace, 6}();
  });
  io.run();
  static_assert(http::handshakeStepsPerRound == 1, "the trace below assumes 1");
  EXPECT_EQ(trace, "a|b|c|d|e|f|g");
  EXPECT_EQ(turns.waiting(), 0u);
}

TEST(HandshakeTurns, ATurnGivenBackGoesToTheNextInLine) {
  asio::io_context io(1);
  auto& turns = asio::use_service<http::HandshakeTurns>(io);
  std::string trace;
  asio::post(io, [&] {
    for (char name = 'a'; name < 'g'; ++name) {
      // c and d find their client gone once they have their turn.
      auto run = [&trace, &turns, name] {
        if (name == 'c' || name == 'd') {
          trace += '-';
          turns.giveBack();
        } else {
          trace += name;
        }
      };
      if (turns.takeNow()) run(); else turns.wait(run);
    }
    Rounds{io, trace, 3}();
  });
  io.run();
  EXPECT_EQ(trace, "a|b|--e|f");  // the turns c and d gave back went to d and e
}

TEST(HandshakeTurns, WaitingHandshakesEndWithTheLoop) {
  auto io = std::make_unique<asio::io_context>(1);
  auto& turns = asio::use_service<http::HandshakeTurns>(*io);
  for (int i = 0; i < 5; ++i)
    if (!turns.takeNow()) turns.wait([] { FAIL() << "ran after the loop ended"; });
  EXPECT_EQ(turns.waiting(), 5u - http::handshakeStepsPerRound);
  io.reset();  // must not run or leak them
}

}  // namespace
