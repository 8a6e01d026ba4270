// The QR code of a browser link, drawn as a terminal of a dark and of a
// light theme shows it, then decoded by zbarimg.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qr.hpp"
#include "support/qr_image.hpp"
#include "support/temp_folder.hpp"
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

TEST(QrCode, PrintedWithoutColoursItKeepsItsBlankQuietZoneAndScansDarkOnLight) {
  if (!testing::zbarimg_available()) GTEST_SKIP() << "zbarimg is missing (Debian zbar-tools)";
  testing::TempFolder folder;
  const std::optional<std::string> code = qr_code_text(kUrls[0]);
  ASSERT_TRUE(code);
  for (const PrinterOutput output : {PrinterOutput{.terminal = false, .colours = false},
                                     PrinterOutput{.terminal = true, .colours = false}}) {
    const std::vector<std::string> lines = printed(*code, output);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(lines.front(), std::string(lines.front().size(), ' '));
    EXPECT_EQ(testing::decode_drawn_qr(lines, kDarkOnLight, folder.path()), kUrls[0]);
  }
}

TEST(QrCode, TextTooLongForAnyCodeGivesNone) {
  EXPECT_EQ(qr_code_text(std::string(8000, 'x')), std::nullopt);
}

}  // namespace
}  // namespace tallowmere_cli
