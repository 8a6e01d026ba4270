#pragma once
// The error of every outgoing HTTP call of the core.
//
// Display text: `text()` (also `{}` with fmt); `{:#}` adds the chain of
// causes. `debug_text()` names the variant and shows its payload.
// `to_error()` turns it into the core's `Error` (text plus causes) for
// callers that wrap it with their own context.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include <quillvane/util/error.hpp>

namespace quillvane::http::client {

// A peer answered with a status the call does not accept.
struct StatusCodeError {
  std::uint16_t status = 0;
  std::optional<std::string> message;

  // "403;Some(\"Rejected\")", "404;None".
  std::string text() const;
  // "StatusCodeError { status: 403, message: Some(\"Rejected\") }".
  std::string debug_text() const;
  friend bool operator==(const StatusCodeError&, const StatusCodeError&) = default;
};

// What failed in the exchange with the peer.
enum class TransportKind {
  Builder,  // the client or the request could not be built (e.g. an invalid URL)
  Connect,  // name resolution, TCP connect or TLS handshake (rejected certificates too)
  Timeout,  // the connect or the overall time-out ran out
  Send,     // writing the request, or the request body stream failed
  Receive,  // the answer's head could not be read
  Body,     // reading the answer's body
  Decode,   // the answer's body is not the expected record
  Stalled,  // the peer took no byte of the request body for the stall limit
  NoAnswer, // no answer came within the answer limit once the request was written
};

struct TransportError {
  TransportKind kind = TransportKind::Connect;
  // Its own text is the display text; its causes are the error's source.
  Error error{""};
};

class ClientError {
 public:
  // In the order of the variants.
  enum class Kind { StatusCode, Transport, Json, Io, Other, Cancelled };
  struct CancelledTag {};

  static ClientError status_code(StatusCodeError e) { return ClientError(Payload(std::move(e))); }
  static ClientError transport(TransportKind kind, Error e) { return ClientError(Payload(TransportError{kind, std::move(e)})); }
  static ClientError json(Error e) { return ClientError(Payload(std::in_place_index<kJson>, std::move(e))); }
  // An I/O failure; a system error keeps its code (`as_io()->code()`).
  static ClientError io(Error e) { return ClientError(Payload(std::in_place_index<kIo>, std::move(e))); }
  static ClientError other(Error e) { return ClientError(Payload(std::in_place_index<kOther>, std::move(e))); }
  static ClientError cancelled() { return ClientError(Payload(CancelledTag{})); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }

  // The payload, or nullptr for another variant.
  const StatusCodeError* as_status_code() const { return std::get_if<StatusCodeError>(&payload_); }
  const TransportError* as_transport() const { return std::get_if<TransportError>(&payload_); }
  const Error* as_json() const { return std::get_if<kJson>(&payload_); }
  const Error* as_io() const { return std::get_if<kIo>(&payload_); }
  const Error* as_other() const { return std::get_if<kOther>(&payload_); }
  bool is_cancelled() const { return kind() == Kind::Cancelled; }

  // Display text: the payload's text; "Upload cancelled" for `Cancelled`.
  std::string text() const;
  // The display text followed by ": " and each cause in turn.
  std::string alternate_text() const;
  // "StatusCode(StatusCodeError { ... })", "Other(...)", "Cancelled".
  std::string debug_text() const;
  // The payload's own source (first cause), or nullptr.
  const Error* source() const;
  // As the core's error: the display text with the payload's causes.
  Error to_error() const;

 private:
  // Json, Io and Other all hold an `Error`: told apart by their index.
  using Payload = std::variant<StatusCodeError, TransportError, Error, Error, Error, CancelledTag>;
  static constexpr std::size_t kJson = static_cast<std::size_t>(Kind::Json);
  static constexpr std::size_t kIo = static_cast<std::size_t>(Kind::Io);
  static constexpr std::size_t kOther = static_cast<std::size_t>(Kind::Other);
  explicit ClientError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// True exactly for a `Transport` error that is neither a body nor a decode
// error: the channel did not answer at all (connect, TLS, time-out, ...).
[[nodiscard]] bool is_transport_failure(const ClientError& error);

}  // namespace quillvane::http::client

template <>
struct fmt::formatter<quillvane::http::client::ClientError> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const quillvane::http::client::ClientError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.alternate_text() : e.text());
  }
};
