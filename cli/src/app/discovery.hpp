#pragma once
// Discovery as the terminal modes show it: a line for each device found
// (numbered in the interactive mode), the line for an announcer that cannot
// be reached (once per device and address), the end of multicast, paired
// devices kept as discovery sees them, and feeding requesters back into
// discovery so that both sides know each other from the first contact.
#include <optional>
#include <string>
#include <string_view>

#include <quillvane/discovery/mod.hpp>
#include <quillvane/http/dto_v2.hpp>

#include "app/run_state.hpp"
#include "storage/paired.hpp"
#include "ui.hpp"

namespace tallowmere_cli::app {

struct App;

// What both terminal modes do with a discovery event: a paired device's
// stored alias and channels follow what is seen (Discovered, Updated), an
// unreachable announcer and the end of multicast get their lines. The line
// of a device found is the mode's own.
void follow_discovery_event(RunState& run, const quillvane::discovery::DiscoveryEvent& event);

// The interactive mode: the common part, then a device found gets its
// shortcut digit and "[{}] {} ({})" (no line while files are received by
// browser link: the screen shows the link then).
void handle_discovery_event(App& app, quillvane::discovery::DiscoveryEvent event);

// Paired devices are never let go by discovery's bounded store.
void keep_paired_devices(const quillvane::discovery::Discovery& discovery, const storage::PairedStore& paired);

// Keeps a paired device's stored alias and channels as discovery sees them;
// a failed save is printed with tag D.
void refresh_paired_device(RunState& run, std::string_view fingerprint);

// The address a device was seen at, or "unknown address".
[[nodiscard]] std::string address_of(const quillvane::discovery::DiscoveredDevice& device);

// One-line, and cut to its first 300 characters followed by "…" when longer.
std::string shorten_error_text(std::string_view text);

// "{alias} ({address}): Announced itself, but could not be reached: {message}",
// or nothing when this device and address were reported before.
std::optional<std::string> unreachable_announcer_line(ReportedAnnouncers& reported,
                                                      const quillvane::discovery::DiscoveredDevice& device,
                                                      std::string_view message);

// Records the sender of a request or register notice as an untested device
// at `address` with the port and protocol it announces, and lets discovery
// verify it; a sender claiming this device's own fingerprint is ignored, and
// nothing happens in a run without discovery.
void observe_request_sender(const RunState& run, std::string address, const quillvane::http::RegisterDtoV2& sender);

}  // namespace tallowmere_cli::app
