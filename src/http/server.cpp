// The listener, the connection registry and graceful shutdown; see
// server.h. Connections themselves are served by session.cpp.
#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "base/duration.h"
#include "base/log.h"
#include "http/listen.h"
#include "http/session.h"

namespace valdorn::http {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::string_view kServerClosed = "http: Server closed";
constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// Accept errors after which the listener cannot recover; every other one
// (descriptor limit, memory, a connection reset while queued) passes.
bool IsPermanentAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

void LogSpawnFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    base::Logf("http: 协程异常结束: {}", ex.what());
  } catch (...) {
    base::Log("http: 协程异常结束");
  }
}

// One live connection as the server sees it.
struct Conn {
  explicit Conn(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  ConnectionWatch watch;                // watch.idle: on strand
  beast::tcp_stream* stream = nullptr;  // on strand; null once the session ended
};

}  // namespace

struct Server::Impl {
  Impl(ServerConfig c, Handler h)
      : config(std::move(c)),
        handler(std::move(h)),
        timeouts{config.readTimeout, config.writeTimeout, config.idleTimeout} {
    ioc = std::make_unique<asio::io_context>(static_cast<int>(std::max(1u, config.threads)));
  }
  ~Impl() {
    // ListenAndServe has returned (see server.h).
    ioc->stop();
    acceptor.reset();
    acceptorStrand.reset();
    if (abandoned.load()) {
      // Requests cut off at the shutdown deadline may still be running on
      // another executor and will post back into the io_context when done;
      // it must stay valid for them. The process is ending anyway.
#if defined(__SANITIZE_ADDRESS__)
      __lsan_ignore_object(ioc.get());  // an intended leak, and what it holds
#endif
      (void)ioc.release();
      return;
    }
    // Pending coroutines die with the io_context; the registry they
    // deregister from is still here.
    ioc.reset();
  }

  std::expected<void, base::Error> ListenAndServe();
  std::expected<void, base::Error> Shutdown(std::chrono::steady_clock::time_point deadline);

  asio::awaitable<void> AcceptLoop();
  void StartConnection(tcp::socket socket);
  asio::awaitable<void> RunConnection(std::shared_ptr<Conn> conn, tcp::socket socket);
  void Remove(const std::shared_ptr<Conn>& conn);
  void RunIoContext();

  const ServerConfig config;
  const Handler handler;
  const Timeouts timeouts;

  std::atomic<bool> closing{false};
  std::atomic<bool> abandoned{false};  // a shutdown gave up at its deadline
  std::atomic<unsigned short> port{0};
  std::string listenAddr;  // set before the accept loop starts, for its log lines

  enum class State { New, Binding, Serving, Done };
  std::mutex mu;
  std::condition_variable drained;                  // signalled when conns empties
  State state = State::New;                         // guarded by mu
  std::unordered_set<std::shared_ptr<Conn>> conns;  // guarded by mu
  std::optional<base::Error> serveError;            // guarded by mu

  // Declared last so that they go first: the io_context destroys suspended
  // coroutines, which still deregister from `conns`.
  std::unique_ptr<asio::io_context> ioc;
  std::optional<asio::strand<asio::io_context::executor_type>> acceptorStrand;
  std::optional<tcp::acceptor> acceptor;  // used on acceptorStrand once serving
};

void Server::Impl::RunIoContext() {
  for (;;) {
    try {
      ioc->run();
      return;
    } catch (const std::exception& e) {
      base::Logf("http: 事件循环异常: {}", e.what());
    }
  }
}

std::expected<void, base::Error> Server::Impl::ListenAndServe() {
  {
    std::lock_guard lock(mu);
    if (closing.load() || state != State::New) {
      return std::unexpected(base::Error{std::string(kServerClosed)});
    }
    state = State::Binding;
  }
  auto listener = Listen(ioc->get_executor(), config.addr);
  {
    std::lock_guard lock(mu);
    if (!listener) {
      state = State::Done;
      return std::unexpected(listener.error());
    }
    if (closing.load()) {
      state = State::Done;
      return std::unexpected(base::Error{std::string(kServerClosed)});
    }
    acceptorStrand.emplace(asio::make_strand(*ioc));
    acceptor.emplace(std::move(*listener));
    error_code ec;
    const tcp::endpoint local = acceptor->local_endpoint(ec);
    port = local.port();
    listenAddr = local.address().is_v6()
                     ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                     : fmt::format("{}:{}", local.address().to_string(), local.port());
    state = State::Serving;
  }
  asio::co_spawn(*acceptorStrand, AcceptLoop(), LogSpawnFailure);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < std::max(1u, config.threads); ++i) {
    pool.emplace_back([this] { RunIoContext(); });
  }
  RunIoContext();
  for (auto& t : pool) t.join();
  std::lock_guard lock(mu);
  state = State::Done;
  if (serveError) return std::unexpected(*serveError);
  return std::unexpected(base::Error{std::string(kServerClosed)});
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::chrono::milliseconds backoff{0};
  while (!closing.load()) {
    tcp::socket socket(asio::make_strand(*ioc));
    error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (closing.load()) break;
    if (ec == asio::error::operation_aborted) break;
    if (ec && IsPermanentAcceptError(ec)) {
      std::lock_guard lock(mu);
      serveError = base::SystemError(fmt::format("accept tcp {}", listenAddr), "", ec.value());
      ioc->stop();
      break;
    }
    if (ec) {
      // Out of descriptors or memory: retrying at once would spin a core.
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      base::Logf(
          "http: 接受连接失败: {}; {} 后重试",
          base::SystemError(fmt::format("accept tcp {}", listenAddr), "", ec.value()).message,
          base::FormatDuration(backoff));
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = 0ms;
    socket.set_option(tcp::no_delay(true), ec);
    StartConnection(std::move(socket));
  }
}

void Server::Impl::StartConnection(tcp::socket socket) {
  auto conn = std::make_shared<Conn>(socket.get_executor());
  conn->watch.closing = &closing;
  {
    std::lock_guard lock(mu);
    conns.insert(conn);
  }
  auto ex = conn->strand;
  asio::co_spawn(ex, RunConnection(std::move(conn), std::move(socket)), LogSpawnFailure);
}

asio::awaitable<void> Server::Impl::RunConnection(std::shared_ptr<Conn> conn, tcp::socket socket) {
  // Deregisters also when the coroutine is destroyed unfinished.
  struct Leave {
    Impl* impl;
    std::shared_ptr<Conn> conn;
    ~Leave() {
      conn->stream = nullptr;
      impl->Remove(conn);
    }
  } leave{this, conn};
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  co_await ServeConnection(stream, handler, timeouts, &conn->watch);
}

void Server::Impl::Remove(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu);
  conns.erase(conn);
  if (conns.empty()) drained.notify_all();
}

std::expected<void, base::Error> Server::Impl::Shutdown(
    std::chrono::steady_clock::time_point deadline) {
  closing.store(true);
  {
    std::lock_guard lock(mu);
    // Not serving (yet, or any more): ListenAndServe sees `closing`.
    if (state != State::Serving) return {};
  }
  // New connections are refused from here on.
  auto closed = std::make_shared<std::promise<void>>();
  auto closedFuture = closed->get_future();
  asio::post(*acceptorStrand, [this, closed] {
    error_code ec;
    acceptor->close(ec);
    closed->set_value();
  });
  bool inTime = closedFuture.wait_until(deadline) == std::future_status::ready;
  // Connections waiting for a request are closed now; the others close
  // after their current answer, which carries "Connection: close".
  std::vector<std::shared_ptr<Conn>> snapshot;
  {
    std::lock_guard lock(mu);
    snapshot.assign(conns.begin(), conns.end());
  }
  for (auto& c : snapshot) {
    asio::post(c->strand, [c] {
      if (c->watch.idle && c->stream != nullptr) c->stream->cancel();
    });
  }
  if (inTime) {
    std::unique_lock lock(mu);
    inTime = drained.wait_until(lock, deadline, [this] { return conns.empty(); });
  }
  // Whatever still runs is abandoned; ListenAndServe returns.
  if (!inTime) abandoned.store(true);
  ioc->stop();
  if (!inTime) return std::unexpected(base::Error{std::string(kDeadlineExceeded)});
  return {};
}

Server::Server(ServerConfig config, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(handler))) {}

Server::~Server() = default;

std::expected<void, base::Error> Server::ListenAndServe() { return impl_->ListenAndServe(); }

std::expected<void, base::Error> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

unsigned short Server::BoundPort() const { return impl_->port.load(); }

bool IsServerClosed(const base::Error& e) { return e.message == kServerClosed; }

}  // namespace valdorn::http
