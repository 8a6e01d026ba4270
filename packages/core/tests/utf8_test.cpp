/*
 * Checks UTF-8 decoding, validation, cleaning and encoding against tables of byte strings, and
 * compares the decoder with utf8proc over a large sweep of short sequences. Each table entry goes
 * through a parameterized test: decode cases list the steps a walk must take, replace cases the
 * cleaned text, encode cases the bytes appended. The tables share one rule, that a malformed
 * sequence is given up one byte at a time, so the walk can pick up again at the very next byte.
 * Failing inputs are printed as escaped bytes, since raw ones could garble the test log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <utf8proc.h>

#include <quillvane/util/utf8.hpp>

namespace quillvane::util {
namespace {

// Printable ASCII stays as it is and any other byte becomes \x with two hex digits: 0xC3 gives c
// >> 4 = 12 and c & 15 = 3, so \xc3. The loop variable must be unsigned, because a negative char
// would shift to a negative index into hex. Quotes and backslashes are not escaped, so the result
// is for reading, not for parsing back.
std::string shown(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* status_name(Utf8Status status) {
  switch (status) {
    case Utf8Status::Valid: return "Valid";
    case Utf8Status::Invalid: return "Invalid";
    case Utf8Status::Truncated: return "Truncated";
  }
  // Reached only by a value outside the three enumerators. With no default label in the switch,
  // compilers can still warn when an enumerator is added.
  return "?";
}

// One step as the cases write it: the code point (U+FFFD for a bad byte), its
// byte count and the verdict; the offsets follow from the lengths.
struct Step {
  char32_t value;
  std::size_t length;
  Utf8Status status;
};

constexpr Step ok(char32_t value, std::size_t length) { return {value, length, Utf8Status::Valid}; }
// The length is 1 however long the broken sequence is, so three bad bytes in a row are three
// steps.
constexpr Step bad = {kReplacementCharacter, 1, Utf8Status::Invalid};
// Stands only for a lead byte whose sequence runs into the end of the text. It also covers one
// byte; continuation bytes after it are listed as bad.
constexpr Step cut = {kReplacementCharacter, 1, Utf8Status::Truncated};

// The lengths in steps must add up to bytes.size(). A std::string built from a plain literal stops
// at the first NUL, so a case containing one has to pass its length as well.
struct DecodeCase {
  const char* what;
  std::string bytes;
  std::vector<Step> steps;
  friend std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.what << " " << shown(c.bytes); }
};

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8, StepsThroughTheText) {
  const auto& c = GetParam();
  std::vector<Utf8CodePoint> expected;
  // A running sum turns lengths into offsets. The mixed case has lengths 1, 2, 3, 4, 1, which
  // gives offsets 0, 1, 3, 6, 10 and a total of 11 bytes.
  std::size_t offset = 0;
  for (const Step& s : c.steps) {
    expected.push_back({.value = s.value, .offset = offset, .length = s.length, .status = s.status});
    offset += s.length;
  }
  // Catches a mistake in the table itself before the decoder is blamed for it.
  ASSERT_EQ(offset, c.bytes.size()) << "the case's steps must cover its bytes";

  std::vector<Utf8CodePoint> got;
  for (const Utf8CodePoint& step : utf8_code_points(c.bytes)) got.push_back(step);
  // Has to stop the test on a mismatch, as the loop below indexes both vectors with the same i.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The value is cast because C++20 streams refuse char32_t; std::dec then brings the length
    // back to decimal.
    EXPECT_EQ(got[i], expected[i]) << "step " << i << ": got U+" << std::hex << std::uint32_t{got[i].value} << std::dec
                                   << " length " << got[i].length << " " << status_name(got[i].status);
  }
  // For the empty case all_of over no steps is true, so empty text must count as valid.
  const bool all_valid = std::all_of(expected.begin(), expected.end(), [](const auto& s) { return s.valid(); });
  EXPECT_EQ(is_valid_utf8(c.bytes), all_valid);
  // Decoding at the very end yields a Truncated result of length 0. The length tells it apart from
  // a cut-off lead, which has length 1, and a caller advancing by it would stay in place.
  EXPECT_EQ(decode_utf8(c.bytes, c.bytes.size()),
            (Utf8CodePoint{.value = kReplacementCharacter, .offset = c.bytes.size(), .length = 0,
                           .status = Utf8Status::Truncated}));
}

// Some literals are split, as in "\xE2\x82" "A", because a hex escape swallows every hex digit
// that follows. Truncated is expected only while the bytes present could still begin a legal
// character: E2 82 could become U+20AC, but E0 80 could not, since E0 needs a second byte from A0
// to BF, so both its bytes are plainly invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8,
    ::testing::Values(
        DecodeCase{"empty", "", {}},
        DecodeCase{"ascii", "A\x7f", {ok(U'A', 1), ok(0x7F, 1)}},
        DecodeCase{"nul is a character", std::string("\0", 1), {ok(0, 1)}},
        DecodeCase{"two bytes", "\xC3\xA9", {ok(0xE9, 2)}},
        DecodeCase{"three bytes", "\xE2\x82\xAC", {ok(0x20AC, 3)}},
        DecodeCase{"four bytes", "\xF0\x9F\x98\x80", {ok(0x1F600, 4)}},
        DecodeCase{"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
                   {ok(U'a', 1), ok(0xE9, 2), ok(0x20AC, 3), ok(0x1F600, 4), ok(U'z', 1)}},
        // the edges of each length
        DecodeCase{"U+0080", "\xC2\x80", {ok(0x80, 2)}},
        DecodeCase{"U+07FF", "\xDF\xBF", {ok(0x7FF, 2)}},
        DecodeCase{"U+0800", "\xE0\xA0\x80", {ok(0x800, 3)}},
        DecodeCase{"U+D7FF", "\xED\x9F\xBF", {ok(0xD7FF, 3)}},
        DecodeCase{"U+E000", "\xEE\x80\x80", {ok(0xE000, 3)}},
        DecodeCase{"U+FFFF", "\xEF\xBF\xBF", {ok(0xFFFF, 3)}},
        DecodeCase{"U+10000", "\xF0\x90\x80\x80", {ok(0x10000, 4)}},
        DecodeCase{"U+10FFFF", "\xF4\x8F\xBF\xBF", {ok(0x10FFFF, 4)}},
        // overlong forms: every byte on its own
        DecodeCase{"overlong NUL", "\xC0\x80", {bad, bad}},
        DecodeCase{"overlong two bytes", "\xC1\xBF", {bad, bad}},
        DecodeCase{"overlong three bytes", "\xE0\x9F\xBF", {bad, bad, bad}},
        DecodeCase{"overlong three-byte NUL", "\xE0\x80\x80", {bad, bad, bad}},
        DecodeCase{"overlong four bytes", "\xF0\x8F\xBF\xBF", {bad, bad, bad, bad}},
        // surrogates
        DecodeCase{"first surrogate", "\xED\xA0\x80", {bad, bad, bad}},
        DecodeCase{"last surrogate", "\xED\xBF\xBF", {bad, bad, bad}},
        DecodeCase{"surrogate pair in CESU-8", "\xED\xA0\xBD\xED\xB8\x80", {bad, bad, bad, bad, bad, bad}},
        // past U+10FFFF
        DecodeCase{"U+110000", "\xF4\x90\x80\x80", {bad, bad, bad, bad}},
        DecodeCase{"lead F5", "\xF5\x80\x80\x80", {bad, bad, bad, bad}},
        DecodeCase{"lead FF", "\xFF", {bad}},
        // cut off at the end: the lead waits for more, the rest are strays
        DecodeCase{"two-byte lead alone", "\xC3", {cut}},
        DecodeCase{"three bytes cut after two", "\xE2\x82", {cut, bad}},
        DecodeCase{"four bytes cut after three", "\xF0\x9F\x98", {cut, bad, bad}},
        DecodeCase{"cut-off overlong is not truncated", "\xE0\x80", {bad, bad}},
        DecodeCase{"cut-off surrogate is not truncated", "\xED\xA0", {bad, bad}},
        // broken off in the middle
        DecodeCase{"lead before ascii", "\xE2\x82" "A", {bad, bad, ok(U'A', 1)}},
        DecodeCase{"lone continuation", "a\x80" "b", {ok(U'a', 1), bad, ok(U'b', 1)}},
        DecodeCase{"lead before a lead", "\xC3\xC3\xA9", {bad, ok(0xE9, 2)}}));

struct ReplaceCase {
  std::string bytes;
  std::string expected;
  friend std::ostream& operator<<(std::ostream& os, const ReplaceCase& c) { return os << shown(c.bytes); }
};

class ReplaceInvalidUtf8 : public ::testing::TestWithParam<ReplaceCase> {};

// Beyond the expected text, the result must itself be valid, and cleaning it again must change
// nothing.
TEST_P(ReplaceInvalidUtf8, ReplacesEachBadByteWithOneReplacementCharacter) {
  const auto& c = GetParam();
  const std::string got = replace_invalid_utf8(c.bytes);
  EXPECT_EQ(got, c.expected) << shown(got);
  EXPECT_TRUE(is_valid_utf8(got));
  EXPECT_EQ(replace_invalid_utf8(got), got);
}

// U+FFFD takes three bytes, so cleaning can lengthen a text: the four bytes F4 90 80 80 become
// twelve.
const std::string kFffd = "\xEF\xBF\xBD";

// The last case holds a genuine U+FFFD in the input. It is a legal character and passes through
// once, not as three bad bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceInvalidUtf8,
    ::testing::Values(ReplaceCase{"", ""}, ReplaceCase{"plain", "plain"},
                      ReplaceCase{"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
                      ReplaceCase{"a\xFF" "b", "a" + kFffd + "b"},
                      ReplaceCase{"\xE2\x82", kFffd + kFffd},
                      ReplaceCase{"\xC0\x80", kFffd + kFffd},
                      ReplaceCase{"\xED\xA0\x80", kFffd + kFffd + kFffd},
                      ReplaceCase{"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
                      ReplaceCase{"x\xE2\x82\xACy\x80", "x\xE2\x82\xACy" + kFffd},
                      ReplaceCase{kFffd, kFffd}));

struct EncodeCase {
  char32_t code_point;
  std::string expected;
  friend std::ostream& operator<<(std::ostream& os, const EncodeCase& c) {
    return os << "U+" << std::hex << std::uint32_t{c.code_point};
  }
};

class AppendUtf8 : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(AppendUtf8, WritesTheShortestForm) {
  // Starting from a non-empty string shows that the function appends and leaves earlier content
  // alone.
  std::string out = "<";
  append_utf8(out, GetParam().code_point);
  EXPECT_EQ(out, "<" + GetParam().expected) << shown(out);
}

// The values sit on both sides of each change in length. 0x7F still fits one byte, while 0x80
// needs two: 0x80 >> 6 is 2, giving C2, and the low six bits are 0, giving 80.
INSTANTIATE_TEST_SUITE_P(Cases, AppendUtf8,
                         ::testing::Values(EncodeCase{0, std::string("\0", 1)}, EncodeCase{U'A', "A"},
                                           EncodeCase{0x7F, "\x7F"}, EncodeCase{0x80, "\xC2\x80"},
                                           EncodeCase{0x7FF, "\xDF\xBF"}, EncodeCase{0x800, "\xE0\xA0\x80"},
                                           EncodeCase{0xFFFF, "\xEF\xBF\xBF"}, EncodeCase{0x10000, "\xF0\x90\x80\x80"},
                                           EncodeCase{0x10FFFF, "\xF4\x8F\xBF\xBF"},
                                           // not characters: the replacement instead
                                           EncodeCase{0xD800, kFffd}, EncodeCase{0xDFFF, kFffd},
                                           EncodeCase{0x110000, kFffd}, EncodeCase{0xFFFFFFFF, kFffd}));

// The decoder took the place of utf8proc's wherever text was checked or
// cleaned; it must give the same verdicts. Every sequence of one and two
// bytes, every three-byte one after the leads whose second byte is special
// (E0, ED) and their neighbours, and the others over every lead and second
// byte with telling last bytes.
TEST(DecodeUtf8, AgreesWithUtf8proc) {
  std::size_t checked = 0, disagreements = 0;
  // Only the character at the front of bytes is compared. Where utf8proc reports an error, ours
  // must be not valid and one byte long; Invalid and Truncated are not told apart, as utf8proc has
  // no matching distinction here.
  auto compare = [&](const std::string& bytes) {
    ++checked;
    const Utf8CodePoint mine = decode_utf8(bytes);
    utf8proc_int32_t theirs = -1;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                                                static_cast<utf8proc_ssize_t>(bytes.size()), &theirs);
    const bool same = n > 0 ? mine.valid() && mine.length == static_cast<std::size_t>(n) &&
                                  mine.value == static_cast<char32_t>(theirs)
                            : !mine.valid() && mine.length == 1;
    // Each disagreement is counted, but only the first five are printed, so a broken decoder does
    // not flood the log. The increment sits behind !same and must stay there.
    if (!same && ++disagreements <= 5) ADD_FAILURE() << shown(bytes) << ": utf8proc says " << n;
  };
  // 7F and 80, and BF and C0, lie on either side of the two edges of the continuation range 80 to
  // BF; 00 and FF are the ends of the byte range.
  constexpr std::array<unsigned char, 6> kTails = {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
  std::string bytes;
  for (unsigned a = 0; a < 256; ++a) {
    bytes.assign(1, static_cast<char>(a));
    compare(bytes);
    for (unsigned b = 0; b < 256; ++b) {
      bytes.assign({static_cast<char>(a), static_cast<char>(b)});
      compare(bytes);
      const bool every_third = a == 0xE0 || a == 0xE1 || a == 0xEC || a == 0xED || a == 0xEE || a == 0xEF;
      for (unsigned c = 0; c < 256; ++c) {
        // Six leads get all 256 third bytes and the other 250 get the six tails, which makes
        // 393,216 + 384,000 three-byte sequences.
        if (!every_third && std::find(kTails.begin(), kTails.end(), c) == kTails.end()) continue;
        bytes.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        compare(bytes);
      }
    }
  }
  // F0 to F4 can start a four-byte character, F5 to FF can start nothing. This adds 16 * 256 * 36
  // = 147,456 sequences.
  for (unsigned a = 0xF0; a < 0x100; ++a)
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned char c : kTails)
        for (unsigned char d : kTails) {
          bytes.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
          compare(bytes);
        }
  EXPECT_EQ(disagreements, 0u) << "of " << checked;
}

TEST(Utf8CodePoints, IsAForwardRange) {
  // Four steps of lengths 1, 2, 1 and 3, at offsets 0, 1, 3 and 4.
  const std::string text = "a\xC3\xA9\xFF\xE2\x82\xAC";
  const auto steps = utf8_code_points(text);
  EXPECT_EQ(std::distance(steps.begin(), steps.end()), 4);
  auto it = steps.begin();
  // The copy must keep its own step while the original moves on, which a single-pass iterator
  // would not promise.
  auto copy = it++;
  EXPECT_EQ(copy->value, U'a');
  EXPECT_EQ(it->value, 0xE9u);
  EXPECT_EQ((++it)->status, Utf8Status::Invalid);
  EXPECT_EQ((++it)->offset, 4u);
  EXPECT_EQ(++it, steps.end());
  EXPECT_EQ(++it, steps.end());  // the end stays the end
}

}  // namespace
}  // namespace quillvane::util
