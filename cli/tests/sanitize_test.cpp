// The cleaners every peer text passes through before it is shown.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "app/peer_text.hpp"

namespace tallowmere_cli::app {
namespace {

struct CleanCase {
  std::string text;
  std::string display_name;
  std::string message;
  friend std::ostream& operator<<(std::ostream& os, const CleanCase& c) { return os << ::testing::PrintToString(c.text); }
};

class Sanitize : public ::testing::TestWithParam<CleanCase> {};

TEST_P(Sanitize, DisplayNameIsOneLineAndMessageKeepsItsLines) {
  EXPECT_EQ(sanitize_display_name(GetParam().text), GetParam().display_name);
  EXPECT_EQ(sanitize_message_text(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sanitize,
    ::testing::Values(CleanCase{"Laptop", "Laptop", "Laptop"},
                      CleanCase{"", "", ""},
                      CleanCase{"  padded  ", "  padded  ", "  padded  "},
                      CleanCase{"two\nlines", "two lines", "two\nlines"},
                      CleanCase{"tab\there", "tab here", "tab\there"},
                      // CR LF and a lone CR each give one line feed; an escape goes
                      CleanCase{"a\r\nb\rc\x1b[31md", "a  b c[31md", "a\nb\nc[31md"},
                      CleanCase{"a\r\r\nb", "a   b", "a\n\nb"},
                      CleanCase{"a\n\rb", "a  b", "a\n\nb"},
                      CleanCase{std::string("nul\0bell\a", 9), "nulbell", "nulbell"},
                      // C1 controls are controls too; other characters stay
                      CleanCase{"x\u0085y\u009bz\u007f", "xyz", "xyz"},
                      CleanCase{"Café ☕ 😀", "Café ☕ 😀", "Café ☕ 😀"},
                      // format characters hide in a name: "Car\u200Bol" would look like "Carol"
                      CleanCase{"Car\u200Bol", "Carol", "Carol"},
                      CleanCase{"a\u2060b\uFEFFc\u00ADd\u180Ee\uFFF9f\U000E0041g\U000E007Fh", "abcdefgh", "abcdefgh"},
                      // the joiners go too: an emoji sequence shows as its parts
                      CleanCase{"👩\u200D💻 a\u200Cb", "👩💻 ab", "👩💻 ab"},
                      // bidirectional controls cannot make a name show as another
                      CleanCase{"invoice\u202Efdp.exe", "invoicefdp.exe", "invoicefdp.exe"},
                      CleanCase{"a\u061Cb\u200Ec\u200Fd\u202Ae\u202Bf\u202Cg\u202Dh\u202Ei\u2066j\u2067k\u2068l\u2069m",
                                "abcdefghijklm", "abcdefghijklm"},
                      CleanCase{"\u2067one\r\n\u2069two", "one  two", "one\ntwo"},
                      // the visible characters right beside those ranges stay
                      CleanCase{"\u061B\u2010\u2029\u202F\u2070\uFFFC", "\u061B\u2010\u2029\u202F\u2070\uFFFC",
                                "\u061B\u2010\u2029\u202F\u2070\uFFFC"},
                      // bytes that are not UTF-8 cannot pass as escape sequences
                      CleanCase{"bad\xff\xc0\x9b", "bad\uFFFD\uFFFD\uFFFD", "bad\uFFFD\uFFFD\uFFFD"},
                      // an encoded surrogate and a sequence cut off by the end
                      CleanCase{"s\xed\xa0\x80|\xe2\x98", "s\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD",
                                "s\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD"}));

TEST(DisplayNameChar, MapsBlanksDropsControlsKeepsTheRest) {
  EXPECT_EQ(display_name_char(U'\t'), U' ');
  EXPECT_EQ(display_name_char(U'\n'), U' ');
  EXPECT_EQ(display_name_char(U'\r'), U' ');
  EXPECT_EQ(display_name_char(0x1B), std::nullopt);
  EXPECT_EQ(display_name_char(0x9F), std::nullopt);
  EXPECT_EQ(display_name_char(U'é'), U'é');
  EXPECT_EQ(display_name_char(0xA0), char32_t{0xA0});
  EXPECT_EQ(display_name_char(0x202E), std::nullopt);
  EXPECT_EQ(display_name_char(0x200B), std::nullopt);
}

}  // namespace
}  // namespace tallowmere_cli::app
