// The QR code of a browser link, decoded by zbarimg from its text form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qr.hpp"
#include "support/qr_image.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli {
namespace {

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

TEST(QrCode, DecodesToTheEncodedUrl) {
  if (!testing::zbarimg_available()) GTEST_SKIP() << "zbarimg is missing (Debian zbar-tools)";
  testing::TempFolder folder;
  for (const std::string url : {"http://198.18.0.11:53317", "http://[fd18::11]:53317",
                                "http://192.168.100.200:65535"}) {
    const std::optional<std::string> code = qr_code_text(url);
    ASSERT_TRUE(code) << url;
    const std::vector<std::string> lines = split_lines(*code);
    // Two rows of modules per line, with no quiet zone: the finder pattern
    // starts in the first column of the first line.
    EXPECT_EQ(lines.front().rfind("\u2588", 0), 0U) << url;
    EXPECT_EQ(testing::decode_qr_lines(lines, folder.path()), url);
  }
}

TEST(QrCode, TextTooLongForAnyCodeGivesNone) {
  EXPECT_EQ(qr_code_text(std::string(8000, 'x')), std::nullopt);
}

}  // namespace
}  // namespace tallowmere_cli
