#pragma once
// The shortcut digits 1 to 9 of the interactive mode, given to devices in
// the order they were first seen.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere_cli::app {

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

}  // namespace tallowmere_cli::app
