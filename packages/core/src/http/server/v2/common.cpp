/*
 * Helpers shared by the v2 handlers: the check for a receive state, the common token refusal,
 * random ids and a case-blind text comparison.
 */
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "http/server/v2/v2.hpp"

namespace quillvane::http::server::v2 {

std::expected<SharedReceiveState, ServerError> require_receive_state(const AppState& state) {
  if (!state.receive_state) return std::unexpected(ServerError::status(404));
  return state.receive_state;
}

ServerError invalid_token_reply() { return ServerError::message(403, "Invalid token or IP address"); }

std::string random_uuid_text() {
  // Drawn from the operating system's generator on every call.
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range below; two empty texts are equal.
  if (a.size() != b.size()) return false;
  // Folded by hand, so the locale has no influence: "AF" equals "af", while other bytes must match
  // exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace quillvane::http::server::v2
