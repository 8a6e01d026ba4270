/*
 * Renders a client error as display text, debug text or a plain Error, in each case by switching
 * on its kind and handing over to the value that kind holds. The short text covers the top level
 * alone; the long one appends every cause, walking the chain from where source() starts. Debug
 * output nests the same chain in braces and quotes its strings.
 */
#include <quillvane/http/client/client_error.hpp>
#include "util/debug_text.hpp"

namespace quillvane::http::client {


namespace {

// An absent value and an empty one stay apart: the first gives None, the second Some( ) around a
// quoted empty string.
std::string optional_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", util::debug_quoted(*v)) : std::string("None");
}

std::string_view kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::Builder: return "Builder";
    case TransportKind::Connect: return "Connect";
    case TransportKind::Timeout: return "Timeout";
    case TransportKind::Send: return "Send";
    case TransportKind::Receive: return "Receive";
    case TransportKind::Body: return "Body";
    case TransportKind::Decode: return "Decode";
    case TransportKind::Stalled: return "Stalled";
    case TransportKind::NoAnswer: return "NoAnswer";
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers can
  // warn when a new kind lacks a case.
  return "Unknown";
}

// "Error { text: "...", source: Some(Error { ... }) }"
std::string error_debug(const Error& e) {
  // Recurses once per cause, so the output nests as deep as the chain. Doubled braces are fmt's
  // escape for literal ones.
  return fmt::format("Error {{ text: {}, source: {} }}", util::debug_quoted(e.text()),
                     e.cause() ? fmt::format("Some({})", error_debug(*e.cause())) : std::string("None"));
}

}  // namespace

// Status 404 without a message gives "404;None".
std::string StatusCodeError::text() const { return fmt::format("{};{}", status, optional_debug(message)); }

std::string StatusCodeError::debug_text() const {
  return fmt::format("StatusCodeError {{ status: {}, message: {} }}", status, optional_debug(message));
}

std::string ClientError::text() const {
  switch (kind()) {
    case Kind::StatusCode: return as_status_code()->text();
    case Kind::Transport: return as_transport()->error.text();
    case Kind::Json: return as_json()->text();
    case Kind::Io: return as_io()->text();
    case Kind::Other: return as_other()->text();
    case Kind::Cancelled: return "Upload cancelled";
  }
  return {};
}

// For a transport error this starts below the wrapped error, whose own text is already what text()
// returns; returning the wrapper itself would make alternate_text() print it twice.
const Error* ClientError::source() const {
  switch (kind()) {
    case Kind::Transport: return as_transport()->error.cause();
    case Kind::Json: return as_json()->cause();
    case Kind::Io: return as_io()->cause();
    case Kind::Other: return as_other()->cause();
    case Kind::StatusCode:
    case Kind::Cancelled: return nullptr;
  }
  return nullptr;
}

// A lookup that finds no addresses reads as the send error text followed by ": dns error: no
// addresses". Kinds without a source give just text().
std::string ClientError::alternate_text() const {
  std::string out = text();
  for (const Error* e = source(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->text();
  }
  return out;
}

std::string ClientError::debug_text() const {
  switch (kind()) {
    case Kind::StatusCode: return fmt::format("StatusCode({})", as_status_code()->debug_text());
    case Kind::Transport: {
      const auto& t = *as_transport();
      return fmt::format("Transport(TransportError {{ kind: {}, text: {}, source: {} }})", kind_name(t.kind),
                         util::debug_quoted(t.error.text()),
                         t.error.cause() ? fmt::format("Some({})", error_debug(*t.error.cause())) : std::string("None"));
    }
    case Kind::Json: return fmt::format("Json({})", error_debug(*as_json()));
    case Kind::Io: return fmt::format("Io({})", error_debug(*as_io()));
    case Kind::Other: return fmt::format("Other({})", error_debug(*as_other()));
    case Kind::Cancelled: return "Cancelled";
  }
  return {};
}

// Four kinds keep their cause chain. A transport error loses its TransportKind here, and a status
// code survives only as digits in the text, so callers that branch on either must do so before
// converting.
Error ClientError::to_error() const {
  switch (kind()) {
    case Kind::Transport: return as_transport()->error;
    case Kind::Json: return *as_json();
    case Kind::Io: return *as_io();
    case Kind::Other: return *as_other();
    case Kind::StatusCode:
    case Kind::Cancelled: return Error(text());
  }
  return Error(text());
}

// Time-outs and silent peers count too; only Body and Decode are left out among the transport
// kinds. Every other kind of ClientError gives false.
bool is_transport_failure(const ClientError& error) {
  const TransportError* t = error.as_transport();
  return t != nullptr && t->kind != TransportKind::Body && t->kind != TransportKind::Decode;
}

}  // namespace quillvane::http::client
