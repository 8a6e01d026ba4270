/*
 * Hands out digits by linear search over one list of entries, in which each key stands once
 * because assigning looks for the key before it appends.
 */
#include "app/device_numbers.hpp"

namespace tallowmere_cli::app {

namespace {

constexpr std::uint8_t kDigits = 9;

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
  // With 1 and 2 given, d = 3 is the first that no entry holds.
  for (std::uint8_t d = 1; d <= kDigits && !digit; ++d)
    if (!device_by_number(numbers, d)) digit = d;
  // Stored even without a digit, so a tenth device stays without one.
  numbers.entries.push_back(DeviceNumbers::Entry{std::string(key), digit});
  return digit;
}

}  // namespace tallowmere_cli::app
