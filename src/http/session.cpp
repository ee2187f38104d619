// The connection loop; see session.h.
#include "http/session.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "http/response.h"
#include "http/target.h"

namespace valdorn::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After the last answer on a connection we stop sending and read what the
// client still sends for a moment before closing: closing a socket with
// unread input makes the kernel send a reset, which can destroy the answer
// in the client's receive buffer before the client reads it.
constexpr auto kLinger = 500ms;
constexpr size_t kLingerBytes = 1 << 20;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Deadlines and closing differ between real sockets and in-memory streams.
void SetDeadline(beast::tcp_stream& s, Clock::time_point t) { s.expires_at(t); }
void SetDeadline(beast::test::stream&, Clock::time_point) {}

asio::awaitable<void> CloseStream(beast::tcp_stream& s, bool graceful) {
  error_code ec;
  if (graceful) {
    s.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (!ec) {
      s.expires_after(kLinger);
      std::array<char, 8192> scratch;
      for (size_t total = 0; total < kLingerBytes;) {
        total += co_await s.async_read_some(asio::buffer(scratch),
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
  }
  s.close();
}

// Reads the rest of a request's body until `deadline`. Unlike the stream's
// own expiry, which closes the socket, the timer here only cancels the
// read: the connection stays open for the 400 answer that tells the client
// its body was not read in time.
template <class Parser>
asio::awaitable<error_code> ReadBodyUntil(beast::tcp_stream& s, beast::flat_buffer& buffer,
                                          Parser& parser, Clock::time_point deadline) {
  s.expires_never();
  // The timer shares the connection's strand, so its cancel never runs
  // beside the read it cancels.
  asio::steady_timer timer(s.get_executor(), deadline);
  timer.async_wait([&s](const error_code& ec) {
    if (!ec) s.socket().cancel();
  });
  error_code ec;
  co_await bhttp::async_read(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  co_return ec;
}

template <class Parser>
asio::awaitable<error_code> ReadBodyUntil(beast::test::stream& s, beast::flat_buffer& buffer,
                                          Parser& parser, Clock::time_point) {
  error_code ec;
  co_await bhttp::async_read(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> CloseStream(beast::test::stream& s, bool) {
  s.close();
  co_return;
}

// What became of one request.
enum class Outcome {
  KeepAlive,  // answered; the connection serves the next request
  Close,      // answered; close after letting the client read the answer
  Abort,      // nothing more can be said: close at once
};

// The status for a failed header read, or 0 when the connection should
// just be closed (client gone, deadline, shutdown).
int StatusForHeaderError(const error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  // The parser knows HTTP/1.0 and HTTP/1.1 only.
  if (ec == bhttp::error::bad_version) return 505;
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return 0;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  return 400;
}

template <class Stream>
class Session;

using DecodedTarget = Target;

// The Request endpoints see, over the connection's parser. The body stays
// unread in the connection until ReadBody.
template <class Stream>
class ConnRequest final : public Request {
 public:
  explicit ConnRequest(Session<Stream>& s) : session_(s) {
    parser_.header_limit(kMaxHeaderBytes);
    // Declared lengths are judged by ReadBody and the endpoints, not while
    // reading the header.
    parser_.body_limit(boost::none);
  }

  bhttp::request_parser<bhttp::string_body>& Parser() { return parser_; }
  const bhttp::request<bhttp::string_body>& Message() const { return parser_.get(); }

  // Called once the header is in: the decoded target and the expectation.
  void Init(DecodedTarget target, bool expectContinue) {
    target_ = std::move(target);
    expectContinue_ = expectContinue;
  }

  std::string_view Method() const override { return Message().method_string(); }
  std::string_view Target() const override { return Message().target(); }
  const std::string& Path() const override { return target_.path; }
  std::optional<std::string> Query(std::string_view key) const override {
    return QueryValue(target_.query, key);
  }
  std::string_view Header(std::string_view name) const override {
    auto it = Message().find(name);
    return it == Message().end() ? std::string_view() : std::string_view(it->value());
  }
  unsigned Version() const override { return Message().version() >= 11 ? 11 : 10; }
  std::optional<uint64_t> ContentLength() const override {
    auto n = parser_.content_length();
    if (!n || parser_.chunked()) return std::nullopt;
    return *n;
  }
  bool HasBody() const override { return parser_.chunked() || ContentLength().value_or(0) > 0; }
  asio::awaitable<BodyStatus> ReadBody(uint64_t limit) override;
  const std::string& Body() const override { return body_; }

  // True when nothing of the request is left unread on the connection.
  bool Consumed() const { return !HasBody() || status_ == BodyStatus::Ok; }

 private:
  Session<Stream>& session_;
  bhttp::request_parser<bhttp::string_body> parser_;
  DecodedTarget target_;
  bool expectContinue_ = false;
  bool readCalled_ = false;
  BodyStatus status_ = BodyStatus::Failed;
  std::string body_;
};

template <class Stream>
class Session {
 public:
  Session(Stream& stream, const Handler& handler, Timeouts timeouts, ConnectionWatch* watch)
      : stream_(stream), handler_(handler), timeouts_(timeouts), watch_(watch) {}

  asio::awaitable<void> Run();

 private:
  friend class ConnRequest<Stream>;

  bool Closing() const { return watch_ != nullptr && watch_->closing->load(); }
  asio::awaitable<bool> WaitForRequest(Clock::time_point deadline);
  asio::awaitable<Outcome> ServeRequest();
  // Checks what the header alone says; 0 when the request may be served.
  int Vet(const ConnRequest<Stream>& r, bool& expectContinue) const;
  asio::awaitable<bool> Write(WireResponse& res);
  asio::awaitable<Outcome> Refuse(int status);

  Stream& stream_;
  // Bodies go from here into their string as they are parsed, so beyond a
  // header only protocol metadata (chunk sizes and extensions, trailers)
  // could fill it; the cap keeps an endless chunk line from growing it
  // until the read deadline.
  beast::flat_buffer buffer_{kMaxHeaderBytes + (64 << 10)};
  const Handler& handler_;
  const Timeouts timeouts_;
  ConnectionWatch* const watch_;
  Clock::time_point readDeadline_;
};

template <class Stream>
asio::awaitable<void> Session<Stream>::Run() {
  // The first request must arrive whole within the read timeout of the
  // connection's start; later ones may be awaited for the idle timeout.
  readDeadline_ = Clock::now() + timeouts_.read;
  bool first = true;
  bool graceful = false;
  for (;;) {
    if (buffer_.size() == 0) {
      const auto wait = first ? readDeadline_ : Clock::now() + timeouts_.idle;
      if (!co_await WaitForRequest(wait)) break;
    }
    if (!first) readDeadline_ = Clock::now() + timeouts_.read;
    first = false;
    const Outcome o = co_await ServeRequest();
    if (o == Outcome::KeepAlive) continue;
    graceful = o == Outcome::Close;
    break;
  }
  co_await CloseStream(stream_, graceful);
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::WaitForRequest(Clock::time_point deadline) {
  if (watch_ != nullptr) {
    if (Closing()) co_return false;
    watch_->idle = true;  // from here on a shutdown may cancel the read
  }
  SetDeadline(stream_, deadline);
  error_code ec;
  const size_t n = co_await stream_.async_read_some(buffer_.prepare(4096),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  if (watch_ != nullptr) watch_->idle = false;
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

template <class Stream>
int Session<Stream>::Vet(const ConnRequest<Stream>& r, bool& expectContinue) const {
  const auto& m = r.Message();
  if (m.version() / 10 != 1) return 505;
  // HTTP/1.1 requires exactly one Host; a request with two is ambiguous.
  const size_t hosts = m.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && m.version() >= 11 && r.Method() != "CONNECT")) return 400;
  // Only plain chunking is understood; anything else would leave the body
  // length unknown. Both a length and chunking is a smuggling attempt.
  if (m.find(bhttp::field::transfer_encoding) != m.end()) {
    if (!beast::iequals(m[bhttp::field::transfer_encoding], "chunked")) return 501;
    if (m.find(bhttp::field::content_length) != m.end()) return 400;
  }
  expectContinue = false;
  const std::string_view expect = m[bhttp::field::expect];
  if (bhttp::token_list(expect).exists("100-continue")) {
    expectContinue = m.version() >= 11 && r.HasBody();
  } else if (!expect.empty()) {
    return 417;
  }
  return 0;
}

template <class Stream>
asio::awaitable<Outcome> Session<Stream>::ServeRequest() {
  ConnRequest<Stream> request(*this);
  SetDeadline(stream_, readDeadline_);
  error_code ec;
  co_await bhttp::async_read_header(stream_, buffer_, request.Parser(),
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    const int status = StatusForHeaderError(ec);
    if (status == 0) co_return Outcome::Abort;
    co_return co_await Refuse(status);
  }
  bool expectContinue = false;
  if (const int status = Vet(request, expectContinue); status != 0) {
    co_return co_await Refuse(status);
  }
  auto target = ParseTarget(request.Method(), request.Target());
  if (!target) co_return co_await Refuse(400);
  request.Init(std::move(*target), expectContinue);

  ResponseWriter w;
  try {
    co_await handler_(w, request);
  } catch (const std::exception& e) {
    base::Logf("http: 处理请求 {} {} 时发生异常: {}", request.Method(), base::Quote(request.Path()),
               e.what());
    co_return Outcome::Abort;
  } catch (...) {
    base::Logf("http: 处理请求 {} {} 时发生未知异常", request.Method(),
               base::Quote(request.Path()));
    co_return Outcome::Abort;
  }
  const bool handlerCloses =
      bhttp::token_list(w.Headers()[bhttp::field::connection]).exists("close");
  // A body left (partly) unread would be taken for the next request.
  const bool keep =
      request.Message().keep_alive() && request.Consumed() && !handlerCloses && !Closing();
  ResponseContext ctx{request.Method() == "HEAD", keep, request.Message().version()};
  WireResponse res = BuildResponse(std::move(w), ctx);
  if (!co_await Write(res)) co_return Outcome::Abort;
  co_return keep ? Outcome::KeepAlive : Outcome::Close;
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::Write(WireResponse& res) {
  SetDeadline(stream_, Clock::now() + timeouts_.write);
  error_code ec;
  co_await bhttp::async_write(stream_, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

template <class Stream>
asio::awaitable<Outcome> Session<Stream>::Refuse(int status) {
  WireResponse res = ErrorResponse(status);
  co_return co_await Write(res) ? Outcome::Close : Outcome::Abort;
}

template <class Stream>
asio::awaitable<BodyStatus> ConnRequest<Stream>::ReadBody(uint64_t limit) {
  if (readCalled_) co_return status_;
  readCalled_ = true;
  if (!HasBody()) co_return status_ = BodyStatus::Ok;
  // Refused unread; without a "100 Continue" a waiting client never sends it.
  if (ContentLength().value_or(0) > limit) co_return status_ = BodyStatus::TooLarge;
  error_code ec;
  if (expectContinue_) {
    SetDeadline(session_.stream_, Clock::now() + session_.timeouts_.write);
    co_await asio::async_write(session_.stream_, asio::buffer(kContinue),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return status_ = BodyStatus::Failed;
  }
  // The body is read under the request's read deadline, which started with
  // its first byte.
  parser_.body_limit(limit);
  ec = co_await ReadBodyUntil(session_.stream_, session_.buffer_, parser_, session_.readDeadline_);
  if (ec == bhttp::error::body_limit) co_return status_ = BodyStatus::TooLarge;
  if (ec) co_return status_ = BodyStatus::Failed;
  body_ = std::move(parser_.get().body());
  co_return status_ = BodyStatus::Ok;
}

}  // namespace

template <class Stream>
asio::awaitable<void> ServeConnection(Stream& stream, const Handler& handler, Timeouts timeouts,
                                      ConnectionWatch* watch) {
  Session<Stream> session(stream, handler, timeouts, watch);
  try {
    co_await session.Run();
  } catch (const std::exception& e) {
    // Allocation failures and the like: lose this connection, not the server.
    base::Logf("http: 连接异常结束: {}", e.what());
  }
}

template asio::awaitable<void> ServeConnection<beast::tcp_stream>(beast::tcp_stream&,
                                                                  const Handler&, Timeouts,
                                                                  ConnectionWatch*);
template asio::awaitable<void> ServeConnection<beast::test::stream>(beast::test::stream&,
                                                                    const Handler&, Timeouts,
                                                                    ConnectionWatch*);

}  // namespace valdorn::http
