/*
 * Builds the rows of the device list from the paired store and discovery, and acts on the keys
 * pressed in it. Rows are made anew on each refresh, so nothing in them has to be kept in step
 * with the stores. A key goes to the view, which answers with an outcome; that outcome closes the
 * list, leads to a send, or changes the pairing, after which the list is rebuilt. Discovery may be
 * null, and the list then shows the paired store alone.
 */
#include "app/devices.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <quillvane/util/peer_address.hpp>

#include "app/device_numbers.hpp"
#include "app/peer_text.hpp"
#include "app/picker_overlay.hpp"
#include "app/send_start.hpp"

namespace tallowmere_cli::app {

namespace {

using quillvane::discovery::ChannelOutcome;
using quillvane::discovery::DeviceEntry;
using quillvane::discovery::DeviceHistoryKind;

// A channel without an entry and one marked Untried both end as Untested: the break leaves the
// switch for the last return.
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

// Compares texts, so host must be written the way peer_text writes an address; another spelling of
// the same address does not match.
bool reached_us_from(const DeviceEntry& device, std::string_view host) {
  return std::any_of(device.history.begin(), device.history.end(), [&](const auto& item) {
    const auto* reached = std::get_if<DeviceHistoryKind::ReachedUs>(&item.kind.value);
    return reached != nullptr && quillvane::util::peer_text(reached->address) == host;
  });
}

DeviceListView* open_list(App& app) { return app.overlays.device_list(); }

}  // namespace

std::vector<AddressEntry> address_entries(const DeviceEntry& device) {
  std::vector<AddressEntry> entries;
  for (const auto& channel : device.ranked_channels()) {
    const std::string& host = channel.get().as_ref().host;
    entries.push_back(AddressEntry{host, reached_us_from(device, host), state_of(device, channel.get())});
  }
  return entries;
}

std::vector<DeviceRow> build_device_rows(const App& app) {
  const storage::PairedStore& paired_devices = app.run.settings.paired;
  const std::shared_ptr<quillvane::discovery::Discovery>& discovery = app.run.services.discovery;
  std::vector<DeviceRow> rows;
  rows.emplace_back(DeviceRow::Header{"Paired"});
  for (const auto& [fingerprint, paired] : paired_devices.iter()) {
    // Empty when discovery has no entry for the device; the row then falls back on the stored
    // alias and shows no addresses.
    std::optional<DeviceEntry> seen;
    if (discovery) seen = discovery->find_device(fingerprint);
    // Only looks the digit up: building rows gives none out, so a redraw cannot change the
    // numbering.
    rows.emplace_back(DeviceRow::Device{
        .key = fingerprint,
        .label = seen ? sanitize_display_name(seen->device.alias) : paired.alias,
        .addresses = seen ? address_entries(*seen) : std::vector<AddressEntry>{},
        .number = lookup_device_number(app.device_numbers, fingerprint),
        .paired = true,
    });
  }
  if (paired_devices.iter().empty()) rows.emplace_back(DeviceRow::NoDevices{});
  rows.emplace_back(DeviceRow::Blank{});
  rows.emplace_back(DeviceRow::Header{"Discovered"});
  bool any = false;
  if (discovery) {
    for (const DeviceEntry& device : discovery->list_devices()) {
      // Already listed above; without this a paired device in sight would show twice.
      if (paired_devices.contains(device.device.fingerprint)) continue;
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
  // Counts rows, not finds: if discovery lists three devices and all are paired, this section
  // still gets its NoDevices row.
  if (!any) rows.emplace_back(DeviceRow::NoDevices{});
  return rows;
}

void show_devices(App& app) {
  quillvane::Result<void> shown = app.overlays.show_device_list(build_device_rows(app), app.run.printer);
  if (!shown) app.run.printer.print_plain(fmt::format("Could not open the device list: {}", shown.error().text()));
}

void refresh_device_list(App& app) {
  DeviceListView* view = open_list(app);
  // Lets pairing and unpairing refresh without asking whether the list is open.
  if (view == nullptr) return;
  update_device_rows(*view, build_device_rows(app));
  app.overlays.draw();
}

bool device_list_key(App& app, const terminal::KeyEvent& key) {
  DeviceListView* view = open_list(app);
  if (view == nullptr) return false;
  DeviceListOutcome outcome = device_list_handle_key(*view, key.code);
  // The key may have changed the view without asking for an action, so it is drawn again.
  if (std::holds_alternative<DeviceListOutcome::Nothing>(outcome.value)) app.overlays.draw();
  const std::vector<std::filesystem::path>& preselected = app.interactive.preselected_paths;
  if (std::holds_alternative<DeviceListOutcome::Close>(outcome.value)) {
    app.overlays.close(app.run.printer);
    return !preselected.empty();
  }
  if (auto* send = std::get_if<DeviceListOutcome::StartSend>(&outcome.value)) {
    // Without preselected paths the files are still to be chosen, so the device is looked up for
    // the name the picker needs. The rows may be older than discovery's store, and a device gone
    // since then just closes the list.
    if (preselected.empty()) {
      std::optional<DeviceEntry> device;
      if (app.run.services.discovery) device = app.run.services.discovery->find_device(send->key);
      if (!device) {
        app.overlays.close(app.run.printer);
        return false;
      }
      open_send_picker(app, PickerTarget{send->key, sanitize_display_name(device->device.alias)});
      return false;
    }
    app.overlays.close(app.run.printer);
    start_send_to_device(app, send->key, preselected);
    return false;
  }
  if (auto* pair = std::get_if<DeviceListOutcome::Pair>(&outcome.value)) pair_device(app, pair->key);
  if (auto* unpair = std::get_if<DeviceListOutcome::Unpair>(&outcome.value)) unpair_device(app, unpair->key);
  return false;
}

void pair_device(App& app, std::string_view key) {
  const std::shared_ptr<quillvane::discovery::Discovery>& discovery = app.run.services.discovery;
  std::optional<DeviceEntry> device;
  if (discovery) device = discovery->find_device(key);
  // The alias and channels to store come from discovery, so a device it no longer has cannot be
  // paired.
  if (!device) return;
  const std::string name = sanitize_display_name(device->device.alias);
  quillvane::Result<void> saved =
      app.run.settings.paired.insert(std::string(key), name, storage::paired_channels_of(*device));
  // From now on the device is reached only where its certificate proves it.
  discovery->keep_device(std::string(key));
  // The pairing holds for this run even if saving failed, so keep_device above does not wait for
  // this result.
  if (saved) {
    app.run.printer.print_tagged(LineTag::D, fmt::format("{}: Paired. Future requests are auto-accepted.", name));
  } else {
    app.run.printer.print_tagged(LineTag::D, fmt::format("{}: Paired for this run, but saving failed: {}", name,
                                                         quillvane::error_chain_text(saved.error())));
  }
  refresh_device_list(app);
}

void unpair_device(App& app, std::string_view key) {
  std::optional<storage::PairedStore::Removed> removed = app.run.settings.paired.remove(key);
  // Undoes the keep_device of pair_device or keep_paired_devices, even when saving failed, because
  // the removal counts for this run either way.
  if (removed && app.run.services.discovery) app.run.services.discovery->release_device(key);
  // Nothing was removed when the key was not paired: no line then, only the refresh.
  if (removed) {
    if (removed->saved) {
      app.run.printer.print_tagged(LineTag::D,
                                   fmt::format("{}: Unpaired", sanitize_display_name(removed->device.alias)));
    } else {
      app.run.printer.print_tagged(LineTag::D, fmt::format("Unpaired for this run, but saving failed: {}",
                                                           quillvane::error_chain_text(removed->saved.error())));
    }
  }
  refresh_device_list(app);
}

}  // namespace tallowmere_cli::app
