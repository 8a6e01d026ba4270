/*
 * Turns discovery's events into stored data and printed lines. follow_discovery_event does the
 * part both terminal modes share; handle_discovery_event calls it first, so a paired device's
 * record is refreshed before its line is printed. In the other direction, observe_request_sender
 * feeds a device that contacted this one into discovery. Aliases and error texts from outside go
 * through sanitize_display_name before they are printed.
 */
#include "app/discovery.hpp"

#include <fmt/format.h>

#include "app/device_numbers.hpp"
#include "app/peer_text.hpp"
#include "app/state.hpp"

namespace tallowmere_cli::app {

namespace {

using quillvane::discovery::DiscoveryEvent;

// Counted in code points, not bytes.
constexpr std::size_t kShortErrorCharacters = 300;

// UTF-8 bytes after the first of a character have the form 10xxxxxx: "é" is C3 A9, and A9 & C0
// gives 80.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string address_of(const quillvane::discovery::DiscoveredDevice& device) {
  const std::string& host = device.http_channel().host;
  return host.empty() ? std::string("unknown address") : host;
}

void follow_discovery_event(RunState& run, const DiscoveryEvent& event) {
  const auto& value = event.value;
  if (const auto* found = std::get_if<DiscoveryEvent::Discovered>(&value)) {
    refresh_paired_device(run, found->device.fingerprint);
  } else if (const auto* updated = std::get_if<DiscoveryEvent::Updated>(&value)) {
    refresh_paired_device(run, updated->device.fingerprint);
  } else if (const auto* unreachable = std::get_if<DiscoveryEvent::Unreachable>(&value)) {
    if (auto line = unreachable_announcer_line(run.reported_unreachable, unreachable->device, unreachable->message))
      run.printer.print_tagged(LineTag::D, *line);
  } else {
    // Takes each event that is none of the three above, so a new kind of event needs its own
    // branch before this one.
    run.printer.print_tagged(LineTag::D, "Multicast stopped, no longer hearing announcements");
  }
}

void handle_discovery_event(App& app, DiscoveryEvent event) {
  follow_discovery_event(app.run, event);
  const auto* found = std::get_if<DiscoveryEvent::Discovered>(&event.value);
  if (found == nullptr) return;
  const quillvane::discovery::DiscoveredDevice& device = found->device;
  // Comes before the check of the mode: a device found while a browser link receives files prints
  // no line but still gets its digit.
  const std::optional<std::uint8_t> number = assign_device_number(app.device_numbers, device.fingerprint);
  if (app.link.mode.receiving()) return;
  app.run.printer.print_tagged(LineTag::D, fmt::format("[{}] {} ({})", format_device_number(number),
                                                       sanitize_display_name(device.alias), address_of(device)));
}

void keep_paired_devices(const quillvane::discovery::Discovery& discovery, const storage::PairedStore& paired) {
  for (const auto& [fingerprint, device] : paired.iter()) discovery.keep_device(fingerprint);
}

void refresh_paired_device(RunState& run, std::string_view fingerprint) {
  storage::PairedStore& paired = run.settings.paired;
  if (!run.services.discovery || !paired.contains(fingerprint)) return;
  const std::optional<quillvane::discovery::DeviceEntry> device = run.services.discovery->find_device(fingerprint);
  // The stored alias and channels stay as they are when discovery has no entry.
  if (!device) return;
  quillvane::Result<void> saved = paired.update_device(fingerprint, sanitize_display_name(device->device.alias),
                                                       storage::paired_channels_of(*device));
  if (!saved) {
    run.printer.print_tagged(LineTag::D, fmt::format("Could not save the paired devices: {}",
                                                     quillvane::error_chain_text(saved.error())));
  }
}

std::string shorten_error_text(std::string_view text) {
  std::string line = sanitize_display_name(text);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (is_continuation(line[i])) continue;
    // Stops at the first byte of character 301, so no character is split; a text of exactly 300
    // runs through the loop and stays whole.
    if (characters == kShortErrorCharacters) {
      line.resize(i);
      line += "…";
      return line;
    }
    ++characters;
  }
  return line;
}

std::optional<std::string> unreachable_announcer_line(ReportedAnnouncers& reported,
                                                      const quillvane::discovery::DiscoveredDevice& device,
                                                      std::string_view message) {
  std::string address = address_of(device);
  // A failed insert means it was reported before. The message is not part of what is remembered,
  // so a new error at the same address prints nothing. The address is not moved in, because the
  // text below still needs it.
  if (!reported.emplace(device.fingerprint, address).second) return std::nullopt;
  return fmt::format("{} ({}): Announced itself, but could not be reached: {}", sanitize_display_name(device.alias),
                     address, shorten_error_text(message));
}

void observe_request_sender(const RunState& run, std::string address, const quillvane::http::RegisterDtoV2& sender) {
  if (!run.services.discovery || !run.settings.identity) return;
  // Without this the device could end up in its own list.
  if (sender.fingerprint == run.settings.identity->fingerprint) return;
  quillvane::discovery::DiscoveredDevice device{
      .alias = sender.alias,
      .version = sender.version,
      .device_model = sender.device_model,
      .device_type = sender.device_type,
      .fingerprint = sender.fingerprint,
      .channel = quillvane::discovery::DeviceChannel::Http(
          quillvane::discovery::HttpChannel{std::move(address), sender.port, sender.protocol}),
      .download = sender.download,
  };
  // Seeding only records the device and starts discovery's own verification
  // task, so it needs no task of its own here.
  (void)quillvane::discovery::seed_device(*run.services.discovery, std::move(device));
}

}  // namespace tallowmere_cli::app
