#include "async/stall.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quillvane::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Returns once the operation has waited on its peer for `limit` with no byte
// moved. A wait of its own (its disk, its source) starts the count anew.
asio::awaitable<void> stall_watch(const TransferProgress& progress, Clock::duration limit,
                                  std::move_only_function<void()>* on_stall, const bool* op_done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::duration period = stall_check_period(limit);
  std::uint64_t seen = progress.bytes();
  Clock::time_point quiet_since = Clock::now();
  for (;;) {
    timer.expires_after(period);
    // Cancelled once the operation has ended: the watch then ends quietly,
    // without the exception whose unwinding cost every upload. Cancelled
    // with the operation, from outside, it passes the cancellation on.
    auto [ended] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ended) {
      if (*op_done) co_return;
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    const Clock::time_point now = Clock::now();
    const std::uint64_t bytes = progress.bytes();
    if (bytes != seen || !progress.waiting()) {
      seen = bytes;
      quiet_since = now;
    } else if (now - quiet_since >= limit) {
      break;
    }
  }
  // Not when the operation ended at the same moment and cancelled this.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none && *on_stall) (*on_stall)();
}

}  // namespace

Clock::duration stall_check_period(Clock::duration limit) {
  return std::clamp<Clock::duration>(limit / 10, 10ms, 1s);
}

asio::awaitable<bool> unless_stalled(asio::awaitable<void> op, const TransferProgress& progress,
                                     Clock::duration limit, std::move_only_function<void()> on_stall) {
  using namespace asio::experimental::awaitable_operators;
  bool op_done = false;
  auto run = [](asio::awaitable<void> op, bool& done) -> asio::awaitable<void> {
    co_await std::move(op);
    done = true;
  };
  auto got = co_await (run(std::move(op), op_done) || stall_watch(progress, limit, &on_stall, &op_done));
  co_return got.index() == 0;
}

}  // namespace quillvane::async
