// Offload must run the work on the worker and bring the coroutine back to
// its own executor; otherwise checks would queue behind edits, or an
// endpoint would go on running on the worker pool.
#include "http/offload.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <stdexcept>
#include <thread>

namespace valdorn::http {
namespace {

namespace asio = boost::asio;

TEST(OffloadTest, RunsOnWorkerAndResumesOnCallerExecutor) {
  asio::io_context home;
  asio::thread_pool worker(1);
  auto strand = asio::make_strand(home);
  std::thread::id homeThread, workThread, beforeThread, afterThread;
  bool afterOnStrand = false;
  int result = 0;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        beforeThread = std::this_thread::get_id();
        result = co_await Offload(worker.get_executor(), [&] {
          workThread = std::this_thread::get_id();
          return 42;
        });
        afterThread = std::this_thread::get_id();
        afterOnStrand = strand.running_in_this_thread();
      },
      asio::detached);
  std::thread runner([&] {
    homeThread = std::this_thread::get_id();
    home.run();
  });
  runner.join();
  worker.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(beforeThread, homeThread);
  EXPECT_NE(workThread, homeThread);
  EXPECT_NE(workThread, std::thread::id());
  EXPECT_EQ(afterThread, homeThread);
  EXPECT_TRUE(afterOnStrand);
}

// While the work runs, the caller's executor keeps serving others.
TEST(OffloadTest, CallerExecutorStaysFreeWhileWorkRuns) {
  asio::io_context home;
  asio::thread_pool worker(1);
  std::atomic<bool> otherRan{false};
  bool sawOtherDuringWork = false;
  asio::co_spawn(
      home,
      [&]() -> asio::awaitable<void> {
        co_await Offload(worker.get_executor(), [&] {
          // Wait (bounded) for the home thread to run the other handler.
          for (int i = 0; i < 2000 && !otherRan.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          sawOtherDuringWork = otherRan.load();
        });
      },
      asio::detached);
  asio::post(home, [&] { otherRan = true; });
  home.run();
  worker.join();
  EXPECT_TRUE(sawOtherDuringWork);
}

TEST(OffloadTest, ExceptionArrivesOnCallerExecutor) {
  asio::io_context home;
  asio::thread_pool worker(1);
  std::thread::id homeThread = std::this_thread::get_id(), caughtThread;
  std::string what;
  asio::co_spawn(
      home,
      [&]() -> asio::awaitable<void> {
        try {
          co_await Offload(worker.get_executor(),
                           []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          what = e.what();
          caughtThread = std::this_thread::get_id();
        }
      },
      asio::detached);
  home.run();
  worker.join();
  EXPECT_EQ(what, "boom");
  EXPECT_EQ(caughtThread, homeThread);
}

}  // namespace
}  // namespace valdorn::http
