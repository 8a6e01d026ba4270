// One call of the HTTP client: take or open a connection, then write the
// request while reading the answer. Opening runs as one operation raced
// against the call's time-outs and the caller's cancellation token
// (async::race), and so does the exchange of a call with an overall time-out;
// otherwise the exchange watches the caller's token itself. The limit that
// wins closes the socket, which ends whatever is pending on it, and the
// operation is awaited before the call returns. Every part runs on one
// strand per call: the writer and the reader as coroutines side by side, the
// watches for a silent peer and for the caller's token as plain callbacks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>


#include "async/continuation.hpp"
#include <quillvane/async/race.hpp>
#include "async/stall.hpp"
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

// What the halves of an exchange found; touched only on the call's strand.
// In the usual course each half ends on its own (the writer once the request
// is out, the reader with the answer): nothing is cancelled, since a
// cancelled coroutine ends by an exception, and their unwinding cost a small
// upload more than its bytes. A half that ends the exchange early (an early
// or failed answer, a failed write) closes the connection, marks what the
// other found as not to be kept, and throws `Ended`, which cancels the other.
// A watch that ends it (a silent peer, the caller's cancellation) closes the
// connection, which ends the halves' waits on it; the half that then ends
// first throws `Ended`, so that a writer waiting on its body's source stops
// too.
struct Exchange {
  using Clock = std::chrono::steady_clock;
  Exchange(const asio::any_io_executor& executor, std::shared_ptr<Connection> connection)
      : connection(std::move(connection)), executor(executor), watch(executor) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { *self = nullptr; }

  std::shared_ptr<Connection> connection;
  asio::any_io_executor executor;  // the call's strand
  std::optional<WriteOutcome> write;
  std::optional<ReadOutcome> read;
  async::CancelToken written;   // cancelled once the writer has ended
  async::CancelToken answered;  // cancelled once the reader has ended
  // Cancelled once the writer has ended or a watch has ended the exchange:
  // the reader's wait for the writer's end.
  async::CancelToken writer_settled;
  async::TransferProgress progress;        // of the body's bytes into the socket
  std::optional<TransportKind> limit_hit;  // a silent peer ended the exchange: Stalled or NoAnswer
  bool cancelled = false;   // the caller's token ended the exchange
  bool drop_write = false;  // the writer was stopped: its outcome is not kept
  bool drop_read = false;   // the reader was stopped: its outcome is not kept
  bool ending = false;      // a half has thrown: the others' exceptions are its echoes

  // The silence watch: its limits, what it has seen, and its timer, which
  // wakes it to sample them (watch_silence).
  std::optional<Duration> stall;
  std::optional<Duration> answer;
  std::uint64_t seen = 0;
  Clock::time_point quiet_since;
  std::optional<Clock::time_point> answer_by;
  asio::steady_timer watch;
  std::optional<Clock::time_point> armed_until;  // while the timer's wait is pending
  // What the watches' callbacks reach: none once the exchange is gone (read
  // and written on the strand only).
  std::shared_ptr<Exchange*> self = std::make_shared<Exchange*>(this);
  async::detail::WatchHandle caller_watch;  // on the caller's token
};

// Thrown by the half that ends an exchange early; caught by exchange_on.
struct Ended {};

bool stopped_by_watch(const Exchange& exchange) { return exchange.limit_hit.has_value() || exchange.cancelled; }

// Whether a half was stopped from within the exchange, not by the call
// giving up.
bool stopped_here(const Exchange& exchange, bool dropped) { return dropped || stopped_by_watch(exchange); }

// A watch ends the exchange: the halves' waits on the connection end.
void stop_exchange(Exchange& exchange) {
  exchange.connection->close();
  exchange.writer_settled.cancel();
}

void arm_watch(Exchange& exchange, Exchange::Clock::time_point at);

// Ends the exchange when the peer goes silent: while the body is written it
// may take no byte for the stall limit, and once the request is out the
// answer must come within the answer limit. Samples when its coarse timer
// fires and when a half ends; the timer is set again only for an earlier
// time than it is already set for.
void watch_silence(Exchange& exchange) {
  using Clock = Exchange::Clock;
  if (exchange.answered.is_cancelled() || stopped_by_watch(exchange)) return;
  const Clock::time_point now = Clock::now();
  std::optional<TransportKind> silent;
  std::optional<Clock::time_point> next;
  if (!exchange.written.is_cancelled()) {
    if (exchange.stall) {
      const std::uint64_t bytes = exchange.progress.bytes();
      if (bytes != exchange.seen || !exchange.progress.waiting()) {
        exchange.seen = bytes;
        exchange.quiet_since = now;
      } else if (now - exchange.quiet_since >= *exchange.stall) {
        silent = TransportKind::Stalled;
      }
      next = now + async::stall_check_period(*exchange.stall);
    }
  } else if (exchange.answer && exchange.write && !exchange.write->error) {
    // A failed write gets its own short grace (write_half); the read decides.
    if (!exchange.answer_by) exchange.answer_by = now + *exchange.answer;
    if (now >= *exchange.answer_by) silent = TransportKind::NoAnswer;
    next = exchange.answer_by;
  }
  if (silent) {
    exchange.limit_hit = silent;
    stop_exchange(exchange);
    return;
  }
  if (next && (!exchange.armed_until || *next < *exchange.armed_until)) arm_watch(exchange, *next);
}

void arm_watch(Exchange& exchange, Exchange::Clock::time_point at) {
  exchange.armed_until = at;
  exchange.watch.expires_at(at);
  exchange.watch.async_wait([self = exchange.self, at](const boost::system::error_code& ec) {
    // Cancelled or set again meanwhile, or the exchange is over: not this
    // wait's to sample.
    Exchange* exchange = *self;
    if (ec || exchange == nullptr || exchange->armed_until != at) return;
    exchange->armed_until.reset();
    watch_silence(*exchange);
  });
}

// Ends the exchange when the caller's token is cancelled first: the token's
// wake-up comes on the thread that cancels, and is taken to the call's
// strand.
void watch_caller(Exchange& exchange, async::CancelToken& caller) {
  auto wake = std::make_shared<async::detail::Wake>();
  wake->call_on_fire([self = exchange.self, executor = exchange.executor] {
    asio::post(executor, [self] {
      Exchange* exchange = *self;
      if (exchange == nullptr || (exchange->written.is_cancelled() && exchange->answered.is_cancelled())) return;
      exchange->cancelled = exchange->drop_write = exchange->drop_read = true;
      stop_exchange(*exchange);
    });
  });
  exchange.caller_watch = async::SelectSource<async::CancelToken>::watch(caller, std::move(wake), exchange.executor);
}

// Lets the silence watch look again once a half has ended.
void half_ended(Exchange& exchange) { watch_silence(exchange); }

// Waits until `token` is cancelled or `limit` has passed; true when the
// token was.
asio::awaitable<bool> within(const async::CancelToken& token, std::chrono::steady_clock::duration limit) {
  if (token.is_cancelled()) co_return true;
  (void)co_await async::race(token.cancelled(), async::Deadline::after(limit));
  co_return token.is_cancelled();
}

// Writes the request. Once it is written, the read decides when the exchange
// ends; after a failed socket write an answer may still be on its way, so the
// read gets kAnswerGrace; a failed body ends the exchange at once.
asio::awaitable<void> write_half(Exchange& exchange, std::shared_ptr<HttpRequest> request, const Target& target,
                                 const std::string& url) {
  const std::shared_ptr<Connection> connection = exchange.connection;
  std::optional<WriteOutcome> outcome;
  try {
    outcome = co_await write_request(connection, std::move(request), target, url, &exchange.progress);
  } catch (const boost::system::system_error& e) {
    // Cut short by the other half or a watch (which closed the socket), or
    // the call gave up.
    if (is_cancellation(e) && !stopped_here(exchange, exchange.drop_write)) throw;
    outcome = write_failed();
  } catch (const std::exception&) {
    outcome = write_failed();
  }
  if (!exchange.drop_write) exchange.write = std::move(outcome);
  exchange.written.cancel();
  exchange.writer_settled.cancel();
  half_ended(exchange);
  if (stopped_by_watch(exchange)) {
    if (!exchange.answered.is_cancelled()) throw Ended{};
    co_return;
  }
  if (!exchange.write || !exchange.write->error || exchange.answered.is_cancelled()) co_return;
  if (exchange.write->body_failed || !co_await within(exchange.answered, kAnswerGrace)) {
    exchange.drop_read = true;
    connection->close();
    throw Ended{};
  }
}

// Reads the answer. When the peer answered in full on a kept-alive connection
// before the writer's end came back, the writer has put its last bytes on the
// socket and only its own end is on its way: it gets kAnswerGrace, so that a
// sound connection is not thrown away. Any other answer before the writer's
// end stops the writer.
asio::awaitable<void> read_half(Exchange& exchange, const std::string& url, std::optional<std::uint64_t> body_limit) {
  const std::shared_ptr<Connection> connection = exchange.connection;
  std::optional<ReadOutcome> outcome;
  try {
    outcome = co_await read_response(connection, url, body_limit);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e) && !stopped_here(exchange, exchange.drop_read)) throw;
    outcome = read_failed();
  } catch (const std::exception&) {
    outcome = read_failed();
  }
  if (!exchange.drop_read) exchange.read = std::move(outcome);
  exchange.answered.cancel();
  half_ended(exchange);
  if (exchange.written.is_cancelled()) co_return;
  if (exchange.drop_read || stopped_by_watch(exchange)) throw Ended{};  // the writer may wait on its body's source
  const bool wait = exchange.read->complete && exchange.read->keep_alive;
  if (wait && co_await within(exchange.writer_settled, kAnswerGrace) && exchange.written.is_cancelled()) co_return;
  exchange.drop_write = true;
  connection->close();
  throw Ended{};
}

// One half as a branch of the exchange: only the first exception of any
// half leaves the exchange (Asio's group would turn two into one of its own);
// the later ones are the other halves being stopped by it.
asio::awaitable<void> branch(Exchange& exchange, asio::awaitable<void> half) {
  try {
    co_await std::move(half);
  } catch (...) {
    if (exchange.ending) co_return;
    exchange.ending = true;
    throw;
  }
}

// The request goes out while the answer is read, so that an answer sent
// before the whole body was taken is seen at once. `target` and `url` are
// the call's, which awaits this (and so do both halves).
asio::awaitable<void> exchange_on(Exchange& exchange, std::shared_ptr<HttpRequest> request, const Target& target,
                                  const std::string& url, std::optional<async::CancelToken> caller) {
  const auto body_limit = target.max_answer_bytes;
  exchange.stall = target.stall_timeout;
  exchange.answer = target.answer_timeout;
  exchange.seen = exchange.progress.bytes();
  exchange.quiet_since = Exchange::Clock::now();
  watch_silence(exchange);
  if (caller) watch_caller(exchange, *caller);
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (branch(exchange, write_half(exchange, std::move(request), target, url)) &&
              branch(exchange, read_half(exchange, url, body_limit)));
  } catch (const Ended&) {
  }
  exchange.caller_watch.reset();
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
  const std::string url = std::move(request.url);  // error texts name it; the request is written from `target`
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

  Exchange exchange(strand, connection);
  auto shared_request = std::make_shared<HttpRequest>(std::move(request));
  std::move_only_function<void()> abort_exchange = [connection] { connection->close(); };
  if (!deadline) {
    // The caller's token is watched from within the exchange, which then ends
    // without cancelling anything when it is not cancelled.
    if (cancel && cancel->is_cancelled()) co_return std::unexpected(ClientError::cancelled());
    co_await exchange_on(exchange, std::move(shared_request), target, url, std::move(cancel));
    if (exchange.cancelled) co_return std::unexpected(ClientError::cancelled());
  } else {
    auto exchanged = co_await async::race(exchange_on(exchange, std::move(shared_request), target, url, std::nullopt),
                                          deadline, std::move(cancel), std::move(abort_exchange));
    if (exchanged.winner != async::RaceWinner::Operation) co_return std::unexpected(limit_error(exchanged.winner, url));
  }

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
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  // A caller on a strand already runs one step at a time: the call runs on
  // in its coroutine. A strand of its own, under the caller's, took a spawn
  // and two strands' hand-overs for every step of the call.
  if (async::is_strand(caller))
    co_return co_await detail::run_call(core_, caller, std::move(request), std::move(*target), std::move(cancel));
  auto strand = async::continuation_strand(caller);
  co_return co_await asio::co_spawn(
      strand, detail::run_call(core_, strand, std::move(request), std::move(*target), std::move(cancel)),
      asio::use_awaitable);
}

}  // namespace quillvane::http::client
