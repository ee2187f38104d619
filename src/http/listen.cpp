// Listening sockets; see listen.h.
#include "http/listen.h"

#include <fmt/core.h>

#include <boost/asio/ip/v6_only.hpp>
#include <optional>
#include <string>

namespace valdorn::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct HostPort {
  std::string host, port;
};

// Splits "host:port", "[v6]:port" and ":port" the way operators expect
// from other servers; the message says what is wrong otherwise.
std::expected<HostPort, std::string> SplitHostPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return std::unexpected("missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') {
      return std::unexpected("missing port in address");
    }
    return HostPort{std::string(addr.substr(1, end - 1)), std::string(addr.substr(end + 2))};
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return std::unexpected("too many colons in address");
  }
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

base::Error ListenError(std::string_view addr, std::string_view op, const error_code& ec) {
  std::string context = fmt::format("listen tcp {}", addr);
  if (!op.empty()) context.append(": ").append(op);
  return base::SystemError(context, "", ec.value());
}

std::expected<tcp::endpoint, base::Error> Resolve(const asio::any_io_executor& ex,
                                                  std::string_view addr, const HostPort& hp) {
  tcp::resolver resolver(ex);
  error_code ec;
  std::string host = hp.host;
  if (host.empty()) {
    // Every address: IPv6 with IPv4 mapped in, unless the system has no IPv6.
    tcp::socket probe(ex);
    probe.open(tcp::v6(), ec);
    host = ec ? "0.0.0.0" : "::";
    ec.clear();
  }
  // An empty port asks the system for a free one, like port 0.
  auto results = resolver.resolve(host, hp.port.empty() ? std::string("0") : hp.port,
                                  tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return std::unexpected(base::Error{
        fmt::format("listen tcp {}: lookup {}: {}", addr, hp.host.empty() ? hp.port : hp.host,
                    ec ? ec.message() : std::string("no such host"))});
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

std::expected<tcp::acceptor, base::Error> Bind(const asio::any_io_executor& ex,
                                               std::string_view addr, const tcp::endpoint& ep,
                                               bool dualStack) {
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return std::unexpected(ListenError(addr, "socket", ec));
  // A restart must not wait for old connections in TIME_WAIT; a port that
  // another process listens on still fails below.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(ep, ec);
  if (ec) return std::unexpected(ListenError(addr, "bind", ec));
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return std::unexpected(ListenError(addr, "listen", ec));
  return acceptor;
}

}  // namespace

std::expected<tcp::acceptor, base::Error> Listen(const asio::any_io_executor& ex,
                                                 std::string_view addr) {
  const std::string full = addr.empty() ? std::string(":80") : std::string(addr);
  auto hp = SplitHostPort(full);
  if (!hp) {
    return std::unexpected(
        base::Error{fmt::format("listen tcp: address {}: {}", full, hp.error())});
  }
  // Numeric ports are checked here: the resolver would wrap 99999 around.
  if (!hp->port.empty() && hp->port.find_first_not_of("0123456789") == std::string::npos &&
      (hp->port.size() > 5 || std::stoul(hp->port) > 65535)) {
    return std::unexpected(base::Error{fmt::format("listen tcp: address {}: invalid port", full)});
  }
  auto ep = Resolve(ex, full, *hp);
  if (!ep) return std::unexpected(ep.error());
  return Bind(ex, full, *ep, hp->host.empty() && ep->address().is_v6());
}

}  // namespace valdorn::http
