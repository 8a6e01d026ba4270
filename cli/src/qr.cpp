#include "qr.hpp"

#include <exception>
#include <string>
#include <vector>

#include <qrcodegen.hpp>

#include "terminal/style.hpp"

namespace tallowmere_cli {

namespace {

// The light border around a code that scanners need, in modules.
constexpr int kQuietZone = 4;
// Between the two codes of QrInk::TextColourAndReverse, in columns.
constexpr std::string_view kBetweenCodes = "  ";

// The code's lines of glyphs, quiet zone included, without any style.
std::vector<std::string> glyph_lines(const qrcodegen::QrCode& code) {
  const int size = code.getSize();
  // Modules outside the code are the quiet zone: light.
  const auto dark = [&](int x, int y) { return x >= 0 && y >= 0 && x < size && y < size && code.getModule(x, y); };
  std::vector<std::string> lines;
  for (int y = -kQuietZone; y < size + kQuietZone; y += 2) {
    std::string line;
    for (int x = -kQuietZone; x < size + kQuietZone; ++x) {
      // The last line's lower half lies past the zone when the rows are odd: light.
      const bool upper = dark(x, y);
      const bool lower = dark(x, y + 1);
      if (upper && lower) {
        line += "\u2588";
      } else if (upper) {
        line += "\u2580";
      } else if (lower) {
        line += "\u2584";
      } else {
        line += ' ';
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::optional<std::string> qr_code_text(std::string_view text, QrInk ink) {
  const std::string data(text);
  std::optional<qrcodegen::QrCode> code;
  try {
    code.emplace(qrcodegen::QrCode::encodeText(data.c_str(), qrcodegen::QrCode::Ecc::LOW));
  } catch (const std::exception&) {
    return std::nullopt;  // too long for the largest code
  }
  const std::string black_on_white =
      terminal::style_sequence(terminal::TextStyle{terminal::Colour::Black, terminal::Colour::White, false});
  const std::string reverse = terminal::select_graphic({7});
  std::string out;
  for (const std::string& line : glyph_lines(*code)) {
    if (!out.empty()) out += '\n';
    switch (ink) {
      case QrInk::BlackOnWhite: out += black_on_white + line + std::string(terminal::kReset); break;
      case QrInk::TextColour: out += line; break;
      case QrInk::TextColourAndReverse:
        out += line;
        out += kBetweenCodes;
        out += reverse + line + std::string(terminal::kReset);
        break;
    }
  }
  return out;
}

}  // namespace tallowmere_cli
