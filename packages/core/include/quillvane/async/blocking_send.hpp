#pragma once
// A waiting send into a loop's channel from an OS thread outside the
// runtime (a reader that blocks on the terminal or on standard input):
//
//   boost::asio::io_context context;   // the thread's own, used by it alone
//   while (auto line = read_line())
//     if (!async::send_blocking(context, lines, std::move(*line))) break;  // the loop is gone
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <quillvane/async/channel.hpp>

namespace quillvane::async {

namespace blocking_send_detail {

using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

template <class T>
boost::asio::awaitable<void> send_one(Sender<T>& channel, T value, bool* sent, Work* work) {
  *sent = co_await channel.send(std::move(value));
  work->reset();
}

}  // namespace blocking_send_detail

// Sends `value` on the thread's own `context` and returns once the send has
// completed, so the thread waits while the channel is full. False: the
// channel is closed (its receiver is gone).
template <class T>
bool send_blocking(boost::asio::io_context& context, Sender<T>& channel, T value) {
  bool sent = false;
  blocking_send_detail::Work work = boost::asio::make_work_guard(context);
  // Not left behind: run() below returns once the send has ended.
  boost::asio::co_spawn(context, blocking_send_detail::send_one(channel, std::move(value), &sent, &work),
                        boost::asio::detached);
  context.run();
  context.restart();
  return sent;
}

}  // namespace quillvane::async
