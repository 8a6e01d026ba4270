#pragma once
// The device list overlay: a full-screen frame on the alternate screen with
// the paired and the discovered devices, their shortcut digits and every
// address each can be reached at, a movable selection and two hint lines.
// The rows are built by the interactive mode (app/devices); this is only
// their drawing and their keys. Widths are counted in terminal cells, so an
// alias of wide or combining characters keeps the frame aligned.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <quillvane/util/error.hpp>

#include "app/keys.hpp"
#include "text_width.hpp"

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

// A run of text in one style.
struct TextStyle {
  enum class Colour { Default, Green, DarkGrey, White };
  Colour foreground = Colour::Default;
  Colour background = Colour::Default;
  bool bold = false;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};
struct Span {
  std::string text;
  TextStyle style;
  friend bool operator==(const Span&, const Span&) = default;
};
using StyledLine = std::vector<Span>;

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

// Where the list is drawn: a writer of terminal bytes, the terminal's size
// (columns, rows), and how the overlay's screen is left or cleared.
struct DrawingSurface {
  std::function<void(std::string_view)> write;
  std::function<std::pair<std::uint16_t, std::uint16_t>()> size;
  std::function<void()> leave;
  std::function<void()> clear;
};

// Standard output, sized by the terminal (120 by 40 when it reports no size).
[[nodiscard]] DrawingSurface terminal_drawing_surface();

struct DeviceListView {
  DrawingSurface surface;
  std::vector<DeviceRow> rows;
  std::optional<std::size_t> selected;  // only ever a Device row
  std::size_t offset = 0;               // the first row shown, to keep the selection in sight
};

// The whole frame as `rows` lines of exactly `columns` cells each, escape
// sequences included: the boxed list with its title over the two hint lines.
// `offset` is moved so the selected row is inside the box.
std::vector<std::string> render_device_list(const std::vector<DeviceRow>& rows, std::optional<std::size_t> selected,
                                            std::size_t& offset, std::uint16_t columns, std::uint16_t lines);

// Enters the overlay screen, selects the first device and draws.
[[nodiscard]] quillvane::Result<DeviceListView> open_device_list_view(std::vector<DeviceRow> rows);
// The same on a given surface, the screen switch left to the caller (tests).
[[nodiscard]] DeviceListView device_list_view_on(DrawingSurface surface, std::vector<DeviceRow> rows);
// Leaves the overlay screen.
void close_device_list_view(DeviceListView view);
// Clears the screen but stays on it, for the file picker that replaces the list.
void close_device_list_for_picker(DeviceListView view);
// New rows; the selection follows its device, else goes to the first device.
void update_device_rows(DeviceListView& view, std::vector<DeviceRow> rows);
void draw_device_list(DeviceListView& view);
// Moves the selection one device up (-1) or down (+1), wrapping around.
void move_device_selection(DeviceListView& view, int step);
// The key's outcome; every Nothing redraws the list.
DeviceListOutcome device_list_handle_key(DeviceListView& view, const app::KeyCode& code);

}  // namespace tallowmere_cli
