/*
 * Turns the list of rows into a drawn frame and turns key presses into outcomes, with
 * `DeviceListView` as the state both sides share. Rendering takes each visible row through
 * `device_row_line`, which builds its text from the number, address and reachability helpers, then
 * pads and boxes it. Keys either move the selection in place or return an outcome carrying the
 * device's key for the caller to act on. Selection is a row index, so replacing the rows goes
 * through `update_device_rows`, which finds the same device again by key. The scroll offset is
 * corrected only while rendering.
 */
#include "device_list.hpp"

#include <algorithm>

#include <fmt/format.h>


#include "terminal/text.hpp"

namespace tallowmere_cli {

namespace {

using terminal::Colour;

// Also the length of the `hints` array in `render_device_list`, which is indexed up to this count,
// so the two must change together.
constexpr std::size_t kHintLines = 2;

// Null when nothing is selected, the index is past the end or the row is not a device. The pointer
// refers into `rows` and dangles once they are replaced.
const DeviceRow::Device* device_at(const std::vector<DeviceRow>& rows, std::optional<std::size_t> index) {
  if (!index || *index >= rows.size()) return nullptr;
  return std::get_if<DeviceRow::Device>(&rows[*index].value);
}

std::optional<std::size_t> first_device_row(const std::vector<DeviceRow>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (std::holds_alternative<DeviceRow::Device>(rows[i].value)) return i;
  return std::nullopt;
}

}  // namespace

// Expects 0 to 9: the value is added to the character '0', so a larger one would give a character
// that is not a digit.
std::string format_device_number(std::optional<std::uint8_t> number) {
  if (!number) return "-";
  return std::string(1, static_cast<char>('0' + *number));
}

// The scope is split off first so that the last colon is looked for in the host alone:
// "fe80::1:4%12" gives host "fe80::1:4", last group "4" and the result "::4%12". Text without a
// colon comes back whole, with any "%" part kept.
std::string short_address(std::string_view address) {
  const std::size_t percent = address.find('%');
  const std::string_view host = address.substr(0, percent);
  const std::size_t last_colon = host.rfind(':');
  if (last_colon == std::string_view::npos) return std::string(address);
  std::string out = fmt::format("::{}", host.substr(last_colon + 1));
  if (percent != std::string_view::npos) out += fmt::format("%{}", address.substr(percent + 1));
  return out;
}

// Untested is the default that the other two states replace. An address "fe80::4" that reached us
// but failed outward gives "::4 ←→x".
std::string reachability_marker(const AddressEntry& entry) {
  std::string_view out_marker = "→?";
  if (entry.state == ChannelState::Reachable) out_marker = "→";
  if (entry.state == ChannelState::Failed) out_marker = "→x";
  return fmt::format("{} {}{}", short_address(entry.address), entry.reached_us ? "←" : "", out_marker);
}

StyledLine device_row_line(const DeviceRow& row) {
  const TextStyle grey{Colour::DarkGrey, Colour::Default, false};
  if (const auto* header = std::get_if<DeviceRow::Header>(&row.value))
    return {Span{header->title, TextStyle{Colour::Green, Colour::Default, true}}};
  if (std::holds_alternative<DeviceRow::NoDevices>(row.value)) return {Span{"  (none)", grey}};
  if (std::holds_alternative<DeviceRow::Blank>(row.value)) return {};
  // The three other row kinds have returned by now, so this `get` cannot throw; a new kind needs
  // its own branch above.
  const auto& device = std::get<DeviceRow::Device>(row.value);
  const std::string number = format_device_number(device.number);
  // A device counts as offline when it has no address at all, not when its addresses have failed.
  if (device.addresses.empty()) return {Span{fmt::format("  [{}] {} (offline)", number, device.label), grey}};
  std::string marks;
  for (const AddressEntry& entry : device.addresses) {
    if (!marks.empty()) marks += ", ";
    marks += reachability_marker(entry);
  }
  return {Span{fmt::format("  [{}] {} ({})", number, device.label, marks), TextStyle{}}};
}

std::vector<std::string> render_device_list(const std::vector<DeviceRow>& rows, std::optional<std::size_t> selected,
                                            std::size_t& offset, std::uint16_t columns, std::uint16_t lines) {
  std::vector<std::string> out;
  const std::size_t width = columns;
  const std::size_t height = lines;
  // Capped by the height so the unsigned subtraction below cannot wrap: a one-line screen gets one
  // hint and no list.
  const std::size_t hint_lines = std::min(kHintLines, height);
  const std::size_t list_height = height - hint_lines;
  const TextStyle plain;

  // The borders take two lines and two columns; anything smaller gets blank lines instead, which
  // keeps the frame at its full line count.
  if (list_height >= 2 && width >= 2) {
    const std::size_t inner_width = width - 2;
    const std::size_t inner_height = list_height - 2;
    out.push_back(terminal::box_top(width, kDeviceListTitle));

    // Keep the selection inside the box.
    if (rows.size() <= inner_height) offset = 0;
    // Pulls the offset back after the list shrinks or the screen grows, so no empty lines show
    // below the last row: 10 rows in 4 lines allow at most 6.
    offset = std::min(offset, rows.size() > inner_height ? rows.size() - inner_height : 0);
    // Scrolls by the least amount needed. With 4 inner lines and offset 2, selecting row 7 moves
    // the offset to 4, showing rows 4 to 7. A box with no inner lines has nowhere to show the
    // selection and is skipped.
    if (selected && inner_height > 0) {
      if (*selected < offset) offset = *selected;
      if (*selected >= offset + inner_height) offset = *selected - inner_height + 1;
    }
    const TextStyle highlight{Colour::White, Colour::DarkGrey, false};
    for (std::size_t i = 0; i < inner_height; ++i) {
      const std::size_t index = offset + i;
      std::string line;
      if (index < rows.size()) {
        StyledLine styled = device_row_line(rows[index]);
        const bool is_selected = selected && *selected == index;
        if (is_selected) {
          // Overrides the colours of every span, so a grey offline row is highlighted like the
          // others.
          for (Span& span : styled) {
            span.style.foreground = Colour::White;
            span.style.background = Colour::DarkGrey;
          }
        }
        line = terminal::styled_cells(styled, inner_width, is_selected ? highlight : plain);
      } else {
        line.assign(inner_width, ' ');
      }
      out.push_back(terminal::box_side(line));
    }
    out.push_back(terminal::box_bottom(width));
  } else {
    for (std::size_t i = 0; i < list_height; ++i) out.emplace_back(width, ' ');
  }

  const std::string_view hints[] = {kDeviceListKeysHint, kDeviceListMarksHint};
  for (std::size_t i = 0; i < hint_lines; ++i) out.push_back(terminal::styled_cells({Span{std::string(hints[i]), plain}}, width, plain));
  return out;
}

DeviceListView new_device_list_view(std::vector<DeviceRow> rows) {
  DeviceListView view{.rows = std::move(rows), .selected = std::nullopt, .offset = 0};
  // Reads `view.rows`, since the `rows` parameter has been moved from.
  view.selected = first_device_row(view.rows);
  return view;
}

terminal::Frame render_device_list(DeviceListView& view, terminal::Size size) {
  return render_device_list(view.rows, view.selected, view.offset, size.columns, size.rows);
}

// Leaves the offset alone; the next render fits it to the new rows.
void update_device_rows(DeviceListView& view, std::vector<DeviceRow> rows) {
  std::optional<std::string> key;
  // The key is copied out before the rows are replaced, because `device` points into the old ones.
  if (const DeviceRow::Device* device = device_at(view.rows, view.selected)) key = device->key;
  view.rows = std::move(rows);
  view.selected = std::nullopt;
  if (key) {
    for (std::size_t i = 0; i < view.rows.size(); ++i) {
      const auto* device = std::get_if<DeviceRow::Device>(&view.rows[i].value);
      if (device != nullptr && device->key == *key) {
        view.selected = i;
        break;
      }
    }
  }
  if (!view.selected) view.selected = first_device_row(view.rows);
}

// Steps through a list of device row indices, so headers and blanks are skipped. With devices at
// rows 1, 2 and 5, moving down from 5 goes to row 1. Only the sign of `step` counts, not its size.
void move_device_selection(DeviceListView& view, int step) {
  std::vector<std::size_t> devices;
  for (std::size_t i = 0; i < view.rows.size(); ++i)
    if (std::holds_alternative<DeviceRow::Device>(view.rows[i].value)) devices.push_back(i);
  if (devices.empty()) return;
  std::size_t position = 0;
  if (device_at(view.rows, view.selected) != nullptr) {
    position = static_cast<std::size_t>(std::find(devices.begin(), devices.end(), *view.selected) - devices.begin());
  }
  const std::size_t n = devices.size();
  // Adding `n` before subtracting keeps the unsigned position from wrapping below zero when moving
  // up from the first device.
  position = step < 0 ? (position + n - 1) % n : (position + 1) % n;
  view.selected = devices[position];
}

DeviceListOutcome device_list_handle_key(DeviceListView& view, const terminal::KeyCode& code) {
  using terminal::KeyKind;
  const DeviceRow::Device* device = device_at(view.rows, view.selected);
  switch (code.kind) {
    case KeyKind::Enter:
      // Enter on an offline device falls through to Nothing, as there is no address to send to.
      // The outcome holds its own copy of the key, so it outlives a change of rows.
      if (device != nullptr && !device->addresses.empty()) return DeviceListOutcome::StartSend{device->key};
      break;
    case KeyKind::Up: move_device_selection(view, -1); break;
    case KeyKind::Down: move_device_selection(view, +1); break;
    case KeyKind::Esc: return DeviceListOutcome::Close{};
    case KeyKind::Char:
      if (code.character == U'd' || code.character == U'D') return DeviceListOutcome::Close{};
      // Unlike Enter, this works on offline devices too; the row's `paired` flag picks the
      // direction.
      if ((code.character == U'p' || code.character == U'P') && device != nullptr) {
        if (device->paired) return DeviceListOutcome::Unpair{device->key};
        return DeviceListOutcome::Pair{device->key};
      }
      break;
    default: break;
  }
  return DeviceListOutcome::Nothing{};
}

}  // namespace tallowmere_cli
