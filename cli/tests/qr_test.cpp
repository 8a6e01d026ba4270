// The QR code of a browser link, drawn as a terminal of a dark and of a
// light theme shows it, then decoded by zbarimg.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/web_link.hpp"
#include "qr.hpp"
#include "support/qr_image.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"
#include "terminal/text.hpp"
#include "ui.hpp"

namespace tallowmere_cli {
namespace {

using testing::kDarkOnLight;
using testing::kLightOnDark;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// The code as a printer of `output` writes it, one message line per line.
std::vector<std::string> printed(const std::string& code, PrinterOutput output) {
  std::ostringstream out;
  TerminalPrinter printer(out, [] { return std::uint16_t{120}; }, output);
  printer.print_plain(code);
  std::vector<std::string> lines = split_lines(out.str());
  lines.pop_back();  // after the last line end
  for (std::string& line : lines)
    if (line.ends_with('\r')) line.pop_back();
  return lines;
}

const std::vector<std::string> kUrls{"http://198.18.0.11:53317", "http://[fd18::11]:53317",
                                     "http://192.168.100.200:65535"};

TEST(QrCode, ScansOnADarkAndOnALightThemeInsideItsQuietZone) {
  if (!testing::zbarimg_available()) GTEST_SKIP() << "zbarimg is missing (Debian zbar-tools)";
  testing::TempFolder folder;
  for (const std::string& url : kUrls) {
    const std::optional<std::string> code = qr_code_text(url);
    ASSERT_TRUE(code) << url;
    const std::vector<std::string> lines = split_lines(*code);
    for (const testing::Theme& theme : {kLightOnDark, kDarkOnLight}) {
      EXPECT_EQ(testing::decode_drawn_qr(lines, theme, folder.path()), url) << theme.name;
    }
    // The quiet zone: 4 blank modules around the code, the two lines of the
    // upper four rows blank, and 4 blank columns on either side.
    ASSERT_GT(lines.size(), 4u);
    const std::string blank_line(terminal::display_width(terminal::without_escapes(lines[0])), ' ');
    EXPECT_EQ(terminal::without_escapes(lines[0]), blank_line) << url;
    EXPECT_EQ(terminal::without_escapes(lines[1]), blank_line) << url;
    for (const std::string& line : lines) {
      const std::string shown = terminal::without_escapes(line);
      EXPECT_TRUE(shown.starts_with("    ") && shown.ends_with("    ")) << url << ": " << shown;
    }
  }
}


// Printed as the program prints it, for each output: black on white on a
// terminal with colours; without colours (NO_COLOR) no colour at all, yet a
// code that scans on either theme; in a file only the glyphs, which scan
// where the text is dark on a light background.
TEST(QrCode, EachOutputGetsACodeThatScansWhereItIsShown) {
  if (!testing::zbarimg_available()) GTEST_SKIP() << "zbarimg is missing (Debian zbar-tools)";
  testing::TempFolder folder;
  struct Case {
    const char* name;
    PrinterOutput output;
    bool colours;  // colour sequences in the lines
    bool escapes;  // any escape sequence in the lines
    std::vector<testing::Theme> themes;
  };
  for (const Case& c : {Case{"terminal", {.terminal = true, .colours = true}, true, true, {kLightOnDark, kDarkOnLight}},
                        Case{"NO_COLOR", {.terminal = true, .colours = false}, false, true, {kLightOnDark, kDarkOnLight}},
                        Case{"file", {.terminal = false, .colours = false}, false, false, {kDarkOnLight}}}) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> code = qr_code_text(kUrls[0], app::qr_ink_for(c.output));
    ASSERT_TRUE(code);
    const std::vector<std::string> lines = printed(*code, c.output);
    ASSERT_FALSE(lines.empty());
    bool colours = false, escapes = false;
    for (const std::string& line : lines) {
      colours = colours || testing::sets_a_colour(line);
      escapes = escapes || line.find('\x1b') != std::string::npos;
    }
    EXPECT_EQ(colours, c.colours);
    EXPECT_EQ(escapes, c.escapes);
    for (const testing::Theme& theme : c.themes)
      EXPECT_EQ(testing::decode_drawn_qr(lines, theme, folder.path()), kUrls[0]) << theme.name;
  }
}

TEST(QrCode, TextTooLongForAnyCodeGivesNone) {
  EXPECT_EQ(qr_code_text(std::string(8000, 'x')), std::nullopt);
}

}  // namespace
}  // namespace tallowmere_cli
