/*
 * Compares the texts shown for sizes, rates, durations and transfer progress with exact strings,
 * along with the arithmetic behind them. The parameterised suites give one formatter a table of
 * inputs, including its limits and values that are not numbers. RateMeter is driven with computed
 * time points, so nothing waits and the order of the updates decides the results. The progress
 * line tests then put the pieces together: they check how label, bar and figures share the
 * terminal's width. Some of them build the expected bar with progress_bar itself and so rely on
 * its own suite.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "app/status.hpp"
#include "terminal/text.hpp"
#include "util.hpp"

namespace tallowmere_cli {
namespace {

using namespace std::chrono_literals;

struct SizeCase {
  std::uint64_t bytes;
  const char* text;
  friend std::ostream& operator<<(std::ostream& os, const SizeCase& c) { return os << c.bytes; }
};

class FormatSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSize, MatchesText) { EXPECT_EQ(format_size(GetParam().bytes), GetParam().text); }

// Units step by 1000 and end at TB, so larger values just grow in that unit. The unit is chosen
// before rounding: 999999 is below a million, stays in KB as 999.999 and rounds to 1000.0 KB, not
// 1.0 MB.
INSTANTIATE_TEST_SUITE_P(Cases, FormatSize,
                         ::testing::Values(SizeCase{0, "0 B"}, SizeCase{999, "999 B"}, SizeCase{1000, "1.0 KB"},
                                           SizeCase{1250, "1.2 KB"},  // a tie goes to the even digit
                                           SizeCase{1350, "1.4 KB"}, SizeCase{1536000, "1.5 MB"},
                                           SizeCase{999999, "1000.0 KB"}, SizeCase{1000000000000, "1.0 TB"},
                                           SizeCase{1000000000000000, "1000.0 TB"},
                                           SizeCase{5000000000000000, "5000.0 TB"},
                                           SizeCase{std::numeric_limits<std::uint64_t>::max(), "18446744.1 TB"}));

// Byte counts that would pass the largest value stay at it, never wrapping
// round to a small count.
TEST(SaturatingAdd, StopsAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t a, b, sum;
  };
  // Covers sums that reach the limit exactly as well as sums that pass it. kMax / 2 + 1 is 2^63,
  // and twice that is 2^64, which would wrap to 0.
  for (const Case& c : {Case{0, 0, 0}, Case{2, 3, 5}, Case{kMax - 1, 1, kMax}, Case{kMax, 0, kMax}, Case{kMax, 1, kMax},
                        Case{1, kMax, kMax}, Case{kMax / 2 + 1, kMax / 2 + 1, kMax}, Case{kMax, kMax, kMax}}) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }
}

struct RateCase {
  double rate;
  const char* text;
  friend std::ostream& operator<<(std::ostream& os, const RateCase& c) { return os << c.rate; }
};

class FormatRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(FormatRate, MatchesText) { EXPECT_EQ(format_rate(GetParam().rate), GetParam().text); }

// A rate is cut to whole bytes before it is formatted, so 999.9 gives 999 B/s. Negative and NaN
// rates count as 0, and 1e30 is held at the largest 64-bit value; converting such doubles directly
// to an unsigned integer is undefined in C++.
INSTANTIATE_TEST_SUITE_P(Cases, FormatRate,
                         ::testing::Values(RateCase{-5.0, "0 B/s"}, RateCase{0.0, "0 B/s"}, RateCase{999.9, "999 B/s"},
                                           RateCase{1500000.0, "1.5 MB/s"},
                                           RateCase{std::nan(""), "0 B/s"},
                                           RateCase{1e30, "18446744.1 TB/s"}));

struct DurationCase {
  std::chrono::duration<double> duration;
  const char* text;
  friend std::ostream& operator<<(std::ostream& os, const DurationCase& c) {
    return os << c.duration.count() << "s";
  }
};

class FormatDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(FormatDuration, MatchesText) { EXPECT_EQ(format_duration(GetParam().duration), GetParam().text); }

// Two units are shown at most and the rest is dropped, not rounded: 3725 s is 1h 2m 5s and loses
// its 5 seconds, and 59.99 s stays 59s. Hours are the largest unit, so 90000 s is 25h.
INSTANTIATE_TEST_SUITE_P(Cases, FormatDuration,
                         ::testing::Values(DurationCase{3725s, "1h 2m"}, DurationCase{125s, "2m 5s"},
                                           DurationCase{900ms, "0s"}, DurationCase{3600s, "1h 0m"},
                                           DurationCase{60s, "1m 0s"}, DurationCase{59990ms, "59s"},
                                           DurationCase{0s, "0s"}, DurationCase{90000s, "25h 0m"}));

struct BarCase {
  double fraction;
  std::size_t width;
  const char* text;
  friend std::ostream& operator<<(std::ostream& os, const BarCase& c) {
    return os << c.fraction << " of " << c.width;
  }
};

class ProgressBar : public ::testing::TestWithParam<BarCase> {};

TEST_P(ProgressBar, MatchesText) { EXPECT_EQ(progress_bar(GetParam().fraction, GetParam().width), GetParam().text); }

// The fraction is held between 0 and 1, and NaN fills nothing. The filled part is fraction times
// width, rounded: 0.25 of 2 is 0.5 and gives one mark. A width of 0 gives an empty text.
INSTANTIATE_TEST_SUITE_P(Cases, ProgressBar,
                         ::testing::Values(BarCase{0.5, 10, "#####-----"}, BarCase{1.7, 4, "####"},
                                           BarCase{0.05, 10, "#---------"},  // half rounds away from zero
                                           BarCase{-1.0, 3, "---"}, BarCase{0.25, 2, "#-"},
                                           BarCase{std::nan(""), 4, "----"}, BarCase{0.5, 0, ""}));

TEST(RateMeter, SmoothsSamplesAtLeastATenthOfASecondApart) {
  const auto start = RateMeter::Clock::time_point{} + 1h;
  RateMeter meter(start);
  EXPECT_EQ(meter.update(500, start + 50ms), 0.0);     // too soon: not taken
  // The skipped sample leaves no trace: the rate is 1000 bytes over the full 0.5 s since the
  // start. Had the 500 bytes at 50 ms been stored, it would be 500 bytes over 0.45 s.
  EXPECT_EQ(meter.update(1000, start + 500ms), 2000.0);  // first sample taken as is
  EXPECT_EQ(meter.update(5000, start + 550ms), 2000.0);  // too soon after it
  // 2000 bytes in 0.5 s = 4000 bytes/s, blended with the earlier rate.
  EXPECT_DOUBLE_EQ(meter.update(3000, start + 1000ms), 0.7 * 2000 + 0.3 * 4000);
  // A smaller count (a restarted file) counts as nothing done.
  EXPECT_DOUBLE_EQ(meter.update(100, start + 2000ms), 0.7 * 2600);
  // The previous update was at 2000 ms, so this one lies before it. A negative interval is handled
  // like one that is too short.
  EXPECT_DOUBLE_EQ(meter.update(100, start + 1500ms), 0.7 * 2600);  // clock went back: unchanged
}

// The colour codes around the S add bytes but no columns, so the S counts as one column in the
// widths below.
const std::string kTagS = "\x1b[35mS\x1b[39m";

TEST(RenderProgressLine, FillsTheWidthWithTheBar) {
  std::string stats = " 1.5 MB / 3.0 MB [500.0 KB/s] [ETA: 3s]";
  ASSERT_EQ(stats.size(), 39u);
  // Besides label and figures the line needs 5 columns: the tag, a space, " [" and "]". That
  // leaves 80 - (8 + 5 + 39) = 28 for the bar, half of it filled. 1.5 MB remaining at 500 KB/s
  // gives the 3 s.
  EXPECT_EQ(app::render_progress_line(LineTag::S, "Notebook", 1500000, 3000000, 500000.0, 80),
            kTagS + " Notebook [" + std::string(14, '#') + std::string(14, '-') + "]" + stats);
}

TEST(RenderProgressLine, EmptyTransferIsCompleteWithoutEta) {
  // 50 - (5 + 5 + 28) = 12
  EXPECT_EQ(app::render_progress_line(LineTag::R, "Phone", 0, 0, 0.0, 50),
            "\x1b[32mR\x1b[39m Phone [" + std::string(12, '#') + "] 0 B / 0 B [0 B/s] [ETA: --]");
}

TEST(RenderProgressLine, NoEtaWhileTheRateIsAtMostOneByte) {
  // A rate of exactly 1.0 still gives no estimate. A width of 0 leaves no room at all, so the bar
  // falls back to its ten characters.
  EXPECT_EQ(app::render_progress_line(LineTag::S, "x", 0, 1000, 1.0, 0),
            kTagS + " x [----------] 0 B / 1.0 KB [1 B/s] [ETA: --]");
}

TEST(RenderProgressLine, NarrowTerminalStillGetsTenCharacters) {
  // The label alone is wider than the terminal; it is not cut, and the line runs over. 0.25 of 10
  // is 2.5, rounded to 3 marks, while 750 bytes at 100 B/s take 7.5 s, cut to 7s.
  EXPECT_EQ(app::render_progress_line(LineTag::S, std::string(100, 'L'), 250, 1000, 100.0, 40),
            kTagS + " " + std::string(100, 'L') + " [###-------] 250 B / 1.0 KB [100 B/s] [ETA: 7s]");
}

struct LabelCase {
  std::string label;
  std::size_t bar;  // 70 - (the label's columns + 5 + 35 of the stats)
  friend std::ostream& operator<<(std::ostream& os, const LabelCase& c) { return os << c.label; }
};

class RenderProgressLineLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(RenderProgressLineLabel, LabelIsCountedInColumnsSoTheLineFitsTheWidth) {
  const std::string stats = " 500 B / 1.0 KB [10 B/s] [ETA: 50s]";
  ASSERT_EQ(stats.size(), 35u);
  const std::string line = app::render_progress_line(LineTag::S, GetParam().label, 500, 1000, 10.0, 70);
  EXPECT_EQ(line, kTagS + " " + GetParam().label + " [" + progress_bar(0.5, GetParam().bar) + "]" + stats);
  // Measures the finished line independently of the expected text: with the colour codes taken out
  // it must fill the 70 columns exactly. Counting the label in bytes or characters would miss this
  // for wide or combining ones.
  EXPECT_EQ(terminal::display_width(terminal::without_escapes(line)), 70u);
}

// Example: "Café ☕" takes 7 columns, so the bar gets 70 - (7 + 5 + 35) = 23.
INSTANTIATE_TEST_SUITE_P(
    Labels, RenderProgressLineLabel,
    ::testing::Values(LabelCase{"Notebook", 22},
                      LabelCase{"Café ☕", 23},                 // a wide emoji: 7 columns in 6 characters
                      LabelCase{"東京のノート", 18},            // 6 wide characters: 12 columns
                      LabelCase{"김민준의 노트북", 15},         // 15 columns in 8 characters
                      LabelCase{"Cafe\u0301 Noe\u0308l", 21}));  // combining accents take no column

}  // namespace
}  // namespace tallowmere_cli
