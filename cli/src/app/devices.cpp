#include "app/devices.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <quillvane/util/peer_address.hpp>

#include "app/discovery.hpp"
#include "app/mod.hpp"
#include "app/receive.hpp"

namespace tallowmere_cli::app {

namespace {

using quillvane::discovery::ChannelOutcome;
using quillvane::discovery::DeviceEntry;
using quillvane::discovery::DeviceHistoryKind;

constexpr std::uint8_t kDigits = 9;

ChannelState state_of(const DeviceEntry& device, const quillvane::discovery::DeviceChannel& channel) {
  const auto found = device.channels.find(channel);
  if (found == device.channels.end()) return ChannelState::Untested;
  switch (found->second.outcome.kind) {
    case ChannelOutcome::Kind::Reachable: return ChannelState::Reachable;
    case ChannelOutcome::Kind::Failed: return ChannelState::Failed;
    case ChannelOutcome::Kind::Untried: break;
  }
  return ChannelState::Untested;
}

bool reached_us_from(const DeviceEntry& device, std::string_view host) {
  return std::any_of(device.history.begin(), device.history.end(), [&](const auto& item) {
    const auto* reached = std::get_if<DeviceHistoryKind::ReachedUs>(&item.kind.value);
    return reached != nullptr && quillvane::util::peer_text(reached->address) == host;
  });
}

DeviceListView* open_list(App& app) { return app.overlay.device_list(); }

}  // namespace

std::optional<std::string> device_by_number(const DeviceNumbers& numbers, std::uint8_t digit) {
  for (const DeviceNumbers::Entry& entry : numbers.entries)
    if (entry.digit == digit) return entry.key;
  return std::nullopt;
}

std::optional<std::uint8_t> lookup_device_number(const DeviceNumbers& numbers, std::string_view key) {
  for (const DeviceNumbers::Entry& entry : numbers.entries)
    if (entry.key == key) return entry.digit;
  return std::nullopt;
}

std::optional<std::uint8_t> assign_device_number(DeviceNumbers& numbers, std::string_view key) {
  for (const DeviceNumbers::Entry& entry : numbers.entries)
    if (entry.key == key) return entry.digit;
  std::optional<std::uint8_t> digit;
  for (std::uint8_t d = 1; d <= kDigits && !digit; ++d)
    if (!device_by_number(numbers, d)) digit = d;
  numbers.entries.push_back(DeviceNumbers::Entry{std::string(key), digit});
  return digit;
}

std::vector<AddressEntry> address_entries(const DeviceEntry& device) {
  std::vector<AddressEntry> entries;
  for (const auto& channel : device.ranked_channels()) {
    const std::string& host = channel.get().as_ref().host;
    entries.push_back(AddressEntry{host, reached_us_from(device, host), state_of(device, channel.get())});
  }
  return entries;
}

std::vector<DeviceRow> build_device_rows(const App& app) {
  std::vector<DeviceRow> rows;
  rows.emplace_back(DeviceRow::Header{"Paired"});
  for (const auto& [fingerprint, paired] : app.settings.paired.iter()) {
    std::optional<DeviceEntry> seen;
    if (app.discovery) seen = app.discovery->find_device(fingerprint);
    rows.emplace_back(DeviceRow::Device{
        .key = fingerprint,
        .label = seen ? sanitize_display_name(seen->device.alias) : paired.alias,
        .addresses = seen ? address_entries(*seen) : std::vector<AddressEntry>{},
        .number = lookup_device_number(app.device_numbers, fingerprint),
        .paired = true,
    });
  }
  if (app.settings.paired.iter().empty()) rows.emplace_back(DeviceRow::NoDevices{});
  rows.emplace_back(DeviceRow::Blank{});
  rows.emplace_back(DeviceRow::Header{"Discovered"});
  bool any = false;
  if (app.discovery) {
    for (const DeviceEntry& device : app.discovery->list_devices()) {
      if (app.settings.paired.contains(device.device.fingerprint)) continue;
      rows.emplace_back(DeviceRow::Device{
          .key = device.device.fingerprint,
          .label = sanitize_display_name(device.device.alias),
          .addresses = address_entries(device),
          .number = lookup_device_number(app.device_numbers, device.device.fingerprint),
          .paired = false,
      });
      any = true;
    }
  }
  if (!any) rows.emplace_back(DeviceRow::NoDevices{});
  return rows;
}

void show_devices(App& app) {
  if (quillvane::Result<void> shown = app.overlay.show_device_list(build_device_rows(app)); !shown) {
    app.printer.print_plain(fmt::format("Could not open the device list: {}", shown.error().text()));
    return;
  }
  app.printer.suspend_printer();
}

void refresh_device_list(App& app) {
  DeviceListView* view = open_list(app);
  if (view == nullptr) return;
  update_device_rows(*view, build_device_rows(app));
  app.overlay.draw();
}

bool device_list_key(App& app, const KeyEvent& key) {
  DeviceListView* view = open_list(app);
  if (view == nullptr) return false;
  DeviceListOutcome outcome = device_list_handle_key(*view, key.code);
  if (std::holds_alternative<DeviceListOutcome::Nothing>(outcome.value)) app.overlay.draw();
  if (std::holds_alternative<DeviceListOutcome::Close>(outcome.value)) {
    close_overlay(app);
    return !app.preselected_paths.empty();
  }
  if (auto* send = std::get_if<DeviceListOutcome::StartSend>(&outcome.value)) {
    if (app.preselected_paths.empty()) {
      std::optional<DeviceEntry> device;
      if (app.discovery) device = app.discovery->find_device(send->key);
      if (!device) {
        close_overlay(app);
        return false;
      }
      open_send_picker(app, PickerTarget{send->key, sanitize_display_name(device->device.alias)});
      return false;
    }
    close_overlay(app);
    start_send_to_device(app, send->key, app.preselected_paths);
    return false;
  }
  if (auto* pair = std::get_if<DeviceListOutcome::Pair>(&outcome.value)) pair_device(app, pair->key);
  if (auto* unpair = std::get_if<DeviceListOutcome::Unpair>(&outcome.value)) unpair_device(app, unpair->key);
  return false;
}

void pair_device(App& app, std::string_view key) {
  std::optional<DeviceEntry> device;
  if (app.discovery) device = app.discovery->find_device(key);
  if (!device) return;
  const std::string name = sanitize_display_name(device->device.alias);
  quillvane::Result<void> saved =
      app.settings.paired.insert(std::string(key), name, storage::paired_channels_of(*device));
  // From now on the device is reached only where its certificate proves it.
  app.discovery->keep_device(std::string(key));
  if (saved) {
    app.printer.print_tagged(LineTag::D, fmt::format("{}: Paired. Future requests are auto-accepted.", name));
  } else {
    app.printer.print_tagged(LineTag::D, fmt::format("{}: Paired for this run, but saving failed: {}", name,
                                                     quillvane::error_chain_text(saved.error())));
  }
  refresh_device_list(app);
}

void unpair_device(App& app, std::string_view key) {
  std::optional<storage::PairedStore::Removed> removed = app.settings.paired.remove(key);
  if (removed && app.discovery) app.discovery->release_device(key);
  if (removed) {
    if (removed->saved) {
      app.printer.print_tagged(LineTag::D,
                               fmt::format("{}: Unpaired", sanitize_display_name(removed->device.alias)));
    } else {
      app.printer.print_tagged(LineTag::D, fmt::format("Unpaired for this run, but saving failed: {}",
                                                       quillvane::error_chain_text(removed->saved.error())));
    }
  }
  refresh_device_list(app);
}

}  // namespace tallowmere_cli::app
