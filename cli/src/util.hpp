#pragma once
// Text helpers of the terminal modes (sizes, rates, durations, bars) and the
// smoothed transfer rate. All texts are English, whatever the help language.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tallowmere_cli {

// "999 B", "1.2 KB", ... "5000.0 TB": powers of 1000, one decimal past bytes.
std::string format_size(std::uint64_t bytes);

// a + b, or the largest value when the sum passes it: byte counts that
// cannot be held never wrap round to small ones.
[[nodiscard]] std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// format_size of the whole bytes per second, then "/s"; negative counts as 0.
std::string format_rate(double bytes_per_second);

// "1h 2m", "2m 5s" or "0s"; the fraction of a second is dropped.
std::string format_duration(std::chrono::duration<double> duration);

// `width` characters: '#' for the done fraction (clamped to [0, 1]), '-' for the rest.
std::string progress_bar(double fraction, std::size_t width);

// A transfer's rate in bytes per second, smoothed over samples at least
// 0.1 s apart.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateMeter(Clock::time_point now = Clock::now()) : last_instant_(now) {}

  // Takes a sample of the bytes done so far; returns the current rate.
  double update(std::uint64_t bytes_done) { return update(bytes_done, Clock::now()); }
  double update(std::uint64_t bytes_done, Clock::time_point now);

  double rate() const { return rate_; }

 private:
  std::uint64_t last_bytes_ = 0;
  double rate_ = 0.0;
  Clock::time_point last_instant_;
};

}  // namespace tallowmere_cli
