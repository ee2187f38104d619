// Shared by the HTTP tests: a route table of test endpoints, a server
// running on 127.0.0.1 in a thread, and a raw-socket client that sends
// exactly the bytes a test writes (no client library tidying them).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"

namespace valdorn::http::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline uint64_t QueryNumber(const Request& r, std::string_view key, uint64_t fallback) {
  auto v = r.Query(key);
  uint64_t n = 0;
  if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc()) return fallback;
  return n;
}

// /hello: a fixed answer; /echo?limit=N: reads the body and says what came
// of it; /noread: answers without reading the body; /sleep?ms=N: answers
// after a pause; /big?n=N: an answer of N bytes; /throw: throws.
inline Router TestRouter() {
  Router r;
  r.Handle("/hello", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write("hello");
    co_return;
  });
  r.Handle("/echo", [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    switch (co_await req.ReadBody(QueryNumber(req, "limit", 1 << 20))) {
      case BodyStatus::Ok:
        w.Write("body:" + req.Body());
        break;
      case BodyStatus::TooLarge:
        w.WriteHeader(413);
        w.Write("too large");
        break;
      case BodyStatus::Failed:
        w.WriteHeader(400);
        w.Write("failed");
        break;
    }
  });
  r.Handle("/noread", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.Write("not read");
    co_return;
  });
  r.Handle("/sleep", [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(QueryNumber(req, "ms", 100)));
    co_await t.async_wait(asio::use_awaitable);
    w.Write("slept");
  });
  r.Handle("/big", [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    w.Write(std::string(QueryNumber(req, "n", 1000), 'x'));
    co_return;
  });
  r.Handle("/throw", [](ResponseWriter&, Request&) -> asio::awaitable<void> {
    throw std::runtime_error("endpoint failed");
    co_return;
  });
  return r;
}

inline Handler TestHandler() {
  auto router = std::make_shared<Router>(TestRouter());
  return [router](ResponseWriter& w, Request& r) { return router->Serve(w, r); };
}

// Short deadlines so that deadline tests stay fast.
inline ServerConfig TestConfig() {
  ServerConfig c;
  c.addr = "127.0.0.1:0";
  c.readTimeout = 300ms;
  c.writeTimeout = 300ms;
  c.idleTimeout = 400ms;
  c.threads = 2;
  return c;
}

// A server serving TestHandler in a thread; shut down when it goes.
class RunningServer {
 public:
  explicit RunningServer(ServerConfig config = TestConfig(), Handler handler = TestHandler())
      : server_(std::move(config), std::move(handler)) {
    thread_ = std::thread([this] { result_ = server_.ListenAndServe(); });
    for (int i = 0; i < 500 && server_.BoundPort() == 0 && !done(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~RunningServer() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + 2s);
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return result_.has_value(); }
  Server& server() { return server_; }
  unsigned short port() const { return server_.BoundPort(); }
  // Waits for ListenAndServe to return and gives its result.
  std::expected<void, base::Error> Wait() {
    thread_.join();
    return *result_;
  }

 private:
  Server server_;
  std::optional<std::expected<void, base::Error>> result_;
  std::thread thread_;
};

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// A blocking TCP client; every read gives up after `timeout`.
class RawClient {
 public:
  explicit RawClient(unsigned short port, std::chrono::milliseconds timeout = 3000ms,
                     int rcvbuf = 0)
      : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    connectErrno_ = connected_ ? 0 : errno;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int connectErrno() const { return connectErrno_; }
  int fd() const { return fd_; }

  // Sends everything; false when the server has closed or reset.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response (HEAD answers: pass head = true, no body follows).
  std::optional<RawResponse> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    RawResponse r;
    std::string header = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (header.size() < 12 || header.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    r.status = std::stoi(header.substr(9, 3));
    size_t pos = header.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = header.find("\r\n", pos + 2);
      std::string line =
          header.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next;
    }
    size_t length = head || r.status < 200 ? 0 : std::stoul("0" + r.Header("content-length"));
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closes (or resets) the connection within `within`
  // and sends nothing more before that.
  bool WaitClosed(std::chrono::milliseconds within = 2000ms) {
    const auto saved = timeout_;
    timeout_ = within;
    const size_t before = buf_.size();
    bool more = true;
    while (more) more = Fill();
    timeout_ = saved;
    return lastReadEnded_ && buf_.size() == before;
  }

  // Reads until the connection ends or `within` passes; returns the count.
  size_t Drain(std::chrono::milliseconds within) {
    const auto saved = timeout_;
    timeout_ = within;
    size_t total = buf_.size();
    buf_.clear();
    while (Fill()) {
      total += buf_.size();
      buf_.clear();
    }
    timeout_ = saved;
    return total;
  }

 private:
  // Appends what arrives; false on end of stream, reset or timeout.
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    lastReadEnded_ = false;
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      lastReadEnded_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  int connectErrno_ = 0;
  std::chrono::milliseconds timeout_;
  std::string buf_;
  bool lastReadEnded_ = false;
};

inline std::string Get(std::string_view path, std::string_view extra = "") {
  return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
         "\r\n";
}

}  // namespace valdorn::http::testing
