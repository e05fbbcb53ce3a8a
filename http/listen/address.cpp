// SPDX-License-Identifier: Apache-2.0
#include "http/listen/address.h"

#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/error_code.hpp>

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Turns a listen address into bound, listening sockets, one per event loop. The text is split and
// its port checked before a socket is opened; then candidate endpoints are tried in order until
// one gets a socket on each loop. A candidate counts only as a whole: if one loop's socket fails,
// those already bound for it are dropped. Failures of parsing, resolving and binding come back as
// text.
std::optional<HostPort> splitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
  // The size check keeps front() and back() off an empty host, as in ":8443". "[]" becomes empty
  // too, and so means every local address.
  if (out.Host.size() >= 2 && out.Host.front() == '[' && out.Host.back() == ']')
    out.Host = out.Host.substr(1, out.Host.size() - 2);
  return out;
}

std::optional<unsigned short> parsePort(std::string_view text) {
  unsigned value = 0;
  // Five digits reach at most 99999, so value can't overflow; "65536" passes the loop and fails
  // the range check after it.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

namespace {

// Writes ec only on failure, so callers must pass it in clear.
void setReusePort(tcp::acceptor& acceptor, error_code& ec) {
  int on = 1;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    ec = error_code(errno, boost::system::system_category());
}

// Opens and binds one socket; `step` names what failed. The first is bound
// without SO_REUSEPORT (see openAcceptors) and takes it before it listens.
void bindOne(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dualStack, bool first, error_code& ec,
             std::string& step) {
  error_code ignored;
  acceptor.open(ep.protocol(), ec);
  if (ec) {
    step = "socket";
    return;
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  // Accepted sockets inherit TCP_NODELAY: replies leave at once.
  acceptor.set_option(tcp::no_delay(true), ignored);
  // Lets the one IPv6 wildcard socket take IPv4 clients as well.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ignored);
  if (!first) setReusePort(acceptor, ec);
  if (!ec) acceptor.bind(ep, ec);
  // Set only after the bind, which had to succeed without sharing; the later sockets can then
  // join.
  if (!ec && first) setReusePort(acceptor, ec);
  if (ec) {
    step = "bind";
    return;
  }
  acceptor.listen(listenBacklog, ec);
  if (ec) step = "listen";
}

// openAcceptors, for loops given by pointer.
std::string openOn(std::string_view addr, const std::vector<asio::io_context*>& loops,
                   std::vector<std::unique_ptr<tcp::acceptor>>& acceptors) {
  const std::string text(addr);
  std::optional<HostPort> hp = splitHostPort(addr);
  if (!hp) return "listen tcp " + text + ": missing port in address";
  std::optional<unsigned short> portNumber = parsePort(hp->Port);
  if (!portNumber)
    return "listen tcp " + text + ": invalid port \"" + hp->Port + "\" (a port is a number from 0 to 65535)";
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (hp->Host.empty()) {
    // Order matters: the IPv4 wildcard is a fallback for when the IPv6 socket can't be had.
    candidates.emplace_back(asio::ip::address_v6::any(), *portNumber);
    candidates.emplace_back(asio::ip::address_v4::any(), *portNumber);
  } else {
    tcp::resolver resolver(*loops[0]);
    auto flags = tcp::resolver::passive | tcp::resolver::address_configured | tcp::resolver::numeric_service;
    auto results = resolver.resolve(hp->Host, hp->Port, flags, ec);
    if (ec) return "listen tcp " + text + ": " + ec.message();
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  // An address that fails to parse or resolve returns before this and leaves the caller's
  // acceptors alone; a failed bind leaves them empty.
  acceptors.clear();
  error_code lastEc;
  std::string step;
  for (const auto& candidate : candidates) {
    bool dualStack = candidate.address().is_v6() && hp->Host.empty();
    auto first = std::make_unique<tcp::acceptor>(*loops[0]);
    bindOne(*first, candidate, dualStack, true, lastEc, step);
    if (lastEc) continue;
    // Port 0 asked the kernel for one: the others join the one it gave.
    tcp::endpoint bound = first->local_endpoint(ec);
    if (ec) bound = candidate;
    acceptors.push_back(std::move(first));
    // Starts at 1 because loops[0] has the first socket; on success acceptors[i] belongs to
    // loops[i].
    for (std::size_t i = 1; i < loops.size() && !lastEc; ++i) {
      auto more = std::make_unique<tcp::acceptor>(*loops[i]);
      bindOne(*more, bound, dualStack, false, lastEc, step);
      if (!lastEc) acceptors.push_back(std::move(more));
    }
    if (!lastEc) return "";
    // Destroying the acceptors closes their sockets, so the next candidate starts with none held.
    acceptors.clear();
  }
  // With several candidates, only the last one's error is reported.
  return "listen tcp " + text + ": " + step + ": " + lastEc.message();
}

}  // namespace

// `loops` must not be empty: its first entry is used unchecked.
std::string openAcceptors(std::string_view addr, const std::vector<std::unique_ptr<asio::io_context>>& loops,
                          std::vector<std::unique_ptr<tcp::acceptor>>& acceptors) {
  std::vector<asio::io_context*> each;
  for (const auto& loop : loops) each.push_back(loop.get());
  return openOn(addr, each, acceptors);
}

std::string openAcceptor(std::string_view addr, asio::io_context& loop, std::unique_ptr<tcp::acceptor>& acceptor) {
  std::vector<std::unique_ptr<tcp::acceptor>> one;
  std::string err = openOn(addr, {&loop}, one);
  // On failure the caller's acceptor stays as it was.
  if (err.empty()) acceptor = std::move(one.front());
  return err;
}

}  // namespace http
