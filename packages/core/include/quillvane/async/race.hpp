#pragma once
// An operation raced against a deadline and a cancellation token, in the
// shape of Asio's awaitable operators (`op || timer`): whichever ends first
// wins; the others get Asio terminal cancellation and are awaited, so nothing
// of the race outlives the call.
//
//   auto got = co_await async::race(read_answer(connection), async::Deadline::after(5s), stop);
//   switch (got.winner) {
//     case async::RaceWinner::Operation: use(*got.value); break;
//     case async::RaceWinner::Deadline: /* timed out */ break;
//     case async::RaceWinner::Cancel: /* cancelled */ break;
//   }
//
// Either limit may be absent (std::nullopt): it never wins. A deadline that
// has passed or a token already cancelled wins before the operation starts.
// `on_abort`, when given, runs on the caller's executor as soon as the
// deadline or the token has won, before the operation is cancelled: for an
// operation that ends sooner when what it waits on is closed (a socket) than
// through cancellation. Race from a strand when `on_abort` touches what the
// operation uses.
//
// Cancellation ends the operation at its next wait (socket operations,
// timers, the core's channels and one-shots honour it); an operation stuck in
// something that does not is waited for until it ends. The operation must not
// mind losing what a wait took just before it was cancelled, so do not race a
// channel receive whose message matters: wait on several sources with
// `select`, which never takes what it does not return. When the caller itself
// is cancelled, the race ends with operation_aborted.
#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/select.hpp>

namespace quillvane::async {

enum class RaceWinner { Operation, Deadline, Cancel };

template <class T>
struct Raced {
  RaceWinner winner = RaceWinner::Operation;
  std::optional<T> value;  // the operation's result, when it won
};

template <>
struct Raced<void> {
  RaceWinner winner = RaceWinner::Operation;
};

namespace detail {

asio::awaitable<RaceWinner> race_void(asio::awaitable<void> op, std::optional<Deadline> deadline,
                                      std::optional<CancelToken> cancel, std::move_only_function<void()> on_abort);

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

}  // namespace detail

template <class T>
asio::awaitable<Raced<T>> race(asio::awaitable<T> op, std::optional<Deadline> deadline,
                               std::optional<CancelToken> cancel = std::nullopt,
                               std::move_only_function<void()> on_abort = {}) {
  Raced<T> out;
  if constexpr (std::is_void_v<T>) {
    out.winner = co_await detail::race_void(std::move(op), deadline, std::move(cancel), std::move(on_abort));
  } else {
    std::optional<T> value;
    out.winner = co_await detail::race_void(detail::store_result(std::move(op), &value), deadline, std::move(cancel),
                                            std::move(on_abort));
    if (out.winner == RaceWinner::Operation) out.value = std::move(value);
  }
  co_return out;
}

}  // namespace quillvane::async
