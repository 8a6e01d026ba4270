#pragma once
// Running a test's coroutine, and waiting inside it for a condition that
// other tasks bring about.
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace quillvane::testing {

// Runs `task` to its end on a single-threaded context of its own.
template <class T>
T run_one(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  context.run();
  return result.get();
}

// Lets every other ready task of the context run once.
inline boost::asio::awaitable<void> yield_now() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// True once `ready()` holds, checked after each yield and then every
// millisecond; false when `timeout` passes first.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> ready,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int yields = 0; !ready(); ++yields) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    if (yields < 100) {
      co_await yield_now();
    } else {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  co_return true;
}

}  // namespace quillvane::testing

// ASSERT_TRUE for the body of a coroutine that returns nothing (gtest's own
// assertions `return`, which a coroutine cannot).
#define CO_ASSERT_TRUE(condition)                         \
  if (!(condition)) {                                     \
    ADD_FAILURE() << "Expected true: " #condition;        \
    co_return;                                            \
  }
