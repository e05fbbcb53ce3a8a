// SPDX-License-Identifier: Apache-2.0
#include "http/listen/address.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Follows a listen address from text to sockets: splitHostPort cuts it in two, parsePort turns the
// port into a number, and openAcceptors binds one acceptor per event loop. The first two tests are
// tables over the parsing functions; the others open real loopback sockets. openAcceptors reports
// failure through its returned string, which is empty on success. The loops are never run here;
// they only give the acceptors a context to belong to.
TEST(ListenAddress, SplitsAtTheLastColon) {
  struct Case {
    const char* Addr;
    bool Ok;
    const char* Host;
    const char* Port;
  };
  const Case cases[] = {
      {":8443", true, "", "8443"},
      {"127.0.0.1:443", true, "127.0.0.1", "443"},
      {"[::1]:8443", true, "::1", "8443"},
      {"[::]:", true, "::", ""},
      {"::1:80", true, "::1", "80"},  // unbracketed: the last colon still ends the host
      {"localhost:http", true, "localhost", "http"},
      {"[::1]", true, "[:", "1]"},  // no port after the brackets: the port "1]" is refused later
      {"8443", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Addr);
    auto hp = http::splitHostPort(c.Addr);
    ASSERT_EQ(hp.has_value(), c.Ok);
    // A refused address yields no value to dereference, so the host and port in those rows are
    // just fillers.
    if (!c.Ok) continue;
    EXPECT_EQ(hp->Host, c.Host);
    EXPECT_EQ(hp->Port, c.Port);
  }
}

TEST(ListenAddress, PortIsADecimalNumberUpTo65535) {
  struct Case {
    const char* Text;
    int Expected;  // -1: refused
  };
  // 65536 and 96536 would wrap to 0 and 31000 in 16 bits, so the range has to be checked before
  // narrowing.
  const Case cases[] = {
      {"0", 0},       {"8443", 8443}, {"65535", 65535}, {"00080", 80}, {"65536", -1}, {"96536", -1},
      {"999999", -1}, {"", -1},       {"-1", -1},       {"+80", -1},   {"8443x", -1}, {" 80", -1},
      {"https", -1},  {"0x50", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto port = http::parsePort(c.Text);
    // Refusals need their own branch: -1 cast to unsigned short is 65535, a valid port.
    if (c.Expected < 0)
      EXPECT_FALSE(port.has_value());
    else
      EXPECT_EQ(port, static_cast<unsigned short>(c.Expected));
  }
}

struct Loops {
  explicit Loops(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) all.push_back(std::make_unique<asio::io_context>(1));
  }
  std::vector<std::unique_ptr<asio::io_context>> all;
};

TEST(ListenAddress, EveryLoopGetsASocketOnOnePort) {
  // Declared before the acceptors so that it is destroyed after them: an acceptor still uses its
  // io_context while closing.
  Loops loops(3);
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // Port 0 lets the kernel choose, so the loops share a port only if the one chosen first is
  // reused for the rest.
  ASSERT_EQ(http::openAcceptors("127.0.0.1:0", loops.all, acceptors), "");
  ASSERT_EQ(acceptors.size(), 3u);
  const auto port = acceptors[0]->local_endpoint().port();
  EXPECT_NE(port, 0);
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    EXPECT_EQ(acceptors[i]->local_endpoint().port(), port);
    EXPECT_EQ(&acceptors[i]->get_executor().context(), loops.all[i].get());
  }
}

TEST(ListenAddress, RefusesAPortSomeoneListensOn) {
  // Whether the other socket shares ports or not: a second copy of the
  // service must fail to start, not quietly take half the connections.
  for (bool otherSharesPorts : {false, true}) {
    SCOPED_TRACE(otherSharesPorts);
    asio::io_context io;
    tcp::acceptor other(io, tcp::v4());
    if (otherSharesPorts) {
      int on = 1;
      // SO_REUSEPORT counts only if set before bind, hence the acceptor that is opened but not yet
      // bound.
      ASSERT_EQ(::setsockopt(other.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    }
    other.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    other.listen();
    std::string addr = "127.0.0.1:" + std::to_string(other.local_endpoint().port());
    Loops loops(2);
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::string err = http::openAcceptors(addr, loops.all, acceptors);
    // Only the prefix is compared, as the reason after it is not fixed by this test.
    EXPECT_NE(err.find("listen tcp " + addr + ": bind: "), std::string::npos) << err;
    EXPECT_TRUE(acceptors.empty());
  }
}

TEST(ListenAddress, NamesWhatIsWrongWithTheAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"8443", "listen tcp 8443: missing port in address"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port \"65536\" (a port is a number from 0 to 65535)"},
  };
  for (const auto& [addr, wanted] : cases) {
    Loops loops(1);
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    EXPECT_EQ(http::openAcceptors(addr, loops.all, acceptors), wanted);
  }
}

}  // namespace
