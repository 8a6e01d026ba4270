// The desktop bridge's standard-input splitter: however the bytes arrive and
// whatever the limit, it hands on the lines that splitting the whole input
// at every "\n" gives (a line past the limit as nothing), in order, and never
// holds more than the limit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/command.hpp"

#include "check.hpp"

namespace {

namespace desktop = tallowmere_cli::desktop;
using Lines = std::vector<std::optional<std::string>>;

// What splitting the whole input at once gives.
Lines expected_lines(std::string_view input, std::size_t limit) {
  Lines lines;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    if (line.size() <= limit) {
      lines.emplace_back(std::string(line));
    } else {
      lines.emplace_back(std::nullopt);
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

// The first byte gives the limit, the second the sizes of the pieces in which
// the rest arrives (each 1 to 16 bytes, or the rest at once).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] % 64;
  const std::size_t step = data[1] % 17;
  const std::string_view input = fuzz::text_of(data + 2, size - 2);

  desktop::LineSplitter splitter(limit);
  Lines got;
  auto take = [&](std::optional<std::string_view> line) {
    got.emplace_back(line ? std::optional<std::string>(std::string(*line)) : std::nullopt);
    return true;
  };
  std::string_view rest = input;
  std::size_t piece = 1;
  while (!rest.empty()) {
    const std::size_t n = step == 0 ? rest.size() : std::min(rest.size(), (piece++ % step) + 1);
    fuzz::require(splitter.feed(rest.substr(0, n), take), "feed goes on while its taker does");
    fuzz::require(splitter.held() <= std::max<std::size_t>(limit, 0), "never more than the limit is held");
    rest.remove_prefix(n);
  }
  fuzz::require(splitter.finish(take), "finish goes on while its taker does");
  fuzz::require(got == expected_lines(input, limit), "the lines of the whole input, in order");

  // A taker that stops after the first line stops the splitting there.
  desktop::LineSplitter stopping(limit);
  std::size_t taken = 0;
  auto first_only = [&](std::optional<std::string_view>) { return ++taken < 1; };
  const bool went_on = stopping.feed(input, first_only);
  fuzz::require(taken <= 1, "nothing is handed on after a stop");
  fuzz::require(went_on == (taken == 0), "feed tells that it was stopped");
  return 0;
}
