/*
 * Supplies the steps from which a session over a data channel is assembled: nonce, token, PIN
 * demand, framed text and an orderly end. A session sends its nonce first, then signs the combined
 * nonces into a token, and may demand a PIN after that. Where the last message matters to the
 * peer, `linger` keeps the channel alive until it has had a chance to arrive.
 */
#include "webrtc/session_support.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/crypto.h>

#include <quillvane/async/select.hpp>
#include <quillvane/crypto/base64.hpp>
#include <quillvane/webrtc/connection.hpp>
#include <quillvane/webrtc/messages.hpp>
#include <quillvane/webrtc/pin.hpp>
#include "http/server/v3/v3.hpp"

namespace quillvane::webrtc::detail {

namespace asio = boost::asio;

std::string random_uuid_text() {
  // Drawn from the operating system's generator on every call.
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

asio::awaitable<Result<void>> send_framed_text(DataChannel& channel, std::string json) {
  auto sent = co_await send_framed(channel, bytes_of(json));
  if (!sent) co_return sent;
  // The marker follows only a completely sent text, so a text cut short is never marked as
  // finished.
  co_return send_end_marker(channel);
}

asio::awaitable<void> linger(std::shared_ptr<DataChannel> channel, InboundQueue& queue,
                             std::chrono::milliseconds drain, std::chrono::milliseconds peer_close) {
  (void)co_await drain_buffer(*channel, drain);  // a full buffer after the limit changes nothing here
  // Fixed once before the loop, so messages that keep arriving cannot prolong the wait: with a
  // limit of 2 s, one at 1.5 s leaves 0.5 s.
  auto deadline = async::Deadline::after(peer_close);
  for (;;) {
    auto got = co_await async::select(queue, deadline);
    // Messages are discarded; an empty result means the queue has closed.
    if (got.index() == 1 || !std::get<0>(got)) co_return;
  }
}

asio::awaitable<void> linger(SessionLink& link) {
  co_await linger(link.data_channel, link.inbound_queue, link.limits.drain, link.limits.peer_close);
}

// The bare `std::unexpected` converts to a `Result` of any value type, so callers can return it
// directly.
asio::awaitable<std::unexpected<Error>> fail_with_status(SessionLink& link, std::string text) {
  WebRtcStatus failed{WebRtcStatus::ErrorText{text}};
  (void)co_await link.status_tx.send(std::move(failed));
  co_return fail(std::move(text));
}

Result<std::vector<std::uint8_t>> send_own_nonce(DataChannel& channel) {
  std::vector<std::uint8_t> own_nonce = http::server::v3::generate_nonce();
  // Only the message carries the base64 form; the raw bytes are returned, and those go into the
  // session nonce.
  const RTCNonceMessage nonce_message{crypto::encode_base64_url(own_nonce)};
  if (auto sent = send_text_record(channel, nonce_message); !sent) {
    return fail(fmt::format("Failed to send nonce: {}", sent.error().text()));
  }
  return own_nonce;
}

Result<std::string> make_own_token(const crypto::TokenSigningKey& identity_key,
                                   const std::vector<std::uint8_t>& session_nonce) {
  auto own_token = crypto::create_token(identity_key, session_nonce);
  if (!own_token) return fail(fmt::format("Failed to generate token: {}", own_token.error().text()));
  return std::move(*own_token);
}

asio::awaitable<Result<void>> demand_pin(SessionLink& link, const PinConfig& pin_config, bool ask_first) {
  auto verified = co_await verify_pin_challenge(pin_config, link.channel(), link.status_tx, link.inbound_queue,
                                                ask_first, link.limits.last_pin_verdict);
  // After this verdict the peer gets time to read it before the session ends; other errors return
  // at once.
  if (!verified && verified.error().text() == kTooManyRequests) co_await linger(link);
  co_return verified;
}

asio::awaitable<void> send_file_event(async::Sender<FileEvent>& events, std::string id, std::string text) {
  FileEvent event{std::move(id), std::move(text)};
  (void)co_await events.send(std::move(event));  // an application that stopped reading misses it
}

bool same_token(std::string_view a, std::string_view b) {
  // The sizes are compared first because `CRYPTO_memcmp` reads `a.size()` bytes from both. Its
  // running time does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillvane::webrtc::detail
