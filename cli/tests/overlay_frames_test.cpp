// The bytes the device list and the file picker, opened and drawn by their
// owner, write to the terminal for a few states each (wide and combining characters among them, colours and
// cursor moves included), against the frames kept in golden/. With
// TALLOWMERE_UPDATE_GOLDEN=1 the files are written instead.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/overlays.hpp"
#include "device_list.hpp"
#include "support/device_rows.hpp"
#include "support/scoped_env.hpp"
#include "support/terminal_text.hpp"
#include "picker.hpp"
#include "terminal/screen.hpp"
#include "ui.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::KeyKind;

// The bytes as text: ESC as "\e", a backslash doubled, a line break before
// each move to the start of a row, so a change shows as one line of a diff.
std::string readable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\x1b') {
      out += "\\e";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  static const std::regex row_start(R"(\\e\[[0-9]+;1H)");
  return std::regex_replace(out, row_start, "\n$&");
}

struct Frame {
  std::string name;
  std::string bytes;
};

std::string golden_text(const std::vector<Frame>& frames) {
  std::string out;
  for (const Frame& frame : frames) out += "== " + frame.name + " ==" + readable(frame.bytes) + "\n";
  return out;
}

// Compares with golden/`file`, or writes it when asked to.
void expect_golden(const std::string& file, const std::vector<Frame>& frames) {
  const fs::path path = fs::path(CLI_TEST_SOURCE_DIR) / "golden" / file;
  const std::string text = golden_text(frames);
  if (std::getenv("TALLOWMERE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(text, kept.str());
}

// ---- the device list ----

using testing::device;
using testing::sections;

const AddressEntry kReachable{"198.18.0.2", true, ChannelState::Reachable};

// What the overlays' owner writes on opening an overlay, less the switch
// to the alternate screen.
std::string opening_frame(terminal::RecordingScreen& screen) {
  std::string written = screen.take();
  const std::string enter = terminal::enter_alternate_screen_sequence();
  EXPECT_TRUE(written.starts_with(enter)) << written;
  if (written.starts_with(enter)) written.erase(0, enter.size());
  return written;
}

// The frames the list on a `columns` x `lines` screen draws: when it opens,
// then after each of `keys`.
std::vector<std::string> device_list_draws(std::vector<DeviceRow> rows, std::uint16_t columns, std::uint16_t lines,
                                           const std::vector<KeyCode>& keys = {}) {
  auto recording = std::make_unique<terminal::RecordingScreen>(terminal::Size{columns, lines});
  terminal::RecordingScreen& screen = *recording;
  app::Overlays overlays(std::move(recording));
  TerminalPrinter printer = TerminalPrinter::new_quiet_printer();
  EXPECT_TRUE(overlays.show_device_list(std::move(rows), printer));
  std::vector<std::string> draws{opening_frame(screen)};
  for (const KeyCode& key : keys) {
    if (overlays.device_list() == nullptr) break;
    const DeviceListOutcome outcome = device_list_handle_key(*overlays.device_list(), key);
    if (std::holds_alternative<DeviceListOutcome::Nothing>(outcome.value)) overlays.draw();
    draws.push_back(screen.take());
  }
  return draws;
}

TEST(OverlayFrames, DeviceList) {
  const testing::ScopedEnv colours({"NO_COLOR"}, {});
  std::vector<Frame> frames;
  frames.push_back({"empty 60x11", device_list_draws(sections({}, {}), 60, 11)[0]});

  const std::vector<DeviceRow> mixed = sections(
      {device("P1", "Phone", {}, 2, true), device("P2", "Laptop", {kReachable}, 3, true)},
      {device("B", "Beta",
              {{"198.18.0.3", true, ChannelState::Reachable},
               {"fe80::1:2:3:4%12", false, ChannelState::Untested},
               {"10.1.1.1", false, ChannelState::Failed}},
              1),
       device("T", "Tenth", {{"10.0.0.10", false, ChannelState::Reachable}})});
  const std::vector<std::string> moved = device_list_draws(mixed, 70, 12, {KeyCode::of(KeyKind::Down)});
  frames.push_back({"paired and discovered 70x12, first device selected", moved[0]});
  frames.push_back({"after Down, the second device selected", moved[1]});

  const std::vector<DeviceRow> wide =
      sections({}, {device("A", "東京のノートパソコン", {kReachable}), device("B", "Cafe\u0301 Ame\u0301lie", {kReachable}),
                    device("C", "長い名前の端末がここにありますとても長い名前の端末がここにあります", {kReachable})});
  for (std::uint16_t columns : {41, 60}) {
    const std::vector<std::string> draws = device_list_draws(wide, columns, 10, {KeyCode::of(KeyKind::Down)});
    frames.push_back({"wide and combining aliases " + std::to_string(columns) + "x10", draws[0]});
    frames.push_back({"  after Down", draws[1]});
  }

  std::vector<DeviceRow> many;
  for (int i = 0; i < 14; ++i) many.push_back(device(std::to_string(i), "Device " + std::to_string(i), {kReachable}));
  const std::vector<std::string> scrolled = device_list_draws(sections({}, many), 40, 9, {KeyCode::of(KeyKind::Up)});
  frames.push_back({"long list 40x9", scrolled[0]});
  frames.push_back({"  after Up: the last device, scrolled", scrolled[1]});
  frames.push_back({"tiny 12x3", device_list_draws(sections({}, many), 12, 3)[0]});
  expect_golden("device-list-frames.txt", frames);
}

// ---- the file picker ----

KeyEvent key(KeyKind kind) { return KeyEvent{KeyCode::of(kind), {}, terminal::KeyEventKind::Press}; }
KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::of_char(c), {}, terminal::KeyEventKind::Press}; }

void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A tree under a name of fixed length, so the folder titles cut the same
// way in every run once the random part is replaced.
class PickerTree {
 public:
  PickerTree() {
    std::string pattern = "/tmp/tmg-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    write_file(root_ / "alpha" / "inner.txt", 10);
    fs::create_directories(root_ / "beta");
    write_file(root_ / "Report.TXT", 1500);
    write_file(root_ / "notes.md", 5);
    write_file(root_ / "a_very_long_file_name_that_cannot_fit_in_the_box_at_all_not_even_wide.bin", 2000);
    write_file(root_ / "\u65e5\u672c\u8a9e\u30d5\u30a1\u30a4\u30eb.txt", 123456);  // wide characters
    write_file(root_ / "e\u0301te\u0301.txt", 7);                                     // combining accents
    write_file(root_ / "\u6771\u4eac\u306e\u3068\u3066\u3082\u9577\u3044\u540d\u524d\u306e\u30d5\u30a1\u30a4\u30eb"
                       "\u304c\u3053\u3053\u306b\u3042\u308a\u307e\u3059\u3068\u3066\u3082\u9577\u3044.dat",
               3'000'000);
  }
  ~PickerTree() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // `text` with the random part of the root fixed, also where a title
  // shows only the end of the root.
  std::string fixed(std::string text) const {
    const std::string random = root_.string().substr(std::string("/tmp/tmg-").size());
    for (std::size_t at; (at = text.find(random)) != std::string::npos;) text.replace(at, random.size(), "XXXXXX");
    return text;
  }

 private:
  fs::path root_;
};

// The picker on `root`, opened by the overlays' owner on a screen of
// `size`; each key is drawn as the owner draws it, after a Continue.
class OpenPicker {
 public:
  OpenPicker(const fs::path& root, std::optional<PickerTarget> target, terminal::Size size) {
    auto recording = std::make_unique<terminal::RecordingScreen>(size);
    screen_ = recording.get();
    overlays_ = app::Overlays(std::move(recording));
    auto explorer = FileExplorer::open(root);
    EXPECT_TRUE(explorer) << explorer.error().text();
    if (explorer) {
      EXPECT_TRUE(overlays_.show_picker(build_file_picker(std::move(target), std::move(*explorer)), printer_));
    }
    opened_ = opening_frame(*screen_);
  }
  void press(const KeyEvent& key) {
    FilePicker* picker = overlays_.picker();
    if (picker == nullptr) return;
    const PickerOutcome outcome = picker_handle_key(*picker, key);
    if (std::holds_alternative<PickerOutcome::Continue>(outcome.value)) overlays_.draw();
  }
  std::string opened() const { return opened_; }
  std::string take() { return screen_->take(); }
  FilePicker* picker() { return overlays_.picker(); }

 private:
  terminal::RecordingScreen* screen_ = nullptr;
  TerminalPrinter printer_ = TerminalPrinter::new_quiet_printer();
  app::Overlays overlays_;
  std::string opened_;
};

TEST(OverlayFrames, FilePicker) {
  const testing::ScopedEnv colours({"NO_COLOR"}, {});
  PickerTree tree;
  ASSERT_FALSE(tree.root().empty());
  std::vector<Frame> frames;
  {
    OpenPicker open(tree.root(), PickerTarget{"KEY", "Phone \u6771\u4eac"}, terminal::Size{80, 24});
    const std::string opened = open.opened();
    open.press(key(KeyKind::Down));
    open.press(key(KeyKind::Down));
    const std::string on_report = open.take();
    open.press(ch(U' '));
    open.press(key(KeyKind::Down));
    open.press(key(KeyKind::Down));
    open.press(ch(U' '));
    (void)open.take();
    open.press(key(KeyKind::Down));
    const std::string marked = open.take();
    open.press(ch(U'T'));
    open.press(ch(U'x'));
    const std::string filtered = open.take();
    open.press(ch(U'q'));
    const std::string no_match = open.take();
    open.press(key(KeyKind::Esc));
    open.press(key(KeyKind::End));
    const std::string at_end = open.take();
    open.press(key(KeyKind::Home));
    open.press(key(KeyKind::Down));
    open.press(key(KeyKind::Enter));  // into alpha/
    const std::string entered = open.take();
    frames.push_back({"opened for a device 80x24", tree.fixed(opened)});
    frames.push_back({"two rows down", tree.fixed(on_report)});
    frames.push_back({"two files marked, the highlight below them", tree.fixed(marked)});
    frames.push_back({"filter \"Tx\"", tree.fixed(filtered)});
    frames.push_back({"filter with no match", tree.fixed(no_match)});
    frames.push_back({"filter cleared, End", tree.fixed(at_end)});
    frames.push_back({"into a folder, marks kept", tree.fixed(entered)});
  }
  {
    OpenPicker open(tree.root(), std::nullopt, terminal::Size{80, 24});
    frames.push_back({"share via link 80x24", tree.fixed(open.opened())});
  }
  {
    // Narrow and short: the rows alone, as drawn on a screen of that size.
    OpenPicker open(tree.root(), PickerTarget{"KEY", "Phone"}, terminal::Size{30, 8});
    ASSERT_NE(open.picker(), nullptr);
    open.press(ch(U'e'));
    std::string rows;
    for (const std::string& row : render_file_picker(*open.picker(), 30, 8)) rows += "\n" + row;
    frames.push_back({"rows of a 30x8 frame, filter \"e\"", tree.fixed(rows)});
    open.press(key(KeyKind::Esc));
    open.press(key(KeyKind::End));
    rows.clear();
    for (const std::string& row : render_file_picker(*open.picker(), 25, 12)) rows += "\n" + row;
    frames.push_back({"rows of a 25x12 frame, End: wide names cut", tree.fixed(rows)});
  }
  expect_golden("picker-frames.txt", frames);
}

// The rows of the picker's frame of `columns` x `rows` cells.
std::string picker_rows(FilePicker& picker, std::uint16_t columns, std::uint16_t rows) {
  std::string out;
  for (const std::string& row : render_file_picker(picker, columns, rows)) out += "\n" + row;
  return out;
}

TEST(OverlayFrames, FilePickerTitlesKeepWhereTheFilesGo) {
  const testing::ScopedEnv colours({"NO_COLOR"}, {});
  PickerTree tree;
  ASSERT_FALSE(tree.root().empty());
  const fs::path deep = tree.root() / "projects-and-other-long-folder-names" / "a-second-level-with-a-long-name" /
                        "the-folder-we-are-in";
  write_file(deep / "report.txt", 1500);
  std::vector<Frame> frames;
  {
    OpenPicker open(deep, PickerTarget{"KEY", "Phone \u6771\u4eac"}, terminal::Size{80, 8});
    frames.push_back({"a long folder path 80x8: the path cut at its start", tree.fixed(open.opened())});
    FilePicker* picker = open.picker();
    ASSERT_NE(picker, nullptr);
    // " To: Phone 東京 " is 16 cells: whole down to a border of 18, then
    // the name is cut.
    for (std::uint16_t columns : {40, 22, 18, 14, 9}) {
      frames.push_back({"rows of a " + std::to_string(columns) + "x6 frame", tree.fixed(picker_rows(*picker, columns, 6))});
    }
  }
  {
    OpenPicker open(deep, std::nullopt, terminal::Size{30, 6});
    ASSERT_NE(open.picker(), nullptr);
    frames.push_back({"share via link, rows of a 30x6 frame", tree.fixed(picker_rows(*open.picker(), 30, 6))});
  }
  expect_golden("picker-title-frames.txt", frames);
}

// One that turns reverse video on.
bool reverses(const std::string& bytes) {
  static const std::regex reverse(R"(\x1b\[([0-9]*;)*7(;[0-9]*)*m)");
  return std::regex_search(bytes, reverse);
}

// Under NO_COLOR neither overlay draws a colour; the selection, white on
// dark grey otherwise, is shown in reverse video instead.
TEST(OverlayFrames, NoColorTakesTheColoursOutAndShowsTheSelectionInReverse) {
  PickerTree tree;
  ASSERT_FALSE(tree.root().empty());
  const std::vector<DeviceRow> rows = sections({device("P", "Phone", {}, 1, true)}, {device("B", "Beta", {kReachable})});
  struct Case {
    const char* no_color;  // none: unset
    bool colours;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.no_color == nullptr ? "NO_COLOR unset" : std::string("NO_COLOR=") + c.no_color);
    std::map<std::string, std::string> set;
    if (c.no_color != nullptr) set["NO_COLOR"] = c.no_color;
    const testing::ScopedEnv environment({"NO_COLOR"}, set);
    const std::string list = device_list_draws(rows, 60, 10)[0];
    OpenPicker open(tree.root(), PickerTarget{"KEY", "Phone"}, terminal::Size{80, 24});
    for (const std::string& frame : {list, open.opened()}) {
      EXPECT_EQ(testing::sets_a_colour(frame), c.colours) << readable(frame);
      EXPECT_EQ(reverses(frame), !c.colours) << readable(frame);
    }
  }
}

}  // namespace
}  // namespace tallowmere_cli
