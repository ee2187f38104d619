// Opening the listening socket for an address written as on the command
// line: "host:port", ":port" (every local address), "" (":80").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string_view>

#include "base/error.h"

namespace valdorn::http {

// Binds and listens. An empty host listens on every address, IPv6 and IPv4
// alike where the system allows. A host name listens on its first IPv4
// address, or its first address when it has none. Errors read like
// "listen tcp :8080: bind: address already in use".
std::expected<boost::asio::ip::tcp::acceptor, base::Error> Listen(
    const boost::asio::any_io_executor& ex, std::string_view addr);

}  // namespace valdorn::http
