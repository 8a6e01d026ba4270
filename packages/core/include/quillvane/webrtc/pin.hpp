#pragma once
// The PIN challenge of a WebRTC transfer, either way round: the side given a
// `PinConfig` demands the PIN (`verify_pin_challenge`), its peer asks its
// application for it and sends it (`answer_pin_challenge`).
//
// The verdicts follow the message forms of transport.hpp: the receiving
// peer's `RTCPinReceivingResponse` is one text message, the sending peer's
// `RTCPinSendingResponse` travels framed. The PIN itself is always one text
// `RTCPinMessage`. Neither side sends the positive verdict here: the session
// that ran the challenge does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/webrtc/data_channel.hpp>
#include <quillvane/webrtc/transfer.hpp>
#include <quillvane/webrtc/transport.hpp>

namespace quillvane::webrtc {

// How long the demanding side waits, after its `TooManyAttempts` verdict,
// for the channel to pass it on.
inline constexpr std::chrono::seconds kTooManyAttemptsLimit{5};

// The error of a challenge whose attempts ran out, on either side.
inline constexpr std::string_view kTooManyRequests = "Too many requests";

// What the answering side makes of one verdict. `Accepted` carries what the
// challenge gives: nothing on the sending peer, the offered files on the
// receiving peer.
template <class T>
struct PinVerdict {
  struct Accepted {
    T value;
  };
  struct PinRequired {};
  struct TooManyAttempts {};
  struct Failed {
    Error error;
  };
  std::variant<Accepted, PinRequired, TooManyAttempts, Failed> value;
};

template <class T>
using VerdictParser = std::function<PinVerdict<T>(std::span<const std::uint8_t> verdict)>;

using NoFiles = std::monostate;
using OfferedFiles = std::vector<model::FileDto>;

// True when `given` equals `expected` byte for byte, in a time that does not
// depend on where they differ.
[[nodiscard]] bool pin_matches(std::string_view given, std::string_view expected);

// Demands `config.expected_pin`: sends `PinChallenge`, then up to
// `max_attempts` turns of (PinRequired verdict, PIN read); the first
// PinRequired is left out unless `ask_first` (the receiving peer's token
// answer has already asked). Errors: the status channel's send error,
// "Failed to receive pin", the reader's error, a verdict's send error, and
// "Too many requests" (after the `TooManyAttempts` verdict, a drain of at
// most `kTooManyAttemptsLimit` and `PinAttemptsExhausted`). The verdicts are
// this side's: framed `RTCPinSendingResponse` when `ask_first` (the sending
// peer), text `RTCPinReceivingResponse` otherwise. `last_verdict_limit`
// bounds the last verdict and its drain (shorter only in tests).
[[nodiscard]] boost::asio::awaitable<Result<void>> verify_pin_challenge(
    const PinConfig& config, DataChannel& channel, async::Sender<WebRtcStatus>& status_tx,
    InboundQueue& inbound_queue, bool ask_first,
    std::chrono::milliseconds last_verdict_limit = kTooManyAttemptsLimit);

// Answers the peer's challenge, one turn after the other, until a verdict
// other than PinRequired: gives the value of `Accepted`, or fails with the
// status channel's send error, "Failed to send PIN request", "PIN required
// but not provided", a send error, "Failed to receive initial message",
// "Expected string message" (text verdicts only), the `Failed` error of
// `parse_verdict`, or "Too many requests" (after `PinAttemptsExhausted`).
template <class T>
[[nodiscard]] boost::asio::awaitable<Result<T>> answer_pin_challenge(DataChannel& channel,
                                                                     async::Sender<WebRtcStatus>& status_tx,
                                                                     async::Sender<PinRequest>& pin_request_tx,
                                                                     InboundQueue& inbound_queue,
                                                                     bool framed_verdicts,
                                                                     VerdictParser<T> parse_verdict);

extern template boost::asio::awaitable<Result<NoFiles>> answer_pin_challenge<NoFiles>(
    DataChannel&, async::Sender<WebRtcStatus>&, async::Sender<PinRequest>&, InboundQueue&, bool,
    VerdictParser<NoFiles>);
extern template boost::asio::awaitable<Result<OfferedFiles>> answer_pin_challenge<OfferedFiles>(
    DataChannel&, async::Sender<WebRtcStatus>&, async::Sender<PinRequest>&, InboundQueue&, bool,
    VerdictParser<OfferedFiles>);

// The negative verdicts: `PinRequired`, or `TooManyAttempts` when the flag
// is set. The sending peer's goes framed (then the end marker), the
// receiving peer's as one text message.
[[nodiscard]] boost::asio::awaitable<Result<void>> send_pin_sending_response(DataChannel& channel,
                                                                             bool too_many_attempts);
[[nodiscard]] Result<void> send_pin_receiving_response(DataChannel& channel, bool too_many_attempts);

// The verdict parsers of the two sides: `RTCPinReceivingResponse` (the
// sending peer reads it) and `RTCPinSendingResponse` (the receiving peer);
// bytes that do not read give `Failed` with "Failed to parse pin response".
[[nodiscard]] PinVerdict<NoFiles> parse_pin_receiving_verdict(std::span<const std::uint8_t> verdict);
[[nodiscard]] PinVerdict<OfferedFiles> parse_pin_sending_verdict(std::span<const std::uint8_t> verdict);

}  // namespace quillvane::webrtc
