// The device list's drawing, selection and keys, and the shortcut digits.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

#include "app/device_numbers.hpp"
#include "device_list.hpp"
#include "support/device_rows.hpp"
#include "support/terminal_text.hpp"
#include "terminal/keys.hpp"
#include "terminal/text.hpp"

namespace tallowmere_cli {
namespace {

using terminal::KeyCode;
using terminal::KeyKind;
using terminal::display_width;

// Terminal cells of `text` by the C library's own width table, to check
// the frame against a second opinion.
int libc_width(const std::string& text) {
  // A program starts in the "C" locale, in which mbstowcs and wcswidth do not decode UTF-8. The
  // setting is process-wide and stays in force after the call.
  std::setlocale(LC_ALL, "C.UTF-8");
  // A UTF-8 character takes at least one byte, so the byte count plus a terminator is room enough
  // for the wide text.
  std::wstring wide(text.size() + 1, L'\0');
  const std::size_t n = std::mbstowcs(wide.data(), text.c_str(), wide.size());
  // Text that does not decode gives -1, as wcswidth does for an unprintable character. No column
  // count equals it, so the comparison in the caller fails.
  if (n == static_cast<std::size_t>(-1)) return -1;
  return ::wcswidth(wide.c_str(), n);
}

// Gives one plain line for each frame line, in the same order, so an index means the same row in
// both.
std::vector<std::string> plain(const std::vector<std::string>& frame) {
  std::vector<std::string> out;
  for (const std::string& line : frame) out.push_back(testing::without_escapes(line));
  return out;
}

// A row of the box without its borders and padding.
std::string inside(const std::string& line) {
  std::string text = line;
  // The border character is three bytes in UTF-8, so it has to be removed by the string's size and
  // not as a single char.
  const std::string bar = "│";
  if (text.starts_with(bar)) text.erase(0, bar.size());
  // The right border must go before the trailing spaces, since the padding stands to its left.
  // Leading spaces stay, which is why the expected rows below begin with their indent.
  if (text.ends_with(bar)) text.erase(text.size() - bar.size());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

using testing::device;
using testing::sections;

TEST(DeviceList, EmptyListShowsBothSectionsInItsFrameOverTheHints) {
  std::size_t offset = 0;
  // Of the 11 lines, two are borders and two are hints, which leaves 7 for the list: its 5 rows
  // and 2 blank fillers.
  const auto frame = plain(render_device_list(sections({}, {}), std::nullopt, offset, 60, 11));
  EXPECT_EQ(frame, (std::vector<std::string>{
                       "┌ Devices ─────────────────────────────────────────────────┐",
                       "│Paired                                                    │",
                       "│  (none)                                                  │",
                       "│                                                          │",
                       "│Discovered                                                │",
                       "│  (none)                                                  │",
                       "│                                                          │",
                       "│                                                          │",
                       "└──────────────────────────────────────────────────────────┘",
                       " ↑/↓: navigate  Enter: send  P: pair/unpair  Esc: close     ",
                       " ←: reached us  →: reachable  →?: untested  →x: failed      ",
                   }));
}

TEST(DeviceList, RowsShowNumbersLabelsAndEveryAddressWithItsMarks) {
  // The rows come out as the Paired heading (0), Phone (1), a blank (2), the Discovered heading
  // (3), Beta (4) and Tenth (5). Unscrolled, row n is drawn on frame line n + 1, below the top
  // border.
  const std::vector<DeviceRow> rows = sections(
      {device("P1", "Phone", {}, 2, true)},
      {device("B", "Beta",
              {{"198.18.0.2", true, ChannelState::Reachable},
               {"fe80::1:2:3:4%12", false, ChannelState::Untested},
               {"10.1.1.1", true, ChannelState::Failed}},
              1),
       device("T", "Tenth", {{"10.0.0.10", false, ChannelState::Reachable}})});
  std::size_t offset = 0;
  const auto frame = plain(render_device_list(rows, 4, offset, 70, 12));
  EXPECT_EQ(inside(frame[2]), "  [2] Phone (offline)");
  // The flag after each address adds the ← and the state gives →, →? or →x, so true with Failed
  // reads ←→x. The IPv6 address is cut to its last group and scope.
  EXPECT_EQ(inside(frame[5]), "  [1] Beta (198.18.0.2 ←→, ::4%12 →?, 10.1.1.1 ←→x)");
  EXPECT_EQ(inside(frame[6]), "  [-] Tenth (10.0.0.10 →)");
  // The selected row alone carries the highlight, across the whole row.
  const auto styled = render_device_list(rows, 4, offset, 70, 12);
  EXPECT_NE(styled[5].find("\x1b[0;97;100m"), std::string::npos);
  // Looks for the background code alone, so the highlight is caught even if it is combined with
  // another text colour.
  EXPECT_EQ(styled[6].find("100m"), std::string::npos);
}

TEST(DeviceList, WideAndCombiningAliasesKeepTheFrameAligned) {
  // Each accent here is a code point of its own with no width: the second alias has 13 code points
  // but fills 11 cells. The ten characters of the first fill 20.
  const std::vector<DeviceRow> rows =
      sections({}, {device("A", "東京のノートパソコン"), device("B", "Cafe\u0301 Ame\u0301lie"),
                    device("C", "長い名前の端末がここにありますとても長い名前の端末がここにあります")});
  // An even and an odd width, because a two-cell character cannot be split at the cut. The third
  // alias is cut even at 80: 6 cells of prefix, 66 of name and 13 of address make 85, and the box
  // holds 78.
  for (std::uint16_t columns : {40, 41, 80}) {
    std::size_t offset = 0;
    const auto frame = render_device_list(rows, 5, offset, columns, 12);
    ASSERT_EQ(frame.size(), 12u);
    for (const std::string& line : plain(frame)) {
      EXPECT_EQ(libc_width(line), columns) << line;
      EXPECT_EQ(display_width(line), columns) << line;
    }
  }
  std::size_t offset = 0;
  const auto frame = plain(render_device_list(rows, 5, offset, 60, 12));
  EXPECT_EQ(inside(frame[5]), "  [-] 東京のノートパソコン (10.0.0.2 →)");
  EXPECT_EQ(inside(frame[6]), "  [-] Cafe\u0301 Ame\u0301lie (10.0.0.2 →)");
}

TEST(DeviceList, ALongListScrollsToKeepTheSelectionInSight) {
  std::vector<DeviceRow> many;
  for (int i = 0; i < 20; ++i) many.push_back(device(std::to_string(i), "Device " + std::to_string(i)));
  std::size_t offset = 0;
  // Two headings, a "(none)" and a blank come before or between the devices, so the 20 devices are
  // rows 4 to 23.
  const auto frame = plain(render_device_list(sections({}, many), 23, offset, 40, 10));  // the last device
  EXPECT_EQ(inside(frame[6]), "  [-] Device 19 (10.0.0.2 →)");
  EXPECT_EQ(offset, 24u - 6u);
}

TEST(ShortAddress, Ipv6IsItsLastGroupAndScopeOtherTextUnchanged) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"fe80::1:2:3:4%12", "::4%12"},
           {"fd00::abcd", "::abcd"},
           {"2001:db8::1", "::1"},
           {"198.18.0.2", "198.18.0.2"},
           {"", ""},
       }) {
    EXPECT_EQ(short_address(in), out) << in;
  }
}

// The view as opened, its first frame (60 x 12) in `out`.
DeviceListView view_of(std::vector<DeviceRow> rows, std::ostringstream& out) {
  DeviceListView view = new_device_list_view(std::move(rows));
  for (const std::string& line : render_device_list(view, terminal::Size{60, 12})) out << line;
  return view;
}

TEST(DeviceListKeys, SelectionWrapsSkipsHeadersAndFollowsItsDeviceAcrossRebuilds) {
  std::ostringstream out;
  DeviceListView view = view_of(sections({device("P", "Paired one", {}, std::nullopt, true)},
                                         {device("A", "Alpha"), device("B", "Beta")}),
                                out);
  EXPECT_EQ(view.selected, 1u);  // the first device row
  EXPECT_FALSE(out.str().empty());
  // Row 0 is a heading, so Up from row 1 passes over it and goes round to the end.
  EXPECT_EQ(device_list_handle_key(view, KeyCode::of(KeyKind::Up)), DeviceListOutcome(DeviceListOutcome::Nothing{}));
  EXPECT_EQ(view.selected, 5u);  // wrapped to Beta
  EXPECT_EQ(device_list_handle_key(view, KeyCode::of(KeyKind::Down)), DeviceListOutcome(DeviceListOutcome::Nothing{}));
  EXPECT_EQ(view.selected, 1u);
  (void)device_list_handle_key(view, KeyCode::of(KeyKind::Down));
  // Down from row 1 steps over the blank (2) and the Discovered heading (3).
  EXPECT_EQ(view.selected, 4u);  // Alpha

  // Alpha keeps the selection when the paired device goes and when it is
  // paired itself (it moves to the top section).
  update_device_rows(view, sections({}, {device("B", "Beta"), device("A", "Alpha")}));
  // With nothing paired, "(none)" takes row 1 and Beta now comes first at row 4. The selection
  // follows the device's id to row 5 and does not stay at index 4.
  EXPECT_EQ(view.selected, 5u);
  update_device_rows(view, sections({device("A", "Alpha", {}, std::nullopt, true)}, {device("B", "Beta")}));
  EXPECT_EQ(view.selected, 1u);
  // Its device gone: the first device row.
  update_device_rows(view, sections({}, {device("B", "Beta")}));
  EXPECT_EQ(view.selected, 4u);
  update_device_rows(view, sections({}, {}));
  // Headings and "(none)" cannot be selected, so a list without devices has no selection, and the
  // keys below must cope with that.
  EXPECT_EQ(view.selected, std::nullopt);
  EXPECT_EQ(device_list_handle_key(view, KeyCode::of(KeyKind::Down)), DeviceListOutcome(DeviceListOutcome::Nothing{}));
  EXPECT_EQ(device_list_handle_key(view, KeyCode::of(KeyKind::Enter)), DeviceListOutcome(DeviceListOutcome::Nothing{}));
  EXPECT_EQ(device_list_handle_key(view, KeyCode::of_char(U'p')), DeviceListOutcome(DeviceListOutcome::Nothing{}));
}

TEST(DeviceListKeys, EachKeyGivesItsOutcome) {
  std::ostringstream out;
  // Row 1 is the paired device, which has no address, and row 4 is Alpha with the helper's default
  // address.
  DeviceListView view = view_of(sections({device("P", "Paired", {}, 1, true)}, {device("A", "Alpha")}), out);
  struct Case {
    KeyCode key;
    std::size_t selected;
    DeviceListOutcome outcome;
  };
  for (const Case& c : {
           Case{KeyCode::of(KeyKind::Enter), 1, DeviceListOutcome::Nothing{}},  // offline
           Case{KeyCode::of(KeyKind::Enter), 4, DeviceListOutcome::StartSend{"A"}},
           Case{KeyCode::of_char(U'p'), 1, DeviceListOutcome::Unpair{"P"}},
           Case{KeyCode::of_char(U'P'), 4, DeviceListOutcome::Pair{"A"}},
           Case{KeyCode::of_char(U'd'), 4, DeviceListOutcome::Close{}},
           Case{KeyCode::of_char(U'D'), 4, DeviceListOutcome::Close{}},
           Case{KeyCode::of(KeyKind::Esc), 1, DeviceListOutcome::Close{}},
           Case{KeyCode::of_char(U'y'), 4, DeviceListOutcome::Nothing{}},
           Case{KeyCode::of(KeyKind::Left), 4, DeviceListOutcome::Nothing{}},
       }) {
    // Set afresh for each case, so no case depends on where the one before left the selection.
    view.selected = c.selected;
    EXPECT_EQ(device_list_handle_key(view, c.key), c.outcome) << static_cast<int>(c.key.kind);
  }
}

TEST(DeviceNumbers, DigitsGoInOrderFirstSeenAndAreNeverGivenBack) {
  app::DeviceNumbers numbers;
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(app::assign_device_number(numbers, "k" + std::to_string(i)), i);
  // Only the digits 1 to 9 are handed out, so the tenth key gets none.
  EXPECT_EQ(app::assign_device_number(numbers, "k10"), std::nullopt);
  EXPECT_EQ(app::assign_device_number(numbers, "k3"), 3);  // again: the same digit
  // Asking for k3 again used up nothing and freed nothing, so k10 is still refused.
  EXPECT_EQ(app::assign_device_number(numbers, "k10"), std::nullopt);
  EXPECT_EQ(app::device_by_number(numbers, 4), "k4");
  // A refused key leaves no entry behind.
  EXPECT_EQ(app::lookup_device_number(numbers, "k10"), std::nullopt);
  EXPECT_EQ(app::lookup_device_number(numbers, "unknown"), std::nullopt);
  EXPECT_EQ(format_device_number(std::nullopt), "-");
  EXPECT_EQ(format_device_number(7), "7");
}

}  // namespace
}  // namespace tallowmere_cli
