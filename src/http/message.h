// Requests and responses as endpoints see them.
//
// The server reads a request's header, routes it, and hands the endpoint a
// Request whose body has not been read yet: the endpoint (in practice the
// body policy in front of every route) decides whether to read it, after
// looking at the declared length. A ResponseWriter collects one answer in
// memory; the server sends it when the endpoint returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace valdorn::http {

namespace asio = boost::asio;

// What ReadBody found.
enum class BodyStatus {
  Ok,        // the whole body is in Body()
  TooLarge,  // the body is longer than the limit given to ReadBody
  Failed,    // reading failed: client gone, read deadline, malformed chunking
};

class Request {
 public:
  virtual ~Request() = default;

  // The method as sent ("GET", "post", ...), compared exactly by endpoints.
  virtual std::string_view Method() const = 0;
  // The request target exactly as sent ("/words/%E5%A4%A7?x=1", "*").
  virtual std::string_view Target() const = 0;
  // The path in decoded form (percent-escapes resolved, "+" kept).
  virtual const std::string& Path() const = 0;
  // The first value of a query parameter, decoded ("+" is a space); nullopt
  // when the parameter is absent.
  virtual std::optional<std::string> Query(std::string_view key) const = 0;
  // The first value of a header (names match without regard to case), ""
  // when absent.
  virtual std::string_view Header(std::string_view name) const = 0;
  // HTTP version as 10 or 11.
  virtual unsigned Version() const = 0;

  // The declared Content-Length, when the request has that header.
  virtual std::optional<uint64_t> ContentLength() const = 0;
  // True when the request carries a body: a Content-Length above zero or
  // chunked transfer coding.
  virtual bool HasBody() const = 0;

  // Reads the whole body into Body(), refusing more than `limit` bytes.
  // Sends "100 Continue" first when the client asked for it, so clients
  // only ever send bodies that are read. Call at most once.
  virtual asio::awaitable<BodyStatus> ReadBody(uint64_t limit) = 0;
  // The body read by ReadBody (empty before).
  virtual const std::string& Body() const = 0;
};

// One answer, kept in memory until the endpoint returns.
class ResponseWriter {
 public:
  // Sets a header, replacing earlier values of the same name.
  void SetHeader(std::string_view name, std::string_view value) { headers_.set(name, value); }
  // Sets the status; only the first call counts. Writing without a status
  // means 200.
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }

  int Status() const { return status_ == 0 ? 200 : status_; }
  const boost::beast::http::fields& Headers() const { return headers_; }
  boost::beast::http::fields& MutableHeaders() { return headers_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }

 private:
  int status_ = 0;
  boost::beast::http::fields headers_;
  std::string body_;
};

// An endpoint: writes one answer for one request. It runs on the server's
// threads; blocking work goes through Offload (offload.h).
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace valdorn::http
