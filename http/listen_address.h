// SPDX-License-Identifier: Apache-2.0
#pragma once
// Opening a listening socket on an address as the settings name it.

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace http {

// Opens, binds and listens on `addr` ("host:port", empty host for every
// local address, "[v6]:port" for an IPv6 literal). "" on success, else one
// line naming the address and what failed ("listen tcp ADDR: bind: ...").
std::string openAcceptor(boost::asio::ip::tcp::acceptor& acceptor, std::string_view addr);

}  // namespace http
