/*
 * Runs one send to one destination. The text typed is parsed into an alias or an IP address, and
 * an address also gives a channel to probe; when startup discovery is done,
 * start_headless_transfer picks the single matching device and starts the send. Events go through
 * handle_headless_event, and headless.result is set by a failed start, the end of the send or an
 * interrupt. The input is taken once, so a run makes one send at most.
 */
#include "app/headless.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <quillvane/platform/interface_addresses.hpp>
#include <quillvane/util/peer_address.hpp>

#include "app/discovery.hpp"
#include "app/peer_text.hpp"
#include "app/incoming.hpp"
#include "app/run_events.hpp"
#include "app/status.hpp"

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

// The result is a view into the caller's text, empty when that was all white space.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// ---- the destination ----

Result<Destination> parse_destination(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // Checked after trimming, so a destination of blanks is refused too instead of becoming an empty
  // alias.
  if (trimmed.empty()) return fail("Destination cannot be empty");
  // The program shows link-local peers with their zone (fe80::1%2): such a
  // text is an address too, so that it can be typed back.
  if (std::optional<PeerAddress> peer = quillvane::util::parse_peer_text(trimmed))
    return Destination{Destination::Ip{peer->ip, peer->scope_id}};
  // A zone given by interface name becomes its number: where eth0 has index 2, fe80::1%eth0 gives
  // the same destination as fe80::1%2. An unknown interface is an error and not an alias, since
  // the text has the form of an address.
  if (std::optional<quillvane::util::AddressZone> named = quillvane::util::split_zone(trimmed)) {
    const std::optional<std::uint32_t> index = quillvane::platform::interface_index(named->zone);
    if (!index) {
      return fail(fmt::format("Destination {}: no network interface here is named {} (`ip link` lists them)",
                              trimmed, named->zone));
    }
    return Destination{Destination::Ip{named->address, *index}};
  }
  // Whatever neither parser takes is an alias, so a mistyped address is no error here; it fails
  // later as not discovered.
  return Destination{Destination::Alias{std::string(trimmed)}};
}

namespace {

// The address as peers' channels write it: with "%" and the zone's number.
std::string ip_text(const Destination::Ip& ip) { return quillvane::util::peer_text(PeerAddress{ip.address, ip.zone}); }

// Devices on one address (two instances on one host, say) differ by their
// aliases and ports: the text names them, and how to pick one.
std::string ambiguous_address_text(const Destination& destination, const IpAddress& address,
                                   const std::vector<const DeviceEntry*>& matched) {
  std::vector<std::string> named;
  std::set<std::string> aliases;
  for (const DeviceEntry* device : matched) {
    const std::string alias = sanitize_display_name(device->device.alias);
    aliases.insert(alias);
    std::string entry = fmt::format("\"{}\"", alias);
    // Channels come best first, so the port named is that of the best channel on this address; the
    // break keeps it to one port per device.
    for (const auto& channel : device->ranked_channels()) {
      const auto ref = channel.get().as_ref();
      if (!host_equals_ip(ref.host, address)) continue;
      entry += fmt::format(" on port {}", ref.port);
      break;
    }
    named.push_back(std::move(entry));
  }
  // Makes the message independent of the order in which discovery lists the devices.
  std::sort(named.begin(), named.end());
  // The set drops repeats, so the sizes agree only when the aliases all differ. Devices named A, A
  // and B give 2 against 3: an alias cannot pick one of the two A's, so the user is told to rename
  // first.
  const std::string_view advice = aliases.size() == matched.size()
                                      ? "use the alias of the one you mean"
                                      : "give them different aliases, then use the alias of the one you mean";
  return fmt::format("Destination {} is ambiguous ({} devices matched: {}); {}", format_destination(destination),
                     matched.size(), fmt::join(named, ", "), advice);
}

}  // namespace

std::string format_destination(const Destination& destination) {
  if (const auto* alias = std::get_if<Destination::Alias>(&destination.value))
    return fmt::format("alias {}", alias->text);
  return fmt::format("IP address {}", ip_text(std::get<Destination::Ip>(destination.value)));
}

std::optional<HttpChannel> destination_probe_channel(const Destination& destination) {
  const auto* ip = std::get_if<Destination::Ip>(&destination.value);
  // An alias holds no address that could be probed directly.
  if (ip == nullptr) return std::nullopt;
  return HttpChannel{ip_text(*ip), kProbePort, quillvane::model::ProtocolType::Https};
}

std::vector<HttpChannel> headless_probe_list(const storage::PairedStore& paired, const Destination& destination) {
  std::vector<HttpChannel> list = paired.probe_channels();
  if (std::optional<HttpChannel> direct = destination_probe_channel(destination)) {
    // Put ahead of the paired devices' channels; a channel already in the list keeps its place and
    // is not added twice.
    if (std::find(list.begin(), list.end(), *direct) == list.end()) list.insert(list.begin(), std::move(*direct));
  }
  return list;
}

// Compares parsed addresses, not texts, so two spellings of one address are equal. A host that is
// no IP address matches nothing.
bool host_equals_ip(std::string_view host, const IpAddress& address) {
  const std::optional<IpAddress> parsed = quillvane::util::host_ip_address(host);
  return parsed && *parsed == address;
}

bool destination_matches(const Destination& destination, const DeviceEntry& device) {
  // The alias must be equal byte for byte, case included.
  if (const auto* alias = std::get_if<Destination::Alias>(&destination.value)) return device.device.alias == alias->text;
  // The destination's zone serves the probe and the messages; only its address is compared here.
  const IpAddress& address = std::get<Destination::Ip>(destination.value).address;
  const auto channels = device.ranked_channels();
  return std::any_of(channels.begin(), channels.end(),
                     [&](const auto& channel) { return host_equals_ip(channel.get().as_ref().host, address); });
}

// Returns a fingerprint and not a pointer, because the matches point into the caller's list, which
// is a temporary in start_headless_transfer.
Result<std::string> find_destination_device(const Destination& destination, const std::vector<DeviceEntry>& devices) {
  std::vector<const DeviceEntry*> matched;
  for (const DeviceEntry& device : devices)
    if (destination_matches(destination, device)) matched.push_back(&device);
  if (matched.empty()) return fail(fmt::format("Destination {} was not discovered", format_destination(destination)));
  if (matched.size() > 1) {
    const auto* ip = std::get_if<Destination::Ip>(&destination.value);
    // Devices may share an alias, so the address is the way to tell them apart; a shared address
    // gets the longer text below.
    if (ip == nullptr) {
      return fail(fmt::format("Destination {} is ambiguous ({} devices matched); use an IP address",
                              format_destination(destination), matched.size()));
    }
    return fail(ambiguous_address_text(destination, ip->address, matched));
  }
  return matched.front()->device.fingerprint;
}

// ---- the loop's handlers ----

Result<ActiveSend> start_headless_transfer(HeadlessRun& headless) {
  RunState& run = headless.run;
  const quillvane::discovery::Discovery& discovery = *run.services.discovery;
  // The devices the user could see: an announcer that was never reached is
  // neither listed nor a target, so it makes no alias ambiguous either.
  Result<std::string> fingerprint = find_destination_device(headless.destination, discovery.list_devices());
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  // A second lookup, as only the fingerprint came back; the device may have left the store
  // meanwhile.
  const std::optional<DeviceEntry> device = discovery.find_device(*fingerprint);
  if (!device) return fail(fmt::format("Destination {} was not discovered", format_destination(headless.destination)));
  if (!headless.input) return fail("The send has already started");
  SendInput input = std::move(*headless.input);
  // A moved-from optional still holds a value, so without the reset the check above would let a
  // second send start with emptied input.
  headless.input.reset();
  if (auto* text = std::get_if<SendInput::Text>(&input.value)) {
    return start_text_send(run.printer, run.tasks, run.settings.identity, *device, std::move(text->text));
  }
  return start_file_send(run.printer, run.tasks, run.settings.identity, *device,
                         std::get<SendInput::Paths>(input.value).paths);
}

void handle_headless_server_event(HeadlessRun& headless, ServerEvent event) {
  RunState& run = headless.run;
  if (auto* notice = std::get_if<ServerEvent::Register>(&event.value)) {
    observe_request_sender(run, quillvane::util::peer_text(notice->sender), notice->info);
  } else if (auto* request = std::get_if<ServerEvent::PrepareUpload>(&event.value)) {
    // Decided only for the line to print: the reply declines the request whatever comes out, and
    // it is sent before the line.
    const IncomingDecision decision = decide_incoming(*request, RequestContext{.policy = RequestPolicy::OneShot});
    (void)request->reply.send(std::nullopt);
    if (const auto* refused = std::get_if<IncomingDecision::Refuse>(&decision.value)) {
      if (std::optional<std::string> line = refusal_line(decision, refused->why)) run.printer.print_tagged(LineTag::R, *line);
    }
  } else if (auto* cancel = std::get_if<ServerEvent::RemoteCancel>(&event.value)) {
    cancel_send_for_receiver(run, *cancel);
  } else if (auto* stopped = std::get_if<ServerEvent::ServerStopped>(&event.value)) {
    run.printer.print_tagged(LineTag::R, fmt::format("Server stopped: {}", stopped->message));
  }
  // An upload cannot start (every request is declined; its dropped reply
  // refuses it), and the ends of sessions concern none of this run's.
}

void handle_headless_discovery_event(HeadlessRun& headless, DiscoveryEvent event) {
  RunState& run = headless.run;
  follow_discovery_event(run, event);
  if (auto* found = std::get_if<DiscoveryEvent::Discovered>(&event.value)) {
    run.printer.print_tagged(LineTag::D,
                             fmt::format("{} ({})", sanitize_display_name(found->device.alias), address_of(found->device)));
  }
}

void redraw_send_progress(HeadlessRun& headless) {
  RunState& run = headless.run;
  render_status_line(run.printer, nullptr, run.send ? &*run.send : nullptr);
}

void handle_headless_event(HeadlessRun& headless, AppEvent event) {
  // True means the shared handler has dealt with the event; what is left is this mode's own.
  if (handle_run_event(headless.run, event)) return;
  auto& value = event.value;
  if (auto* server_event = std::get_if<AppEvent::Server>(&value)) {
    handle_headless_server_event(headless, std::move(server_event->event));
  } else if (auto* discovery_event = std::get_if<AppEvent::Discovery>(&value)) {
    handle_headless_discovery_event(headless, std::move(discovery_event->event));
  } else if (std::holds_alternative<AppEvent::Tick>(value)) {
    redraw_send_progress(headless);
  } else if (auto* finished = std::get_if<AppEvent::SendFinished>(&value)) {
    if (finished->success) {
      headless.result.emplace();
    } else {
      headless.result.emplace(fail("Transfer failed"));
    }
  } else if (std::holds_alternative<AppEvent::StartupDiscoveryDone>(value)) {
    // The destination is looked up only now, after discovery has had its time to find devices. A
    // failed start becomes the run's result, as there is then no send whose end could set it.
    Result<ActiveSend> started = start_headless_transfer(headless);
    if (started) {
      headless.run.send = std::move(*started);
    } else {
      headless.result.emplace(fail(std::move(started.error())));
    }
  }
  // Keys, browser-link requests and received files do not occur here.
}

// Three cases, by how far the run is. With a send under way the first interrupt asks it to cancel
// and leaves the result to SendFinished; a second one finds the token cancelled and sets
// stop_at_once. With no send there is nothing to cancel, so the result is set directly.
void interrupt_headless_send(HeadlessRun& headless) {
  if (headless.run.send && !headless.run.send->cancel.is_cancelled()) {
    headless.run.send->cancel.cancel();  // the send task reports how it ended
    return;
  }
  if (headless.run.send) {
    // The user will not wait for the receiver's answer to the cancel.
    headless.stop_at_once = true;
    // A result already there stays, so an interrupt cannot overwrite how the send ended.
    if (!headless.result) headless.result.emplace(fail(std::string(kInterruptedAgain)));
    return;
  }
  if (!headless.result) headless.result.emplace(fail("Cancelled before the send started"));
}

}  // namespace tallowmere_cli::app
