// The bytes the device list and the file picker write to the terminal for a
// few states each (wide and combining characters among them, colours and
// cursor moves included), against the frames kept in golden/. With
// TALLOWMERE_UPDATE_GOLDEN=1 the files are written instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device_list.hpp"
#include "picker.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
using app::KeyCode;
using app::KeyEvent;
using app::KeyKind;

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

DeviceRow device(std::string key, std::string label, std::vector<AddressEntry> addresses,
                 std::optional<std::uint8_t> number = std::nullopt, bool paired = false) {
  return DeviceRow::Device{std::move(key), std::move(label), std::move(addresses), number, paired};
}

std::vector<DeviceRow> sections(std::vector<DeviceRow> paired, std::vector<DeviceRow> discovered) {
  std::vector<DeviceRow> rows{DeviceRow::Header{"Paired"}};
  if (paired.empty()) rows.emplace_back(DeviceRow::NoDevices{});
  rows.insert(rows.end(), paired.begin(), paired.end());
  rows.emplace_back(DeviceRow::Blank{});
  rows.emplace_back(DeviceRow::Header{"Discovered"});
  if (discovered.empty()) rows.emplace_back(DeviceRow::NoDevices{});
  rows.insert(rows.end(), discovered.begin(), discovered.end());
  return rows;
}

const AddressEntry kReachable{"198.18.0.2", true, ChannelState::Reachable};

// The frames a view on a `columns` x `lines` surface draws: when it opens,
// then after each of `keys`.
std::vector<std::string> device_list_draws(std::vector<DeviceRow> rows, std::uint16_t columns, std::uint16_t lines,
                                           const std::vector<KeyCode>& keys = {}) {
  std::vector<std::string> draws(1);
  DrawingSurface surface{.write = [&draws](std::string_view bytes) { draws.back() += bytes; },
                         .size = [columns, lines] { return std::pair<std::uint16_t, std::uint16_t>{columns, lines}; },
                         .leave = [] {},
                         .clear = [] {}};
  DeviceListView view = device_list_view_on(std::move(surface), std::move(rows));
  for (const KeyCode& key : keys) {
    draws.emplace_back();
    (void)device_list_handle_key(view, key);
  }
  return draws;
}

TEST(OverlayFrames, DeviceList) {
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

KeyEvent key(KeyKind kind) { return KeyEvent{KeyCode::of(kind), {}, app::KeyEventKind::Press}; }
KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::of_char(c), {}, app::KeyEventKind::Press}; }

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
  // `text` with the random part of the root fixed.
  std::string fixed(std::string text) const {
    const std::string random = root_.string();
    for (std::size_t at; (at = text.find(random)) != std::string::npos;) text.replace(at, random.size(), "/tmp/tmg-XXXXXX");
    return text;
  }

 private:
  fs::path root_;
};

// Standard output sent to a file for as long as it lives: the picker's
// terminal surface draws there, 80 x 24 since a file reports no size.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()) {
    ::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~CapturedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  // What was written since the last take.
  std::string take() {
    std::string out;
    ::lseek(::fileno(file_), 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = ::read(::fileno(file_), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    (void)::ftruncate(::fileno(file_), 0);
    ::lseek(::fileno(file_), 0, SEEK_SET);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
};

TEST(OverlayFrames, FilePicker) {
  PickerTree tree;
  ASSERT_FALSE(tree.root().empty());
  std::vector<Frame> frames;
  {
    auto explorer = FileExplorer::open(tree.root());
    ASSERT_TRUE(explorer) << explorer.error().text();
    CapturedStdout captured;
    auto picker = build_file_picker(PickerTarget{"KEY", "Phone \u6771\u4eac"}, std::move(*explorer));
    const std::string opened = captured.take();
    (void)picker_handle_key(*picker, key(KeyKind::Down));
    (void)picker_handle_key(*picker, key(KeyKind::Down));
    const std::string on_report = captured.take();
    (void)picker_handle_key(*picker, ch(U' '));
    (void)picker_handle_key(*picker, key(KeyKind::Down));
    (void)picker_handle_key(*picker, key(KeyKind::Down));
    (void)picker_handle_key(*picker, ch(U' '));
    (void)captured.take();
    (void)picker_handle_key(*picker, key(KeyKind::Down));
    const std::string marked = captured.take();
    (void)picker_handle_key(*picker, ch(U'T'));
    (void)picker_handle_key(*picker, ch(U'x'));
    const std::string filtered = captured.take();
    (void)picker_handle_key(*picker, ch(U'q'));
    const std::string no_match = captured.take();
    (void)picker_handle_key(*picker, key(KeyKind::Esc));
    (void)picker_handle_key(*picker, key(KeyKind::End));
    const std::string at_end = captured.take();
    (void)picker_handle_key(*picker, key(KeyKind::Home));
    (void)picker_handle_key(*picker, key(KeyKind::Down));
    (void)picker_handle_key(*picker, key(KeyKind::Enter));  // into alpha/
    const std::string entered = captured.take();
    frames.push_back({"opened for a device 80x24", tree.fixed(opened)});
    frames.push_back({"two rows down", tree.fixed(on_report)});
    frames.push_back({"two files marked, the highlight below them", tree.fixed(marked)});
    frames.push_back({"filter \"Tx\"", tree.fixed(filtered)});
    frames.push_back({"filter with no match", tree.fixed(no_match)});
    frames.push_back({"filter cleared, End", tree.fixed(at_end)});
    frames.push_back({"into a folder, marks kept", tree.fixed(entered)});
  }
  {
    auto explorer = FileExplorer::open(tree.root());
    ASSERT_TRUE(explorer) << explorer.error().text();
    CapturedStdout captured;
    auto picker = build_file_picker(std::nullopt, std::move(*explorer));
    frames.push_back({"share via link 80x24", tree.fixed(captured.take())});
  }
  {
    // Narrow and short: the rows alone, as drawn on a surface of that size.
    auto explorer = FileExplorer::open(tree.root());
    ASSERT_TRUE(explorer) << explorer.error().text();
    auto picker = build_file_picker(PickerTarget{"KEY", "Phone"}, std::move(*explorer),
                                    std::make_unique<NullSurface>(30, 8));
    (void)picker_handle_key(*picker, ch(U'e'));
    std::string rows;
    for (const std::string& row : render_file_picker(*picker, 30, 8)) rows += "\n" + row;
    frames.push_back({"rows of a 30x8 frame, filter \"e\"", tree.fixed(rows)});
    (void)picker_handle_key(*picker, key(KeyKind::Esc));
    (void)picker_handle_key(*picker, key(KeyKind::End));
    rows.clear();
    for (const std::string& row : render_file_picker(*picker, 25, 12)) rows += "\n" + row;
    frames.push_back({"rows of a 25x12 frame, End: wide names cut", tree.fixed(rows)});
  }
  expect_golden("picker-frames.txt", frames);
}

}  // namespace
}  // namespace tallowmere_cli
