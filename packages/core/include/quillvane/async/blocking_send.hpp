#pragma once
// A waiting send into a loop's channel from an OS thread outside the
// runtime (a reader that blocks on the terminal or on standard input):
//
//   async::BlockingSender<Line> lines(std::move(tx));   // used by one thread
//   while (auto line = read_line())
//     if (!lines.send(std::move(*line))) break;  // the loop is gone, or the owner stopped it
//
// The thread's owner may `stop()` it from any other thread: a send that
// waits for room then gives up, and every later one fails at once, so that
// the owner can join the thread even while the loop no longer reads.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/channel.hpp>
#include <quillvane/async/race.hpp>

namespace quillvane::async {

template <class T>
class BlockingSender {
 public:
  explicit BlockingSender(Sender<T> channel) : state_(std::make_shared<State>(std::move(channel))) {}

  // Sends `value` and returns once the send has completed, so the thread
  // waits while the channel is full. False: the channel is closed (its
  // receiver is gone) or the sender was stopped. Only from the one thread
  // that sends.
  bool send(T value) {
    State& state = *state_;
    if (state.stop.is_cancelled()) return false;
    bool sent = false;
    Work work = boost::asio::make_work_guard(state.context);
    boost::asio::co_spawn(state.context, send_one(state, std::move(value), &sent, &work), boost::asio::detached);
    state.context.run();
    state.context.restart();
    return sent;
  }

  // Lets go of the channel: its receiver sees the end once it has taken
  // what was sent (copies of this sender no longer hold it open). Only from
  // the thread that sends.
  void close() { state_->channel = Sender<T>(); }

  // From any thread: ends a send that waits, and makes every later one fail.
  void stop() const { state_->stop.cancel(); }

 private:
  using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  struct State {
    explicit State(Sender<T> tx) : channel(std::move(tx)) {}
    boost::asio::io_context context{1};
    Sender<T> channel;
    CancelToken stop;
  };

  // The send, raced against the stop: a stop that comes first wins before
  // the send starts, one that comes while it waits ends the wait.
  static boost::asio::awaitable<void> send_one(State& state, T value, bool* sent, Work* work) {
    Raced<bool> got = co_await race(state.channel.send(std::move(value)), std::nullopt, state.stop);
    *sent = got.winner == RaceWinner::Operation && got.value.value_or(false);
    work->reset();
  }

  std::shared_ptr<State> state_;
};

}  // namespace quillvane::async
