#pragma once
// HTTP/1.1 on one (plain or TLS) stream: one request at a time, each routed
// through the request service. Included by serve_http_plain.cpp and
// serve_http_tls.cpp only (one instantiation each, to keep builds short).
//
// While a handler runs after its request body has been read, the connection
// is watched for the client going away (EOF, reset): Beast alone would not
// notice, so a handler waiting for the application would hold its request
// forever. A vanished client abandons the handler, whose guards then run.
//
// A body that its handler reads whole (a JSON record) is held to a pace
// (BodyPace) and leaves the connection's slot to a newcomer while it is
// read: a head whose body never comes holds nothing for long, nor keeps
// others out meanwhile. Streamed bodies (uploads) are the handler's to time.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <quillvane/async/cancel.hpp>
#include "async/continuation.hpp"
#include "http/message_read.hpp"
#include "http/server/common/request_head.hpp"
#include "http/server/connection.hpp"
#include "http/server/router.hpp"
#include "platform/socket_options.hpp"
#include <quillvane/log/log.hpp>

namespace quillvane::http::server::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

inline constexpr std::size_t kReadBufferSize = 64 * 1024;  // Beast reads at most this much at once
// Bytes of a next request the watcher buffers before it stops reading.
inline constexpr std::size_t kPipelineLimit = 64 * 1024;
inline constexpr auto kLingerTime = std::chrono::seconds(1);

using Parser = RequestParser;

inline Error engine_error(const error_code& ec) { return Error(ec.message()); }

// The pace of a body read whole: from the start of its reading it may take
// `body_grace`, and then must have come at `body_rate` bytes a second on
// average. Once it falls behind, the socket is closed, which ends the
// reader's wait. One timer, set for the time by which the bytes counted so
// far must have been followed by more; firing, it is set again for what has
// come since, so a body that keeps up costs a wake-up now and then.
class BodyPace {
 public:
  // `executor` is the connection's own strand, which serializes the timer's
  // handler with the connection.
  BodyPace(const asio::any_io_executor& executor, tcp::socket& socket, const ConnectionTimeouts& timeouts)
      : timer_(executor), state_(std::make_shared<State>()) {
    state_->socket = &socket;
    state_->timer = &timer_;
    state_->due_without_bytes = std::chrono::steady_clock::now() + timeouts.body_grace;
    state_->rate = std::max<std::uint64_t>(timeouts.body_rate, 1);
    arm(state_);
  }
  ~BodyPace() {
    state_->socket = nullptr;
    timer_.cancel();
  }
  BodyPace(const BodyPace&) = delete;
  BodyPace& operator=(const BodyPace&) = delete;

  // `bytes` of the body have come.
  void reached(std::uint64_t bytes) { state_->bytes = bytes; }
  bool lost() const { return state_->lost; }

 private:
  struct State {
    tcp::socket* socket = nullptr;  // none once the pace has ended
    asio::steady_timer* timer = nullptr;
    std::chrono::steady_clock::time_point due_without_bytes;
    std::uint64_t rate = 1;
    std::uint64_t bytes = 0;
    bool lost = false;

    std::chrono::steady_clock::time_point due() const {
      return due_without_bytes + std::chrono::microseconds(bytes / rate * 1'000'000 + bytes % rate * 1'000'000 / rate);
    }
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->timer->expires_at(state->due());
    state->timer->async_wait([state](const error_code& ec) {
      // Ended first (cancelled, or done while this was queued): nothing of
      // the connection is touched, it may be gone.
      if (ec || state->socket == nullptr) return;
      if (state->due() > std::chrono::steady_clock::now()) {
        arm(state);
        return;
      }
      state->lost = true;
      error_code ignored;
      state->socket->close(ignored);
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Shared between a request's body reader and the connection; the reader
// refuses to touch the connection once the handler has returned.
struct BodyLink {
  bool alive = true;
  bool expect_continue = false;
  unsigned version = 11;
  async::CancelToken done;  // cancelled once the whole body has been read
  int receive_mark = 1;     // the socket's receive low-water mark while the body is read
  // The body reader gave the request up: its body, read whole, came too
  // slowly (the connection is closed), or the connection is abandoned.
  bool abandoned = false;
  bool pace_lost = false;
};

// While a body is read, the socket wakes its reader only once it holds what
// the current chunk still lacks to be handed on (SO_RCVLOWAT), instead of
// at each segment that arrives: the chunk would not go on before that
// anyway. The mark never exceeds what is still certain to come (of the
// body's length, or of the current chunk of a chunked body), so no wait
// outlasts the body's own bytes.
inline constexpr std::uint64_t kLargestReceiveMark = 192 * 1024;
inline constexpr std::uint64_t kSmallestReceiveMark = 16 * 1024;  // below it, waking at each segment costs little
// Of the body's last bytes the socket wakes at each segment: the TLS engine
// may hold the start of a record, and records bring their own bytes.
inline constexpr std::uint64_t kReceiveMarkMargin = 64 * 1024;

// Raw bytes that bring at least `plain` bytes of body: TLS adds 22 to 29
// bytes to each record of up to 16 KiB, and a record may have begun.
inline constexpr std::uint64_t wire_bytes_for(std::uint64_t plain) { return plain + plain / 512 + 64; }

inline void set_receive_mark(tcp::socket& socket, BodyLink& link, int bytes) {
  if (link.receive_mark == bytes) return;
  link.receive_mark = bytes;
  // Without the option reads only wake more often.
  (void)platform::set_receive_low_water(socket.native_handle(), bytes);
}

// Where a chunked body's current HTTP chunk ends, counted in body bytes: the
// parser reports each chunk's size as it reads its header, in the middle of
// a read into one of the reader's chunks.
struct ChunkedBodyEnd {
  Parser* parser = nullptr;
  std::uint64_t room_end = 0;  // the body bytes up to the end of the reader's current chunk
  std::optional<std::uint64_t> end;

  void operator()(std::uint64_t size, beast::string_view, error_code&) {
    end = room_end - parser->get().body().size + size;
  }
};

template <class Stream>
class BeastRequestBody final : public RequestBody {
 public:
  BeastRequestBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, http::detail::ParserFeed& feed,
                   std::shared_ptr<BodyLink> link, ChunkedBodyEnd& chunk_end, ConnectionGuard& slot,
                   asio::any_io_executor executor, const ConnectionTimeouts& timeouts)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        feed_(feed),
        link_(std::move(link)),
        chunk_end_(chunk_end),
        slot_(slot),
        executor_(std::move(executor)),
        timeouts_(timeouts) {}
  // A reader that stops early leaves the rest to the connection (answered,
  // then drained or closed): the slot is served again.
  ~BeastRequestBody() override { end_of_whole(); }
  BeastRequestBody(const BeastRequestBody&) = delete;
  BeastRequestBody& operator=(const BeastRequestBody&) = delete;

  void read_whole() override {
    if (pace_ || !link_->alive || link_->done.is_cancelled()) return;
    pace_.emplace(executor_, beast::get_lowest_layer(stream_), timeouts_);
    slot_.mark_waiting();
  }

  asio::awaitable<Read> next_chunk() override {
    if (auto settled = settled_read()) co_return std::move(*settled);
    if (link_->expect_continue) {
      link_->expect_continue = false;
      bhttp::response<bhttp::empty_body> interim{bhttp::status::continue_, link_->version};
      auto [ec, n] = co_await bhttp::async_write(stream_, interim, async::awaitable_tuple());
      end_if_abandoned(ec);
      if (ec) co_return std::unexpected(ec);
    }
    // A chunk gathers several TLS records (16 KiB each) before it is handed
    // on: one hand-over per record costs more than the record itself.
    Bytes chunk = start_chunk();
    std::size_t filled = 0;
    for (;;) {
      // What has already arrived is taken at once; only when nothing has
      // does the body wait, and then only while the chunk is empty or still
      // less than half full (a chunk handed on empty would end the body).
      error_code ec = read_now(chunk, filled);
      const std::size_t taken = chunk.size() - parser_.get().body().size;
      if (ec == asio::error::would_block && (taken == 0 || taken < chunk.size() / 2)) {
        mark_receive(chunk.size() / 2 - taken, delivered_ + taken);
        ec = co_await http::detail::async_read_some(stream_, buffer_, parser_, feed_);
        end_if_abandoned(ec);
      }
      const Step step = after_read(ec, chunk, filled);
      if (step == Step::Failed) co_return std::unexpected(ec);
      if (step == Step::Hand) break;
    }
    co_return hand_on(std::move(chunk), filled);
  }

  std::optional<Read> next_chunk_now() override {
    if (auto settled = settled_read()) return settled;
    if (link_->expect_continue) return std::nullopt;  // the interim answer goes first
    Bytes chunk = start_chunk();
    std::size_t filled = 0;
    for (;;) {
      const error_code ec = read_now(chunk, filled);
      if (ec == asio::error::would_block && chunk.size() == parser_.get().body().size) {
        // Nothing of the chunk has come: left for a read that waits, as
        // though this one had not begun.
        parser_.get().body().data = nullptr;
        return std::nullopt;
      }
      const Step step = after_read(ec, chunk, filled);
      if (step == Step::Failed) return Read(std::unexpected(ec));
      if (step == Step::Hand) break;
    }
    return hand_on(std::move(chunk), filled);
  }

  void expect_length(std::uint64_t bytes) override { expected_ = bytes; }

  std::optional<std::uint64_t> announced_length() const override {
    auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return static_cast<std::uint64_t>(*length);
  }

 private:
  enum class Step { More, Hand, Failed };

  // A read that needs no bytes: the connection is gone, a failure is
  // pending, or the body has ended.
  std::optional<Read> settled_read() {
    if (!link_->alive) return Read(std::unexpected(error_code(asio::error::operation_aborted)));
    if (pending_error_) return Read(std::unexpected(*pending_error_));
    if (parser_.is_done()) {
      end_of_body();
      return Read(std::optional<Bytes>());
    }
    return std::nullopt;
  }

  Bytes start_chunk() {
    std::optional<std::uint64_t> expected_left;
    if (expected_) expected_left = *expected_ > delivered_ ? *expected_ - delivered_ : 0;
    Bytes chunk(body_chunk_size(parser_, started_, expected_left));
    chunk_end_.room_end = delivered_ + chunk.size();
    return chunk;
  }

  // Parses what has arrived into the chunk after its first `filled` bytes;
  // `would_block` once nothing more has.
  error_code read_now(Bytes& chunk, std::size_t filled) {
    auto& body = parser_.get().body();
    body.data = chunk.data() + filled;
    body.size = chunk.size() - filled;
    error_code ec;
    http::detail::read_some(stream_, buffer_, parser_, feed_, ec);
    end_if_abandoned(ec);
    return ec;
  }

  // After a read into the chunk: whether it goes on being filled, is handed
  // on, or the read failed with nothing in it (`ec`).
  Step after_read(const error_code& ec, const Bytes& chunk, std::size_t& filled) {
    filled = chunk.size() - parser_.get().body().size;
    parser_.get().body().data = nullptr;
    // Bytes count for the pace as they come, not as chunks go on.
    if (pace_) pace_->reached(delivered_ + filled);
    if (ec == asio::error::would_block) return Step::Hand;
    if (ec && ec != bhttp::error::need_buffer) {
      // What arrived before the failure still goes to the handler; the
      // failure comes with the next call, which reads no more.
      if (filled == 0) return Step::Failed;
      pending_error_ = ec;
      return Step::Hand;
    }
    if (parser_.is_done()) {
      end_of_body();
      return Step::Hand;
    }
    return filled == chunk.size() ? Step::Hand : Step::More;
  }

  Read hand_on(Bytes chunk, std::size_t filled) {
    started_ = true;
    delivered_ += filled;
    if (filled == 0) return std::optional<Bytes>();
    if (filled < chunk.size() / 4) return std::optional<Bytes>(Bytes(chunk.begin(), chunk.begin() + filled));
    chunk.resize(filled);
    return std::optional<Bytes>(std::move(chunk));
  }

  // Before a wait for the `lacking` bytes the chunk needs to be handed on,
  // `taken` body bytes in.
  void mark_receive(std::size_t lacking, std::uint64_t taken) {
    int mark = 1;
    // The bytes certain to come: those of the body's length, or of the
    // current HTTP chunk, that are not yet in the parser's buffer.
    std::uint64_t unread = 0;
    if (const auto left = parser_.content_length_remaining())
      unread = *left > buffer_.size() ? *left - buffer_.size() : 0;
    else if (chunk_end_.end && *chunk_end_.end > taken + buffer_.size())
      unread = *chunk_end_.end - taken - buffer_.size();
    if (unread > kReceiveMarkMargin) {
      const std::uint64_t bound = std::min({wire_bytes_for(lacking), unread - kReceiveMarkMargin, kLargestReceiveMark});
      if (bound >= kSmallestReceiveMark) mark = static_cast<int>(bound);
    }
    set_receive_mark(beast::get_lowest_layer(stream_), *link_, mark);
  }

  void end_of_body() {
    set_receive_mark(beast::get_lowest_layer(stream_), *link_, 1);
    end_of_whole();
    link_->done.cancel();
  }

  void end_of_whole() {
    if (!pace_) return;
    pace_.reset();
    slot_.mark_serving();
  }

  // A body read whole whose pace is lost (its socket closed), or whose
  // connection is being abandoned (stopped, or its slot taken): nothing of
  // the request goes on, and no handler takes it for a failure to report.
  // The handler ends by an exception, and the connection, marked
  // abandoned, ends without an answer.
  void end_if_abandoned(const error_code& ec) {
    if (!pace_) return;
    if (pace_->lost())
      link_->pace_lost = true;
    else if (ec != asio::error::operation_aborted)
      return;
    link_->abandoned = true;
    link_->done.cancel();
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  http::detail::ParserFeed& feed_;
  std::shared_ptr<BodyLink> link_;
  std::optional<error_code> pending_error_;
  bool started_ = false;  // a chunk of this body has been taken
  ChunkedBodyEnd& chunk_end_;
  ConnectionGuard& slot_;
  asio::any_io_executor executor_;
  const ConnectionTimeouts& timeouts_;
  std::optional<BodyPace> pace_;  // while a body read whole is being read
  std::uint64_t delivered_ = 0;   // body bytes in the chunks handed on
  std::optional<std::uint64_t> expected_;  // the reader's expected length (expect_length)
};

// Watches the client while a handler runs: once the request's body has been
// read, a read on the connection finds a client that closes or resets it,
// and `gone` is cancelled, which ends the connection's task and the handler
// with it. Bytes of a following request that come meanwhile stay in
// `buffer`, at most kPipelineLimit of them. Callbacks on the connection's
// strand rather than a coroutine raced against the handler: the race's group
// and its two spawns cost every request more than its parsing.
template <class Stream>
class ClientWatch {
 public:
  ClientWatch(Stream& stream, beast::flat_buffer& buffer, async::CancelToken& done, const asio::any_io_executor& executor,
              async::CancelToken gone)
      : state_(std::make_shared<State>(stream, buffer, executor, std::move(gone))) {
    if (done.is_cancelled()) {
      // A small body comes with its head: the read starts once the handler
      // first waits, or never when it does not.
      asio::post(executor, [state = state_] { read(state); });
      return;
    }
    auto wake = std::make_shared<async::detail::Wake>();
    wake->call_on_fire([state = state_] { asio::post(state->executor, [state] { read(state); }); });
    done_watch_ = async::SelectSource<async::CancelToken>::watch(done, std::move(wake), executor);
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  // `stop` has been awaited, or no read was started: a read in flight would
  // outlive the stream and the buffer.
  ~ClientWatch() { state_->stopped = true; }

  // The handler has ended: a read in flight is stopped, and its end awaited
  // (also while the connection is being cancelled), so that the
  // connection's next reads and its buffer are its own again.
  asio::awaitable<void> stop() {
    state_->stopped = true;
    done_watch_.reset();
    if (!state_->reading) co_return;
    state_->read_ended.emplace();
    state_->read_cancel.emit(asio::cancellation_type::terminal);
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await state_->read_ended->cancelled();
    co_await asio::this_coro::throw_if_cancelled(true);
  }

 private:
  struct State {
    State(Stream& s, beast::flat_buffer& b, const asio::any_io_executor& e, async::CancelToken g)
        : stream(s), buffer(b), executor(e), gone(std::move(g)) {}
    Stream& stream;
    beast::flat_buffer& buffer;
    asio::any_io_executor executor;  // the connection's strand
    async::CancelToken gone;
    asio::cancellation_signal read_cancel;
    std::optional<async::CancelToken> read_ended;  // made by `stop` for a read in flight, cancelled at its end
    bool stopped = false;
    bool reading = false;
  };

  // Waits until the socket has something, then reads it: most requests are
  // answered before the client sends again, and a read would first have
  // tried the socket (and the TLS engine) in vain.
  static void read(const std::shared_ptr<State>& state) {
    if (state->stopped || state->buffer.size() >= kPipelineLimit) return;
    state->reading = true;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (state->stream.has_pending()) {
        read_now(state);
        return;
      }
    }
    beast::get_lowest_layer(state->stream)
        .async_wait(tcp::socket::wait_read,
                    asio::bind_cancellation_slot(state->read_cancel.slot(),
                                                 asio::bind_executor(state->executor, [state](const error_code& ec) {
                                                   if (ec || state->stopped) {
                                                     ended(state, ec);
                                                   } else {
                                                     read_now(state);
                                                   }
                                                 })));
  }

  static void read_now(const std::shared_ptr<State>& state) {
    state->stream.async_read_some(
        state->buffer.prepare(16 * 1024),
        asio::bind_cancellation_slot(state->read_cancel.slot(),
                                     asio::bind_executor(state->executor, [state](const error_code& ec, std::size_t n) {
                                       if (!ec) state->buffer.commit(n);
                                       if (ec || state->stopped) {
                                         ended(state, ec);
                                       } else {
                                         state->reading = false;
                                         read(state);
                                       }
                                     })));
  }

  // A wait or read ended for `stop`, or for the client's end.
  static void ended(const std::shared_ptr<State>& state, const error_code& ec) {
    state->reading = false;
    if (state->stopped) {
      if (state->read_ended) state->read_ended->cancel();
    } else if (ec) {
      state->gone.cancel();
    }
  }

  std::shared_ptr<State> state_;
  async::detail::WatchHandle done_watch_;
};

inline bool is_clean_end(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

inline std::optional<std::uint64_t> parse_length(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

template <class Message>
void copy_head(Message& message, const Response& response, unsigned version) {
  message.version(version);
  std::uint16_t status = response.status;
  if (status < 100 || status > 999) status = 500;
  message.result(status);
  const char* reason = reason_phrase(status);
  message.reason(reason != nullptr ? reason : "");
  for (const auto& h : response.headers) message.insert(h.name, h.value);
}

// Writes a small answer at once when the socket takes it whole without
// waiting (true then), which saves it a turn of the event loop; otherwise
// nothing has been taken and the serializer is as it was.
inline bool write_now(TlsStream& stream, bhttp::response_serializer<bhttp::string_body>& serializer) {
  constexpr std::size_t kAtOnce = 16 * 1024;  // one record
  bool written = false;
  error_code ec;
  serializer.next(ec, [&](error_code&, const auto& buffers) {
    const std::size_t size = asio::buffer_size(buffers);
    if (size > kAtOnce) return;
    error_code write_error;
    if (stream.write_some(buffers, write_error) != size || write_error) return;
    serializer.consume(size);
    written = true;
  });
  return !ec && written && serializer.is_done();
}

// The answer "200" with no headers and no body on a kept HTTP/1.1
// connection (every upload's), as Beast writes it; made by Beast once.
inline const std::string& plain_ok_text() {
  static const std::string text = [] {
    bhttp::response<bhttp::string_body> message{bhttp::status::ok, 11};
    message.reason(reason_phrase(200));
    message.keep_alive(true);
    message.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> serializer{message};
    std::string out;
    error_code ec;
    while (!ec && !serializer.is_done()) {
      serializer.next(ec, [&](error_code&, const auto& buffers) {
        out += beast::buffers_to_string(buffers);
        serializer.consume(asio::buffer_size(buffers));
      });
    }
    return out;
  }();
  return text;
}

// Writes the response; false when the connection can no longer be used.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response& response, unsigned version, bool& keep_alive) {
  const bool bodiless = response.status / 100 == 1 || response.status == 204 || response.status == 304;
  if (response.status == 200 && version == 11 && keep_alive && response.headers.empty() &&
      !response.body.is_stream() && response.body.bytes().empty()) {
    // Its message, fields and serializer cost a small upload more than its
    // bytes; the text is the same.
    const std::string& text = plain_ok_text();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      error_code ec;
      if (stream.write_some(asio::buffer(text), ec) == text.size() && !ec) co_return true;
      if (ec && ec != asio::error::would_block) co_return false;
    }
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), async::awaitable_tuple());
    co_return !ec;
  }
  if (!response.body.is_stream()) {
    bhttp::response<bhttp::string_body> message;
    copy_head(message, response, version);
    if (!bodiless) message.body() = response.body.bytes();
    message.keep_alive(keep_alive);
    message.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> serializer{message};
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (write_now(stream, serializer)) co_return true;
    }
    auto [ec, n] = co_await bhttp::async_write(stream, serializer, async::awaitable_tuple());
    co_return !ec;
  }

  auto source = response.body.stream();
  bhttp::response<bhttp::buffer_body> message;
  copy_head(message, response, version);
  const auto declared = parse_length(response.header("Content-Length"));
  if (!declared) {
    if (version >= 11)
      message.chunked(true);
    else
      keep_alive = false;  // the end of the connection ends the body
  }
  message.keep_alive(keep_alive);
  message.body().data = nullptr;
  message.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> serializer{message};
  if (auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, async::awaitable_tuple()); ec) co_return false;
  std::uint64_t sent = 0;
  for (;;) {
    auto next = co_await source->next();
    if (!next) co_return false;  // the source failed: the response is aborted
    if (!*next) break;
    Bytes& chunk = **next;
    std::size_t size = chunk.size();
    if (declared && sent + size > *declared) size = static_cast<std::size_t>(*declared - sent);
    if (size > 0) {
      message.body().data = chunk.data();
      message.body().size = size;
      message.body().more = true;
      auto [ec, n] = co_await bhttp::async_write(stream, serializer, async::awaitable_tuple());
      if (ec && ec != bhttp::error::need_buffer) co_return false;
      sent += size;
    }
    if (declared && sent >= *declared && size < chunk.size()) {
      keep_alive = false;  // the source delivered more than announced
      break;
    }
  }
  if (declared && sent != *declared) keep_alive = false;
  message.body().data = nullptr;
  message.body().size = 0;
  message.body().more = false;
  if (!declared || sent == *declared) {
    auto [ec, n] = co_await bhttp::async_write(stream, serializer, async::awaitable_tuple());
    if (ec && ec != bhttp::error::need_buffer) co_return false;
  } else {
    co_return false;  // fewer bytes than announced: only closing tells the client
  }
  co_return true;
}

// A request whose body has not been read to its end.
struct UnreadBody {
  Parser& parser;
  http::detail::ParserFeed& feed;
};

// Reads and drops what is left of a request body for a short while, so that
// closing does not reset a connection whose answer the client has not read.
template <class Stream>
asio::awaitable<void> drain_body(Stream& stream, beast::flat_buffer& buffer, UnreadBody unread) {
  std::vector<std::uint8_t> sink(kBodyChunkSize);
  while (!unread.parser.is_done()) {
    unread.parser.get().body().data = sink.data();
    unread.parser.get().body().size = sink.size();
    const auto ec = co_await http::detail::async_read_some(stream, buffer, unread.parser, unread.feed);
    if (ec && ec != bhttp::error::need_buffer) co_return;
  }
}

template <class Stream>
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(async::awaitable_tuple());
}

inline void close_plain(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Ends the connection after an answer with "Connection: close".
template <class Stream>
asio::awaitable<void> finish_connection(Stream& stream, beast::flat_buffer& buffer,
                                        std::optional<UnreadBody> unread) {
  using namespace asio::experimental::awaitable_operators;
  if (unread) co_await (drain_body(stream, buffer, *unread) || sleep_for<Stream>(kLingerTime));
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    co_await (stream.async_shutdown(async::awaitable_tuple()) || sleep_for<Stream>(kLingerTime));
    close_plain(beast::get_lowest_layer(stream));
  } else {
    close_plain(stream);
  }
}

// A request the engine could not read gets a bare error answer, then the
// connection ends.
template <class Stream>
asio::awaitable<void> answer_unreadable(Stream& stream, const error_code& ec) {
  Response response{.status = static_cast<std::uint16_t>(ec == bhttp::error::header_limit ? 431 : 400),
                    .headers = {},
                    .body = empty_body()};
  bool keep_alive = false;
  (void)co_await write_response(stream, response, 11, keep_alive);
}

// A time limit on one wait of a connection: once it passes, the socket is
// closed, which ends the wait. A plain timer rather than a race of two
// coroutines: the race's loser ends by an exception, whose unwinding cost
// every request more than its parsing.
class SocketDeadline {
 public:
  // `executor` is the connection's own strand, which serializes the timer's
  // handler with the connection.
  SocketDeadline(const asio::any_io_executor& executor, tcp::socket& socket, std::chrono::milliseconds limit)
      : timer_(executor, limit), state_(std::make_shared<State>()) {
    state_->socket = &socket;
    timer_.async_wait([state = state_](const error_code& ec) {
      // Ended first (cancelled, or done while this was queued): the socket is
      // not touched, it may be gone.
      if (ec || state->socket == nullptr) return;
      state->expired = true;
      error_code ignored;
      state->socket->close(ignored);
    });
  }
  ~SocketDeadline() {
    state_->socket = nullptr;
    timer_.cancel();
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    tcp::socket* socket = nullptr;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Parses a head that is already whole in `buffer` (a kept-alive client's
// next request, as a rule): true when that settled it, read or refused in
// `ec`, with the bytes it took in `used`. Otherwise what was taken of it is
// in `used` and the rest is read the waiting way, under the head's deadline;
// the parser takes the buffered bytes as Beast's own read would first.
inline bool head_from_buffer(Parser& parser, beast::flat_buffer& buffer, std::size_t& used, error_code& ec) {
  if (buffer.size() == 0) return false;
  used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec != bhttp::error::need_more) return true;
  ec = {};
  return false;
}

// Waits, at most `limit`, until the first byte of the next request is in
// `buffer`; false when the connection ended or stayed idle that long.
template <class Stream>
asio::awaitable<bool> await_next_request(Stream& stream, beast::flat_buffer& buffer, std::chrono::milliseconds limit) {
  if (buffer.size() > 0) co_return true;
  SocketDeadline deadline(co_await asio::this_coro::executor, beast::get_lowest_layer(stream), limit);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadBufferSize), async::awaitable_tuple());
  if (ec || deadline.expired()) co_return false;
  buffer.commit(n);
  co_return true;
}

template <class Stream>
asio::awaitable<std::optional<Error>> serve_http_on(Stream& stream, RequestClientInfo info, AppState state,
                                                    ConnectionGuard& slot) {
  const ConnectionTimeouts timeouts = state.connection_limiter->timeouts();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  buffer.reserve(kReadBufferSize);
  for (bool first = true;; first = false) {
    if (!first) {
      // Between two requests the connection waits again; its slot may go
      // to a newcomer, and it may stay idle only so long.
      slot.mark_waiting();
      if (!co_await await_next_request(stream, buffer, timeouts.idle)) {
        close_plain(beast::get_lowest_layer(stream));
        co_return std::nullopt;
      }
    }
    ChunkedBodyEnd chunk_end;  // outlives the parser, which calls it
    Parser parser;
    http::detail::ParserFeed feed;
    prepare_request_parser(parser);
    chunk_end.parser = &parser;
    parser.on_chunk_header(chunk_end);
    error_code header_error;
    std::size_t head_bytes = 0;
    bool header_late = false;
    if (!head_from_buffer(parser, buffer, head_bytes, header_error)) {
      SocketDeadline header_deadline(executor, beast::get_lowest_layer(stream), timeouts.header);
      auto [late_error, late_bytes] =
          co_await bhttp::async_read_header(stream, buffer, parser, async::awaitable_tuple());
      header_error = late_error;
      head_bytes += late_bytes;
      header_late = header_deadline.expired();
    }
    const error_code read_error = http::detail::checked_head(header_error, head_bytes);
    if (header_late) {
      // A header that trickles in (or never comes) would hold the slot.
      log::debug(kServerTarget, "Closing a connection from {}: no complete request header within {} ms",
                 peer_text(info.peer()), timeouts.header.count());
      close_plain(beast::get_lowest_layer(stream));
      co_return std::nullopt;
    }
    if (read_error) {
      if (is_clean_end(read_error) && !parser.got_some()) co_return std::nullopt;
      if (read_error == asio::error::operation_aborted) co_return std::nullopt;
      if (read_error.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        co_await answer_unreadable(stream, read_error);
        co_await finish_connection(stream, buffer, std::nullopt);
      }
      co_return engine_error(read_error);
    }

    slot.mark_serving();
    // From here until its answer has gone out a stopping server lets the
    // request finish (see run_connection).
    slot.mark_answering();

    auto& head = parser.get();
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    auto link = std::make_shared<BodyLink>();
    link->version = version;
    if (version >= 11) {
      auto expect = head[bhttp::field::expect];
      link->expect_continue = beast::iequals(expect, "100-continue");
    }
    if (parser.is_done()) link->done.cancel();

    Request request = request_of_head(parser);
    request.body = std::make_unique<BeastRequestBody<Stream>>(stream, buffer, parser, feed, link, chunk_end, slot, executor,
                                                              timeouts);

    std::optional<Response> response;
    bool abandoned = false;  // the client went away, its body came too slowly, or the server stops
    {
      ClientWatch<Stream> watch(stream, buffer, link->done, executor, slot.client_gone());
      try {
        response = co_await attach_request_info(std::move(request), info, state);
      } catch (const boost::system::system_error& e) {
        // The server stops, the slot went to a newcomer or the client went away.
        abandoned = link->abandoned || e.code() == asio::error::operation_aborted;
        if (!abandoned) log::error(kServerTarget, "Error handling request: {}", e.what());
      } catch (const std::exception& e) {
        // A handler that failed while its body, read whole, was given up.
        abandoned = link->abandoned;
        if (!abandoned) log::error(kServerTarget, "Error handling request: {}", e.what());
      }
      link->alive = false;
      co_await watch.stop();
    }
    if (abandoned) {
      if (link->pace_lost)
        log::debug(kServerTarget, "Closing a connection from {}: its request body came slower than {} bytes a second",
                   peer_text(info.peer()), timeouts.body_rate);
      co_return std::nullopt;
    }
    if (!response) response = error_reply(ServerError::status(500));
    // The connection's next reads (a drain, the next request) wake at their
    // first byte again.
    set_receive_mark(beast::get_lowest_layer(stream), *link, 1);

    const bool body_read = parser.is_done();
    if (!body_read) keep_alive = false;  // never leave an unread body on a kept-alive connection
    const bool answered = co_await write_response(stream, *response, version, keep_alive);
    slot.mark_answered();
    if (!answered) {
      close_plain(beast::get_lowest_layer(stream));
      co_return std::nullopt;
    }
    if (!keep_alive) {
      // A client still waiting for "100 Continue" sends no body to drain.
      const bool drain = !body_read && !link->expect_continue;
      co_await finish_connection(stream, buffer, drain ? std::optional(UnreadBody{parser, feed}) : std::nullopt);
      co_return std::nullopt;
    }
  }
}

}  // namespace quillvane::http::server::detail
