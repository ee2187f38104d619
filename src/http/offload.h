// Moving blocking work off the threads that serve requests.
//
// Edits, reloads and listings take the word store's lock and may rebuild a
// large automaton; checks must never queue behind them. Offload runs such
// work on a separate executor and resumes the calling coroutine on its own
// executor when it is done.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace valdorn::http {

// Runs fn() on `worker` and returns its result to the calling coroutine.
// fn must not throw.
template <typename Executor, typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> Offload(Executor worker, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto home = co_await asio::this_coro::executor;
  // Hop to the worker, run, hop back. Each post completes through the
  // executor it was bound to, so the coroutine body runs there.
  co_await asio::post(asio::bind_executor(worker, asio::use_awaitable));
  if constexpr (std::is_void_v<R>) {
    fn();
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  } else {
    R result = fn();
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    co_return result;
  }
}

}  // namespace valdorn::http
