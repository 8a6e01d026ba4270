#include "app/status.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include <quillvane/util/utf8.hpp>

#include "util.hpp"

namespace tallowmere_cli::app {

namespace {

// Unicode code points of UTF-8 text (a byte that is not UTF-8 counts as one).
std::int64_t code_points(std::string_view text) {
  const auto steps = quillvane::util::utf8_code_points(text);
  return std::distance(steps.begin(), steps.end());
}

}  // namespace

std::string render_progress_line(LineTag tag, std::string_view label, std::uint64_t done, std::uint64_t total,
                                 double rate, std::size_t width) {
  double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  std::string eta = "--";
  if (rate > 1.0 && done < total) {
    eta = format_duration(std::chrono::duration<double>(static_cast<double>(total - done) / rate));
  }
  std::string stats =
      fmt::format(" {} / {} [{}] [ETA: {}]", format_size(done), format_size(total), format_rate(rate), eta);
  std::int64_t room = static_cast<std::int64_t>(width) - (code_points(label) + 5 + code_points(stats));
  auto bar_width = static_cast<std::size_t>(std::max<std::int64_t>(room, 10));
  return fmt::format("{} {} [{}]{}", styled_tag(tag), label, progress_bar(fraction, bar_width), stats);
}

}  // namespace tallowmere_cli::app
