// One call of the HTTP client: take or open a connection, then write the
// request while reading the answer. Opening and the exchange each run as one
// operation raced against the call's time-outs and the caller's cancellation
// token (async::race); the limit that wins closes the socket, which ends
// whatever is pending on it, and the operation is awaited before the call
// returns. Every part runs on one strand per call.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <quillvane/async/continuation.hpp>
#include <quillvane/async/race.hpp>
#include <quillvane/async/stall.hpp>
#include "http/client/connection.hpp"

namespace quillvane::http::client {

namespace detail {
namespace {

// How long a call still waits for an answer after writing its request failed
// (a peer that answers early and closes makes the write fail first), or for
// the writer's end after a complete answer.
constexpr std::chrono::seconds kAnswerGrace{1};

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// The outcomes of a half that ended with an exception.
WriteOutcome write_failed() {
  WriteOutcome out;
  out.error = TransportError{TransportKind::Send, Error("write failed")};
  return out;
}

ReadOutcome read_failed() {
  ReadOutcome out;
  out.head_error = TransportError{TransportKind::Receive, Error("read failed")};
  return out;
}

// What the two halves of an exchange found; touched only on the call's strand.
struct Exchange {
  std::optional<WriteOutcome> write;
  std::optional<ReadOutcome> read;
  async::CancelToken written;  // cancelled once the writer has ended
  async::TransferProgress progress;       // of the body's bytes into the socket
  std::optional<TransportKind> limit_hit;  // a silent peer ended the exchange: Stalled or NoAnswer
};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Writes the request. Once it is written, the read decides when the exchange
// ends; after a failed socket write an answer may still be on its way, so the
// read gets kAnswerGrace; a failed body ends the exchange at once.
asio::awaitable<void> write_half(Exchange& exchange, std::shared_ptr<Connection> connection,
                                 std::shared_ptr<HttpRequest> request, Target target, std::string url) {
  try {
    exchange.write =
        co_await write_request(std::move(connection), std::move(request), std::move(target), url, &exchange.progress);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    exchange.write = write_failed();
  } catch (const std::exception&) {
    exchange.write = write_failed();
  }
  exchange.written.cancel();
  if (!exchange.write->error) {
    async::CancelToken never;
    co_await never.cancelled();
  } else if (!exchange.write->body_failed) {
    co_await sleep_for(kAnswerGrace);
  }
}

// Reads the answer. When the peer answered in full on a kept-alive connection
// before the writer's end came back, the writer has put its last bytes on the
// socket and only its own end is on its way: it gets kAnswerGrace, so that a
// sound connection is not thrown away.
asio::awaitable<void> read_half(Exchange& exchange, std::shared_ptr<Connection> connection, std::string url,
                                std::optional<std::uint64_t> body_limit) {
  try {
    exchange.read = co_await read_response(std::move(connection), std::move(url), body_limit);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    exchange.read = read_failed();
  } catch (const std::exception&) {
    exchange.read = read_failed();
  }
  if (exchange.read->complete && exchange.read->keep_alive && !exchange.write) {
    (void)co_await async::race(exchange.written.cancelled(), async::Deadline::after(kAnswerGrace));
  }
}

asio::awaitable<void> until_written(const Exchange& exchange) { co_await exchange.written.cancelled(); }

// Ends the exchange when the peer goes silent: while the body is written it
// may take no byte for the stall limit, and once the request is out the
// answer must come within the answer limit. Closing the socket ends what
// waits on it.
asio::awaitable<void> silence_half(Exchange& exchange, std::shared_ptr<Connection> connection,
                                   std::optional<Duration> stall, std::optional<Duration> answer) {
  if (stall) {
    std::move_only_function<void()> close = [connection] { connection->close(); };
    if (!co_await async::unless_stalled(until_written(exchange), exchange.progress, *stall, std::move(close))) {
      exchange.limit_hit = TransportKind::Stalled;
      co_return;
    }
  } else {
    co_await until_written(exchange);
  }
  // A failed write gets its own short grace (write_half); the read decides.
  if (!answer || !exchange.write || exchange.write->error) {
    async::CancelToken never;
    co_await never.cancelled();
  }
  co_await sleep_for(*answer);
  exchange.limit_hit = TransportKind::NoAnswer;
  connection->close();
}

// The request goes out while the answer is read, so that an answer sent
// before the whole body was taken is seen at once.
asio::awaitable<void> exchange_on(Exchange& exchange, std::shared_ptr<Connection> connection,
                                  std::shared_ptr<HttpRequest> request, Target target, std::string url) {
  using namespace asio::experimental::awaitable_operators;
  const auto body_limit = target.max_answer_bytes;
  const auto stall = target.stall_timeout;
  const auto answer = target.answer_timeout;
  if (!stall && !answer) {
    co_await (write_half(exchange, connection, std::move(request), std::move(target), url) ||
              read_half(exchange, connection, url, body_limit));
    co_return;
  }
  co_await (write_half(exchange, connection, std::move(request), std::move(target), url) ||
            read_half(exchange, connection, url, body_limit) || silence_half(exchange, connection, stall, answer));
}

asio::awaitable<std::optional<TransportError>> open_or_fail(std::shared_ptr<Connection> connection, Target target,
                                                            std::string url) {
  try {
    co_return co_await open_connection(std::move(connection), std::move(target), std::move(url));
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
  } catch (const std::exception&) {
  }
  co_return TransportError{TransportKind::Connect, Error("connect failed")};
}

ClientError timeout_error(const std::string& url) {
  return ClientError::transport(TransportKind::Timeout, Error(send_error_text(url), Error("operation timed out")));
}

// The call's error when a limit won the race.
ClientError limit_error(async::RaceWinner winner, const std::string& url) {
  if (winner == async::RaceWinner::Cancel) return ClientError::cancelled();
  return timeout_error(url);
}

ClientError silence_error(TransportKind kind, const std::string& url) {
  const char* why = kind == TransportKind::Stalled ? "the peer took no data of the request body"
                                                   : "no answer after the request was sent";
  return ClientError::transport(kind, Error(send_error_text(url), Error(why)));
}

ClientResult<HttpResponse> finish(Exchange& exchange, const std::string& url) {
  if (exchange.limit_hit) return std::unexpected(silence_error(*exchange.limit_hit, url));
  auto& write = exchange.write;
  auto& read = exchange.read;
  if (write && write->body_failed) return std::unexpected(ClientError::transport(write->error->kind, write->error->error));
  if (read && !read->head_error) return std::move(read->response);
  if (write && write->error) return std::unexpected(ClientError::transport(write->error->kind, write->error->error));
  if (read && read->head_error) return std::unexpected(ClientError::transport(read->head_error->kind, read->head_error->error));
  return std::unexpected(ClientError::transport(TransportKind::Send, Error(send_error_text(url), Error("aborted"))));
}

asio::awaitable<ClientResult<HttpResponse>> run_call(std::shared_ptr<ClientCore> core, Strand strand,
                                                     HttpRequest request, Target target,
                                                     std::optional<async::CancelToken> cancel) {
  const std::string url = request.url;
  std::optional<async::Deadline> deadline;
  if (core->timeout) deadline = async::Deadline::after(*core->timeout);

  // A connection: an idle one of the pool, or a new one.
  std::shared_ptr<Connection> connection = core->pool.take(target.pool_key);
  // Closes the connection however the call ends unless it went back to the
  // pool, also when the caller's coroutine is cancelled through Asio and this
  // frame unwinds: a request not fully sent or an answer not fully read
  // leaves it in an unknown state.
  struct CloseUnlessPooled {
    std::shared_ptr<Connection>& connection;
    bool pooled = false;
    ~CloseUnlessPooled() {
      if (!pooled && connection) connection->close();
    }
  } closer{connection};

  if (!connection) {
    target.reach_timeout = core->reach_timeout;
    connection = std::make_shared<Connection>(strand, core->ssl, target.tls);
    std::optional<async::Deadline> connect_deadline = deadline;
    if (core->connect_timeout) {
      const auto limit = async::Deadline::after(*core->connect_timeout);
      if (!connect_deadline || limit.at < connect_deadline->at) connect_deadline = limit;
    }
    // Named, not a temporary of the co_await expression (g++ 12 trap, see async/wait.hpp).
    std::move_only_function<void()> abort_connect = [connection] { connection->close(); };
    auto opened = co_await async::race(open_or_fail(connection, target, url), connect_deadline, cancel,
                                       std::move(abort_connect));
    if (opened.winner != async::RaceWinner::Operation) co_return std::unexpected(limit_error(opened.winner, url));
    if (auto& failed = *opened.value) co_return std::unexpected(ClientError::transport(failed->kind, std::move(failed->error)));
  }

  Exchange exchange;
  auto shared_request = std::make_shared<HttpRequest>(std::move(request));
  std::move_only_function<void()> abort_exchange = [connection] { connection->close(); };
  auto exchanged = co_await async::race(exchange_on(exchange, connection, std::move(shared_request), target, url),
                                        deadline, std::move(cancel), std::move(abort_exchange));
  if (exchanged.winner != async::RaceWinner::Operation) co_return std::unexpected(limit_error(exchanged.winner, url));

  const bool written = exchange.write && exchange.write->done;
  const bool reusable = written && exchange.read && exchange.read->complete && exchange.read->keep_alive;
  if (reusable) {
    core->pool.put(target.pool_key, connection);
    closer.pooled = true;
  }
  co_return finish(exchange, url);
}

}  // namespace
}  // namespace detail

boost::asio::awaitable<ClientResult<HttpResponse>> HttpClient::send(HttpRequest request,
                                                                    std::optional<async::CancelToken> cancel,
                                                                    SendOptions options) const {
  namespace asio = boost::asio;
  if (cancel && cancel->is_cancelled()) co_return std::unexpected(ClientError::cancelled());
  auto target = detail::parse_target(request.url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (target->tls && options.expected_fingerprint) {
    target->pool_key += "#" + *options.expected_fingerprint;
    target->pin = std::move(options.expected_fingerprint);
  }
  target->max_answer_bytes = options.max_answer_bytes;
  target->stall_timeout = options.stall_timeout;
  target->answer_timeout = options.answer_timeout;
  auto strand = async::continuation_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, detail::run_call(core_, strand, std::move(request), std::move(*target), std::move(cancel)),
      asio::use_awaitable);
}

}  // namespace quillvane::http::client
