#pragma once
// A completion token adapter that marks an operation's completion as the
// continuation of the coroutine that started it.
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, async::awaitable_tuple());
//
// On a runtime of several threads, an operation that completes at once (a
// read of bytes already received, a write the socket takes whole) is queued
// by Asio for whichever thread is idle, so a stream that reads or writes
// record by record hands every record to another thread and pays for the
// wake-up and the cold caches each time. A completion marked as a
// continuation is queued on the thread that completed it instead, and the
// coroutine goes on where it was. Nothing else about the operation changes:
// the executor, cancellation slot and allocator of the wrapped handler are
// kept.
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillvane::async {

template <class Token>
struct ContinuationToken {
  Token token;
};

template <class Token>
ContinuationToken<std::decay_t<Token>> as_continuation(Token&& token) {
  return ContinuationToken<std::decay_t<Token>>{std::forward<Token>(token)};
}

// The usual token of the core's coroutines: results as a tuple (errors are
// values, not exceptions), completion as a continuation.
inline auto awaitable_tuple() { return as_continuation(boost::asio::as_tuple(boost::asio::use_awaitable)); }

// The runtime's executor marked so that the work it is given runs as a
// continuation of the thread that gives it.
using ContinuationExecutor = decltype(boost::asio::prefer(std::declval<boost::asio::io_context::executor_type>(),
                                                          boost::asio::execution::relationship.continuation));
// The strand of `continuation_strand` over the runtime's own executor. It is
// small enough to live inside an `any_io_executor`: a strand over an
// `any_io_executor` is not, so every copy of the executor, and every
// executor Asio derives from it for an operation (to track its work, say),
// took a heap allocation of its own, a few hundred for each small request.
using ContinuationStrand = boost::asio::strand<ContinuationExecutor>;

// A strand that runs its queued work as a continuation of the thread that
// queued it. A plain strand hands the work that reaches it while idle (a
// completed read, a woken channel) to whichever runtime thread is idle,
// waking that thread for each step of a stream; this one keeps the step on
// the thread that completed the operation. Work that piles up is still
// shared out: the runtime wakes another thread whenever handlers wait in its
// queue. Over another strand it is a strand of that strand.
inline boost::asio::any_io_executor continuation_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (const auto* plain = executor.target<asio::io_context::executor_type>())
    return ContinuationStrand(asio::prefer(*plain, asio::execution::relationship.continuation));
  if (const auto* continued = executor.target<ContinuationExecutor>()) return ContinuationStrand(*continued);
  return asio::make_strand(asio::any_io_executor(asio::prefer(executor, asio::execution::relationship.continuation)));
}

// Whether `executor` runs one piece of work at a time: one of the strands
// above, or another strand of Asio's over the runtime.
inline bool is_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  return executor.target<ContinuationStrand>() != nullptr ||
         executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// The executor under a strand of `executor`'s kinds above; any other as it is.
inline boost::asio::any_io_executor without_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (const auto* strand = executor.target<ContinuationStrand>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return executor;
}

template <class Handler>
class ContinuationHandler {
 public:
  explicit ContinuationHandler(Handler handler) : handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  const Handler& inner() const noexcept { return handler_; }

  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

 private:
  Handler handler_;
};

namespace detail {

template <class Initiation>
struct ContinuationInitiation {
  Initiation initiation;

  template <class Handler, class... Args>
  void operator()(Handler&& handler, Args&&... args) {
    std::move(initiation)(ContinuationHandler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
                          std::forward<Args>(args)...);
  }
};

}  // namespace detail

}  // namespace quillvane::async

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<quillvane::async::ContinuationToken<Token>, Signatures...> : async_result<Token, Signatures...> {
  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    using Wrapped = quillvane::async::detail::ContinuationInitiation<std::decay_t<Initiation>>;
    return async_result<Token, Signatures...>::initiate(Wrapped{std::forward<Initiation>(initiation)},
                                                        std::forward<RawToken>(token).token,
                                                        std::forward<Args>(args)...);
  }
};

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, quillvane::async::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const quillvane::async::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner());
  }
  static auto get(const quillvane::async::ContinuationHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.inner(), c)) {
    return Associator<Handler, DefaultCandidate>::get(h.inner(), c);
  }
};

}  // namespace boost::asio
