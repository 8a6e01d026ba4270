/*
 * Sorts an incoming upload offer into one outcome and sets up the record of an accepted transfer.
 * The decision reads the offer and the run's context and changes neither, so acting on the result
 * is left to the caller. It relies on the size sum and the text check below, both of which work on
 * the file map alone. The receive record starts from the same sum and later adds finished bytes to
 * those of running attempts.
 */
#include "app/incoming.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/peer_text.hpp"

namespace tallowmere_cli::app {

namespace {

using quillvane::model::FileDto;

constexpr std::size_t kMaxMessageBytes = 16384;

}  // namespace

IncomingDecision decide_incoming(const quillvane::http::server::ServerEvent::PrepareUpload& request, const RequestContext& context) {
  using Decision = IncomingDecision;
  // Ask is the starting value, so an offer that no check below settles waits for an answer.
  Decision decision{.value = Decision::Ask{},
                    .sender_name = sanitize_display_name(request.info.alias),
                    // While a browser link is on the server speaks plain HTTP: no
                    // certificate proves who sent a request.
                    .proven = !context.browser_link_on && request.fingerprint.has_value()};
  auto refuse = [&](Refusal why) {
    decision.value = Decision::Refuse{why};
    return decision;
  };
  // Comes before the closed check, so a one-shot run reports a refusal even when the requester has
  // already gone.
  if (context.policy == RequestPolicy::OneShot) return refuse(Refusal::BusySending);
  if (request.reply.is_closed()) {
    decision.value = Decision::Gone{};
    return decision;
  }
  if (context.policy == RequestPolicy::Desktop) {
    if (context.busy) return refuse(Refusal::Busy);
    if (!decision.proven) return refuse(Refusal::Unproven);
    if (request.files->empty() || request.files->size() > kMaxDesktopFiles) return refuse(Refusal::FileCount);
  }
  // Refused as a declined request is: that is the answer a sender expects of
  // a person, and no prompt or total can show such an offer.
  if (!offered_total(*request.files)) return refuse(Refusal::TotalTooLarge);
  // Desktop offers stop here as Ask: texts and paired devices get no shortcut.
  if (context.policy == RequestPolicy::Desktop) return decision;

  // Checked before pairing, so a text from a paired device is shown, not accepted as a file; no
  // proof is needed for it.
  if (std::optional<std::string> text = text_message_preview(*request.files)) {
    decision.value = Decision::ShowMessage{std::move(*text)};
    return decision;
  }
  // The announced fingerprint is only a fallback; it cannot lead to acceptance, since `proven`
  // requires the certificate's.
  const std::string fingerprint = request.fingerprint.value_or(request.info.fingerprint);
  if (decision.proven && context.paired != nullptr && context.paired->contains(fingerprint)) {
    decision.value = Decision::AcceptPaired{};
  }
  return decision;
}

std::optional<std::string> refusal_line(const IncomingDecision& decision, Refusal why) {
  std::string_view reason;
  switch (why) {
    case Refusal::BusySending: reason = "busy sending"; break;
    case Refusal::TotalTooLarge: reason = "its file sizes add up to more than 18446744073709551615 bytes"; break;
    case Refusal::Busy:
    case Refusal::Unproven:
    case Refusal::FileCount: return std::nullopt;
  }
  return fmt::format("{}: Declined the incoming request ({})", decision.sender_name, reason);
}


std::optional<std::uint64_t> offered_total(const FileMap& files) {
  std::uint64_t total = 0;
  for (const auto& [id, file] : files) {
    // Compares with the room left, because the addition itself would wrap. With
    // 18446744073709551610 summed, a file of 5 bytes still fits and one of 6 gives nothing.
    if (file.size > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += file.size;
  }
  return total;
}

std::optional<std::string> text_message_preview(const FileMap& files) {
  if (files.size() != 1) return std::nullopt;
  const FileDto& file = files.begin()->second;
  if (file.file_type != "text" && !file.file_type.starts_with("text/")) return std::nullopt;
  if (file.size > kMaxMessageBytes) return std::nullopt;
  // The preview's real length is checked too, as the announced size may differ from it.
  if (!file.preview || file.preview->size() > kMaxMessageBytes) return std::nullopt;
  return *file.preview;
}

std::uint64_t ActiveReceive::received_bytes() const {
  std::uint64_t bytes = completed_bytes;
  // Each counter must be non-null.
  for (const auto& [attempt, counter] : in_flight) bytes = saturating_add(bytes, counter->load(std::memory_order_relaxed));
  return bytes;
}

ActiveReceive new_active_receive(std::string session_id, std::string sender_name, IncomingSender sender,
                                 SharedFileMap files) {
  // Offers that cannot be summed are refused before; a total held anyway stays at the largest value.
  const std::uint64_t total = offered_total(*files).value_or(std::numeric_limits<std::uint64_t>::max());
  // `files` is moved from here, so the total has to be computed first.
  return ActiveReceive{
      .session_id = std::move(session_id),
      .sender_name = std::move(sender_name),
      .sender = std::move(sender),
      .started = std::chrono::steady_clock::now(),
      .rate = RateMeter(),
      .files = std::move(files),
      .in_flight = {},
      .total = total,
      .done = 0,
      .failed = 0,
      .completed_bytes = 0,
      .ended = std::nullopt,
      .sender_silent = false,
      .attempts = {},
      .folder_error = std::nullopt,
  };
}

}  // namespace tallowmere_cli::app
