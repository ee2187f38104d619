// Turning an endpoint's ResponseWriter into the bytes on the wire, and the
// server's own short answers to requests it cannot route.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "http/message.h"

namespace valdorn::http {

using WireResponse = boost::beast::http::response<boost::beast::http::string_body>;

// How the answer relates to the connection.
struct ResponseContext {
  bool head = false;      // the request was HEAD: headers only
  bool keepAlive = true;  // the connection stays open after this answer
  unsigned version = 11;  // the request's HTTP version
};

// Builds the answer: status line (always HTTP/1.1), the endpoint's headers,
// Date unless the endpoint set one, Content-Length of the body (for HEAD
// the length the body would have had), and "Connection: close" when the
// connection ends ("Connection: keep-alive" for a kept HTTP/1.0 client).
// Statuses 1xx, 204 and 304 carry neither a body nor a Content-Length.
// Takes the writer's headers and body.
WireResponse BuildResponse(ResponseWriter&& w, const ResponseContext& ctx);

// A plain-text answer of the server itself that ends the connection, e.g.
// 400 "400 Bad Request" for a malformed request.
WireResponse ErrorResponse(int status);

// The IMF-fixdate form of a time: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// The reason phrase for a status ("Not Found"), or "status code 599" for
// statuses without a registered one.
std::string ReasonPhrase(int status);

}  // namespace valdorn::http
