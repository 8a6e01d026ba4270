#pragma once
// What a WebRTC transfer needs of one data channel, whatever WebRTC stack
// provides it. The transfer shares the channel by `std::shared_ptr`.
//
// Callbacks come from the stack's own threads. The open and low-buffer
// handlers must return at once (they hand a signal over with a try-send);
// the message handler returns an awaitable, and the channel delivers the next
// message only once that has completed, so a reader that falls behind holds
// delivery back instead of losing messages.
//
// Sends never block: the stack queues what it cannot pass to the network yet
// and counts it in `buffered_amount`; a sender that must bound its memory
// waits for `on_buffered_amount_low` before it goes on.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/util/error.hpp>

namespace quillvane::webrtc {

// One received message: a text message (its UTF-8 bytes) or a binary one.
struct InboundMessage {
  bool is_text = false;
  std::vector<std::uint8_t> bytes{};

  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

  static InboundMessage from_text(std::string_view text) {
    return {true, std::vector<std::uint8_t>(text.begin(), text.end())};
  }
  static InboundMessage from_binary(std::span<const std::uint8_t> bytes) {
    return {false, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  }
  friend bool operator==(const InboundMessage&, const InboundMessage&) = default;
};

class DataChannel {
 public:
  using MessageHandler = std::function<boost::asio::awaitable<void>(InboundMessage)>;
  using SignalHandler = std::function<void()>;

  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;

  // One message each; the stack's error when the channel cannot take it
  // (not open, closed).
  [[nodiscard]] virtual Result<void> send_text(std::string_view text) = 0;
  [[nodiscard]] virtual Result<void> send_binary(std::span<const std::uint8_t> bytes) = 0;

  // Bytes handed to the channel and not yet passed to the network; 0 once
  // the channel has closed (what it held will never go).
  virtual std::uint64_t buffered_amount() const = 0;

  // `on_buffered_amount_low` fires each time the buffered amount falls from
  // above the threshold to the threshold or below. The channel releases the
  // handler when it closes (a closed channel keeps none).
  virtual void set_buffered_amount_low_threshold(std::uint64_t bytes) = 0;
  virtual void on_buffered_amount_low(SignalHandler handler) = 0;

  // Replaces the handler of every received message, text or binary, in the
  // order received. Messages that arrive before a handler is installed wait
  // for it. The channel releases the handler (destroys it) when the channel
  // has closed, from either side, and every message received before has
  // been handed over.
  virtual void on_message(MessageHandler handler) = 0;

  // Called once the channel is open; at once when it already is.
  virtual void on_open(SignalHandler handler) = 0;

  // Closes the channel; the peer sees it closed too.
  [[nodiscard]] virtual Result<void> close() = 0;
};

}  // namespace quillvane::webrtc
