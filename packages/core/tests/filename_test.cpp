/*
 * Checks file name handling mostly through tables of input, rule set and expected result: cleaning
 * a name, judging one as it stands, and picking the last piece of a path. Single tests cover
 * custom replacements, reserved names, NFC composition and the rule set chosen for the platform.
 * Table rows print through shown(), so a failing case with control bytes or hundreds of characters
 * stays readable. The cleaning test feeds its output back into the validity check, so the two
 * functions have to agree on each cleaned name.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <quillvane/util/filename.hpp>

namespace quillvane::util {
namespace {

using R = FileNameRules;

const char* rules_name(R r) {
  switch (r) {
    case R::Windows: return "Windows";
    case R::SlashColon: return "SlashColon";
    case R::WindowsCharacters: return "WindowsCharacters";
    case R::SlashOnly: return "SlashOnly";
    case R::Combined: return "Combined";
  }
  // Reached only for a value outside the listed enumerators. With no default label, compilers that
  // check switches over enums can point out a newly added one.
  return "?";
}

// Names in case lists hold control bytes and long runs; print them readably.
std::string shown(std::string_view s) {
  // The recursive call gets 12 bytes, so it goes one level deep at most: 300 letters print as the
  // size, then the first 12 in quotes. The cut may split a UTF-8 character, which does no harm
  // because the bytes of such characters are printed in hex.
  if (s.size() > 40) return "<" + std::to_string(s.size()) + " bytes: " + shown(s.substr(0, 12)) + "...>";
  std::string out = "\"";
  // The bytes must be unsigned. With a signed char, 0xC3 would be negative, pass the test for
  // control bytes for the wrong reason and index outside the digit table.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      // High half first, then low half: a tab, 0x09, comes out as \x09.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Appends the whole sequence n times, so the result has n times its byte count, not n bytes. Zero
// or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One character in two bytes, so that an odd byte limit falls inside a character: 128 copies are
// 256 bytes, and a plain cut at 255 would leave half of the last one.
const std::string kTwoByte = "\xC3\xA9";  // é

struct SanitizeCase {
  // A std::string rather than a C string, because one case holds a NUL in the middle that must
  // reach the function.
  std::string name;
  R rules;
  std::string expected;
  // GoogleTest finds this operator by argument lookup and uses it to print the parameter; without
  // it, a failing case would show as a dump of the object's raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const SanitizeCase& c) {
    return os << rules_name(c.rules) << " " << shown(c.name) << " -> " << shown(c.expected);
  }
};

class SanitizeReceivedName : public ::testing::TestWithParam<SanitizeCase> {};

// Calls the function without options, so the expected names also pin its defaults: "_" as
// replacement and "untitled" when nothing is left.
TEST_P(SanitizeReceivedName, CleansToOneValidName) {
  const auto& c = GetParam();
  std::string got = sanitize_received_name(c.name, c.rules);
  EXPECT_EQ(got, c.expected) << shown(got);
  // Whatever comes out must be accepted as it stands.
  EXPECT_TRUE(is_valid_file_name(got, c.rules)) << shown(got);
  // The limit counts bytes, not characters: 127 two-byte characters make 254 and a 128th no longer
  // fits.
  EXPECT_LE(got.size(), 255u);
}

// Several rows pin the order of the steps. "con." becomes "con_" and not "_", since the trailing
// dot is replaced before the stem is compared with the reserved names. A direction mark after
// "con" is dropped before that comparison, so the stem still matches. A run of trailing dots and
// spaces gives one replacement, not one for each character. 254 letters plus ". more" are 260
// bytes; the cut at 255 leaves a trailing dot, which Windows rules then replace and SlashOnly
// keeps.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeReceivedName,
    ::testing::Values(
        SanitizeCase{"report.pdf", R::Windows, "report.pdf"},
        SanitizeCase{"a:b*c?.txt", R::Windows, "a_b_c_.txt"},
        SanitizeCase{"a:b*c?.txt", R::SlashColon, "a_b*c?.txt"},
        SanitizeCase{"a:b*c?.txt", R::WindowsCharacters, "a_b_c_.txt"},
        SanitizeCase{"a:b*c?.txt", R::SlashOnly, "a:b*c?.txt"},
        SanitizeCase{"<>:\"/\\|?*", R::Combined, "_________"},
        SanitizeCase{"<>:\"/\\|?*", R::SlashOnly, "<>:\"_\\|?*"},
        // trailing dots and spaces, reserved stems
        SanitizeCase{"name. . ", R::Windows, "name_"},
        SanitizeCase{"name. . ", R::WindowsCharacters, "name. . "},
        SanitizeCase{"con.", R::Windows, "con_"},
        SanitizeCase{"nul:", R::Windows, "nul_"},
        SanitizeCase{"console.txt", R::Windows, "console.txt"},
        SanitizeCase{"com10.txt", R::Windows, "com10.txt"},
        SanitizeCase{"con .txt", R::Windows, "con .txt"},
        SanitizeCase{"...hidden", R::Windows, "...hidden"},
        SanitizeCase{"Lpt9.log", R::Windows, "_.log"},
        SanitizeCase{"CON", R::Windows, "_"},
        SanitizeCase{"CON", R::Combined, "_"},
        SanitizeCase{"CON", R::WindowsCharacters, "CON"},
        SanitizeCase{"aux.tar.gz", R::Windows, "_.tar.gz"},
        // nothing usable
        SanitizeCase{"", R::Windows, "untitled"},
        SanitizeCase{"", R::SlashOnly, "untitled"},
        SanitizeCase{".", R::Windows, "_"},
        SanitizeCase{"..", R::Windows, "_"},
        SanitizeCase{".", R::SlashOnly, "untitled"},
        SanitizeCase{"..", R::SlashOnly, "untitled"},
        SanitizeCase{"   ", R::Windows, "_"},
        SanitizeCase{"   ", R::SlashOnly, "   "},
        // Unicode: NFC, control characters of both ranges, bytes that are not UTF-8
        SanitizeCase{"e\xCC\x81", R::Windows, "\xC3\xA9"},
        SanitizeCase{std::string("a\0b", 3), R::SlashOnly, "a_b"},
        SanitizeCase{"a\tb", R::SlashOnly, "a_b"},
        SanitizeCase{"a\xC2\x85" "b", R::SlashOnly, "a_b"},
        SanitizeCase{"a\x7F\xC2\x9F" "b", R::SlashOnly, "a__b"},
        SanitizeCase{"a\xC2\xA0" "b", R::SlashOnly, "a\xC2\xA0" "b"},
        SanitizeCase{"a\xFF" "b.txt", R::SlashOnly, "a\xEF\xBF\xBD" "b.txt"},
        SanitizeCase{"\xC0\xAF" "x", R::SlashOnly, "\xEF\xBF\xBD\xEF\xBF\xBD" "x"},
        // direction controls are dropped, so no name shows reordered; other
        // format characters are the sender's to choose
        SanitizeCase{"\u202Etxt.exe", R::SlashOnly, "txt.exe"},
        SanitizeCase{"a\u061Cb\u200Ec\u200Fd\u202Ae\u202Bf\u202Cg\u202Dh\u2066i\u2067j\u2068k\u2069l.txt", R::Windows,
                     "abcdefghijkl.txt"},
        SanitizeCase{"\u202E\u2066", R::SlashOnly, "untitled"},
        SanitizeCase{"con\u200E.txt", R::Windows, "_.txt"},
        SanitizeCase{"a\u200Bb\u2065c", R::SlashOnly, "a\u200Bb\u2065c"},
        // length: cut on a character boundary, then trailing dot handled again
        SanitizeCase{repeat(kTwoByte, 128), R::Windows, repeat(kTwoByte, 127)},
        SanitizeCase{repeat("a", 255), R::SlashOnly, repeat("a", 255)},
        SanitizeCase{repeat("a", 300), R::SlashOnly, repeat("a", 255)},
        SanitizeCase{repeat("a", 254) + ". more", R::Windows, repeat("a", 254) + "_"},
        SanitizeCase{repeat("a", 254) + ". more", R::SlashOnly, repeat("a", 254) + "."},
        // decomposed input longer than the limit but short enough once composed
        SanitizeCase{repeat("e\xCC\x81", 100), R::Windows, repeat(kTwoByte, 100)}));

TEST(SanitizeFileName, UsesTheGivenReplacementAndDefault) {
  SanitizeOptions options{.replacement = "-", .default_name = "file"};
  // Slash and colon give one "-" each, and the trailing dot and space share a third.
  EXPECT_EQ(sanitize_file_name("a/b:c. ", R::Windows, options), "a-b-c-");
  EXPECT_EQ(sanitize_file_name("prn.txt", R::Windows, options), "-.txt");
  // SlashOnly has no rule for trailing dots, so ".." is not rewritten with the replacement but
  // falls through to the default name.
  EXPECT_EQ(sanitize_file_name("..", R::SlashOnly, options), "file");
  // An empty replacement removes the character, so the result can be shorter than the input.
  EXPECT_EQ(sanitize_file_name("a\tb", R::SlashOnly, SanitizeOptions{.replacement = "", .default_name = "x"}), "ab");
  // A long default name is held to the limit like any other.
  EXPECT_EQ(sanitize_file_name("", R::SlashOnly, SanitizeOptions{.replacement = "_", .default_name = repeat("d", 300)}),
            repeat("d", 255));
}

struct ComponentCase {
  std::string name;
  R rules;
  std::string expected;
  friend std::ostream& operator<<(std::ostream& os, const ComponentCase& c) {
    return os << rules_name(c.rules) << " " << shown(c.name) << " -> " << shown(c.expected);
  }
};

class LastPathComponent : public ::testing::TestWithParam<ComponentCase> {};

// The piece found is also cleaned under the given rules, so the expected value is a finished name
// and not always a substring of the path.
TEST_P(LastPathComponent, TakesTheLastMeaningfulPiece) {
  const auto& c = GetParam();
  EXPECT_EQ(last_path_component(c.name, c.rules), c.expected);
}

// Both slash kinds split the path under each rule set used here, even SlashOnly, where a backslash
// is legal within a name. Empty, "." and ".." pieces are skipped from the end and not resolved:
// "x/../.." gives "x", although as a path it leads above the start. A piece such as " . " is not
// exactly ".", so it is taken; Windows rules then turn it into "_". A drive gets no special
// treatment: "C:" is just a name with a colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, LastPathComponent,
    ::testing::Values(ComponentCase{"photos/2024/img.jpg", R::Windows, "img.jpg"},
                      ComponentCase{"C:\\Users\\x\\doc.txt", R::Windows, "doc.txt"},
                      ComponentCase{"C:\\Users\\x\\doc.txt", R::SlashOnly, "doc.txt"},
                      ComponentCase{"dir/", R::Windows, "dir"},
                      ComponentCase{"a/b/..", R::Windows, "b"},
                      ComponentCase{"a/b/./", R::SlashOnly, "b"},
                      ComponentCase{"../../etc/passwd", R::Windows, "passwd"},
                      ComponentCase{"..\\..\\boot.ini", R::SlashOnly, "boot.ini"},
                      ComponentCase{"/", R::Windows, "untitled"},
                      ComponentCase{"..", R::Windows, "untitled"},
                      ComponentCase{".", R::Windows, "untitled"},
                      ComponentCase{"", R::Windows, "untitled"},
                      ComponentCase{"//\\\\", R::SlashOnly, "untitled"},
                      ComponentCase{"x/../..", R::SlashOnly, "x"},
                      ComponentCase{"C:", R::Windows, "C_"},
                      ComponentCase{"C:", R::SlashOnly, "C:"},
                      ComponentCase{"dir/con.txt", R::Windows, "_.txt"},
                      ComponentCase{"dir/ . ", R::Windows, "_"},
                      ComponentCase{"dir/ . ", R::SlashOnly, " . "}));

struct ValidCase {
  std::string name;
  R rules;
  bool valid;
  friend std::ostream& operator<<(std::ostream& os, const ValidCase& c) {
    return os << rules_name(c.rules) << " " << shown(c.name) << (c.valid ? " valid" : " invalid");
  }
};

class IsValidFileName : public ::testing::TestWithParam<ValidCase> {};

// Judges the name as it stands, so input that cleaning would repair, such as a tab or a byte that
// is not UTF-8, counts as invalid here.
TEST_P(IsValidFileName, ChecksWithoutChanging) {
  const auto& c = GetParam();
  EXPECT_EQ(is_valid_file_name(c.name, c.rules), c.valid);
}

// Valid does not mean that cleaning would leave the name alone: the decomposed "e" with accent is
// accepted, yet sanitizing rewrites it in composed form. "nul_" must pass because cleaning "nul:"
// produces it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsValidFileName,
    ::testing::Values(ValidCase{"report.pdf", R::Windows, true},
                      ValidCase{"", R::SlashOnly, false},
                      ValidCase{".", R::SlashOnly, false},
                      ValidCase{"..", R::SlashOnly, false},
                      ValidCase{"...", R::SlashOnly, true},
                      ValidCase{"...", R::Windows, false},
                      ValidCase{"a:b", R::SlashOnly, true},
                      ValidCase{"a:b", R::SlashColon, false},
                      ValidCase{"a?b", R::SlashColon, true},
                      ValidCase{"a?b", R::WindowsCharacters, false},
                      ValidCase{"a/b", R::SlashOnly, false},
                      ValidCase{"a\\b", R::SlashOnly, true},
                      ValidCase{"a\\b", R::Combined, false},
                      ValidCase{"a\tb", R::SlashOnly, false},
                      ValidCase{"a\xC2\x85", R::SlashOnly, false},
                      ValidCase{"a\u202Eb.txt", R::SlashOnly, false},  // reorders how the name shows
                      ValidCase{"a\u200Bb.txt", R::SlashOnly, true},   // invisible, but reorders nothing
                      ValidCase{"name ", R::Windows, false},
                      ValidCase{"name ", R::WindowsCharacters, true},
                      ValidCase{"nul.txt", R::Windows, false},
                      ValidCase{"NUL.txt", R::Combined, false},
                      ValidCase{"nul.txt", R::SlashOnly, true},
                      ValidCase{"nul_", R::Windows, true},
                      ValidCase{"e\xCC\x81", R::Windows, true},
                      ValidCase{repeat("a", 255), R::Windows, true},
                      ValidCase{repeat("a", 256), R::Windows, false},
                      // 256 bytes decomposed, 128 composed: judged in NFC
                      ValidCase{repeat("e\xCC\x81", 85) + "a", R::SlashOnly, true},
                      ValidCase{"a\xFF", R::SlashOnly, false}));

TEST(IsReservedName, MatchesStemIgnoringAsciiCase) {
  // The stem ends at the first dot, and the result is the lower-case spelling, so the returned
  // view cannot point into the argument.
  EXPECT_EQ(is_reserved_name("CoM7.tar.gz"), std::optional<std::string_view>("com7"));
  EXPECT_EQ(is_reserved_name("lpt1"), std::optional<std::string_view>("lpt1"));
  EXPECT_EQ(is_reserved_name("aux."), std::optional<std::string_view>("aux"));
  // Near misses: a digit out of range, two digits, no digit, extra letters or a space in the stem,
  // an empty stem before the dot, and a non-ASCII letter.
  for (std::string_view name : {"com0", "com10", "lpt", "console", "con ", "xcon", ".con", "c\xC3\xB6n", ""})
    EXPECT_FALSE(is_reserved_name(name)) << shown(name);
}

TEST(NormalizeNfc, ComposesAndKeepsEmbeddedNul) {
  EXPECT_EQ(normalize_nfc("A\xCC\x8A"), "\xC3\x85");          // A + ring above -> Å
  EXPECT_EQ(normalize_nfc("\xE2\x84\xAB"), "\xC3\x85");       // ANGSTROM SIGN is canonically Å
  EXPECT_EQ(normalize_nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");   // ligature fi is only compatibility-equal
  // The explicit lengths keep the bytes after the NUL, where a plain C string would end. Five
  // bytes become four, as "e" and its two-byte accent compose into one two-byte character.
  EXPECT_EQ(normalize_nfc(std::string("a\0e\xCC\x81", 5)), std::string("a\0\xC3\xA9", 4));
  EXPECT_EQ(normalize_nfc(""), "");
  std::string ascii;
  // Covers the full ASCII range, NUL included, none of which normalization may change.
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  EXPECT_EQ(normalize_nfc(ascii), ascii);
  // The "e" is itself ASCII but must still join the accent behind it, so a shortcut for ASCII text
  // may not treat the letter before a non-ASCII byte as finished.
  EXPECT_EQ(normalize_nfc(ascii + "e\xCC\x81"), ascii + "\xC3\xA9");
}

TEST(TargetNameRules, KeepsWhatTheLocalFileSystemAccepts) {
#if defined(_WIN32)
  EXPECT_EQ(target_name_rules(), R::Windows);
#else
  EXPECT_EQ(target_name_rules(), R::SlashOnly);
  // Colon and question mark survive under SlashOnly, while the slash still separates the folder
  // from the name.
  EXPECT_EQ(last_path_component("notes/10:30 meeting?.txt", target_name_rules()), "10:30 meeting?.txt");
#endif
}

}  // namespace
}  // namespace quillvane::util
