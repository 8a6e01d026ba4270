/*
 * Takes in what a running send reports and turns a receiver's cancel into the stop of that send.
 * handle_run_event tells by its result whether the event was one of its own, so that a mode can
 * handle the rest itself. Both functions work on the one send held in `run.send`, and neither
 * clears it.
 */
#include "app/run_events.hpp"

#include <quillvane/util/peer_address.hpp>

#include "app/discovery.hpp"

namespace tallowmere_cli::app {

bool handle_run_event(RunState& run, const AppEvent& event) {
  const auto& value = event.value;
  if (const auto* reached = std::get_if<AppEvent::PeerReachable>(&value)) {
    const std::shared_ptr<quillvane::discovery::Discovery>& discovery = run.services.discovery;
    // An untested channel says nothing about the device, so nothing is recorded for it; a tested
    // one is recorded as a success when `error` stays empty.
    if (discovery && reached->observation.kind != ChannelObservation::Kind::Untested) {
      std::optional<std::string> error;
      if (reached->observation.is_failed()) error = reached->observation.message;
      (void)discovery->record_send_outcome(reached->fingerprint,
                                           quillvane::discovery::DeviceChannel::Http(reached->channel), error);
    }
    refresh_paired_device(run, reached->fingerprint);
    return true;
  }
  if (const auto* accepted = std::get_if<AppEvent::SendAccepted>(&value)) {
    // The send may be gone by the time its acceptance is handled; the event then counts as handled
    // without effect.
    if (run.send) {
      run.send->session_id = accepted->session_id;
      run.send->total = accepted->total_bytes;
    }
    return true;
  }
  if (const auto* log = std::get_if<AppEvent::Log>(&value)) {
    run.printer.print_lines(log->tag, log->text);
    return true;
  }
  return false;
}

void cancel_send_for_receiver(RunState& run, const ServerEvent::RemoteCancel& cancel) {
  ActiveSend* send = run.send ? &*run.send : nullptr;
  if (send == nullptr || send->session_id != cancel.session_id ||
      send->host != quillvane::util::peer_text(cancel.sender))
    return;
  // The flag goes before the cancellation: set afterwards, it could come too late for whoever asks
  // why the send stopped.
  send->cancelled_by_receiver->store(true, std::memory_order_relaxed);
  send->cancel.cancel();
}

}  // namespace tallowmere_cli::app
