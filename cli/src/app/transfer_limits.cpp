/*
 * Supplies the time limits for both directions of transfer. Receiving and uploading each call
 * transfer_limits, which reads the environment anew every time, so the stall variable governs
 * both.
 */
#include "app/transfer_limits.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace tallowmere_cli::app {

namespace {

constexpr std::int64_t kLongestLimitMs = 24LL * 60 * 60 * 1000;

std::optional<std::chrono::milliseconds> limit_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The number must fill the whole value: "500ms" stops at the "m" and is refused, as are an empty
  // value, a leading space or plus sign, and a number too large for 64 bits. The caller then keeps
  // its default without any message.
  if (ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > kLongestLimitMs) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

TransferLimits transfer_limits() {
  TransferLimits limits;
  if (auto ms = limit_from_environment("TALLOWMERE_IDLE_TIMEOUT_MS")) limits.idle_session = *ms;
  if (auto ms = limit_from_environment("TALLOWMERE_STALL_TIMEOUT_MS")) limits.stall = *ms;
  if (auto ms = limit_from_environment("TALLOWMERE_ANSWER_TIMEOUT_MS")) limits.answer = *ms;
  return limits;
}

quillvane::http::server::ReceiveSettings receive_settings(
    quillvane::async::Sender<quillvane::http::server::ServerEvent> events) {
  // The answer limit is left out here, as it concerns only uploads this program sends.
  const TransferLimits limits = transfer_limits();
  return quillvane::http::server::ReceiveSettings{.pin = std::nullopt,
                                                  .events = std::move(events),
                                                  .verify_checksum = true,
                                                  .idle_session_timeout = limits.idle_session,
                                                  .upload_stall_timeout = limits.stall};
}

quillvane::http::client::UploadLimits upload_limits() {
  const TransferLimits limits = transfer_limits();
  // The idle session limit is likewise left out, since it belongs to receiving.
  return quillvane::http::client::UploadLimits{.stall = limits.stall, .answer = limits.answer};
}

}  // namespace tallowmere_cli::app
