// The receiving peer's session: nonces, tokens, PINs, the file list and the
// application's answer, then the receive loop (receiver_files.cpp).
#include <quillvane/webrtc/session.hpp>

#include <fmt/format.h>

#include <quillvane/crypto/base64.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/webrtc/messages.hpp>
#include "http/server/v3/v3.hpp"
#include "webrtc/session_support.hpp"

namespace quillvane::webrtc {

namespace asio = boost::asio;
using detail::kTarget;

asio::awaitable<Result<void>> run_receiver_channel(
    std::optional<PinConfig> pin_config, async::Receiver<std::shared_ptr<DataChannel>> data_channel_rx,
    async::Sender<WebRtcStatus> status_tx, async::Sender<PinRequest> pin_request_tx,
    async::Receiver<FileResult> file_result_rx, async::Sender<FileEvent> file_event_tx,
    async::Sender<IncomingFile> incoming_file_tx, std::unique_ptr<crypto::TokenVerifier> peer_verifier,
    crypto::TokenSigningKey identity_key, async::OneshotSender<std::vector<model::FileDto>> file_list_tx,
    async::OneshotReceiver<std::optional<Selection>> file_list_answer_rx, SessionLimits limits) {
  // Start and nonces; the sending peer speaks first. The entry bounds the
  // wait for the data channel.
  auto received_channel = co_await data_channel_rx.receive();
  if (!received_channel) co_return fail("Data channel not found");
  const std::shared_ptr<DataChannel> data_channel = std::move(*received_channel);
  DataChannel& channel = *data_channel;
  InboundQueue inbound_queue = create_message_queue(channel, kInboundQueueCapacity);
  log::debug(kTarget, "Data channel opened. Exchanging nonce...");
  auto peer_nonce = co_await receive_remote_nonce(inbound_queue);
  if (!peer_nonce) co_return fail(peer_nonce.error());
  const std::vector<std::uint8_t> own_nonce = http::server::v3::generate_nonce();
  const RTCNonceMessage nonce_message{crypto::encode_base64_url(own_nonce)};
  if (auto sent = detail::send_text_record(channel, nonce_message); !sent) {
    co_return fail(fmt::format("Failed to send nonce: {}", sent.error().text()));
  }
  std::vector<std::uint8_t> session_nonce = std::move(*peer_nonce);
  session_nonce.insert(session_nonce.end(), own_nonce.begin(), own_nonce.end());
  log::debug(kTarget, "Nonce exchanged. Exchanging token...");

  // Tokens.
  auto token_message = co_await inbound_queue.receive();
  if (!token_message) co_return fail("Failed to receive token");
  if (!token_message->is_text) co_return fail("Expected string message");
  auto token_request = json::parse_record<RTCTokenRequest>(token_message->text());
  if (!token_request) co_return fail(token_request.error());
  if (peer_verifier) {
    const bool valid = crypto::verify_token_with_nonce(*peer_verifier, token_request->token, session_nonce);
    peer_verifier.reset();  // used for this one check
    if (!valid) {
      const RTCTokenResponse refused{RTCTokenResponse::InvalidSignature{}};
      if (detail::send_text_record(channel, refused)) {
        co_await detail::linger(data_channel, inbound_queue, limits.drain, limits.peer_close);
      }
      co_return fail("Invalid token signature or nonce");
    }
    log::debug(kTarget, "Token signature verified.");
  }
  auto own_token = crypto::create_token(identity_key, session_nonce);
  if (!own_token) co_return fail(fmt::format("Failed to generate token: {}", own_token.error().text()));
  RTCTokenResponse token_response;
  if (pin_config) {
    token_response.value = RTCTokenResponse::PinRequired{std::move(*own_token)};
  } else {
    token_response.value = RTCTokenResponse::Ok{std::move(*own_token)};
  }
  if (auto sent = detail::send_text_record(channel, token_response); !sent) {
    co_return fail(fmt::format("Failed to send token: {}", sent.error().text()));
  }

  // PINs: this side's challenge (its token answer asked), then the sending
  // peer's, whose positive verdict carries the file list.
  if (pin_config) {
    log::debug(kTarget, "PIN required. Challenging...");
    auto verified = co_await verify_pin_challenge(*pin_config, channel, status_tx, inbound_queue, false,
                                                  limits.last_pin_verdict);
    if (!verified) {
      // Its `TooManyAttempts` verdict is the last message: the peer closes.
      if (verified.error().text() == kTooManyRequests) {
        co_await detail::linger(data_channel, inbound_queue, limits.drain, limits.peer_close);
      }
      co_return fail(verified.error());
    }
    const RTCPinReceivingResponse accepted{RTCPinReceivingResponse::Ok{}};
    if (auto sent = detail::send_text_record(channel, accepted); !sent) co_return fail(sent.error());
    log::debug(kTarget, "PIN challenge done.");
  }
  log::debug(kTarget, "Waiting for sender PIN status...");
  auto frame = co_await receive_framed(inbound_queue);
  if (!frame) co_return fail(fmt::format("Failed to deserialize file list response: {}", frame.error().text()));
  auto pin_status = json::parse_record<RTCPinSendingResponse>(
      std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
  if (!pin_status) {
    co_return fail(fmt::format("Failed to deserialize file list response: {}", pin_status.error().text()));
  }
  std::vector<model::FileDto> offered_files;
  if (auto* ok = std::get_if<RTCPinSendingResponse::Ok>(&pin_status->value)) {
    offered_files = std::move(ok->files);
  } else if (std::holds_alternative<RTCPinSendingResponse::PinRequired>(pin_status->value)) {
    log::debug(kTarget, "PIN challenge by sender... (I need to send correct PIN)");
    VerdictParser<OfferedFiles> parse = parse_pin_sending_verdict;
    auto files = co_await answer_pin_challenge<OfferedFiles>(channel, status_tx, pin_request_tx, inbound_queue, true,
                                                             std::move(parse));
    if (!files) co_return fail(files.error());
    offered_files = std::move(*files);
  } else {
    WebRtcStatus failed{WebRtcStatus::ErrorText{"Unexpected TooManyAttempts response"}};
    (void)co_await status_tx.send(std::move(failed));
    co_return fail("Unexpected TooManyAttempts response");
  }

  // The file list and the application's answer.
  WebRtcStatus authenticated{WebRtcStatus::Authenticated{}};
  if (!co_await status_tx.send(std::move(authenticated))) co_return fail("channel closed");
  log::debug(kTarget, "Received file list.");
  if (!file_list_tx.send(offered_files)) co_return fail("Failed to send file list");
  auto answer = co_await file_list_answer_rx.receive();  // the user's decision: no limit
  if (!answer) co_return Result<void>{};                 // the application went away: nothing more is sent
  if (!*answer) {
    const RTCFileListResponse declined{RTCFileListResponse::Declined{}};
    if (auto sent = co_await detail::send_framed_text(channel, json::write_record(declined)); !sent) {
      co_return fail(sent.error());
    }
    co_await detail::linger(data_channel, inbound_queue, limits.drain, limits.peer_close);
    co_return Result<void>{};
  }
  detail::FileTokens file_tokens;
  for (const auto& id : **answer) file_tokens.emplace(id, detail::random_uuid_text());
  const RTCFileListResponse accepted{RTCFileListResponse::Ok{file_tokens}};
  if (auto sent = co_await detail::send_framed_text(channel, json::write_record(accepted)); !sent) {
    co_return fail(sent.error());
  }
  log::debug(kTarget, "Sent file tokens.");
  co_return co_await detail::receive_accepted_files(data_channel, inbound_queue, std::move(offered_files),
                                                    std::move(file_tokens), std::move(incoming_file_tx),
                                                    std::move(file_result_rx), std::move(file_event_tx), limits);
}

}  // namespace quillvane::webrtc
