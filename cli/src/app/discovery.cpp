#include "app/discovery.hpp"

#include <fmt/format.h>

#include "app/devices.hpp"
#include "app/headless.hpp"
#include "app/mod.hpp"
#include "app/receive.hpp"

namespace tallowmere_cli::app {

namespace {

constexpr std::size_t kShortErrorCharacters = 300;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string address_of(const quillvane::discovery::DiscoveredDevice& device) {
  const std::string& host = device.http_channel().host;
  return host.empty() ? std::string("unknown address") : host;
}

// While files are received by browser link the screen shows the link, not
// devices.
bool receiving_via_link(const App& app) { return app.link_mode.receiving(); }

}  // namespace

void handle_discovery_event(App& app, quillvane::discovery::DiscoveryEvent event) {
  using quillvane::discovery::DiscoveryEvent;
  auto& value = event.value;
  if (auto* found = std::get_if<DiscoveryEvent::Discovered>(&value)) {
    const quillvane::discovery::DiscoveredDevice& device = found->device;
    if (app.discovery) refresh_paired_device(app.printer, app.settings.paired, *app.discovery, device.fingerprint);
    const std::optional<std::uint8_t> number = assign_device_number(app.device_numbers, device.fingerprint);
    if (receiving_via_link(app)) return;
    app.printer.print_tagged(LineTag::D, fmt::format("[{}] {} ({})", format_device_number(number),
                                                     sanitize_display_name(device.alias), address_of(device)));
  } else if (auto* updated = std::get_if<DiscoveryEvent::Updated>(&value)) {
    if (app.discovery) {
      refresh_paired_device(app.printer, app.settings.paired, *app.discovery, updated->device.fingerprint);
    }
  } else if (auto* unreachable = std::get_if<DiscoveryEvent::Unreachable>(&value)) {
    report_unreachable_announcer(app.printer, app.reported_unreachable, unreachable->device, unreachable->message);
  } else {
    app.printer.print_tagged(LineTag::D, "Multicast stopped, no longer hearing announcements");
  }
}

void keep_paired_devices(const quillvane::discovery::Discovery& discovery, const storage::PairedStore& paired) {
  for (const auto& [fingerprint, device] : paired.iter()) discovery.keep_device(fingerprint);
}

std::string shorten_error_text(std::string_view text) {
  std::string line = sanitize_display_name(text);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (is_continuation(line[i])) continue;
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
  if (!reported.emplace(device.fingerprint, address).second) return std::nullopt;
  return fmt::format("{} ({}): Announced itself, but could not be reached: {}", sanitize_display_name(device.alias),
                     address, shorten_error_text(message));
}

void report_unreachable_announcer(TerminalPrinter& printer, ReportedAnnouncers& reported,
                                  const quillvane::discovery::DiscoveredDevice& device, std::string_view message) {
  if (auto line = unreachable_announcer_line(reported, device, message)) printer.print_tagged(LineTag::D, *line);
}

void spawn_sender_observation(const quillvane::discovery::Discovery& discovery, std::string_view own_fingerprint,
                              std::string address, const quillvane::http::RegisterDtoV2& sender) {
  if (sender.fingerprint == own_fingerprint) return;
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
  (void)quillvane::discovery::seed_device(discovery, std::move(device));
}

void observe_request_sender(App& app, std::string address, const quillvane::http::RegisterDtoV2& sender) {
  if (!app.discovery || !app.settings.identity) return;
  spawn_sender_observation(*app.discovery, app.settings.identity->fingerprint, std::move(address), sender);
}

}  // namespace tallowmere_cli::app
