/*
 * Writes a duration in at most two units and cuts off the rest: 3725 seconds give "1h 2m", and a
 * negative duration gives "0s".
 */
#include <quillvane/util/duration.hpp>

#include <fmt/format.h>

namespace quillvane::util {

std::string duration_text(std::chrono::seconds duration) {
  const auto seconds = duration.count() < 0 ? 0 : duration.count();
  const auto hours = seconds / 3600;
  const auto minutes = seconds % 3600 / 60;
  if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
  if (minutes > 0) return fmt::format("{}m {}s", minutes, seconds % 60);
  return fmt::format("{}s", seconds % 60);
}

}  // namespace quillvane::util
