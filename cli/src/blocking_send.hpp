#pragma once
// A waiting send into a loop's channel from an OS thread outside the
// runtime (the key reader, the standard-input reader).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <quillvane/async/channel.hpp>

namespace tallowmere_cli {

namespace blocking_send_detail {

using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

template <class T>
boost::asio::awaitable<void> send_one(quillvane::async::Sender<T>& channel, T value, bool* sent, Work* work) {
  *sent = co_await channel.send(std::move(value));
  work->reset();
}

}  // namespace blocking_send_detail

// Sends `value` on the thread's own `context` and returns once the send has
// completed, so the thread waits while the channel is full. False: the
// channel is closed (the loop is gone).
template <class T>
bool send_blocking(boost::asio::io_context& context, quillvane::async::Sender<T>& channel, T value) {
  bool sent = false;
  blocking_send_detail::Work work = boost::asio::make_work_guard(context);
  // Not left behind: run() below returns once the send has ended.
  boost::asio::co_spawn(context, blocking_send_detail::send_one(channel, std::move(value), &sent, &work),
                        boost::asio::detached);
  context.run();
  context.restart();
  return sent;
}

}  // namespace tallowmere_cli
