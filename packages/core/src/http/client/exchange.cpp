// One call of the HTTP client: take or open a connection, then write the
// request while reading the answer, racing both against the caller's
// cancellation token and the time-outs. Every part runs on one strand per
// call; cancellation and time-outs close the socket, which ends whatever
// operation is pending on it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quillvane/async/continuation.hpp>
#include "http/client/connection.hpp"

namespace quillvane::http::client {

namespace detail {
namespace {

// How long a call still waits for an answer after writing its request failed
// (a peer that answers early and closes makes the write fail first), or for
// the writer's end after a complete answer.
constexpr std::chrono::seconds kAnswerGrace{1};

template <class Predicate>
asio::awaitable<void> wait_until(CallState& state, Predicate ready) {
  while (!ready()) {
    state.wake_timer.expires_at(asio::steady_timer::time_point::max());
    co_await state.wake_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// wait_until, for at most kAnswerGrace.
template <class Predicate>
asio::awaitable<void> wait_for_grace(std::shared_ptr<CallState> state, Strand strand, Predicate ready) {
  state->grace_over = false;
  asio::steady_timer grace(strand, kAnswerGrace);
  grace.async_wait([state](boost::system::error_code ec) {
    if (ec) return;
    state->grace_over = true;
    state->wake();
  });
  co_await wait_until(*state, [&] { return ready() || state->grace_over; });
  grace.cancel();
}

asio::awaitable<void> watch_cancel(std::shared_ptr<CallState> state, async::CancelToken token) {
  try {
    co_await token.cancelled();
  } catch (const std::exception&) {
    co_return;  // the call ended first
  }
  if (state->ended) co_return;
  state->cancelled = true;
  state->abort_io();
  state->wake();
}

ClientError timeout_error(const std::string& url) {
  return ClientError::transport(TransportKind::Timeout, Error(send_error_text(url), Error("operation timed out")));
}

ClientResult<HttpResponse> finish(CallState& state, const std::string& url) {
  if (state.cancelled) return std::unexpected(ClientError::cancelled());
  if (state.timed_out) return std::unexpected(timeout_error(url));
  if (state.connect_timed_out) return std::unexpected(timeout_error(url));
  auto& write = state.write_outcome;
  auto& read = state.read_outcome;
  if (write && write->body_failed) return std::unexpected(ClientError::transport(write->error->kind, write->error->error));
  if (read && !read->head_error) return std::move(read->response);
  if (write && write->error) return std::unexpected(ClientError::transport(write->error->kind, write->error->error));
  if (read && read->head_error) return std::unexpected(ClientError::transport(read->head_error->kind, read->head_error->error));
  return std::unexpected(ClientError::transport(TransportKind::Send, Error(send_error_text(url), Error("aborted"))));
}

asio::awaitable<ClientResult<HttpResponse>> run_call(std::shared_ptr<ClientCore> core, Strand strand,
                                                     HttpRequest request, Target target,
                                                     std::optional<async::CancelToken> cancel) {
  auto state = std::make_shared<CallState>(strand);
  const std::string url = request.url;
  if (cancel) {
    asio::co_spawn(strand, watch_cancel(state, *cancel),
                   asio::bind_cancellation_slot(state->cancel_watch.slot(), asio::detached));
  }
  asio::steady_timer overall(strand);
  if (core->timeout) {
    overall.expires_after(*core->timeout);
    overall.async_wait([state](boost::system::error_code ec) {
      if (ec || state->ended) return;
      state->timed_out = true;
      state->abort_io();
      state->wake();
    });
  }
  // Ends the call's watchers however the call ends, also when the caller's
  // coroutine is cancelled through Asio and this frame unwinds.
  struct EndGuard {
    CallState& state;
    asio::steady_timer& overall;
    void end() {
      if (state.ended) return;
      state.ended = true;
      overall.cancel();
      state.cancel_watch.emit(asio::cancellation_type::terminal);
    }
    ~EndGuard() {
      if (!state.ended) state.abort_io();
      end();
    }
  } guard{*state, overall};
  auto end_call = [&] { guard.end(); };

  // A connection: an idle one of the pool, or a new one.
  std::shared_ptr<Connection> connection = core->pool.take(target.pool_key);
  if (connection) {
    state->connection = connection;
  } else {
    asio::steady_timer connect_timer(strand);
    if (core->connect_timeout) {
      connect_timer.expires_after(*core->connect_timeout);
      connect_timer.async_wait([state](boost::system::error_code ec) {
        if (ec || state->ended || state->connect_result) return;
        state->connect_timed_out = true;
        state->abort_io();
        state->wake();
      });
    }
    asio::co_spawn(strand, open_connection(state, core, target, url),
                   asio::bind_executor(strand, [state](std::exception_ptr e, std::optional<TransportError> result) {
                     if (e) result = TransportError{TransportKind::Connect, Error("connect failed")};
                     state->connect_result = std::move(result);
                     state->wake();
                   }));
    co_await wait_until(*state, [&] { return state->aborted() || state->connect_result.has_value(); });
    connect_timer.cancel();
    if (state->aborted()) {
      state->abort_io();
      end_call();
      co_return finish(*state, url);
    }
    if (*state->connect_result) {
      end_call();
      co_return std::unexpected(
          ClientError::transport((*state->connect_result)->kind, std::move((*state->connect_result)->error)));
    }
    connection = state->connection;
  }

  // The request goes out while the answer is read, so that an answer sent
  // before the whole body was taken is seen at once.
  auto shared_request = std::make_shared<HttpRequest>(std::move(request));
  asio::co_spawn(strand, write_request(state, connection, shared_request, target, url),
                 asio::bind_executor(strand, [state](std::exception_ptr e, WriteOutcome outcome) {
                   if (e) outcome.error = TransportError{TransportKind::Send, Error("write failed")};
                   state->write_outcome = std::move(outcome);
                   state->wake();
                 }));
  asio::co_spawn(strand, read_response(connection, url),
                 asio::bind_executor(strand, [state](std::exception_ptr e, ReadOutcome outcome) {
                   if (e) outcome.head_error = TransportError{TransportKind::Receive, Error("read failed")};
                   state->read_outcome = std::move(outcome);
                   state->wake();
                 }));
  co_await wait_until(*state, [&] {
    return state->aborted() || state->read_outcome.has_value() ||
           (state->write_outcome && state->write_outcome->error.has_value());
  });

  if (!state->aborted() && !state->read_outcome && !state->write_outcome->body_failed) {
    // The write failed on the socket: an answer may still be on its way.
    co_await wait_for_grace(state, strand, [&] { return state->aborted() || state->read_outcome.has_value(); });
  }

  if (!state->aborted() && !state->write_outcome && state->read_outcome && state->read_outcome->complete &&
      state->read_outcome->keep_alive) {
    // The peer read the whole request before it answered, so the writer has
    // put its last bytes on the socket and only its own end is still on its
    // way; without waiting for it a sound connection would be thrown away.
    co_await wait_for_grace(state, strand, [&] { return state->aborted() || state->write_outcome.has_value(); });
  }

  bool written = state->write_outcome && state->write_outcome->done;
  bool reusable = !state->aborted() && written && state->read_outcome && state->read_outcome->complete &&
                  state->read_outcome->keep_alive;
  if (reusable) {
    core->pool.put(target.pool_key, connection);
  } else {
    // Never reused: a request not fully sent or an answer not fully read
    // leaves the connection in an unknown state.
    state->stop_writing = true;
    connection->close();
  }
  end_call();
  co_return finish(*state, url);
}

}  // namespace
}  // namespace detail

boost::asio::awaitable<ClientResult<HttpResponse>> HttpClient::send(HttpRequest request,
                                                                    std::optional<async::CancelToken> cancel) const {
  namespace asio = boost::asio;
  if (cancel && cancel->is_cancelled()) co_return std::unexpected(ClientError::cancelled());
  auto target = detail::parse_target(request.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto strand = async::continuation_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, detail::run_call(core_, strand, std::move(request), std::move(*target), std::move(cancel)),
      asio::use_awaitable);
}

}  // namespace quillvane::http::client
