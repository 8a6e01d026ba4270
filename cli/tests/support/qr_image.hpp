#pragma once
// A QR code drawn in half-block characters, read back as a picture: the
// lines become a grey-scale PGM image with a quiet zone, which zbarimg
// (Debian zbar-tools) decodes.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/netns.hpp"

namespace tallowmere_cli::testing {

// The modules of the lines (two rows each), dark = true; shorter lines (the
// terminal trims trailing blanks) are light to the right.
inline std::vector<std::vector<bool>> qr_modules(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  for (const std::string& line : lines) {
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      const std::string rest = line.substr(i);
      if (rest.rfind("\u2588", 0) == 0) {
        upper.push_back(true), lower.push_back(true), i += 3;
      } else if (rest.rfind("\u2580", 0) == 0) {
        upper.push_back(true), lower.push_back(false), i += 3;
      } else if (rest.rfind("\u2584", 0) == 0) {
        upper.push_back(false), lower.push_back(true), i += 3;
      } else {
        upper.push_back(false), lower.push_back(false), i += 1;
      }
    }
    rows.push_back(std::move(upper));
    rows.push_back(std::move(lower));
  }
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  for (auto& row : rows) row.resize(width, false);
  // The last line's lower half is blank when the size is odd.
  while (!rows.empty() && rows.size() > width) rows.pop_back();
  return rows;
}

// Decodes the drawn code with zbarimg; nothing when it finds no code.
inline std::optional<std::string> decode_qr_lines(const std::vector<std::string>& lines,
                                                  const std::filesystem::path& folder) {
  const std::vector<std::vector<bool>> modules = qr_modules(lines);
  constexpr std::size_t kQuiet = 4;
  constexpr std::size_t kScale = 6;
  const std::size_t size = modules.size();
  const std::size_t pixels = (size + 2 * kQuiet) * kScale;
  const std::filesystem::path image = folder / "qr.pgm";
  {
    std::ofstream out(image, std::ios::binary);
    out << "P5\n" << pixels << " " << pixels << "\n255\n";
    for (std::size_t y = 0; y < pixels; ++y) {
      for (std::size_t x = 0; x < pixels; ++x) {
        const std::size_t my = y / kScale, mx = x / kScale;
        const bool dark = my >= kQuiet && mx >= kQuiet && my - kQuiet < size && mx - kQuiet < size &&
                          modules[my - kQuiet][mx - kQuiet];
        out.put(dark ? '\0' : '\xff');
      }
    }
  }
  // zbarimg may write notes of its own (a missing D-Bus) before the code: the
  // code is the last line.
  const std::filesystem::path decoded = folder / "qr.txt";
  if (quillvane::testing::run_command(
          fmt::format("zbarimg --raw -q '{}' > '{}' 2>/dev/null", image.string(), decoded.string())) != 0)
    return std::nullopt;
  std::ifstream in(decoded);
  std::string output(std::istreambuf_iterator<char>(in), {});
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (const auto last = output.rfind('\n'); last != std::string::npos) output.erase(0, last + 1);
  return output;
}

inline bool zbarimg_available() { return quillvane::testing::run_command("command -v zbarimg >/dev/null") == 0; }

}  // namespace tallowmere_cli::testing
