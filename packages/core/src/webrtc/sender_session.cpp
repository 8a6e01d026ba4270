// The sending peer's session: nonces, tokens, PINs, the file list and its
// answer (with an optional pairing), then the file phase (sender_files.cpp).
#include <quillvane/webrtc/session.hpp>

#include <fmt/format.h>

#include <quillvane/crypto/pem.hpp>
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

// The receiving peer's token, kept for a later pairing check, and whether
// its answer demands a PIN.
struct PeerToken {
  // Kept after the token exchange because a pairing request is checked against this very token.
  std::string token;
  // Set when the peer answered with `PinRequired`; `run_pin_challenges` then answers the peer's
  // challenge before posing its own.
  bool pin_required = false;
};

// Gives `session_nonce`: this side's nonce followed by the peer's.
asio::awaitable<Result<Nonce>> exchange_nonces(SessionLink& link) {
  log::debug(kTarget, "Data channel opened. Exchanging nonce...");
  // Sent before waiting for the peer's nonce, so this side never holds its own back until the
  // other arrives.
  auto own_nonce = detail::send_own_nonce(link.channel());
  if (!own_nonce) co_return fail(own_nonce.error());
  auto peer_nonce = co_await receive_remote_nonce(link.inbound_queue);
  if (!peer_nonce) co_return fail(peer_nonce.error());
  Nonce session_nonce = std::move(*own_nonce);
  // The order is part of the protocol: with an own nonce of 01 02 and a peer nonce of 03 04 the
  // result is 01 02 03 04. Both tokens are bound to these bytes, so a peer that joined them the
  // other way round would fail the token check.
  session_nonce.insert(session_nonce.end(), peer_nonce->begin(), peer_nonce->end());
  log::debug(kTarget, "Nonce exchanged. Exchanging token...");
  co_return session_nonce;
}

// Both `Ok` and `PinRequired` carry the peer's token and differ only in the flag. Any other
// alternative counts as the peer's refusal of this side's token.
Result<PeerToken> read_token_response(RTCTokenResponse response) {
  if (auto* ok = std::get_if<RTCTokenResponse::Ok>(&response.value)) return PeerToken{std::move(ok->token), false};
  if (auto* asked = std::get_if<RTCTokenResponse::PinRequired>(&response.value)) {
    return PeerToken{std::move(asked->token), true};
  }
  return fail("Invalid token signature from receiving peer");
}

// This side's token first; the peer's answer is checked when there is a
// verifier.
asio::awaitable<Result<PeerToken>> exchange_tokens(SessionLink& link, const crypto::TokenSigningKey& identity_key,
                                                   std::unique_ptr<crypto::TokenVerifier> peer_verifier,
                                                   const Nonce& session_nonce) {
  // Signing over the session nonce ties the token to this one session; a token recorded from
  // another session has a different nonce behind it.
  auto own_token = detail::make_own_token(identity_key, session_nonce);
  if (!own_token) co_return fail(own_token.error());
  const RTCTokenRequest token_request{std::move(*own_token)};
  if (auto sent = detail::send_text_record(link.channel(), token_request); !sent) {
    co_return fail(fmt::format("Failed to send token: {}", sent.error().text()));
  }
  auto response =
      co_await detail::receive_text_record<RTCTokenResponse>(link.inbound_queue, "Failed to receive token response");
  if (!response) co_return fail(response.error());
  auto peer = read_token_response(std::move(*response));
  if (!peer) co_return fail(peer.error());
  // Without a verifier the peer's token is accepted unchecked here and merely kept. A later
  // pairing request still has it verified against the offered key.
  if (peer_verifier) {
    const bool valid = crypto::verify_token_with_nonce(*peer_verifier, peer->token, session_nonce);
    peer_verifier.reset();  // used for this one check
    if (!valid) co_return fail("Invalid token signature or nonce");
  }
  log::debug(kTarget, "Tokens exchanged.");
  co_return std::move(*peer);
}

// The receiving peer's challenge first, then this side's.
asio::awaitable<Result<void>> run_pin_challenges(SessionLink& link, async::Sender<PinRequest>& pin_request_tx,
                                                 bool pin_required, const std::optional<PinConfig>& pin_config) {
  // The order of the two challenges has to match the peer's, since both run over the same inbound
  // queue and each side reads the next message as part of the challenge it expects.
  if (pin_required) {
    log::debug(kTarget, "PIN challenge by receiver... (I need to send correct PIN)");
    // The receiving peer's verdict brings no file list, hence `NoFiles`. In the other direction
    // the list itself is the verdict, which is why the parser is passed in.
    VerdictParser<NoFiles> parse = parse_pin_receiving_verdict;
    auto answered = co_await answer_pin_challenge<NoFiles>(link.channel(), link.status_tx, pin_request_tx,
                                                           link.inbound_queue, false, std::move(parse));
    if (!answered) co_return fail(answered.error());
    log::debug(kTarget, "PIN challenge done.");
  }
  // Without a `pin_config` the peer is not challenged, and the function succeeds as soon as the
  // peer's own challenge, if there was one, is passed.
  if (pin_config) {
    log::debug(kTarget, "PIN challenge by sender... (I need to verify the correct PIN)");
    // The last argument is `ask_first`. A failed challenge is returned unchanged, and `demand_pin`
    // has already done its lingering by then.
    co_return co_await detail::demand_pin(link, *pin_config, true);
  }
  co_return Result<void>{};
}

// `Authenticated`, then the file list as the positive verdict of this side's
// PIN challenge.
asio::awaitable<Result<void>> offer_files(SessionLink& link, std::vector<model::FileDto> offered_files) {
  // An application that no longer takes statuses ends the session here, before the peer learns the
  // names of the files.
  WebRtcStatus authenticated{WebRtcStatus::Authenticated{}};
  if (!co_await link.status_tx.send(std::move(authenticated))) co_return fail("channel closed");
  // The list goes out in this form whether or not a PIN was demanded, so the peer reads the same
  // message in both cases.
  const RTCPinSendingResponse file_list{RTCPinSendingResponse::Ok{std::move(offered_files)}};
  if (auto sent = co_await detail::send_framed_text(link.channel(), json::write_record(file_list)); !sent) {
    // The status carries the added context, while the returned error stays the plain one from the
    // send.
    WebRtcStatus failed{WebRtcStatus::ErrorText{fmt::format("Failed to send file list message: {}",
                                                             sent.error().text())}};
    (void)link.status_tx.try_send(std::move(failed));  // offered, not waited for
    co_return fail(sent.error());
  }
  log::debug(kTarget, "Sent file list message. Waiting for file tokens...");
  co_return Result<void>{};
}

// True when `pairing_key` is the key behind the receiving peer's token.
Result<bool> proves_token(const std::string& pairing_key, const std::string& peer_token, const Nonce& session_nonce) {
  // The signature method is read from the token, so that the verifier for the offered key is built
  // for the method the token was signed with.
  const auto method = crypto::token_sign_method(peer_token);
  if (!method) return fail("Failed to extract signature identifier");
  // The offered key is text from the peer. Text without a usable `PUBLIC KEY` block is an error,
  // unlike a well-formed key that merely does not match.
  auto key_block = crypto::first_pem_block(pairing_key, {"PUBLIC KEY"});
  if (!key_block) return fail(key_block.error());
  auto pairing_verifier = crypto::token_verifier_for_key(key_block->der, *method);
  if (!pairing_verifier) return fail(pairing_verifier.error());
  // A mismatch comes back as the value false and not as an error, which lets `answer_pairing` tell
  // the peer `InvalidSignature` before it ends the session.
  return crypto::verify_token_with_nonce(**pairing_verifier, peer_token, session_nonce);
}

// A key that does not prove the token is refused; otherwise the application
// decides.
asio::awaitable<Result<void>> answer_pairing(SessionLink& link, async::OneshotSender<PairRequest>& pair_request_tx,
                                             const std::string& pairing_key, const std::string& peer_token,
                                             const Nonce& session_nonce) {
  log::debug(kTarget, "Pair request received. Sending pair response...");
  // The peer's token was signed with its private key, so a public key that verifies this token
  // over this session's nonce belongs to the peer and was not just copied from somebody else.
  auto proven = proves_token(pairing_key, peer_token, session_nonce);
  if (!proven) co_return fail(proven.error());
  if (!*proven) {
    (void)co_await drain_buffer(link.channel(), link.limits.drain);
    const RTCPairResponse refused{RTCPairResponse::InvalidSignature{}};
    if (auto sent = detail::send_text_record(link.channel(), refused); !sent) co_return fail(sent.error());
    // Returning leads to the teardown of the channel, so the refusal is first given time to reach
    // the peer.
    co_await detail::linger(link);
    co_return fail("Invalid token signature or nonce");
  }
  // The application answers through the sender inside the request: true pairs, false declines.
  auto [reply_tx, reply_rx] = async::oneshot<bool>();
  PairRequest request{std::move(reply_tx)};
  if (!pair_request_tx.send(std::move(request))) co_return fail("Failed to send pair response");
  auto accepted = co_await reply_rx.receive();  // the user's decision: no limit
  // An application that drops the request without replying ends the session; this is not treated
  // as a decline.
  if (!accepted) co_return fail("channel closed");
  RTCPairResponse answer;
  if (*accepted) {
    answer.value = RTCPairResponse::Ok{pairing_key};
  } else {
    answer.value = RTCPairResponse::PairDeclined{};
  }
  // Accepted and declined both end in success. After a decline the session therefore goes on, and
  // the peer may still choose files.
  if (auto sent = detail::send_text_record(link.channel(), answer); !sent) co_return fail(sent.error());
  co_return Result<void>{};
}

// The answer to the file list. A pairing request is answered first, and
// the answer that follows it counts.
asio::awaitable<Result<RTCFileListResponse>> receive_file_list_answer(
    SessionLink& link, async::OneshotSender<PairRequest>& pair_request_tx, const std::string& peer_token,
    const Nonce& session_nonce) {
  auto response = co_await detail::receive_framed_record<RTCFileListResponse>(link.inbound_queue);
  if (!response) co_return fail(response.error());
  // `pair` points into `response`, and `answer_pairing` takes the key by reference, so `response`
  // must stay unmoved until that call has finished.
  const auto* pair = std::get_if<RTCFileListResponse::Pair>(&response->value);
  if (pair == nullptr) co_return std::move(*response);
  auto paired = co_await answer_pairing(link, pair_request_tx, pair->public_key, peer_token, session_nonce);
  if (!paired) co_return fail(paired.error());
  // Only one pairing round is served. If this answer is another pairing request, it is passed on
  // as it is, and `follow_file_list_answer` ends the session over it.
  co_return co_await detail::receive_framed_record<RTCFileListResponse>(link.inbound_queue);
}

// Publishes the receiving peer's choice, then sends those files.
asio::awaitable<Result<void>> send_selected_files(SessionLink& link, detail::FileTokens file_tokens,
                                                  async::OneshotSender<Selection>& selection_tx,
                                                  async::Receiver<OutgoingFile> send_files_rx,
                                                  async::Sender<FileEvent> file_event_tx) {
  // A file is selected exactly when the peer sent a token for it: with a, b and c offered and
  // tokens for a and c, the selection is a and c. This has to be built before `file_tokens` is
  // moved into the file phase.
  Selection selection;
  for (const auto& [id, token] : file_tokens) selection.insert(id);
  // The application learns from the selection which files to supply, so it must be published
  // before the wait for `send_files_rx` begins. If nobody takes it, there is no point in starting
  // the file phase.
  if (!selection_tx.send(std::move(selection))) {
    co_return co_await detail::fail_with_status(link, "Could not publish selection");
  }
  log::debug(kTarget, "Received file tokens. Sending files...");
  co_return co_await detail::send_accepted_files(link.data_channel, link.inbound_queue, std::move(file_tokens),
                                                 std::move(send_files_rx), std::move(file_event_tx), link.limits);
}

// Turns the peer's final answer into the session's outcome. Only `Ok` leads to the file phase; the
// other answers publish a status and end the session, and `selection_tx` is then never used.
asio::awaitable<Result<void>> follow_file_list_answer(SessionLink& link, RTCFileListResponse answer,
                                                      async::OneshotSender<Selection>& selection_tx,
                                                      async::Receiver<OutgoingFile> send_files_rx,
                                                      async::Sender<FileEvent> file_event_tx) {
  if (auto* ok = std::get_if<RTCFileListResponse::Ok>(&answer.value)) {
    co_return co_await send_selected_files(link, std::move(ok->files), selection_tx, std::move(send_files_rx),
                                           std::move(file_event_tx));
  }
  if (std::holds_alternative<RTCFileListResponse::Declined>(answer.value)) {
    log::debug(kTarget, "Declined by the receiving peer.");
    WebRtcStatus declined{WebRtcStatus::DeclinedByPeer{}};
    (void)co_await link.status_tx.send(std::move(declined));
    // A decline is a regular end and returns success; the `DeclinedByPeer` status is what tells
    // the application that no files were sent.
    co_return Result<void>{};
  }
  if (std::holds_alternative<RTCFileListResponse::InvalidSignature>(answer.value)) {
    co_return co_await detail::fail_with_status(link, "Invalid signature (not expected)");
  }
  co_return co_await detail::fail_with_status(link, "Unexpected pair response");  // a second pairing request
}

}  // namespace

// Runs the session strictly in sequence, each step leaving early with its error. The parameters
// are taken by value because the coroutine is spawned as a task and needs them for its whole life.
asio::awaitable<Result<void>> run_sender_channel(
    std::vector<model::FileDto> offered_files, std::optional<PinConfig> pin_config,
    async::Receiver<ChannelOpen> open_signal_rx, std::shared_ptr<DataChannel> data_channel,
    InboundQueue inbound_queue, async::Sender<WebRtcStatus> status_tx, async::Sender<PinRequest> pin_request_tx,
    async::Receiver<OutgoingFile> send_files_rx, async::Sender<FileEvent> file_event_tx,
    crypto::TokenSigningKey identity_key, std::unique_ptr<crypto::TokenVerifier> peer_verifier,
    async::OneshotSender<PairRequest> pair_request_tx, async::OneshotSender<Selection> selection_tx,
    SessionLimits limits) {
  // The entry bounds the wait for the channel to open.
  if (!co_await open_signal_rx.receive()) co_return fail("Data channel not opened");
  SessionLink link{std::move(data_channel), inbound_queue, status_tx, limits};
  (void)co_await drain_buffer(link.channel(), limits.drain);

  // This nonce is needed until the file list is answered: for both tokens now and for a possible
  // pairing check later.
  auto session_nonce = co_await exchange_nonces(link);
  if (!session_nonce) co_return fail(session_nonce.error());
  auto peer = co_await exchange_tokens(link, identity_key, std::move(peer_verifier), *session_nonce);
  if (!peer) co_return fail(peer.error());
  // The challenges must be passed before `offer_files`, so that a peer without the right PIN never
  // sees the file list.
  auto authenticated = co_await run_pin_challenges(link, pin_request_tx, peer->pin_required, pin_config);
  if (!authenticated) co_return fail(authenticated.error());

  if (auto offered = co_await offer_files(link, std::move(offered_files)); !offered) co_return offered;
  auto answer = co_await receive_file_list_answer(link, pair_request_tx, peer->token, *session_nonce);
  if (!answer) co_return fail(answer.error());
  co_return co_await follow_file_list_answer(link, std::move(*answer), selection_tx, std::move(send_files_rx),
                                             std::move(file_event_tx));
}

}  // namespace quillvane::webrtc
