#pragma once
// The one-shot send of `send --to <device>`: the same services as the
// interactive mode, one start-up discovery pass to find the device, one send
// task, discovery and send lines on the terminal, every incoming request
// declined, and the send's outcome as the run's result (exit status 0 or 1).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/discovery/mod.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/util/interface.hpp>

#include "app/app_event.hpp"
#include "app/mode_run.hpp"
#include "app/run_state.hpp"
#include "app/sending.hpp"
#include "send_task.hpp"
#include "storage/paired.hpp"
#include "storage/settings.hpp"

namespace tallowmere_cli::app {

// The device `--to` names: an exact alias or an IP address.
struct Destination {
  struct Alias {
    std::string text;  // trimmed
  };
  struct Ip {
    quillvane::util::IpAddress address;
    // An IPv6 address's zone (fe80::1%2, or %eth0 as its index): the
    // interface its probe goes out on.
    std::optional<std::uint32_t> zone{};
  };
  std::variant<Alias, Ip> value;
};

// Trims surrounding white space; empty fails with "Destination cannot be
// empty"; an IP address gives `Ip`, also an IPv6 one with a zone (a scope id
// in decimal, or an interface name, which must exist); anything else `Alias`.
[[nodiscard]] quillvane::Result<Destination> parse_destination(std::string_view text);

// "alias {}" or "IP address {}" (with "%" and the zone's number when it has one).
[[nodiscard]] std::string format_destination(const Destination& destination);

// An IP destination is also probed directly: (address with its zone, 53317, HTTPS).
[[nodiscard]] std::optional<HttpChannel> destination_probe_channel(const Destination& destination);

// The paired devices' channels, with the destination's probe channel first
// unless an equal one is already listed.
[[nodiscard]] std::vector<HttpChannel> headless_probe_list(const storage::PairedStore& paired,
                                                           const Destination& destination);

// The part of `host` before any "%" zone, read as an IP address, is `address`.
[[nodiscard]] bool host_equals_ip(std::string_view host, const quillvane::util::IpAddress& address);

// An alias matches exactly (letter case counts); an address matches any of
// the device's channels, whatever the zones.
[[nodiscard]] bool destination_matches(const Destination& destination, const quillvane::discovery::DeviceEntry& device);

// The fingerprint of the one matching device; none or several fail.
[[nodiscard]] quillvane::Result<std::string> find_destination_device(
    const Destination& destination, const std::vector<quillvane::discovery::DeviceEntry>& devices);

// The state of one run, owned by its loop.
struct HeadlessRun {
  RunState run;
  Destination destination;
  std::optional<SendInput> input;  // taken when the send starts
  std::optional<quillvane::Result<void>> result;  // set: the run ends with it
  // A second interrupt came: the run ends without waiting for its tasks
  // (the send's cancel request among them).
  bool stop_at_once = false;
};

// Finds the destination among the discovered devices and starts its send.
[[nodiscard]] quillvane::Result<ActiveSend> start_headless_transfer(HeadlessRun& run);

void handle_headless_server_event(HeadlessRun& run, ServerEvent event);
void handle_headless_discovery_event(HeadlessRun& run, DiscoveryEvent event);
// The send's progress as the status line; none without a send.
void redraw_send_progress(HeadlessRun& run);

// Dispatches one event of the loop; sets `run.result` when the run ends.
void handle_headless_event(HeadlessRun& run, AppEvent event);

// SIGINT or SIGTERM: the send is cancelled as Ctrl+C cancels it in the
// interactive mode (its cancel request goes out, bounded, and its line and
// its end follow); before the send has started the run ends at once with
// "Cancelled before the send started". Another one while the cancelled
// send still ends stops the run at once with kInterruptedAgain.
void interrupt_headless_send(HeadlessRun& run);

inline constexpr std::string_view kInterruptedAgain = "Interrupted again: stopped without waiting for the receiver";

// The end of the run's session: the status line cleared, a send still
// running cancelled (after a second interrupt, the run's tasks aborted);
// the services to stop.
[[nodiscard]] ServicesToStop end_headless_session(HeadlessRun& run);

// The one-shot send's own part of its run: the start-up pass, SIGINT and
// SIGTERM caught, and the loop, until the send's end gives the result.
using HeadlessSession = std::function<boost::asio::awaitable<quillvane::Result<void>>(HeadlessRun&, LoopSources&)>;
[[nodiscard]] boost::asio::awaitable<quillvane::Result<void>> headless_session(HeadlessRun& run, LoopSources& sources);

// The one-shot run around `session`: the services and the run's state, then
// the frame's end.
[[nodiscard]] boost::asio::awaitable<quillvane::Result<void>> run_headless_send_with(storage::Settings settings,
                                                                                     Destination destination,
                                                                                     SendInput input,
                                                                                     HeadlessSession session);

// Runs the one-shot send to its end.
[[nodiscard]] boost::asio::awaitable<quillvane::Result<void>> run_headless_send(storage::Settings settings,
                                                                                Destination destination,
                                                                                SendInput input);

}  // namespace tallowmere_cli::app
