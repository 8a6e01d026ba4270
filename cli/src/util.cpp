/*
 * Formats sizes, rates, durations and progress as short text, and smooths a transfer rate from
 * running byte totals. Values that an integer cannot hold, NaN among them, are caught before each
 * conversion from floating point, where the cast would be undefined.
 */
#include "util.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <quillvane/util/duration.hpp>

namespace tallowmere_cli {

namespace {

// The unsigned 64-bit value of a floating-point one, saturating at both ends;
// not-a-number gives 0.
std::uint64_t saturating_u64(double value) {
  // The negated test also catches NaN, for which every comparison is false.
  if (!(value > 0.0)) return 0;
  // This is 2^64, one more than the largest result; that largest value itself has no exact double.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares `b` with the room left above `a`, since the sum itself could wrap before it is
  // tested.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string format_size(std::uint64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Steps are of 1000, not 1024: 1500000 is divided twice and gives "1.5 MB". The last unit has no
  // upper limit, so 5000 TB stays in TB.
  while (value >= 1000.0 && unit < kUnits.size() - 1) {
    value /= 1000.0;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string format_rate(double bytes_per_second) { return format_size(saturating_u64(bytes_per_second)) + "/s"; }

std::string format_duration(std::chrono::duration<double> duration) {
  // Whole seconds, saturated: an estimate may be NaN, negative or past any clock.
  const double s = duration.count();
  constexpr double kPastAnyClock = 9.2e18;  // just under the largest 64-bit count
  const std::int64_t whole = !(s > 0.0)            ? 0
                             : s >= kPastAnyClock ? std::numeric_limits<std::int64_t>::max()
                                                  : static_cast<std::int64_t>(s);
  return quillvane::util::duration_text(std::chrono::seconds(whole));
}

std::string progress_bar(double fraction, std::size_t width) {
  double f = std::clamp(fraction, 0.0, 1.0);
  double rounded = std::round(f * static_cast<double>(width));
  // NaN must be tested before the cast. Halves round up: 0.25 of 10 cells is 2.5, which fills 3.
  std::size_t filled = std::isnan(rounded) ? 0 : std::min(static_cast<std::size_t>(rounded), width);
  std::string bar(filled, '#');
  bar.append(width - filled, '-');
  return bar;
}

double RateMeter::update(std::uint64_t bytes_done, Clock::time_point now) {
  double elapsed = now > last_instant_ ? std::chrono::duration<double>(now - last_instant_).count() : 0.0;
  // A call too soon, or with a clock that went back, leaves the reference point alone, so its
  // bytes count in the next measurement.
  if (elapsed < 0.1) return rate_;
  // A total lower than the last one counts as no progress; the unsigned subtraction would wrap.
  std::uint64_t delta = bytes_done >= last_bytes_ ? bytes_done - last_bytes_ : 0;
  double instantaneous = static_cast<double>(delta) / elapsed;
  // A rate of 0 takes the new measurement whole. After that, a rate of 1000 followed by a measured
  // 2000 gives 1300.
  rate_ = rate_ == 0.0 ? instantaneous : 0.7 * rate_ + 0.3 * instantaneous;
  last_bytes_ = bytes_done;
  last_instant_ = now;
  return rate_;
}

}  // namespace tallowmere_cli
