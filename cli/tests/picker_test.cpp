// The file picker driven through its key handler on a temporary tree, its
// last frame kept as its owner would draw it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "picker.hpp"
#include "terminal/text.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::KeyKind;
using terminal::KeyModifiers;
using terminal::display_width;

KeyEvent key(KeyKind kind) { return KeyEvent{KeyCode::of(kind), {}, terminal::KeyEventKind::Press}; }
KeyEvent ch(char32_t c, KeyModifiers modifiers = {}) {
  return KeyEvent{KeyCode::of_char(c), modifiers, terminal::KeyEventKind::Press};
}

// The last frame of each picker, drawn as its owner draws one: on opening
// and after each key that keeps it open.
struct Drawn {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  std::vector<std::string> frame;
};
// Keyed by the picker's address, which is never followed. Entries are not erased when a picker
// goes; a later picker at the same address gets a fresh one through shown().
std::map<const FilePicker*, Drawn>& drawn() {
  static std::map<const FilePicker*, Drawn> frames;
  return frames;
}

// Keeps the size together with the frame, because press() redraws with it. The address recorded
// here stays the right key, since moving a unique_ptr does not move the picker it owns.
std::unique_ptr<FilePicker> shown(std::unique_ptr<FilePicker> picker, std::uint16_t columns, std::uint16_t rows) {
  drawn()[picker.get()] = Drawn{columns, rows, render_file_picker(*picker, columns, rows)};
  return picker;
}

// After Confirm or Dismiss nothing is redrawn, so the stored frame is the one from before that
// key. A picker that never went through shown() still gets its key, without a frame.
PickerOutcome press(FilePicker& picker, const KeyEvent& key) {
  PickerOutcome outcome = picker_handle_key(picker, key);
  const auto it = drawn().find(&picker);
  if (it != drawn().end() && std::holds_alternative<PickerOutcome::Continue>(outcome.value))
    it->second.frame = render_file_picker(picker, it->second.columns, it->second.rows);
  return outcome;
}

// The byte count matters, as the size column and the totals are checked against it. The temporary
// stream is closed at the end of its statement, so the size is on disk on return.
void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// With 20 rows the box has its top border in row 0, entries in rows 1 to 16 and its bottom border
// in row 17; row 18 is the status and row 19 the hint.
constexpr std::uint16_t kColumns = 60;
constexpr std::uint16_t kRows = 20;

class Picker : public ::testing::Test {
 protected:
  // The top folder ends up with nine entries: the parent, three folders and five files. The filter
  // test counts on that number and the frame test on the names and sizes, so a new file here
  // changes both.
  Picker() {
    const fs::path root = tree.path();
    write_file(root / "alpha" / "inner.txt", 10);
    fs::create_directories(root / "beta");
    // Thirty files and the parent are more than the 16 entry rows of the box, so the list has to
    // scroll.
    for (int i = 0; i < 30; ++i) write_file(root / "many" / fmt::format("f{:02}.txt", i), 1);
    write_file(root / "Report.TXT", 1500);
    write_file(root / "notes.md", 5);
    write_file(root / "a_very_long_file_name_that_cannot_fit_in_the_box_at_all.bin", 2000);
    write_file(root / "\u65e5\u672c\u8a9e\u30d5\u30a1\u30a4\u30eb.txt", 123456);  // wide characters
    write_file(root / "e\u0301te\u0301.txt", 7);                                     // combining accents
  }

  std::unique_ptr<FilePicker> open(std::optional<PickerTarget> target = std::nullopt, fs::path folder = {}) {
    auto explorer = FileExplorer::open(folder.empty() ? tree.path() : folder);
    EXPECT_TRUE(explorer) << explorer.error().text();
    return shown(build_file_picker(std::move(target), std::move(*explorer)), kColumns, kRows);
  }

  // Drops the escape sequences, so the tests compare text and positions but not colours. For a
  // picker that was never shown the lookup adds an empty entry and the result has no rows.
  static std::vector<std::string> frame(const FilePicker& picker) {
    std::vector<std::string> rows;
    for (const std::string& row : drawn()[&picker].frame)
      rows.push_back(testing::without_escapes(row));
    return rows;
  }
  // Two steps: highlighted is a position in visible, and visible holds indexes into the explorer's
  // entries. Something must be highlighted, so this cannot be called when a filter matches
  // nothing.
  static std::string current_name(const FilePicker& picker) {
    return picker.explorer.entries()[picker.visible[*picker.highlighted]].name;
  }
  // One key per character, none of which may close the picker. The text must hold no space, since
  // that key marks a file instead of adding to the filter.
  static void type(FilePicker& picker, std::u32string text) {
    for (char32_t c : text) EXPECT_TRUE(std::holds_alternative<PickerOutcome::Continue>(press(picker, ch(c)).value));
  }
  // Any other outcome gives one placeholder path instead of an empty list, so a comparison fails
  // with a readable value. A test that checks only the count must therefore expect something other
  // than one.
  static std::vector<fs::path> confirmed(const PickerOutcome& outcome) {
    const auto* confirm = std::get_if<PickerOutcome::Confirm>(&outcome.value);
    return confirm != nullptr ? confirm->paths : std::vector<fs::path>{{"(not confirmed)"}};
  }

  testing::TempFolder tree;
};

TEST_F(Picker, FrameHasTitlesRightAlignedSizesCutNamesAndTheStatusAndHintLines) {
  auto picker = open();
  const std::vector<std::string> rows = frame(*picker);
  ASSERT_EQ(rows.size(), kRows);
  EXPECT_EQ(rows[0].rfind(fmt::format("\u250c {} \u2500", tree.path().string()), 0), 0U) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("\u2500 Share via link \u2510")) << rows[0];
  EXPECT_EQ(rows[kRows - 3], "\u2514" + [] { std::string s; for (int i = 0; i < kColumns - 2; ++i) s += "\u2500"; return s; }() + "\u2518");
  EXPECT_EQ(rows[kRows - 2], " No files selected");
  // The hint, cut to the screen's width.
  EXPECT_EQ(rows[kRows - 1], " Type: filter  \u2190/\u2192: folder  Space: select  Enter: confirm  E");
  // Every box row is exactly as wide as the screen, whatever the names hold.
  for (std::size_t i = 0; i + 2 < rows.size(); ++i) EXPECT_EQ(display_width(rows[i]), kColumns) << rows[i];
  // Sizes count 1000 bytes to the KB: 1500 gives 1.5 KB. Folders come before files, and the files
  // are in byte order, so capitals precede small letters and the wide characters come last.
  // Padding is counted in columns: seven wide characters and ".txt" take 18.
  const std::vector<std::string> expected = {
      "\u2502../" + std::string(kColumns - 5, ' ') + "\u2502",
      "\u2502alpha/" + std::string(kColumns - 8, ' ') + "\u2502",
      "\u2502beta/" + std::string(kColumns - 7, ' ') + "\u2502",
      "\u2502many/" + std::string(kColumns - 7, ' ') + "\u2502",
      "\u2502Report.TXT" + std::string(kColumns - 2 - 10 - 6, ' ') + "1.5 KB\u2502",
      // 58 inner columns, "2.0 KB" takes 6: the name gets 51 and is cut to 50 + "…".
      "\u2502a_very_long_file_name_that_cannot_fit_in_the_box_a\u2026 2.0 KB\u2502",
      "\u2502e\u0301te\u0301.txt" + std::string(kColumns - 2 - 7 - 3, ' ') + "7 B\u2502",
      "\u2502notes.md" + std::string(kColumns - 2 - 8 - 3, ' ') + "5 B\u2502",
      "\u2502\u65e5\u672c\u8a9e\u30d5\u30a1\u30a4\u30eb.txt" + std::string(kColumns - 2 - 18 - 8, ' ') + "123.5 KB\u2502",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rows[1 + i], expected[i]);
  EXPECT_EQ(current_name(*picker), "alpha/");  // the parent entry is passed over

  auto to_device = open(PickerTarget{"FP", "Phone"});
  EXPECT_TRUE(frame(*to_device)[0].ends_with("\u2500 To: Phone \u2510"));
}

TEST_F(Picker, WideNamesAreCutByColumnsAndKeepTheSizeColumn) {
  const std::string wide = "\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e.txt";
  write_file(tree.path() / "beta" / wide, 1);
  auto picker = open(std::nullopt, tree.path() / "beta");
  auto explorer = FileExplorer::open(tree.path() / "beta");
  auto narrow = shown(build_file_picker(std::nullopt, std::move(*explorer)), 30, 8);
  // The folder holds just this file, so row 1 is the parent entry and row 2 the name under test.
  const std::vector<std::string> rows = frame(*narrow);
  // 28 inner columns, "1 B" 3: 24 for the name, cut to 23 columns, which
  // end in the middle of a wide character: 11 of them, "…", then the gap.
  EXPECT_EQ(rows[2], "\u2502\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c\u2026  1 B\u2502");
  for (std::size_t i = 0; i + 2 < rows.size(); ++i) EXPECT_EQ(display_width(rows[i]), 30U) << rows[i];
}

TEST_F(Picker, FilterIgnoresCaseCountsMatchesAndEscClearsItBeforeCancelling) {
  auto picker = open();
  EXPECT_TRUE(std::holds_alternative<PickerOutcome::Continue>(press(*picker, key(KeyKind::Backspace)).value));
  EXPECT_EQ(picker->filter, "");
  type(*picker, U"rEP");
  EXPECT_EQ(current_name(*picker), "Report.TXT");
  EXPECT_EQ(picker->visible.size(), 1U);
  // The bottom border carries the filter and the matches out of all nine entries, the parent
  // included.
  EXPECT_EQ(frame(*picker)[kRows - 3].rfind("\u2514 Filter: rEP ( 1 of 9) \u2500", 0), 0U) << frame(*picker)[kRows - 3];
  type(*picker, U"zz");
  EXPECT_EQ(frame(*picker)[kRows - 3].rfind("\u2514 Filter: rEPzz ( no matches) \u2500", 0), 0U);
  // Without a match there is no position to highlight, hence an empty optional rather than 0.
  EXPECT_FALSE(picker->highlighted);
  // Ctrl or Alt with a letter is no filter text.
  (void)press(*picker, ch(U'x', KeyModifiers{false, true, false}));
  (void)press(*picker, ch(U'x', KeyModifiers{false, false, true}));
  EXPECT_EQ(picker->filter, "rEPzz");
  (void)press(*picker, key(KeyKind::Backspace));
  (void)press(*picker, key(KeyKind::Backspace));
  EXPECT_EQ(picker->filter, "rEP");
  // This letter takes two bytes in UTF-8, so removing a single byte would leave a broken filter.
  type(*picker, U"\u00e9");
  (void)press(*picker, key(KeyKind::Backspace));  // a whole character goes
  EXPECT_EQ(picker->filter, "rEP");
  // Names in capitals match a filter in small letters.
  (void)press(*picker, key(KeyKind::Esc));
  type(*picker, U"report");
  EXPECT_EQ(picker->visible.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<PickerOutcome::Continue>(press(*picker, key(KeyKind::Esc)).value));
  EXPECT_EQ(picker->filter, "");
  EXPECT_EQ(picker->visible.size(), 9U);
  EXPECT_EQ(current_name(*picker), "Report.TXT");  // still visible, still highlighted
  EXPECT_TRUE(std::holds_alternative<PickerOutcome::Dismiss>(press(*picker, key(KeyKind::Esc)).value));
}

TEST_F(Picker, MarksSurviveFolderChangesAndEnterConfirmsExactlyThem) {
  auto picker = open();
  type(*picker, U"notes");
  (void)press(*picker, ch(U' '));
  EXPECT_EQ(frame(*picker)[kRows - 2], " Selected: 1 file, 5 B");
  (void)press(*picker, key(KeyKind::Esc));
  (void)press(*picker, key(KeyKind::Home));
  (void)press(*picker, key(KeyKind::Down));
  EXPECT_EQ(current_name(*picker), "alpha/");
  (void)press(*picker, ch(U' '));  // folders cannot be marked
  EXPECT_EQ(picker->selected.size(), 1U);
  type(*picker, U"alp");
  (void)press(*picker, key(KeyKind::Right));
  EXPECT_EQ(picker->explorer.current(), tree.path() / "alpha");
  EXPECT_EQ(picker->filter, "");  // a folder change clears the filter
  EXPECT_EQ(current_name(*picker), "inner.txt");
  (void)press(*picker, ch(U' '));
  // The 10 bytes of inner.txt join the 5 of notes.md, though notes.md is not in this folder.
  EXPECT_EQ(frame(*picker)[kRows - 2], " Selected: 2 files, 15 B");
  (void)press(*picker, key(KeyKind::Right));  // on a file: nothing
  EXPECT_EQ(picker->explorer.current(), tree.path() / "alpha");
  (void)press(*picker, key(KeyKind::Left));
  EXPECT_EQ(picker->explorer.current(), tree.path());
  EXPECT_EQ(frame(*picker)[kRows - 2], " Selected: 2 files, 15 B");
  // Space twice unmarks.
  type(*picker, U"report");
  (void)press(*picker, ch(U' '));
  (void)press(*picker, ch(U' '));
  // Report.TXT was marked and unmarked, which leaves the two earlier files. It is still
  // highlighted when Enter comes below, and the paths come back in the order they were marked.
  EXPECT_EQ(picker->selected.size(), 2U);
  // Enter on an unmarked file confirms the marked ones only.
  EXPECT_EQ(confirmed(press(*picker, key(KeyKind::Enter))),
            (std::vector<fs::path>{tree.path() / "notes.md", tree.path() / "alpha" / "inner.txt"}));
  // Nothing matches: Enter still confirms the marks.
  type(*picker, U"qqq");
  EXPECT_EQ(confirmed(press(*picker, key(KeyKind::Enter))).size(), 2U);
}

TEST_F(Picker, EnterConfirmsTheOneFileOrEntersAFolderOrDoesNothing) {
  auto picker = open();
  type(*picker, U"notes");
  EXPECT_EQ(confirmed(press(*picker, key(KeyKind::Enter))), (std::vector<fs::path>{tree.path() / "notes.md"}));
  type(*picker, U"qqq");
  EXPECT_TRUE(std::holds_alternative<PickerOutcome::Continue>(press(*picker, key(KeyKind::Enter)).value));
  (void)press(*picker, key(KeyKind::Esc));
  (void)press(*picker, key(KeyKind::Home));  // the parent entry
  (void)press(*picker, key(KeyKind::Enter));
  EXPECT_EQ(picker->explorer.current(), tree.path().parent_path());
}

TEST_F(Picker, SingleStepsWrapAndPageStepsOfTwelveStopAtTheEnds) {
  auto picker = open(std::nullopt, tree.path() / "many");
  ASSERT_EQ(picker->visible.size(), 31U);  // the parent and 30 files
  struct Step {
    KeyKind key;
    std::size_t position;
  };
  // The start is position 1, the first file after the parent. Two pages give 13 and 25; a third
  // would reach 37 but stops at 30, the last. Down wraps to 0 and Up back to 30, a page up gives
  // 18, and a page up from 0 stays there.
  for (const Step& step : {Step{KeyKind::PageDown, 13}, Step{KeyKind::PageDown, 25}, Step{KeyKind::PageDown, 30},
                           Step{KeyKind::Down, 0}, Step{KeyKind::Up, 30}, Step{KeyKind::PageUp, 18},
                           Step{KeyKind::Home, 0}, Step{KeyKind::PageUp, 0}, Step{KeyKind::End, 30}}) {
    (void)press(*picker, key(step.key));
    EXPECT_EQ(picker->highlighted, step.position);
  }
  // The highlighted row stays in view.
  EXPECT_EQ(frame(*picker)[kRows - 4].find("f29.txt"), 3U);
}

TEST_F(Picker, InTheRootTheFirstEntryIsHighlighted) {
  // The root has no parent entry to pass over, so the highlight starts at position 0 instead of 1.
  auto picker = open(std::nullopt, "/");
  EXPECT_EQ(picker->highlighted, 0U);
  EXPECT_NE(picker->explorer.entries().front().name, "../");
}

}  // namespace
}  // namespace tallowmere_cli
