#include "util.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "terminal/screen.hpp"

namespace tallowmere_cli {

namespace {

// The unsigned 64-bit value of a floating-point one, saturating at both ends;
// not-a-number gives 0.
std::uint64_t saturating_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

void write_ignoring_errors(std::string_view bytes) {
  std::cout.flush();
  (void)platform::write_stdout(bytes);
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string format_size(std::uint64_t bytes) {
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000.0 && unit < kUnits.size() - 1) {
    value /= 1000.0;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string format_rate(double bytes_per_second) { return format_size(saturating_u64(bytes_per_second)) + "/s"; }

std::string format_duration(std::chrono::duration<double> duration) {
  std::uint64_t s = saturating_u64(duration.count());
  std::uint64_t h = s / 3600;
  std::uint64_t m = (s % 3600) / 60;
  std::uint64_t r = s % 60;
  if (h > 0) return fmt::format("{}h {}m", h, m);
  if (m > 0) return fmt::format("{}m {}s", m, r);
  return fmt::format("{}s", r);
}

std::string progress_bar(double fraction, std::size_t width) {
  double f = std::clamp(fraction, 0.0, 1.0);
  double rounded = std::round(f * static_cast<double>(width));
  std::size_t filled = std::isnan(rounded) ? 0 : std::min(static_cast<std::size_t>(rounded), width);
  std::string bar(filled, '#');
  bar.append(width - filled, '-');
  return bar;
}

double RateMeter::update(std::uint64_t bytes_done, Clock::time_point now) {
  double elapsed = now > last_instant_ ? std::chrono::duration<double>(now - last_instant_).count() : 0.0;
  if (elapsed < 0.1) return rate_;
  std::uint64_t delta = bytes_done >= last_bytes_ ? bytes_done - last_bytes_ : 0;
  double instantaneous = static_cast<double>(delta) / elapsed;
  rate_ = rate_ == 0.0 ? instantaneous : 0.7 * rate_ + 0.3 * instantaneous;
  last_bytes_ = bytes_done;
  last_instant_ = now;
  return rate_;
}

std::uint16_t terminal_width() {
  const std::optional<terminal::Size> size = terminal::reported_size();
  return size ? size->columns : terminal::kFallbackSize.columns;
}

quillvane::Result<void> enter_overlay_screen() {
  std::cout.flush();
  const std::unique_ptr<terminal::Screen> screen = terminal::terminal_screen();
  terminal::mark_alternate_screen(*screen, true);
  quillvane::Result<void> written = platform::write_stdout(terminal::enter_alternate_screen_sequence());
  if (!written) terminal::mark_alternate_screen(*screen, false);
  return written;
}

void leave_overlay_screen() {
  write_ignoring_errors(terminal::leave_alternate_screen_sequence());
  terminal::mark_alternate_screen(*terminal::terminal_screen(), false);
}

void clear_overlay_screen() { write_ignoring_errors(terminal::clear_screen_sequence()); }

}  // namespace tallowmere_cli
