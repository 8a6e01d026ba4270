// The sending peer's session: nonces, tokens, PINs, the file list and its
// answer (with an optional pairing), then the file phase (sender_files.cpp).
#include <quillvane/webrtc/session.hpp>

#include <fmt/format.h>

#include <quillvane/crypto/base64.hpp>
#include <quillvane/crypto/pem.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/webrtc/messages.hpp>
#include "http/server/v3/v3.hpp"
#include "webrtc/session_support.hpp"

namespace quillvane::webrtc {

namespace asio = boost::asio;
using detail::kTarget;

namespace {

// The answer to the file list, read from one framed message.
asio::awaitable<Result<RTCFileListResponse>> receive_file_list_response(InboundQueue& queue) {
  auto frame = co_await receive_framed(queue);
  if (!frame) co_return fail(fmt::format("Failed to deserialize file list response: {}", frame.error().text()));
  const std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
  auto response = json::parse_record<RTCFileListResponse>(text);
  if (!response) co_return fail(fmt::format("Failed to deserialize file list response: {}", response.error().text()));
  co_return std::move(*response);
}

}  // namespace

asio::awaitable<Result<void>> run_sender_channel(
    std::vector<model::FileDto> offered_files, std::optional<PinConfig> pin_config,
    async::Receiver<ChannelOpen> open_signal_rx, std::shared_ptr<DataChannel> data_channel,
    InboundQueue inbound_queue, async::Sender<WebRtcStatus> status_tx, async::Sender<PinRequest> pin_request_tx,
    async::Receiver<OutgoingFile> send_files_rx, async::Sender<FileEvent> file_event_tx,
    crypto::TokenSigningKey identity_key, std::unique_ptr<crypto::TokenVerifier> peer_verifier,
    async::OneshotSender<PairRequest> pair_request_tx, async::OneshotSender<Selection> selection_tx,
    SessionLimits limits) {
  DataChannel& channel = *data_channel;

  // Start and nonces. The entry bounds the wait for the channel to open.
  if (!co_await open_signal_rx.receive()) co_return fail("Data channel not opened");
  (void)co_await drain_buffer(channel, limits.drain);
  log::debug(kTarget, "Data channel opened. Exchanging nonce...");
  const std::vector<std::uint8_t> own_nonce = http::server::v3::generate_nonce();
  const RTCNonceMessage nonce_message{crypto::encode_base64_url(own_nonce)};
  if (auto sent = detail::send_text_record(channel, nonce_message); !sent) {
    co_return fail(fmt::format("Failed to send nonce: {}", sent.error().text()));
  }
  auto peer_nonce = co_await receive_remote_nonce(inbound_queue);
  if (!peer_nonce) co_return fail(peer_nonce.error());
  std::vector<std::uint8_t> session_nonce = own_nonce;
  session_nonce.insert(session_nonce.end(), peer_nonce->begin(), peer_nonce->end());
  log::debug(kTarget, "Nonce exchanged. Exchanging token...");

  // Tokens.
  auto own_token = crypto::create_token(identity_key, session_nonce);
  if (!own_token) co_return fail(fmt::format("Failed to generate token: {}", own_token.error().text()));
  const RTCTokenRequest token_request{std::move(*own_token)};
  if (auto sent = detail::send_text_record(channel, token_request); !sent) {
    co_return fail(fmt::format("Failed to send token: {}", sent.error().text()));
  }
  auto token_message = co_await inbound_queue.receive();
  if (!token_message) co_return fail("Failed to receive token response");
  if (!token_message->is_text) co_return fail("Expected string message");
  auto token_response = json::parse_record<RTCTokenResponse>(token_message->text());
  if (!token_response) co_return fail(token_response.error());
  std::string peer_token;
  bool pin_required = false;
  if (auto* ok = std::get_if<RTCTokenResponse::Ok>(&token_response->value)) {
    peer_token = std::move(ok->token);
  } else if (auto* asked = std::get_if<RTCTokenResponse::PinRequired>(&token_response->value)) {
    peer_token = std::move(asked->token);
    pin_required = true;
  } else {
    co_return fail("Invalid token signature from receiving peer");
  }
  if (peer_verifier) {
    const bool valid = crypto::verify_token_with_nonce(*peer_verifier, peer_token, session_nonce);
    peer_verifier.reset();  // used for this one check
    if (!valid) co_return fail("Invalid token signature or nonce");
  }
  log::debug(kTarget, "Tokens exchanged.");

  // PIN challenges: the receiving peer's first, then this side's.
  if (pin_required) {
    log::debug(kTarget, "PIN challenge by receiver... (I need to send correct PIN)");
    VerdictParser<NoFiles> parse = parse_pin_receiving_verdict;
    auto answered = co_await answer_pin_challenge<NoFiles>(channel, status_tx, pin_request_tx, inbound_queue, false,
                                                           std::move(parse));
    if (!answered) co_return fail(answered.error());
    log::debug(kTarget, "PIN challenge done.");
  }
  if (pin_config) {
    log::debug(kTarget, "PIN challenge by sender... (I need to verify the correct PIN)");
    auto verified = co_await verify_pin_challenge(*pin_config, channel, status_tx, inbound_queue, true,
                                                  limits.last_pin_verdict);
    if (!verified) {
      // Its `TooManyAttempts` verdict is the last message: the peer closes.
      if (verified.error().text() == kTooManyRequests) {
        co_await detail::linger(data_channel, inbound_queue, limits.drain, limits.peer_close);
      }
      co_return fail(verified.error());
    }
  }
  WebRtcStatus authenticated{WebRtcStatus::Authenticated{}};
  if (!co_await status_tx.send(std::move(authenticated))) co_return fail("channel closed");

  // The file list, as the positive verdict of this side's PIN challenge.
  const RTCPinSendingResponse file_list{RTCPinSendingResponse::Ok{offered_files}};
  if (auto sent = co_await detail::send_framed_text(channel, json::write_record(file_list)); !sent) {
    WebRtcStatus failed{WebRtcStatus::ErrorText{fmt::format("Failed to send file list message: {}",
                                                             sent.error().text())}};
    (void)status_tx.try_send(std::move(failed));  // offered, not waited for
    co_return fail(sent.error());
  }
  log::debug(kTarget, "Sent file list message. Waiting for file tokens...");

  auto list_response = co_await receive_file_list_response(inbound_queue);
  if (!list_response) co_return fail(list_response.error());
  for (bool paired = false;; paired = true) {
    if (auto* ok = std::get_if<RTCFileListResponse::Ok>(&list_response->value)) {
      detail::FileTokens file_tokens = std::move(ok->files);
      Selection selection;
      for (const auto& [id, token] : file_tokens) selection.insert(id);
      if (!selection_tx.send(std::move(selection))) {
        WebRtcStatus failed{WebRtcStatus::ErrorText{"Could not publish selection"}};
        (void)co_await status_tx.send(std::move(failed));
        co_return fail("Could not publish selection");
      }
      log::debug(kTarget, "Received file tokens. Sending files...");
      co_return co_await detail::send_accepted_files(data_channel, inbound_queue, std::move(file_tokens),
                                                     std::move(send_files_rx), std::move(file_event_tx), limits);
    }
    if (std::holds_alternative<RTCFileListResponse::Declined>(list_response->value)) {
      log::debug(kTarget, "Declined by the receiving peer.");
      WebRtcStatus declined{WebRtcStatus::DeclinedByPeer{}};
      (void)co_await status_tx.send(std::move(declined));
      co_return Result<void>{};
    }
    if (std::holds_alternative<RTCFileListResponse::InvalidSignature>(list_response->value)) {
      WebRtcStatus failed{WebRtcStatus::ErrorText{"Invalid signature (not expected)"}};
      (void)co_await status_tx.send(std::move(failed));
      co_return fail("Invalid signature (not expected)");
    }
    if (paired) {
      WebRtcStatus failed{WebRtcStatus::ErrorText{"Unexpected pair response"}};
      (void)co_await status_tx.send(std::move(failed));
      co_return fail("Unexpected pair response");
    }

    // Pairing: the receiving peer's key must be the one behind its token.
    const std::string pairing_key = std::get<RTCFileListResponse::Pair>(list_response->value).public_key;
    log::debug(kTarget, "Pair request received. Sending pair response...");
    const auto method = crypto::token_sign_method(peer_token);
    if (!method) co_return fail("Failed to extract signature identifier");
    auto key_block = crypto::first_pem_block(pairing_key, {"PUBLIC KEY"});
    if (!key_block) co_return fail(key_block.error());
    auto pairing_verifier = crypto::token_verifier_for_key(key_block->der, *method);
    if (!pairing_verifier) co_return fail(pairing_verifier.error());
    if (!crypto::verify_token_with_nonce(**pairing_verifier, peer_token, session_nonce)) {
      (void)co_await drain_buffer(channel, limits.drain);
      const RTCPairResponse refused{RTCPairResponse::InvalidSignature{}};
      if (auto sent = detail::send_text_record(channel, refused); !sent) co_return fail(sent.error());
      co_await detail::linger(data_channel, inbound_queue, limits.drain, limits.peer_close);
      co_return fail("Invalid token signature or nonce");
    }
    auto [reply_tx, reply_rx] = async::oneshot<bool>();
    PairRequest request{std::move(reply_tx)};
    if (!pair_request_tx.send(std::move(request))) co_return fail("Failed to send pair response");
    auto accepted = co_await reply_rx.receive();  // the user's decision: no limit
    if (!accepted) co_return fail("channel closed");
    RTCPairResponse answer;
    if (*accepted) {
      answer.value = RTCPairResponse::Ok{pairing_key};
    } else {
      answer.value = RTCPairResponse::PairDeclined{};
    }
    if (auto sent = detail::send_text_record(channel, answer); !sent) co_return fail(sent.error());
    list_response = co_await receive_file_list_response(inbound_queue);
    if (!list_response) co_return fail(list_response.error());
  }
}

}  // namespace quillvane::webrtc
