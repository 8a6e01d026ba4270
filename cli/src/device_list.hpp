#pragma once
// The device list overlay: a full-screen frame on the alternate screen with
// the paired and the discovered devices, their shortcut digits and every
// address each can be reached at, a movable selection and two hint lines.
// The rows are built by the interactive mode (app/devices); this is only
// their frame and their keys, with no I/O: the overlay's owner draws the
// frame and acts on a key's outcome. Widths are counted in terminal cells,
// so an alias of wide or combining characters keeps the frame aligned.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "terminal/frame.hpp"
#include "terminal/keys.hpp"
#include "terminal/screen.hpp"
#include "terminal/style.hpp"

namespace tallowmere_cli {

// A channel's reachability as discovery keeps it.
enum class ChannelState { Untested, Reachable, Failed };

struct AddressEntry {
  std::string address;     // the channel's host text
  bool reached_us = false;  // the device reached this program from there
  ChannelState state = ChannelState::Untested;
  friend bool operator==(const AddressEntry&, const AddressEntry&) = default;
};

struct DeviceRow {
  struct Header {
    std::string title;
    friend bool operator==(const Header&, const Header&) = default;
  };
  struct NoDevices {
    friend bool operator==(const NoDevices&, const NoDevices&) = default;
  };
  struct Blank {
    friend bool operator==(const Blank&, const Blank&) = default;
  };
  struct Device {
    std::string key;    // the fingerprint
    std::string label;  // the display name
    std::vector<AddressEntry> addresses;
    std::optional<std::uint8_t> number;
    bool paired = false;
    friend bool operator==(const Device&, const Device&) = default;
  };
  using Variant = std::variant<Header, NoDevices, Blank, Device>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  DeviceRow(T&& row) : value(std::forward<T>(row)) {}  // NOLINT: each variant is a row
  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

using terminal::Span;
using terminal::StyledLine;
using terminal::TextStyle;

// The digit as one character, or "-" without one.
std::string format_device_number(std::optional<std::uint8_t> number);

// An IPv6 address shortened to "::" and its last group, with "%" and the
// scope when there is one ("::4%12"); anything else unchanged.
std::string short_address(std::string_view address);

// "{short address} {←}{→|→?|→x}": ← when the device reached us from there.
std::string reachability_marker(const AddressEntry& entry);

// The row as it is drawn inside the frame.
StyledLine device_row_line(const DeviceRow& row);


inline constexpr std::string_view kDeviceListTitle = " Devices ";
inline constexpr std::string_view kDeviceListKeysHint = " ↑/↓: navigate  Enter: send  P: pair/unpair  Esc: close";
inline constexpr std::string_view kDeviceListMarksHint = " ←: reached us  →: reachable  →?: untested  →x: failed";

// What a key does in the list.
struct DeviceListOutcome {
  struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
  };
  struct Close {
    friend bool operator==(const Close&, const Close&) = default;
  };
  struct StartSend {
    std::string key;
    friend bool operator==(const StartSend&, const StartSend&) = default;
  };
  struct Pair {
    std::string key;
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  struct Unpair {
    std::string key;
    friend bool operator==(const Unpair&, const Unpair&) = default;
  };
  using Variant = std::variant<Nothing, Close, StartSend, Pair, Unpair>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  DeviceListOutcome(T&& outcome) : value(std::forward<T>(outcome)) {}  // NOLINT: each variant is an outcome
  friend bool operator==(const DeviceListOutcome&, const DeviceListOutcome&) = default;
};

struct DeviceListView {
  std::vector<DeviceRow> rows;
  std::optional<std::size_t> selected;  // only ever a Device row
  std::size_t offset = 0;               // the first row shown, to keep the selection in sight
};

// The view of `rows` with the first device selected.
[[nodiscard]] DeviceListView new_device_list_view(std::vector<DeviceRow> rows);

// The whole frame as `rows` lines of exactly `columns` cells each, escape
// sequences included: the boxed list with its title over the two hint lines.
// `offset` is moved so the selected row is inside the box.
std::vector<std::string> render_device_list(const std::vector<DeviceRow>& rows, std::optional<std::size_t> selected,
                                            std::size_t& offset, std::uint16_t columns, std::uint16_t lines);
// The view's frame for a screen of `size`.
[[nodiscard]] terminal::Frame render_device_list(DeviceListView& view, terminal::Size size);
// New rows; the selection follows its device, else goes to the first device.
void update_device_rows(DeviceListView& view, std::vector<DeviceRow> rows);
// Moves the selection one device up (-1) or down (+1), wrapping around.
void move_device_selection(DeviceListView& view, int step);
// The key's outcome; after every Nothing the list is to be drawn again.
DeviceListOutcome device_list_handle_key(DeviceListView& view, const terminal::KeyCode& code);

}  // namespace tallowmere_cli
