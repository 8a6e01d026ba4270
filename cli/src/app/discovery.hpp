#pragma once
// Discovery as the terminal modes show it: a numbered line for each device
// found, the line for an announcer that cannot be reached (once per device
// and address), the end of multicast, and feeding requesters back into
// discovery so that both sides know each other from the first contact.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <quillvane/discovery/mod.hpp>
#include <quillvane/http/dto_v2.hpp>

#include "storage/paired.hpp"
#include "ui.hpp"

namespace tallowmere_cli::app {

struct App;

// A device found gets its shortcut digit and "[{}] {} ({})"; a paired
// device's stored alias and channels follow what is seen.
void handle_discovery_event(App& app, quillvane::discovery::DiscoveryEvent event);

// Paired devices are never let go by discovery's bounded store.
void keep_paired_devices(const quillvane::discovery::Discovery& discovery, const storage::PairedStore& paired);

// (fingerprint, address) pairs already reported as unreachable.
using ReportedAnnouncers = std::set<std::pair<std::string, std::string>>;

// One-line, and cut to its first 300 characters followed by "…" when longer.
std::string shorten_error_text(std::string_view text);

// "{alias} ({address}): Announced itself, but could not be reached: {message}",
// or nothing when this device and address were reported before.
std::optional<std::string> unreachable_announcer_line(ReportedAnnouncers& reported,
                                                      const quillvane::discovery::DiscoveredDevice& device,
                                                      std::string_view message);
// Prints that line with tag D.
void report_unreachable_announcer(TerminalPrinter& printer, ReportedAnnouncers& reported,
                                  const quillvane::discovery::DiscoveredDevice& device, std::string_view message);

// Records the sender of a request or register notice as an untested device
// at `address` with the port and protocol it announces, and lets discovery
// verify it; a sender claiming this device's own fingerprint is ignored.
void spawn_sender_observation(const quillvane::discovery::Discovery& discovery, std::string_view own_fingerprint,
                              std::string address, const quillvane::http::RegisterDtoV2& sender);

// `spawn_sender_observation` with the app's discovery and this device's own
// fingerprint (nothing without a discovery).
void observe_request_sender(App& app, std::string address, const quillvane::http::RegisterDtoV2& sender);

}  // namespace tallowmere_cli::app
