// Writing the desktop events.
#include "app/desktop/events.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/peer_text.hpp"
#include "app/receive.hpp"

namespace tallowmere_cli::desktop {

namespace {

namespace discovery = quillvane::discovery;
using quillvane::model::DeviceType;
using quillvane::model::ProtocolType;

// Builds the bridge's events as JSON objects and writes each as one line. Store entries pass
// through `desktop_device_filter` and `device_json` into `devices_event`, which sorts what is
// left. The emitters all go through `write_event` to the single `EventOutput`, whose mutex guards
// both the descriptor and the writing of a line. A write error is returned up through the emitters
// and not handled here.
constexpr std::uint16_t kDefaultPort = 53317;

// `write` may take only part of the bytes: if a pipe takes 60 of 100, the next turn offers the
// remaining 40. EINTR means that nothing was written, so the same bytes are tried again.
quillvane::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return quillvane::fail(quillvane::os_error(std::error_code(errno, std::generic_category()))
                                 .context("Could not write an event to standard output"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view direction_name(Direction direction) {
  return direction == Direction::Send ? "send" : "receive";
}

// These words are what the front end reads, so renaming an enumerator must not change them.
std::string_view state_name(TransferState state) {
  switch (state) {
    case TransferState::Pending: return "pending";
    case TransferState::Active: return "active";
    case TransferState::Completed: return "completed";
    case TransferState::Failed: return "failed";
    case TransferState::Declined: return "declined";
  }
  // Reached only by a value outside the enumeration. The switch has no `default`, so a compiler
  // can warn when a new state lacks its name.
  return "failed";
}

std::string_view operation_name(Operation operation) {
  switch (operation) {
    case Operation::Startup: return "startup";
    case Operation::Command: return "command";
    case Operation::Probe: return "probe";
    case Operation::Send: return "send";
    case Operation::Answer: return "answer";
    case Operation::Receive: return "receive";
  }
  return "command";
}

// An indent of -1 adds no line breaks, and JSON escapes those inside strings, so an event stays on
// one line as `write_line` needs.
std::string encode_event(const EventObject& event) {
  // Compact, UTF-8 as it is, and bad bytes as U+FFFD instead of a throw.
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

quillvane::Result<void> EventOutput::write_line(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  // One write per line under the lock: no other event gets between the
  // line and its end, and nothing waits in a buffer for a flush.
  std::lock_guard lock(mutex_);
  return write_all(fd_, bytes);
}

// Waits for the lock, so the change cannot fall in the middle of a line. The old descriptor is not
// closed.
void EventOutput::set_fd(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
}

EventOutput& event_output() {
  // Made on first use and shared from then on; the language makes this initialization thread-safe.
  static EventOutput output(STDOUT_FILENO);
  return output;
}

quillvane::Result<void> write_event(const EventObject& event) { return event_output().write_line(encode_event(event)); }

quillvane::Result<void> emit_error(Operation operation, std::string_view message) {
  EventObject event = EventObject::object();
  event["type"] = "error";
  event["operation"] = operation_name(operation);
  event["message"] = message;
  return write_event(event);
}

// The order of the assignments does not matter, as the keys come out sorted:
// {"bytes":0,"direction":"send",...,"type":"transfer"}.
quillvane::Result<void> emit_transfer(Direction direction, TransferState state, std::string_view message,
                                      std::uint64_t bytes, std::uint64_t total) {
  EventObject event = EventObject::object();
  event["type"] = "transfer";
  event["direction"] = direction_name(direction);
  event["state"] = state_name(state);
  event["message"] = message;
  event["bytes"] = bytes;
  event["total"] = total;
  return write_event(event);
}

quillvane::Result<void> emit_devices(const discovery::Discovery& running) {
  return write_event(devices_event(running.list_devices()));
}

std::optional<discovery::HttpChannel> desktop_device_filter(const discovery::DeviceEntry& entry) {
  if (!entry.verified) return std::nullopt;
  // Only the best channel counts: a device whose best channel is not HTTPS is left out, whatever
  // other channels it has.
  const discovery::DeviceChannel* best = entry.best_channel();
  if (best == nullptr || !best->is_https()) return std::nullopt;
  return best->as_ref();
}

// Brackets are needed only where a port follows: fe80::1 stays bare on the default port and
// becomes [fe80::1]:8080 on port 8080. A colon in the host is what marks it as IPv6.
std::string device_address(const discovery::HttpChannel& channel) {
  if (channel.port == kDefaultPort) return channel.host;
  if (channel.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", channel.host, channel.port);
  return fmt::format("{}:{}", channel.host, channel.port);
}

std::string_view device_kind(const std::optional<DeviceType>& type) {
  if (!type) return "unknown";
  switch (*type) {
    case DeviceType::Mobile: return "mobile";
    case DeviceType::Desktop: return "desktop";
    case DeviceType::Web: return "web";
    // Headless devices are shown as desktops, so the kind cannot be turned back into the device
    // type.
    case DeviceType::Headless: return "desktop";
    case DeviceType::Server: return "server";
  }
  return "unknown";
}

std::optional<EventObject> device_json(const discovery::DeviceEntry& entry) {
  const std::optional<discovery::HttpChannel> channel = desktop_device_filter(entry);
  if (!channel) return std::nullopt;
  EventObject device = EventObject::object();
  // The front end sends this id back in a "send" command, where `desktop_send` looks the device up
  // by it.
  device["id"] = entry.device.fingerprint;
  device["alias"] = app::sanitize_display_name(entry.device.alias);
  device["address"] = device_address(*channel);
  device["kind"] = device_kind(entry.device.device_type);
  return device;
}

// `at` and `get_ref` throw if "alias" is missing or not a string; `device_json` sets it on each
// object. Byte order puts "Zoe" before "anna".
bool compare_device_alias(const EventObject& a, const EventObject& b) {
  return a.at("alias").get_ref<const std::string&>() < b.at("alias").get_ref<const std::string&>();
}

EventObject devices_event(const std::vector<discovery::DeviceEntry>& entries) {
  std::vector<EventObject> devices;
  for (const discovery::DeviceEntry& entry : entries) {
    if (std::optional<EventObject> device = device_json(entry)) devices.push_back(std::move(*device));
  }
  // Stable, so devices with the same alias keep the order of the entries.
  std::stable_sort(devices.begin(), devices.end(), compare_device_alias);
  EventObject event = EventObject::object();
  event["type"] = "devices";
  // Set even when no device is usable, so the front end finds an empty array and not a missing
  // key.
  event["devices"] = EventObject::array();
  for (EventObject& device : devices) event["devices"].push_back(std::move(device));
  return event;
}

EventObject file_entry_json(const quillvane::model::FileDto& file) {
  EventObject entry = EventObject::object();
  // The cleaned name is for display and may differ from `file_name`, so it is no key for finding
  // the file again.
  entry["name"] = app::sanitize_display_name(file.file_name);
  entry["size"] = file.size;
  return entry;
}

}  // namespace tallowmere_cli::desktop
