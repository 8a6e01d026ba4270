#pragma once
// Rows of the device list as the interactive mode builds them, for tests of
// its frame and keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_list.hpp"

namespace tallowmere_cli::testing {

inline DeviceRow device(std::string key, std::string label,
                        std::vector<AddressEntry> addresses = {{"10.0.0.2", false, ChannelState::Reachable}},
                        std::optional<std::uint8_t> number = std::nullopt, bool paired = false) {
  return DeviceRow::Device{std::move(key), std::move(label), std::move(addresses), number, paired};
}

// "Paired" over `paired`, a blank row, "Discovered" over `discovered`; an
// empty section shows "(none)".
inline std::vector<DeviceRow> sections(std::vector<DeviceRow> paired, std::vector<DeviceRow> discovered) {
  std::vector<DeviceRow> rows{DeviceRow::Header{"Paired"}};
  if (paired.empty()) rows.emplace_back(DeviceRow::NoDevices{});
  rows.insert(rows.end(), paired.begin(), paired.end());
  rows.emplace_back(DeviceRow::Blank{});
  rows.emplace_back(DeviceRow::Header{"Discovered"});
  if (discovered.empty()) rows.emplace_back(DeviceRow::NoDevices{});
  rows.insert(rows.end(), discovered.begin(), discovered.end());
  return rows;
}

}  // namespace tallowmere_cli::testing
