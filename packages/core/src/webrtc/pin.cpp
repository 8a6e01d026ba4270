#include <quillvane/webrtc/pin.hpp>

#include <string>

#include <boost/asio/this_coro.hpp>
#include <openssl/crypto.h>

#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/webrtc/connection.hpp>
#include <quillvane/webrtc/messages.hpp>

namespace quillvane::webrtc {

namespace asio = boost::asio;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The status channel's send error.
Error status_closed() { return Error("channel closed"); }

// The demanding side's negative verdict, in its side's form.
asio::awaitable<Result<void>> send_negative_verdict(DataChannel& channel, bool framed, bool too_many_attempts) {
  if (framed) co_return co_await send_pin_sending_response(channel, too_many_attempts);
  co_return send_pin_receiving_response(channel, too_many_attempts);
}

// The last verdict and the wait until the channel has passed it on; its
// outcome does not matter (the challenge fails either way).
asio::awaitable<void> send_too_many_attempts(DataChannel& channel, bool framed) {
  auto sent = co_await send_negative_verdict(channel, framed, true);
  if (sent) co_await wait_buffer_drained(channel);
}

}  // namespace

bool pin_matches(std::string_view given, std::string_view expected) {
  // Digests of equal length, compared without an early exit: the time says
  // nothing about the expected PIN's content or length.
  const auto a = crypto::sha256_digest(given);
  const auto b = crypto::sha256_digest(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

asio::awaitable<Result<void>> verify_pin_challenge(const PinConfig& config, DataChannel& channel,
                                                   async::Sender<WebRtcStatus>& status_tx,
                                                   InboundQueue& inbound_queue, bool ask_first,
                                                   std::chrono::milliseconds last_verdict_limit) {
  const bool framed = ask_first;  // the sending peer asks first and answers framed
  // The status sends are written out: g++ 12 handed a null reference to a
  // coroutine helper taking the status channel by reference and a status by
  // value (measured).
  WebRtcStatus challenge{WebRtcStatus::PinChallenge{}};
  if (!co_await status_tx.send(std::move(challenge))) co_return fail(status_closed());

  std::string received_pin;
  std::uint8_t attempts = 0;
  bool ask = ask_first;
  for (;;) {
    if (pin_matches(received_pin, config.expected_pin)) co_return Result<void>{};
    if (attempts >= config.max_attempts) break;
    if (ask || attempts > 0) {
      ask = false;
      auto asked = co_await send_negative_verdict(channel, framed, false);
      if (!asked) co_return asked;
    }
    auto message = co_await inbound_queue.receive();  // text or binary alike
    if (!message) co_return fail("Failed to receive pin");
    auto pin = json::parse_record<RTCPinMessage>(message->text());
    if (!pin) co_return fail(pin.error());
    received_pin = std::move(pin->pin);
    ++attempts;
  }

  // Bounded as a whole: the verdict's send and the drain after it.
  {
    async::TaskTracker last;
    last.spawn(co_await asio::this_coro::executor, send_too_many_attempts(channel, framed));
    last.close();
    auto done = co_await async::select(last, async::Deadline::after(last_verdict_limit));
    if (done.index() == 1) {
      last.abort();
      co_await last.wait();
    }
  }
  WebRtcStatus exhausted{WebRtcStatus::PinAttemptsExhausted{}};
  if (!co_await status_tx.send(std::move(exhausted))) co_return fail(status_closed());
  co_return fail(std::string(kTooManyRequests));
}

template <class T>
asio::awaitable<Result<T>> answer_pin_challenge(DataChannel& channel, async::Sender<WebRtcStatus>& status_tx,
                                                async::Sender<PinRequest>& pin_request_tx,
                                                InboundQueue& inbound_queue, bool framed_verdicts,
                                                VerdictParser<T> parse_verdict) {
  for (;;) {
    WebRtcStatus challenge{WebRtcStatus::PinChallenge{}};
    if (!co_await status_tx.send(std::move(challenge))) co_return fail(status_closed());

    auto [reply_tx, reply_rx] = async::oneshot<std::string>();
    PinRequest request{std::move(reply_tx)};
    if (!co_await pin_request_tx.send(std::move(request))) co_return fail("Failed to send PIN request");
    auto pin = co_await reply_rx.receive();
    if (!pin) co_return fail("PIN required but not provided");

    RTCPinMessage message{std::move(*pin)};
    if (auto sent = channel.send_text(json::write_record(message)); !sent) co_return fail(sent.error());

    std::vector<std::uint8_t> verdict;
    if (framed_verdicts) {
      auto frame = co_await receive_framed(inbound_queue);
      if (!frame) co_return fail(frame.error());
      verdict = std::move(*frame);
    } else {
      auto next = co_await inbound_queue.receive();
      if (!next) co_return fail("Failed to receive initial message");
      if (!next->is_text) co_return fail("Expected string message");
      verdict = std::move(next->bytes);
    }

    auto parsed = parse_verdict(verdict);
    if (auto* accepted = std::get_if<typename PinVerdict<T>::Accepted>(&parsed.value)) {
      co_return std::move(accepted->value);
    }
    if (auto* failed = std::get_if<typename PinVerdict<T>::Failed>(&parsed.value)) co_return fail(failed->error);
    if (std::holds_alternative<typename PinVerdict<T>::TooManyAttempts>(parsed.value)) {
      WebRtcStatus exhausted{WebRtcStatus::PinAttemptsExhausted{}};
      if (!co_await status_tx.send(std::move(exhausted))) co_return fail(status_closed());
      co_return fail(std::string(kTooManyRequests));
    }
    // PinRequired: the PIN was wrong; the next turn asks again.
  }
}

template asio::awaitable<Result<NoFiles>> answer_pin_challenge<NoFiles>(DataChannel&, async::Sender<WebRtcStatus>&,
                                                                        async::Sender<PinRequest>&, InboundQueue&,
                                                                        bool, VerdictParser<NoFiles>);
template asio::awaitable<Result<OfferedFiles>> answer_pin_challenge<OfferedFiles>(
    DataChannel&, async::Sender<WebRtcStatus>&, async::Sender<PinRequest>&, InboundQueue&, bool,
    VerdictParser<OfferedFiles>);

asio::awaitable<Result<void>> send_pin_sending_response(DataChannel& channel, bool too_many_attempts) {
  RTCPinSendingResponse verdict;
  if (too_many_attempts) {
    verdict.value = RTCPinSendingResponse::TooManyAttempts{};
  } else {
    verdict.value = RTCPinSendingResponse::PinRequired{};
  }
  auto sent = co_await send_framed(channel, bytes_of(json::write_record(verdict)));
  if (!sent) co_return sent;
  co_return send_end_marker(channel);
}

Result<void> send_pin_receiving_response(DataChannel& channel, bool too_many_attempts) {
  RTCPinReceivingResponse verdict;
  if (too_many_attempts) {
    verdict.value = RTCPinReceivingResponse::TooManyAttempts{};
  } else {
    verdict.value = RTCPinReceivingResponse::PinRequired{};
  }
  return channel.send_text(json::write_record(verdict));
}

PinVerdict<NoFiles> parse_pin_receiving_verdict(std::span<const std::uint8_t> verdict) {
  const std::string_view text(reinterpret_cast<const char*>(verdict.data()), verdict.size());
  auto record = json::parse_record<RTCPinReceivingResponse>(text);
  using V = PinVerdict<NoFiles>;
  if (!record) return {V::Failed{Error("Failed to parse pin response")}};
  if (std::holds_alternative<RTCPinReceivingResponse::Ok>(record->value)) return {V::Accepted{NoFiles{}}};
  if (std::holds_alternative<RTCPinReceivingResponse::PinRequired>(record->value)) return {V::PinRequired{}};
  return {V::TooManyAttempts{}};
}

PinVerdict<OfferedFiles> parse_pin_sending_verdict(std::span<const std::uint8_t> verdict) {
  const std::string_view text(reinterpret_cast<const char*>(verdict.data()), verdict.size());
  auto record = json::parse_record<RTCPinSendingResponse>(text);
  using V = PinVerdict<OfferedFiles>;
  if (!record) return {V::Failed{Error("Failed to parse pin response")}};
  if (auto* ok = std::get_if<RTCPinSendingResponse::Ok>(&record->value)) return {V::Accepted{std::move(ok->files)}};
  if (std::holds_alternative<RTCPinSendingResponse::PinRequired>(record->value)) return {V::PinRequired{}};
  return {V::TooManyAttempts{}};
}

}  // namespace quillvane::webrtc
