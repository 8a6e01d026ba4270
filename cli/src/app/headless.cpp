#include "app/headless.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <quillvane/platform/interface_addresses.hpp>
#include <quillvane/util/peer_address.hpp>

#include "app/receive.hpp"
#include "app/status.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

namespace {

using quillvane::fail;
using quillvane::Result;
using quillvane::discovery::DeviceEntry;
using quillvane::util::IpAddress;
using quillvane::util::PeerAddress;
namespace server = quillvane::http::server;

constexpr std::uint16_t kProbePort = 53317;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// ---- the destination ----

Result<Destination> parse_destination(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return fail("Destination cannot be empty");
  // The program shows link-local peers with their zone (fe80::1%2): such a
  // text is an address too, so that it can be typed back.
  if (std::optional<PeerAddress> peer = quillvane::util::parse_peer_text(trimmed))
    return Destination{Destination::Ip{peer->ip, peer->scope_id}};
  if (std::optional<quillvane::util::AddressZone> named = quillvane::util::split_zone(trimmed)) {
    const std::optional<std::uint32_t> index = quillvane::platform::interface_index(named->zone);
    if (!index) {
      return fail(fmt::format("Destination {}: no network interface here is named {} (`ip link` lists them)",
                              trimmed, named->zone));
    }
    return Destination{Destination::Ip{named->address, *index}};
  }
  return Destination{Destination::Alias{std::string(trimmed)}};
}

namespace {

// The address as peers' channels write it: with "%" and the zone's number.
std::string ip_text(const Destination::Ip& ip) { return quillvane::util::peer_text(PeerAddress{ip.address, ip.zone}); }

}  // namespace

std::string format_destination(const Destination& destination) {
  if (const auto* alias = std::get_if<Destination::Alias>(&destination.value))
    return fmt::format("alias {}", alias->text);
  return fmt::format("IP address {}", ip_text(std::get<Destination::Ip>(destination.value)));
}

std::optional<HttpChannel> destination_probe_channel(const Destination& destination) {
  const auto* ip = std::get_if<Destination::Ip>(&destination.value);
  if (ip == nullptr) return std::nullopt;
  return HttpChannel{ip_text(*ip), kProbePort, quillvane::model::ProtocolType::Https};
}

std::vector<HttpChannel> headless_probe_list(const storage::PairedStore& paired, const Destination& destination) {
  std::vector<HttpChannel> list = paired.probe_channels();
  if (std::optional<HttpChannel> direct = destination_probe_channel(destination)) {
    if (std::find(list.begin(), list.end(), *direct) == list.end()) list.insert(list.begin(), std::move(*direct));
  }
  return list;
}

bool host_equals_ip(std::string_view host, const IpAddress& address) {
  const std::optional<IpAddress> parsed = quillvane::util::host_ip_address(host);
  return parsed && *parsed == address;
}

bool destination_matches(const Destination& destination, const DeviceEntry& device) {
  if (const auto* alias = std::get_if<Destination::Alias>(&destination.value)) return device.device.alias == alias->text;
  const IpAddress& address = std::get<Destination::Ip>(destination.value).address;
  const auto channels = device.ranked_channels();
  return std::any_of(channels.begin(), channels.end(),
                     [&](const auto& channel) { return host_equals_ip(channel.get().as_ref().host, address); });
}

Result<std::string> find_destination_device(const Destination& destination, const std::vector<DeviceEntry>& devices) {
  std::vector<const DeviceEntry*> matched;
  for (const DeviceEntry& device : devices)
    if (destination_matches(destination, device)) matched.push_back(&device);
  if (matched.empty()) return fail(fmt::format("Destination {} was not discovered", format_destination(destination)));
  if (matched.size() > 1) {
    return fail(fmt::format("Destination {} is ambiguous ({} devices matched); use an IP address",
                            format_destination(destination), matched.size()));
  }
  return matched.front()->device.fingerprint;
}

// ---- paired devices ----

void refresh_paired_device(TerminalPrinter& printer, storage::PairedStore& paired,
                           const quillvane::discovery::Discovery& discovery, std::string_view fingerprint) {
  if (!paired.contains(fingerprint)) return;
  const std::optional<DeviceEntry> device = discovery.find_device(fingerprint);
  if (!device) return;
  Result<void> saved =
      paired.update_device(fingerprint, sanitize_display_name(device->device.alias), storage::paired_channels_of(*device));
  if (!saved) {
    printer.print_tagged(LineTag::D, fmt::format("Could not save the paired devices: {}",
                                                 quillvane::error_chain_text(saved.error())));
  }
}

// ---- the loop's handlers ----

Result<ActiveSend> start_headless_transfer(HeadlessRun& run) {
  // Unreachable announcers count too: two devices under one alias are
  // ambiguous even when only one of them answers.
  std::vector<DeviceEntry> devices = run.discovery->list_devices();
  for (DeviceEntry& hidden : run.discovery->list_hidden_devices()) devices.push_back(std::move(hidden));
  Result<std::string> fingerprint = find_destination_device(run.destination, devices);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  const std::optional<DeviceEntry> device = run.discovery->find_device(*fingerprint);
  if (!device) return fail(fmt::format("Destination {} was not discovered", format_destination(run.destination)));
  if (!run.input) return fail("The send has already started");
  SendInput input = std::move(*run.input);
  run.input.reset();
  if (auto* text = std::get_if<SendInput::Text>(&input.value)) {
    return start_text_send(run.printer, run.settings.identity, *device, std::move(text->text), run.events_tx,
                           run.spawner);
  }
  return start_file_send(run.printer, run.settings.identity, *device, std::get<SendInput::Paths>(input.value).paths,
                         run.events_tx, run.spawner);
}

void handle_headless_server_event(HeadlessRun& run, ServerEvent event) {
  if (auto* notice = std::get_if<ServerEvent::Register>(&event.value)) {
    spawn_sender_observation(*run.discovery, run.settings.identity->fingerprint, quillvane::util::peer_text(notice->sender),
                             notice->info);
  } else if (auto* request = std::get_if<ServerEvent::PrepareUpload>(&event.value)) {
    (void)request->reply.send(std::nullopt);
    run.printer.print_tagged(LineTag::R, fmt::format("{}: Declined the incoming request (busy sending)",
                                                     sanitize_display_name(request->info.alias)));
  } else if (auto* cancel = std::get_if<ServerEvent::RemoteCancel>(&event.value)) {
    // Only the receiver of this send can cancel it.
    ActiveSend* send = run.active_send ? &*run.active_send : nullptr;
    if (send != nullptr && send->session_id == cancel->session_id && send->host == quillvane::util::peer_text(cancel->sender)) {
      send->cancelled_by_receiver->store(true, std::memory_order_relaxed);
      send->cancel.cancel();
    }
  } else if (auto* stopped = std::get_if<ServerEvent::ServerStopped>(&event.value)) {
    run.printer.print_tagged(LineTag::R, fmt::format("Server stopped: {}", stopped->message));
  }
  // An upload cannot start (every request is declined; its dropped reply
  // refuses it), and the ends of sessions concern none of this run's.
}

void handle_headless_discovery_event(HeadlessRun& run, DiscoveryEvent event) {
  using quillvane::discovery::DiscoveryEvent;
  if (auto* found = std::get_if<DiscoveryEvent::Discovered>(&event.value)) {
    refresh_paired_device(run.printer, run.settings.paired, *run.discovery, found->device.fingerprint);
    const std::string& host = found->device.http_channel().host;
    run.printer.print_tagged(LineTag::D, fmt::format("{} ({})", sanitize_display_name(found->device.alias),
                                                     host.empty() ? std::string("unknown address") : host));
  } else if (auto* updated = std::get_if<DiscoveryEvent::Updated>(&event.value)) {
    refresh_paired_device(run.printer, run.settings.paired, *run.discovery, updated->device.fingerprint);
  } else if (auto* unreachable = std::get_if<DiscoveryEvent::Unreachable>(&event.value)) {
    report_unreachable_announcer(run.printer, run.reported_unreachable, unreachable->device, unreachable->message);
  } else {
    run.printer.print_tagged(LineTag::D, "Multicast stopped, no longer hearing announcements");
  }
}

void redraw_send_progress(HeadlessRun& run) {
  if (!run.active_send) {
    run.printer.set_status_line(std::nullopt);
    return;
  }
  ActiveSend& send = *run.active_send;
  const std::uint64_t done = send.progress->load(std::memory_order_relaxed);
  const double rate = send.rate.update(done);
  const std::uint16_t width = terminal_width();
  run.printer.set_status_line(
      render_progress_line(LineTag::S, send.target, done, send.total, rate, width == 0 ? 0 : width - 1u));
}

void handle_headless_event(HeadlessRun& run, AppEvent event) {
  auto& value = event.value;
  if (auto* server_event = std::get_if<AppEvent::Server>(&value)) {
    handle_headless_server_event(run, std::move(server_event->event));
  } else if (auto* discovery_event = std::get_if<AppEvent::Discovery>(&value)) {
    handle_headless_discovery_event(run, std::move(discovery_event->event));
  } else if (std::holds_alternative<AppEvent::Tick>(value)) {
    redraw_send_progress(run);
  } else if (auto* reached = std::get_if<AppEvent::PeerReachable>(&value)) {
    if (reached->observation.kind != ChannelObservation::Kind::Untested) {
      std::optional<std::string> error;
      if (reached->observation.is_failed()) error = reached->observation.message;
      (void)run.discovery->record_send_outcome(reached->fingerprint,
                                               quillvane::discovery::DeviceChannel::Http(reached->channel), error);
    }
    refresh_paired_device(run.printer, run.settings.paired, *run.discovery, reached->fingerprint);
  } else if (auto* accepted = std::get_if<AppEvent::SendAccepted>(&value)) {
    if (run.active_send) {
      run.active_send->session_id = accepted->session_id;
      run.active_send->total = accepted->total_bytes;
    }
  } else if (auto* finished = std::get_if<AppEvent::SendFinished>(&value)) {
    if (finished->success) {
      run.result.emplace();
    } else {
      run.result.emplace(fail("Transfer failed"));
    }
  } else if (std::holds_alternative<AppEvent::StartupDiscoveryDone>(value)) {
    Result<ActiveSend> started = start_headless_transfer(run);
    if (started) {
      run.active_send = std::move(*started);
    } else {
      run.result.emplace(fail(std::move(started.error())));
    }
  } else if (auto* log = std::get_if<AppEvent::Log>(&value)) {
    run.printer.print_lines(log->tag, log->text);
  }
  // Keys, browser-link requests and received files do not occur here.
}

void interrupt_headless_send(HeadlessRun& run) {
  if (run.active_send) {
    run.active_send->cancel.cancel();  // the send task reports how it ended
    return;
  }
  if (!run.result) run.result.emplace(fail("Cancelled before the send started"));
}

}  // namespace tallowmere_cli::app
