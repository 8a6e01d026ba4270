// The terminal layer under the overlays: text made safe and fitted to
// cells, box borders, styled runs, the alternate-screen guard, and the
// owner that opens, replaces and closes the overlays on one screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/overlays.hpp"
#include "support/device_rows.hpp"
#include "support/temp_folder.hpp"
#include "terminal/frame.hpp"
#include "terminal/screen.hpp"
#include "terminal/style.hpp"
#include "terminal/text.hpp"
#include "ui.hpp"

namespace tallowmere_cli {
namespace {

using namespace terminal;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(TerminalText, ControlCharactersAndBytesThatAreNotUtf8AreDrawnAsReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"a\x1b[2Jb", "a\uFFFD[2Jb"},  // an escape sequence cannot move the cursor
           {"tab\there", "tab\uFFFDhere"},
           {"next\u0085line", "next\uFFFDline"},  // C1 control
           {"bad\xff\xfe", "bad\uFFFD\uFFFD"},
           {"cut\xe6\x97", "cut\uFFFD\uFFFD"},  // a wide character cut short
           {"e\u0301 \u65e5 \uFFFD", "e\u0301 \u65e5 \uFFFD"},  // a real U+FFFD stays itself
           // bidirectional controls cannot reorder a name: they are dropped
           {"invoice\u202Efdp.exe", "invoicefdp.exe"},
           {"\u2067a\u2069\u200F\u061C|\u200D\u202F", "a|\u200D\u202F"},  // their neighbours stay
       }) {
    const std::string drawn = drawable(c.in);
    EXPECT_EQ(drawn, c.out) << c.in;
    EXPECT_EQ(display_width(drawn), display_width(c.in)) << c.in;  // the cells counted are the cells drawn
  }
}

struct CutCase {
  std::string in;
  std::size_t columns;
  std::string out;
};

// Each case through `cut`: the text expected, never wider than its columns.
void expect_cuts(std::string (*cut)(std::string_view, std::size_t), const std::vector<CutCase>& cases) {
  for (const CutCase& c : cases) {
    EXPECT_EQ(cut(c.in, c.columns), c.out) << c.in << " in " << c.columns;
    EXPECT_LE(display_width(cut(c.in, c.columns)), c.columns);
  }
}

TEST(TerminalText, CutWithEllipsisCountsCellsAndKeepsCombiningMarks) {
  expect_cuts(cut_with_ellipsis, {
           {"abc", 3, "abc"},
           {"abcd", 3, "ab\u2026"},
           {"abc", 0, ""},
           {"\u65e5\u672c\u8a9e", 6, "\u65e5\u672c\u8a9e"},
           {"\u65e5\u672c\u8a9e", 5, "\u65e5\u672c\u2026"},
           {"\u65e5\u672c\u8a9e", 4, "\u65e5\u2026"},  // a wide character does not fit in the one cell left
           {"e\u0301te\u0301s", 3, "e\u0301t\u2026"},
       });
}

TEST(TerminalText, CutAtTheStartKeepsTheEndAndNoStrayCombiningMark) {
  expect_cuts(cut_start_with_ellipsis, {
           {"/home/user", 10, "/home/user"},
           {"/home/user/deep", 8, "\u2026er/deep"},
           {"/home/user", 1, "\u2026"},
           {"/home/user", 0, ""},
           {"/\u65e5\u672c\u8a9e", 4, "\u2026\u8a9e"},  // a wide character does not fit in the one cell left
           {"/a\u0301bc", 3, "\u2026bc"},                  // the accent of a character cut off goes too
           {"/bae\u0301", 3, "\u2026ae\u0301"},  // an accent kept with its character
       });
}

TEST(TerminalText, WithoutEscapesKeepsTheTextAlone) {
  EXPECT_EQ(without_escapes("\x1b[35mS\x1b[39m Phone \x1b[0;30;107m\u2580\x1b[0m"), "S Phone \u2580");
  EXPECT_EQ(without_escapes("\r\x1b[2Kline\x1b[?25l"), "\rline");
  EXPECT_EQ(without_escapes("cut \x1b[3"), "cut ");
  EXPECT_EQ(without_escapes("bad \xff"), "bad \xff");  // what is not an escape stays as it is
}

TEST(TerminalFrame, BordersCarryTheirTitlesCutToTheRoomLeft) {
  EXPECT_EQ(box_top(12, " Left ", " R "), "┌ Left ─ R ┐");
  EXPECT_EQ(box_top(8, " Left ", " R "), "┌ Left ┐");  // no room for the right title
  // A wide character that does not fit is left out; the border keeps its width.
  EXPECT_EQ(box_top(6, " \u65e5\u672c\u8a9e "), "┌ \u65e5─┐");
  EXPECT_EQ(display_width(box_top(6, " \u65e5\u672c\u8a9e ")), 6u);
  EXPECT_EQ(box_bottom(5), "└───┘");
  EXPECT_EQ(box_top(1), " ");
  EXPECT_EQ(box_side("ab"), "│ab│");
}

TEST(TerminalStyle, StyledCellsFillExactlyTheirCellsAndNeverPassAControlCharacterOn) {
  const TextStyle grey{Colour::DarkGrey, Colour::Default, false};
  const std::string line = styled_cells({Span{"a\x1b[31mb", grey}, Span{"\u65e5\u672c", TextStyle{}}}, 8, TextStyle{});
  // 7 cells of the first span; the wide character does not fit in the eighth.
  EXPECT_EQ(line, "\x1b[0;90ma\uFFFD[31mb\x1b[0m\x1b[0m \x1b[0m");
  EXPECT_EQ(style_sequence(TextStyle{Colour::White, Colour::DarkGrey, true}), "\x1b[0;1;97;100m");
  EXPECT_EQ(select_graphic({background_code(Colour::DarkGrey), foreground_code(Colour::White)}), "\x1b[100;97m");
  EXPECT_EQ(coloured("D", Colour::Cyan), "\x1b[36mD\x1b[39m");
}

// ---- the alternate screen ----

const std::string kEnter = "\x1b[?1049h\x1b[?25l";
const std::string kLeave = "\x1b[2J\x1b[1;1H\x1b[?1049l\x1b[?25h";

TEST(AlternateScreenGuard, IsLeftOnceOnEveryWayOut) {
  RecordingScreen screen(Size{20, 5});
  {
    auto entered = AlternateScreen::enter(screen);
    ASSERT_TRUE(entered);
    AlternateScreen moved = std::move(*entered);  // the moved-from guard leaves nothing
  }
  EXPECT_EQ(screen.take(), kEnter + kLeave);

  try {
    auto entered = AlternateScreen::enter(screen);
    ASSERT_TRUE(entered);
    entered->clear();
    throw std::runtime_error("out of the loop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(screen.take(), kEnter + "\x1b[2J\x1b[1;1H" + kLeave);

  auto entered = AlternateScreen::enter(screen);
  ASSERT_TRUE(entered);
  entered->leave();
  entered->leave();
  EXPECT_EQ(screen.take(), kEnter + kLeave);
}

TEST(AlternateScreenGuard, AScreenThatCannotBeWrittenIsAnErrorAndLeavesNothingToUndo) {
  RecordingScreen screen(Size{20, 5});
  screen.fail_writes();
  auto entered = AlternateScreen::enter(screen);
  ASSERT_FALSE(entered);
  EXPECT_FALSE(entered.error().text().empty());
  EXPECT_EQ(screen.written(), "");
}

// ---- the owner of the overlays ----

std::vector<DeviceRow> no_devices() { return testing::sections({}, {}); }

TEST(OverlayOwner, OneAlternateScreenServesTheListThenThePickerThatReplacesIt) {
  testing::TempFolder folder;
  auto recording = std::make_unique<RecordingScreen>(Size{100, 10});
  RecordingScreen& screen = *recording;
  app::Overlays overlays(std::move(recording));
  TerminalPrinter printer = TerminalPrinter::new_quiet_printer();
  EXPECT_FALSE(overlays.open());

  ASSERT_TRUE(overlays.show_device_list(no_devices(), printer));
  EXPECT_TRUE(printer.suspended());  // the overlay owns the screen
  ASSERT_NE(overlays.device_list(), nullptr);
  std::string written = screen.take();
  EXPECT_TRUE(written.starts_with(kEnter)) << written;
  EXPECT_NE(written.find("Discovered"), std::string::npos);

  auto explorer = FileExplorer::open(folder.path());
  ASSERT_TRUE(explorer) << explorer.error().text();
  ASSERT_TRUE(overlays.show_picker(build_file_picker(std::nullopt, std::move(*explorer)), printer));
  EXPECT_EQ(overlays.device_list(), nullptr);
  ASSERT_NE(overlays.picker(), nullptr);
  written = screen.take();
  EXPECT_TRUE(written.starts_with("\x1b[2J\x1b[1;1H")) << written;  // cleared, not entered again
  EXPECT_EQ(count(written, "\x1b[?1049h"), 0u);
  EXPECT_NE(written.find("Share via link"), std::string::npos);

  EXPECT_TRUE(overlays.close(printer));
  EXPECT_FALSE(printer.suspended());
  EXPECT_EQ(screen.take(), kLeave);
  EXPECT_FALSE(overlays.close(printer));  // nothing open: nothing written
  EXPECT_EQ(screen.written(), "");
  overlays.draw();
  EXPECT_EQ(screen.written(), "");
}

// Writes into a text the test keeps, so what a screen got last can be read
// after its owner is gone.
class SharedScreen final : public Screen {
 public:
  explicit SharedScreen(std::string& out) : out_(out) {}
  Size size() const override { return Size{40, 10}; }
  quillvane::Result<void> write(std::string_view bytes) override {
    out_ += bytes;
    return {};
  }

 private:
  std::string& out_;
};

TEST(OverlayOwner, AnOwnerDroppedOrReplacedWithAnOverlayOpenGivesItsScreenBack) {
  TerminalPrinter printer = TerminalPrinter::new_quiet_printer();
  std::string written;
  {
    app::Overlays overlays(std::make_unique<SharedScreen>(written));
    ASSERT_TRUE(overlays.show_device_list(no_devices(), printer));
    written.clear();
  }  // as on an exception out of the loop
  EXPECT_EQ(written, kLeave);

  app::Overlays overlays(std::make_unique<SharedScreen>(written));
  ASSERT_TRUE(overlays.show_device_list(no_devices(), printer));
  written.clear();
  overlays = app::Overlays(std::make_unique<RecordingScreen>(Size{40, 10}));
  EXPECT_EQ(written, kLeave);
  EXPECT_FALSE(overlays.open());
}

TEST(OverlayOwner, AScreenThatCannotBeWrittenOpensNothing) {
  auto recording = std::make_unique<RecordingScreen>(Size{40, 10});
  recording->fail_writes();
  app::Overlays overlays(std::move(recording));
  TerminalPrinter printer = TerminalPrinter::new_quiet_printer();
  EXPECT_FALSE(overlays.show_device_list(no_devices(), printer));
  EXPECT_FALSE(overlays.open());
  EXPECT_FALSE(printer.suspended());
}

}  // namespace
}  // namespace tallowmere_cli
