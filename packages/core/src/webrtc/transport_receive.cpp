/*
 * Turns a data channel's callbacks into a bounded queue and reads protocol units from it: whole
 * framed messages and the remote nonce. Readers take messages off the same queue in turn, so each
 * must stop exactly at the end of its own unit.
 */
#include <quillvane/webrtc/transport.hpp>

#include <fmt/format.h>

#include <quillvane/crypto/base64.hpp>
#include <quillvane/webrtc/messages.hpp>
#include "http/server/v3/v3.hpp"
#include "webrtc/session_support.hpp"

namespace quillvane::webrtc {

namespace asio = boost::asio;

InboundQueue create_message_queue(DataChannel& channel, std::size_t capacity) {
  auto [tx, rx] = async::channel<InboundMessage>(capacity);
  // The handler holds the queue's only sender: the queue ends when the
  // channel releases it.
  channel.on_message([tx = std::move(tx)](InboundMessage message) {
    // The handler keeps its sender and passes a copy, which lives as long as the forwarding
    // coroutine.
    return forward_inbound_message(tx, std::move(message));
  });
  return std::move(rx);
}

asio::awaitable<void> forward_inbound_message(async::Sender<InboundMessage> queue, InboundMessage message) {
  (void)co_await queue.send(std::move(message));  // a queue nobody reads any more drops it
}

// A text message ends the frame and is consumed with it; the end of the queue ends it too. The
// size check subtracts rather than adds, and cannot wrap because `frame` never grows past the
// limit.
asio::awaitable<Result<std::vector<std::uint8_t>>> receive_framed(InboundQueue& queue) {
  std::vector<std::uint8_t> frame;
  while (auto message = co_await queue.receive()) {
    if (message->is_text) break;
    // Returning drops what was gathered; the rest of the frame stays unread.
    if (message->bytes.size() > kMaxFramedMessage - frame.size())
      co_return fail(fmt::format("Framed message is longer than {} bytes", kMaxFramedMessage));
    frame.insert(frame.end(), message->bytes.begin(), message->bytes.end());
  }
  co_return frame;
}

// Empty text counts as a marker too.
bool is_end_marker(const InboundMessage& message) { return message.is_text && message.bytes.size() <= 1; }

asio::awaitable<Result<std::vector<std::uint8_t>>> receive_remote_nonce(InboundQueue& queue) {
  auto record = co_await detail::receive_text_record<RTCNonceMessage>(queue, "Failed to receive nonce");
  if (!record) co_return fail(record.error());
  auto nonce = crypto::decode_base64_url(record->nonce);
  if (!nonce) co_return fail(fmt::format("Failed to decode remote nonce: {}", nonce.error().text()));
  if (!http::server::v3::is_valid_nonce_length(*nonce)) co_return fail("Invalid remote nonce");
  co_return std::move(*nonce);
}

}  // namespace quillvane::webrtc
