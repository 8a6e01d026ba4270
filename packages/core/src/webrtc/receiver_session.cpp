// The receiving peer's session: nonces, tokens, PINs, the file list and the
// application's answer, then the receive loop (receiver_files.cpp).
#include <quillvane/webrtc/session.hpp>

#include <fmt/format.h>

#include <quillvane/json/json.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/webrtc/messages.hpp>
#include "webrtc/session_support.hpp"

namespace quillvane::webrtc {

namespace asio = boost::asio;
using detail::kTarget;
using detail::SessionLink;

namespace {

using Nonce = std::vector<std::uint8_t>;

// Gives `session_nonce`: the peer's nonce followed by this side's. The
// sending peer speaks first.
asio::awaitable<Result<Nonce>> exchange_nonces(SessionLink& link) {
  log::debug(kTarget, "Data channel opened. Exchanging nonce...");
  // Waiting first fixes the order of the exchange: if the peer's nonce is missing or refused, this
  // side sends none of its own.
  auto peer_nonce = co_await receive_remote_nonce(link.inbound_queue);
  if (!peer_nonce) co_return fail(peer_nonce.error());
  auto own_nonce = detail::send_own_nonce(link.channel());
  if (!own_nonce) co_return fail(own_nonce.error());
  Nonce session_nonce = std::move(*peer_nonce);
  // The order matters, as tokens in both directions are bound to the joined bytes. With nonces of
  // 4 bytes each, bytes 0 to 3 would be the peer's and 4 to 7 this side's; swapped, the same
  // tokens would no longer match.
  session_nonce.insert(session_nonce.end(), own_nonce->begin(), own_nonce->end());
  log::debug(kTarget, "Nonce exchanged. Exchanging token...");
  co_return session_nonce;
}

// The sending peer's token, checked when there is a verifier; then this
// side's, whose answer asks for a PIN when this side demands one.
asio::awaitable<Result<void>> exchange_tokens(SessionLink& link, const crypto::TokenSigningKey& identity_key,
                                              std::unique_ptr<crypto::TokenVerifier> peer_verifier,
                                              bool demands_pin, const Nonce& session_nonce) {
  // The peer's token is read and judged before this side's is made, so a peer refused below does
  // not receive this side's token.
  auto token_request =
      co_await detail::receive_text_record<RTCTokenRequest>(link.inbound_queue, "Failed to receive token");
  if (!token_request) co_return fail(token_request.error());
  // A null verifier means that no check is wanted: the request is still read, as it is the next
  // message in the exchange, and the session goes on.
  if (peer_verifier) {
    const bool valid = crypto::verify_token_with_nonce(*peer_verifier, token_request->token, session_nonce);
    peer_verifier.reset();  // used for this one check
    if (!valid) {
      const RTCTokenResponse refused{RTCTokenResponse::InvalidSignature{}};
      // The refusal is the last message, so the session lingers for it to get out, but just when
      // it could be sent. The session fails either way.
      if (detail::send_text_record(link.channel(), refused)) co_await detail::linger(link);
      co_return fail("Invalid token signature or nonce");
    }
    log::debug(kTarget, "Token signature verified.");
  }
  auto own_token = detail::make_own_token(identity_key, session_nonce);
  if (!own_token) co_return fail(own_token.error());
  RTCTokenResponse token_response;
  // Both answers carry the token; the alternative chosen tells the peer whether it has to send a
  // PIN before the exchange goes on.
  if (demands_pin) {
    token_response.value = RTCTokenResponse::PinRequired{std::move(*own_token)};
  } else {
    token_response.value = RTCTokenResponse::Ok{std::move(*own_token)};
  }
  if (auto sent = detail::send_text_record(link.channel(), token_response); !sent) {
    co_return fail(fmt::format("Failed to send token: {}", sent.error().text()));
  }
  co_return Result<void>{};
}

// This side's challenge; its token answer has asked already.
asio::awaitable<Result<void>> verify_peer_pin(SessionLink& link, const PinConfig& pin_config) {
  log::debug(kTarget, "PIN required. Challenging...");
  // A failed challenge is returned as it is; the positive answer below is sent just after a
  // verified PIN.
  if (auto verified = co_await detail::demand_pin(link, pin_config, false); !verified) co_return verified;
  // The peer learns here that its PIN was right. The next message this side expects is the peer's
  // own PIN status, read in receive_offered_files.
  const RTCPinReceivingResponse accepted{RTCPinReceivingResponse::Ok{}};
  if (auto sent = detail::send_text_record(link.channel(), accepted); !sent) co_return fail(sent.error());
  log::debug(kTarget, "PIN challenge done.");
  co_return Result<void>{};
}

// The sending peer's PIN status: the file list, or its challenge, whose
// positive verdict carries the file list.
asio::awaitable<Result<OfferedFiles>> receive_offered_files(SessionLink& link,
                                                            async::Sender<PinRequest>& pin_request_tx) {
  log::debug(kTarget, "Waiting for sender PIN status...");
  auto pin_status = co_await detail::receive_framed_record<RTCPinSendingResponse>(link.inbound_queue);
  if (!pin_status) co_return fail(pin_status.error());
  // No challenge from the peer: the file list came along with the status and is moved out.
  if (auto* ok = std::get_if<RTCPinSendingResponse::Ok>(&pin_status->value)) co_return std::move(ok->files);
  if (std::holds_alternative<RTCPinSendingResponse::PinRequired>(pin_status->value)) {
    log::debug(kTarget, "PIN challenge by sender... (I need to send correct PIN)");
    // Turns the peer's positive verdict into the file list, so that both ways through this
    // function give the same type.
    VerdictParser<OfferedFiles> parse = parse_pin_sending_verdict;
    co_return co_await answer_pin_challenge<OfferedFiles>(link.channel(), link.status_tx, pin_request_tx,
                                                          link.inbound_queue, true, std::move(parse));
  }
  // What remains is a refusal for too many attempts, which makes no sense as a first status,
  // before any PIN was sent.
  co_return co_await detail::fail_with_status(link, "Unexpected TooManyAttempts response");
}

// `Authenticated`, then the offered files to the application.
asio::awaitable<Result<void>> hand_over_file_list(SessionLink& link,
                                                  async::OneshotSender<std::vector<model::FileDto>>& file_list_tx,
                                                  const std::vector<model::FileDto>& offered_files) {
  WebRtcStatus authenticated{WebRtcStatus::Authenticated{}};
  // Sent ahead of the list: when the status receiver is gone, the session stops here and the
  // application is not asked for a decision.
  if (!co_await link.status_tx.send(std::move(authenticated))) co_return fail("channel closed");
  log::debug(kTarget, "Received file list.");
  // The list is left intact, as run_receiver_channel later gives it to the receive loop, which
  // looks up each file's expected size in it.
  if (!file_list_tx.send(offered_files)) co_return fail("Failed to send file list");
  co_return Result<void>{};
}

// `Declined` is the last message: the peer closes.
asio::awaitable<Result<void>> decline_file_list(SessionLink& link) {
  const RTCFileListResponse declined{RTCFileListResponse::Declined{}};
  if (auto sent = co_await detail::send_framed_text(link.channel(), json::write_record(declined)); !sent) {
    co_return fail(sent.error());
  }
  co_await detail::linger(link);
  // Declining is a normal end of the session, not an error.
  co_return Result<void>{};
}

// One fresh token per accepted id, sent to the peer.
asio::awaitable<Result<detail::FileTokens>> accept_file_list(SessionLink& link, const Selection& selection) {
  detail::FileTokens file_tokens;
  // emplace keeps an existing entry, so an id named twice would keep its first token. An id that
  // was not offered gets a token too, but the receive loop then finds no size for it and does not
  // start the file.
  for (const auto& id : selection) file_tokens.emplace(id, detail::random_uuid_text());
  // The peer and the receive loop get the same map: a file header is accepted when it repeats the
  // token listed here under its id.
  const RTCFileListResponse accepted{RTCFileListResponse::Ok{file_tokens}};
  if (auto sent = co_await detail::send_framed_text(link.channel(), json::write_record(accepted)); !sent) {
    co_return fail(sent.error());
  }
  log::debug(kTarget, "Sent file tokens.");
  co_return file_tokens;
}

}  // namespace

// Runs the steps strictly in sequence, and the first failure ends the session with its error. The
// parameters are taken by value because the coroutine suspends many times and its frame has to own
// them.
asio::awaitable<Result<void>> run_receiver_channel(
    std::optional<PinConfig> pin_config, async::Receiver<std::shared_ptr<DataChannel>> data_channel_rx,
    async::Sender<WebRtcStatus> status_tx, async::Sender<PinRequest> pin_request_tx,
    async::Receiver<FileResult> file_result_rx, async::Sender<FileEvent> file_event_tx,
    async::Sender<IncomingFile> incoming_file_tx, std::unique_ptr<crypto::TokenVerifier> peer_verifier,
    crypto::TokenSigningKey identity_key, async::OneshotSender<std::vector<model::FileDto>> file_list_tx,
    async::OneshotReceiver<std::optional<Selection>> file_list_answer_rx, SessionLimits limits) {
  // The entry bounds the wait for the data channel.
  auto received_channel = co_await data_channel_rx.receive();
  // Nothing is received when the sending side of the hand-off is gone without having delivered a
  // channel.
  if (!received_channel) co_return fail("Data channel not found");
  // Has to come before the next statement, which moves the channel pointer away. The queue lives
  // in this frame and is shared by reference: link reads the handshake messages from it, then the
  // receive loop reads the files from the same queue.
  InboundQueue inbound_queue = create_message_queue(**received_channel, kInboundQueueCapacity);
  SessionLink link{std::move(*received_channel), inbound_queue, status_tx, limits};

  auto session_nonce = co_await exchange_nonces(link);
  if (!session_nonce) co_return fail(session_nonce.error());
  // The same pin_config decides here whether the token answer asks for a PIN and below whether one
  // is awaited; if the two differed, one side would wait for a message that does not come.
  auto tokens = co_await exchange_tokens(link, identity_key, std::move(peer_verifier), pin_config.has_value(),
                                         *session_nonce);
  if (!tokens) co_return tokens;
  if (pin_config) {
    if (auto verified = co_await verify_peer_pin(link, *pin_config); !verified) co_return verified;
  }
  // This side's challenge is settled first, the peer's second. The peer has to keep the same
  // order, as the messages share one queue.
  auto offered_files = co_await receive_offered_files(link, pin_request_tx);
  if (!offered_files) co_return fail(offered_files.error());

  // Both PIN checks are behind us here, so the application sees no file names from a peer that
  // failed them.
  if (auto handed = co_await hand_over_file_list(link, file_list_tx, *offered_files); !handed) co_return handed;
  auto answer = co_await file_list_answer_rx.receive();  // the user's decision: no limit
  if (!answer) co_return Result<void>{};                 // the application went away: nothing more is sent
  // Two levels of optional: an empty outer one was handled above, an empty inner one is a refusal.
  // A selection with no ids is neither: it is accepted with an empty token map, and the loop runs
  // until the peer's end marker.
  if (!*answer) co_return co_await decline_file_list(link);
  auto file_tokens = co_await accept_file_list(link, **answer);
  if (!file_tokens) co_return fail(file_tokens.error());
  // The list can be moved now, since the application has been given it already. The loop's result
  // becomes the result of the session.
  co_return co_await detail::receive_accepted_files(link.data_channel, inbound_queue, std::move(*offered_files),
                                                    std::move(*file_tokens), std::move(incoming_file_tx),
                                                    std::move(file_result_rx), std::move(file_event_tx), limits);
}

}  // namespace quillvane::webrtc
