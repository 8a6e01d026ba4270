#pragma once
// A QR code drawn in half-block characters, read back as a picture: the
// lines, with the colours their escape sequences set, are drawn as a
// terminal of a given theme shows them (its own colours where the lines set
// none) into a grey-scale PGM image, which zbarimg (Debian zbar-tools)
// decodes. The image adds nothing of its own around the code but more of
// the terminal's background: a quiet zone must come from the lines.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/netns.hpp"

namespace tallowmere_cli::testing {

// A terminal's look: the grey of its default text and of its background.
struct Theme {
  std::uint8_t foreground;
  std::uint8_t background;
  const char* name;
};
inline constexpr Theme kLightOnDark{0xE5, 0x1E, "light on dark"};
inline constexpr Theme kDarkOnLight{0x1E, 0xF5, "dark on light"};

namespace qr_image_detail {

inline std::uint8_t grey(int r, int g, int b) { return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b) / 1000); }

// The grey of a palette entry as xterm draws it by default.
inline std::uint8_t palette_grey(int index) {
  static constexpr std::array<std::array<int, 3>, 16> kBasic{{{0, 0, 0},
                                                             {205, 0, 0},
                                                             {0, 205, 0},
                                                             {205, 205, 0},
                                                             {0, 0, 238},
                                                             {205, 0, 205},
                                                             {0, 205, 205},
                                                             {229, 229, 229},
                                                             {127, 127, 127},
                                                             {255, 0, 0},
                                                             {0, 255, 0},
                                                             {255, 255, 0},
                                                             {92, 92, 255},
                                                             {255, 0, 255},
                                                             {0, 255, 255},
                                                             {255, 255, 255}}};
  if (index < 16) return grey(kBasic[index][0], kBasic[index][1], kBasic[index][2]);
  if (index < 232) {
    const int cube = index - 16;
    const auto level = [](int step) { return step == 0 ? 0 : 55 + 40 * step; };
    return grey(level(cube / 36), level(cube / 6 % 6), level(cube % 6));
  }
  return static_cast<std::uint8_t>(8 + 10 * (index - 232));
}

// What the SGR sequences so far have set; none: the theme's own.
struct Pen {
  std::optional<std::uint8_t> foreground, background;
  bool reverse = false;
};

inline void apply_sgr(Pen& pen, std::string_view parameters) {
  std::vector<int> codes;
  for (std::size_t start = 0;;) {
    const std::size_t end = parameters.find(';', start);
    const std::string_view part = parameters.substr(start, end == std::string_view::npos ? end : end - start);
    codes.push_back(part.empty() ? 0 : std::stoi(std::string(part)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const int c = codes[i];
    // 3x and 9x set the text's colour, 4x and 10x the background's.
    std::optional<std::uint8_t>& colour = (c >= 40 && c <= 49) || c >= 100 ? pen.background : pen.foreground;
    if (c == 0) {
      pen = Pen{};
    } else if (c == 7 || c == 27) {
      pen.reverse = c == 7;
    } else if ((c >= 30 && c <= 37) || (c >= 40 && c <= 47)) {
      colour = palette_grey(c % 10);
    } else if ((c >= 90 && c <= 97) || (c >= 100 && c <= 107)) {
      colour = palette_grey(c % 10 + 8);
    } else if (c == 39 || c == 49) {
      colour.reset();
    } else if ((c == 38 || c == 48) && i + 2 < codes.size() && codes[i + 1] == 5) {
      colour = palette_grey(codes[i + 2]);
      i += 2;
    } else if ((c == 38 || c == 48) && i + 4 < codes.size() && codes[i + 1] == 2) {
      colour = grey(codes[i + 2], codes[i + 3], codes[i + 4]);
      i += 4;
    }
  }
}

}  // namespace qr_image_detail

// The grey of each cell's upper and lower half, line by line, as a terminal
// of `theme` draws the lines (their colours carry over from line to line,
// as a capture of a pane writes them).
struct CellHalves {
  std::uint8_t upper, lower;
};
inline std::vector<std::vector<CellHalves>> drawn_cells(const std::vector<std::string>& lines, const Theme& theme) {
  using namespace qr_image_detail;
  Pen pen;
  std::vector<std::vector<CellHalves>> rows;
  for (const std::string& line : lines) {
    std::vector<CellHalves> cells;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b') {
        std::size_t end = i + 1;
        while (end < line.size() && !((line[end] >= 'A' && line[end] <= 'Z') || (line[end] >= 'a' && line[end] <= 'z')))
          ++end;
        if (end < line.size() && line[end] == 'm' && i + 1 < line.size() && line[i + 1] == '[')
          apply_sgr(pen, std::string_view(line).substr(i + 2, end - i - 2));
        i = end + 1;
        continue;
      }
      std::uint8_t ink = pen.foreground.value_or(theme.foreground);
      std::uint8_t paper = pen.background.value_or(theme.background);
      if (pen.reverse) std::swap(ink, paper);
      const std::string_view rest = std::string_view(line).substr(i);
      if (rest.starts_with("\u2588")) {
        cells.push_back({ink, ink}), i += 3;
      } else if (rest.starts_with("\u2580")) {
        cells.push_back({ink, paper}), i += 3;
      } else if (rest.starts_with("\u2584")) {
        cells.push_back({paper, ink}), i += 3;
      } else {
        // A blank, or a character that is mostly its background.
        cells.push_back({paper, paper});
        i += 1;
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
      }
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Decodes the code drawn by `lines` on a terminal of `theme` with zbarimg;
// nothing when it finds no code.
inline std::optional<std::string> decode_drawn_qr(const std::vector<std::string>& lines, const Theme& theme,
                                                  const std::filesystem::path& folder) {
  const std::vector<std::vector<CellHalves>> cells = drawn_cells(lines, theme);
  // Rows of modules, two per line; past a line's end the terminal's background.
  std::size_t width = 0;
  for (const auto& row : cells) width = std::max(width, row.size());
  std::vector<std::vector<std::uint8_t>> modules;
  for (const auto& row : cells) {
    std::vector<std::uint8_t> upper(width, theme.background), lower(width, theme.background);
    for (std::size_t x = 0; x < row.size(); ++x) upper[x] = row[x].upper, lower[x] = row[x].lower;
    modules.push_back(std::move(upper));
    modules.push_back(std::move(lower));
  }
  constexpr std::size_t kMargin = 4;  // more of the terminal around the lines
  constexpr std::size_t kScale = 6;
  const std::size_t columns = (width + 2 * kMargin) * kScale;
  const std::size_t rows = (modules.size() + 2 * kMargin) * kScale;
  const std::filesystem::path image = folder / "qr.pgm";
  {
    std::ofstream out(image, std::ios::binary);
    out << "P5\n" << columns << " " << rows << "\n255\n";
    for (std::size_t y = 0; y < rows; ++y) {
      for (std::size_t x = 0; x < columns; ++x) {
        const std::size_t my = y / kScale, mx = x / kScale;
        const bool inside = my >= kMargin && mx >= kMargin && my - kMargin < modules.size() && mx - kMargin < width;
        out.put(static_cast<char>(inside ? modules[my - kMargin][mx - kMargin] : theme.background));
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
