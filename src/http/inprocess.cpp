// In-process serving over boost::beast::test::stream; see inprocess.h.
#include "http/inprocess.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/session.h"

namespace valdorn::http {

std::string ServeBytesForTest(const Handler& handler, std::string_view raw) {
  namespace test = boost::beast::test;
  asio::io_context ioc;
  test::stream server(ioc.get_executor());
  test::stream client(ioc.get_executor());
  // Once connected, whatever the server writes collects in client, which client.str() returns.
  server.connect(client);
  server.append(raw);
  // Without the remote close, the server would not see the end of input after `raw`.
  server.close_remote();  // the server reads eof after `raw`
  asio::co_spawn(ioc, ServeConnection(server, handler, Timeouts{}, nullptr), asio::detached);
  // Returns when ServeConnection has finished and no work is left, so the bytes read afterwards
  // are complete.
  ioc.run();
  return std::string(client.str());
}

}  // namespace valdorn::http
