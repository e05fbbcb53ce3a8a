// SPDX-License-Identifier: Apache-2.0
#pragma once
// The listen address: "host:port" parsed, and the listening sockets bound
// to it, one per event loop.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// "host:port" split at its last colon, the brackets of an IPv6 host taken
// off ("[::1]:8443" is "::1" and "8443"). An empty host means every local
// address. Nullopt when there is no colon.
struct HostPort {
  std::string Host;
  std::string Port;
};
std::optional<HostPort> splitHostPort(std::string_view addr);

// A port is a decimal number from 0 to 65535, nothing else: the resolver
// would take a larger one modulo 65536 and bind a port nobody asked for.
std::optional<unsigned short> parsePort(std::string_view text);

// Pending connections the kernel queues on each listening socket (it caps
// this at somaxconn). Past it the kernel drops new SYNs, and the client
// tries again a second later.
inline constexpr int listenBacklog = 4096;

// Binds and listens on `addr`, one socket for each of `loops` (SO_REUSEPORT:
// the kernel spreads new connections over them, and no loop accepts for
// another). The first socket is bound alone before the others join it, so
// that an address some other socket listens on fails here, as with one
// socket, rather than silently splitting its connections with it; port 0
// then also picks one port for all. Returns the error text ("listen tcp
// ADDR: ..."), empty on success.
std::string openAcceptors(std::string_view addr, const std::vector<std::unique_ptr<boost::asio::io_context>>& loops,
                          std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>>& acceptors);
// The same for one socket, on `loop`: a second address served by one loop.
std::string openAcceptor(std::string_view addr, boost::asio::io_context& loop,
                         std::unique_ptr<boost::asio::ip::tcp::acceptor>& acceptor);

}  // namespace http
