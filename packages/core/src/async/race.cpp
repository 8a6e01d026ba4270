#include <quillvane/async/race.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillvane::async {

namespace {

using OnAbort = std::move_only_function<void()>;

// Runs `on_abort` for a limit that has just won, unless the operation ended
// first: the race then cancelled this branch even though its wait completed.
asio::awaitable<void> abort_unless_decided(OnAbort* on_abort) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none && *on_abort) (*on_abort)();
}

// A cancelled wait throws, so a limit that lost never counts as the winner.
asio::awaitable<void> expiry(Deadline deadline, OnAbort* on_abort) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline.at);
  co_await timer.async_wait(asio::use_awaitable);
  co_await abort_unless_decided(on_abort);
}

asio::awaitable<void> cancellation(CancelToken token, OnAbort* on_abort) {
  co_await token.cancelled();
  co_await abort_unless_decided(on_abort);
}

}  // namespace

namespace detail {

asio::awaitable<RaceWinner> race_void(asio::awaitable<void> op, std::optional<Deadline> deadline,
                                      std::optional<CancelToken> cancel, OnAbort on_abort) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel && cancel->is_cancelled()) co_return RaceWinner::Cancel;
  if (deadline && std::chrono::steady_clock::now() >= deadline->at) co_return RaceWinner::Deadline;
  if (deadline && cancel) {
    auto got = co_await (std::move(op) || expiry(*deadline, &on_abort) || cancellation(std::move(*cancel), &on_abort));
    if (got.index() == 0) co_return RaceWinner::Operation;
    if (got.index() == 1) co_return RaceWinner::Deadline;
    co_return RaceWinner::Cancel;
  }
  if (deadline) {
    auto got = co_await (std::move(op) || expiry(*deadline, &on_abort));
    if (got.index() == 0) co_return RaceWinner::Operation;
    co_return RaceWinner::Deadline;
  }
  if (cancel) {
    auto got = co_await (std::move(op) || cancellation(std::move(*cancel), &on_abort));
    if (got.index() == 0) co_return RaceWinner::Operation;
    co_return RaceWinner::Cancel;
  }
  co_await std::move(op);
  co_return RaceWinner::Operation;
}

}  // namespace detail

}  // namespace quillvane::async
