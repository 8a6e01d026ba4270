#pragma once
// The devices of the interactive mode: the shortcut digits 1 to 9 given to
// devices in the order they were first seen, the rows of the device list
// (paired devices first, then the other discovered ones), the list overlay's
// keys, and pairing and unpairing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quillvane/discovery/store.hpp>

#include "app/keys.hpp"
#include "device_list.hpp"

namespace tallowmere_cli::app {

struct App;

// Shortcut digits, in the order devices were first numbered. Digits are
// never given back: a device keeps its digit, or its lack of one, for the
// whole run.
struct DeviceNumbers {
  struct Entry {
    std::string key;  // the fingerprint
    std::optional<std::uint8_t> digit;
  };
  std::vector<Entry> entries;
};

[[nodiscard]] std::optional<std::string> device_by_number(const DeviceNumbers& numbers, std::uint8_t digit);
[[nodiscard]] std::optional<std::uint8_t> lookup_device_number(const DeviceNumbers& numbers, std::string_view key);
// The key's digit; a new key first gets the lowest free one (none once all
// nine are given).
std::optional<std::uint8_t> assign_device_number(DeviceNumbers& numbers, std::string_view key);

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
[[nodiscard]] bool device_list_key(App& app, const KeyEvent& key);

void pair_device(App& app, std::string_view key);
void unpair_device(App& app, std::string_view key);

// The open list, rebuilt and drawn again (the 250 ms tick and pairing).
void refresh_device_list(App& app);

}  // namespace tallowmere_cli::app
