// One HTTP/1.1 connection: the loop that reads requests, hands them to the
// handler and writes the answers, with the read, write and idle deadlines.
//
// The same code serves real TCP connections (boost::beast::tcp_stream) and
// in-memory streams (boost::beast::test::stream, for tests and fuzzing,
// where deadlines do not apply). A connection runs as one coroutine; all of
// its work, including ReadBody called by endpoints, happens on that
// coroutine's executor, which for TCP connections is a strand.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "http/message.h"

namespace valdorn::http {

struct Timeouts {
  std::chrono::milliseconds read{5000};    // first byte of a request → end of its body
  std::chrono::milliseconds write{10000};  // writing one answer
  std::chrono::milliseconds idle{60000};   // kept-alive wait for the next request
};

// What a server shares with each of its connections so that a shutdown can
// reach them. `closing` is set once by the server; `idle` is true while the
// connection waits for the first byte of a request, and is read and written
// only on the connection's executor.
struct ConnectionWatch {
  const std::atomic<bool>* closing = nullptr;
  bool idle = false;
};

// The largest request header accepted (request line and fields); a larger
// one is answered 431 and the connection closed.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// Serves requests on `stream` until the client leaves, a deadline passes,
// an answer says "Connection: close", or the server closes; then closes the
// stream. `watch` may be null (no server around it). Never throws.
template <class Stream>
asio::awaitable<void> ServeConnection(Stream& stream, const Handler& handler, Timeouts timeouts,
                                      ConnectionWatch* watch);

}  // namespace valdorn::http
