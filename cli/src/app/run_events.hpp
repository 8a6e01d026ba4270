#pragma once
// The events every mode handles alike: what a send task reports of its
// receiver and its progress, and its lines.
#include "app/app_event.hpp"
#include "app/run_state.hpp"

namespace tallowmere_cli::app {

// PeerReachable (recorded with discovery; a paired device's entry follows),
// SendAccepted (the send's session and accepted total) and Log (printed).
// False, changing nothing, for any other event.
bool handle_run_event(RunState& run, const AppEvent& event);

// A peer's cancel of this device's send: only that send's receiver, at the
// host the send goes to and for its session, can cancel it.
void cancel_send_for_receiver(RunState& run, const ServerEvent::RemoteCancel& cancel);

}  // namespace tallowmere_cli::app
