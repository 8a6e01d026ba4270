#pragma once
// Waiting on several sources at once without losing anything.
//
//   for (;;) {
//     auto got = co_await async::select(commands, stop, async::Deadline::after(30s));
//     switch (got.index()) {
//       case 0: if (auto& cmd = std::get<0>(got)) handle(*cmd); else return; break;  // closed
//       case 1: return;                                              // cancelled
//       case 2: on_timeout(); break;
//     }
//   }
//
// Sources (lvalues are used by reference and must outlive the call; a
// Deadline may be a temporary): Receiver<T> (yields
// std::optional<T>, nullopt = closed and drained), OneshotReceiver<T> (yields
// std::optional<T>, nullopt = sender dropped), CancelToken (yields
// SelectSource<CancelToken>::Cancelled), TaskTracker (tracker.hpp; yields
// SelectSource<TaskTracker>::Finished once closed and empty) and Deadline
// (yields SelectSource<Deadline>::Expired).
// The result is a std::variant whose index is the position of the source that
// was ready; types may repeat, so dispatch on `index()`.
//
// Ready sources are polled from a random start, so a busy source cannot starve
// the others. Exactly one source is taken from per call: a wake-up never takes
// an item, so nothing is lost when select returns or is cancelled (Asio
// cancellation throws operation_aborted). Closed channels and cancelled tokens
// stay ready; stop selecting them once seen.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include <quillvane/async/wait.hpp>

namespace quillvane::async {

// A point in time as a select source.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  static Deadline after(std::chrono::steady_clock::duration d) { return {std::chrono::steady_clock::now() + d}; }
};

template <>
struct SelectSource<Deadline> {
  struct Expired {};
  using result = Expired;
  static std::optional<result> poll(Deadline& d) {
    if (std::chrono::steady_clock::now() >= d.at) return Expired{};
    return std::nullopt;
  }
  // Starts a timer on `executor` that fires `wake`; cancelled with the handle.
  static detail::WatchHandle watch(Deadline& d, detail::WakePtr wake, const asio::any_io_executor& executor);
};

template <class S>
using select_result_t = typename SelectSource<std::remove_cvref_t<S>>::result;

namespace detail {

template <class Variant, class Tuple, std::size_t... I>
bool poll_one(Tuple& sources, std::size_t i, std::optional<Variant>& out, std::index_sequence<I...>) {
  bool taken = false;
  // Visits exactly the source at index i.
  ((I == i ? (void)([&] {
     using S = std::remove_cvref_t<std::tuple_element_t<I, Tuple>>;
     if (auto got = SelectSource<S>::poll(std::get<I>(sources))) {
       out.emplace(std::in_place_index<I>, std::move(*got));
       taken = true;
     }
   }())
           : (void)0),
   ...);
  return taken;
}

template <class Variant, class Tuple>
bool poll_all(Tuple& sources, std::optional<Variant>& out) {
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  const std::size_t start = random_index(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (poll_one(sources, (start + k) % n, out, std::make_index_sequence<n>{})) return true;
  }
  return false;
}

}  // namespace detail

// Waits until one of `sources` is ready and takes from exactly that one.
template <class... S>
  requires(sizeof...(S) >= 1)
asio::awaitable<std::variant<select_result_t<S>...>> select(S&&... sources) {
  using Variant = std::variant<select_result_t<S>...>;
  using Tuple = std::tuple<std::remove_cvref_t<S>&...>;
  Tuple refs(sources...);
  std::optional<Variant> out;
  auto try_take = [&] { return detail::poll_all(refs, out); };
  if (try_take()) co_return std::move(*out);
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto wake = std::make_shared<detail::Wake>();
    // Register first, then poll: a change between the two still fires the wake.
    std::array<detail::WatchHandle, sizeof...(S)> handles;
    {
      std::size_t k = 0;
      std::apply(
          [&](auto&... src) {
            ((handles[k++] = SelectSource<std::remove_cvref_t<decltype(src)>>::watch(src, wake, executor)), ...);
          },
          refs);
    }
    if (try_take()) co_return std::move(*out);
    const bool woken = co_await detail::wait(wake);
    for (auto& h : handles) h.reset();
    if (!woken) detail::throw_cancelled();
    if (try_take()) co_return std::move(*out);
  }
}

}  // namespace quillvane::async
