#pragma once
// The devices of the interactive mode: the rows of the device list (paired
// devices first, then the other discovered ones), the list overlay's keys,
// and pairing and unpairing. (Their shortcut digits: app/device_numbers.)
#include <string_view>
#include <vector>

#include <quillvane/discovery/store.hpp>

#include "app/state.hpp"
#include "device_list.hpp"
#include "terminal/keys.hpp"

namespace tallowmere_cli::app {

// One address entry per channel of the device, best first.
[[nodiscard]] std::vector<AddressEntry> address_entries(const quillvane::discovery::DeviceEntry& device);

// "Paired" with the paired devices (by fingerprint), a blank line,
// "Discovered" with the other visible devices (in discovery's order); an
// empty section shows "(none)".
[[nodiscard]] std::vector<DeviceRow> build_device_rows(const App& app);

// D: opens the list overlay, or prints "Could not open the device list: {}".
void show_devices(App& app);
// A key for the open list; true ends the run (closing the list of a run
// that had paths preselected).
[[nodiscard]] bool device_list_key(App& app, const terminal::KeyEvent& key);

void pair_device(App& app, std::string_view key);
void unpair_device(App& app, std::string_view key);

// The open list, rebuilt and drawn again (the 250 ms tick and pairing).
void refresh_device_list(App& app);

}  // namespace tallowmere_cli::app
