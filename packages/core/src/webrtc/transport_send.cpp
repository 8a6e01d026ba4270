#include <quillvane/webrtc/transport.hpp>

#include <algorithm>
#include <span>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quillvane/async/select.hpp>

namespace quillvane::webrtc {

namespace asio = boost::asio;

namespace {

struct Signal {};

// Holds pieces back while the channel's buffered amount is high. The
// channel's low-buffer notification wakes the wait; a poll at
// `kDrainPollInterval` catches a stack that lets one pass unnoticed.
class SendWindow {
 public:
  explicit SendWindow(DataChannel& channel) : channel_(channel) {
    auto [tx, rx] = async::channel<Signal>(1);
    low_ = std::move(rx);
    channel_.set_buffered_amount_low_threshold(kBufferedLowWater);
    // Runs on the stack's thread: hand the signal over, never wait.
    channel_.on_buffered_amount_low([tx = std::move(tx)]() mutable { (void)tx.try_send(Signal{}); });
  }
  ~SendWindow() { channel_.on_buffered_amount_low({}); }
  SendWindow(const SendWindow&) = delete;
  SendWindow& operator=(const SendWindow&) = delete;

  // Returns once a piece of `size` bytes keeps the buffered amount at or
  // below the high-water mark.
  // A channel that closes drops the handler and may keep its buffered
  // amount for good (a peer that vanished): the wait ends then, and the
  // send that follows reports the closed channel.
  asio::awaitable<void> room_for(std::size_t size) {
    if (channel_.buffered_amount() + size <= kBufferedHighWater) co_return;
    while (low_.is_attached() && channel_.buffered_amount() > kBufferedLowWater) {
      auto woken = co_await async::select(low_, async::Deadline::after(kDrainPollInterval));
      if (woken.index() == 0 && !std::get<0>(woken)) low_.close();  // the channel dropped the handler
    }
  }

 private:
  DataChannel& channel_;
  async::Receiver<Signal> low_;
};

asio::awaitable<Result<void>> send_piece(DataChannel& channel, SendWindow& window,
                                         std::span<const std::uint8_t> piece) {
  co_await window.room_for(piece.size());
  co_return channel.send_binary(piece);
}

}  // namespace

asio::awaitable<Result<void>> send_chunked(DataChannel& channel, async::Receiver<model::ByteChunk> chunks) {
  SendWindow window(channel);
  // Bytes short of one piece; whole pieces go out straight from the chunk.
  std::vector<std::uint8_t> pending;
  pending.reserve(kDataChunkSize);
  while (auto chunk = co_await chunks.receive()) {
    std::span<const std::uint8_t> rest = chunk->bytes();
    if (!pending.empty()) {
      const std::size_t take = std::min(kDataChunkSize - pending.size(), rest.size());
      pending.insert(pending.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
      rest = rest.subspan(take);
      if (pending.size() < kDataChunkSize) continue;
      auto sent = co_await send_piece(channel, window, pending);
      if (!sent) co_return sent;
      pending.clear();
    }
    while (rest.size() >= kDataChunkSize) {
      auto sent = co_await send_piece(channel, window, rest.first(kDataChunkSize));
      if (!sent) co_return sent;
      rest = rest.subspan(kDataChunkSize);
    }
    pending.insert(pending.end(), rest.begin(), rest.end());
  }
  if (!pending.empty()) {
    auto sent = co_await send_piece(channel, window, pending);
    if (!sent) co_return sent;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send_framed(DataChannel& channel, std::vector<std::uint8_t> bytes) {
  auto [tx, rx] = async::channel<model::ByteChunk>(1);
  // The one chunk always fits, so it is put in here rather than by a task.
  (void)tx.try_send(model::ByteChunk(std::move(bytes)));
  tx.close();
  co_return co_await send_chunked(channel, std::move(rx));
}

Result<void> send_end_marker(DataChannel& channel) { return channel.send_text(kFrameEndMarker); }

asio::awaitable<void> wait_buffer_drained(const DataChannel& channel) {
  if (channel.buffered_amount() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  do {
    timer.expires_after(kDrainPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  } while (channel.buffered_amount() != 0);
}

}  // namespace quillvane::webrtc
