// Moving blocking work off the threads that serve requests.
//
// Edits, reloads and listings take the word store's lock and may rebuild a
// large automaton; checks must never queue behind them. Offload runs such
// work on a separate executor and resumes the calling coroutine on its own
// executor when it is done.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace valdorn::http {

// Runs fn() on `worker` and returns its result to the calling coroutine,
// which continues on its own executor (for a connection: its strand), never
// on the worker. An exception thrown by fn is rethrown in the caller, on
// the caller's executor. While fn runs the caller's executor is free to
// serve other connections.
//
// How it works: a coroutine continues on whatever thread completes the
// operation it awaits. The first post completes on `worker`, so the
// coroutine body (fn) runs there; the second completes on the caller's
// executor and brings the coroutine back.
template <typename Executor, typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> Offload(Executor worker, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(worker, asio::use_awaitable));
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    try {
      result.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace valdorn::http
