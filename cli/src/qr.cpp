#include "qr.hpp"

#include <exception>
#include <string>

#include <qrcodegen.hpp>

#include "terminal/style.hpp"

namespace tallowmere_cli {

namespace {

// The light border around a code that scanners need, in modules.
constexpr int kQuietZone = 4;

}  // namespace

std::optional<std::string> qr_code_text(std::string_view text) {
  const std::string data(text);
  std::optional<qrcodegen::QrCode> code;
  try {
    code.emplace(qrcodegen::QrCode::encodeText(data.c_str(), qrcodegen::QrCode::Ecc::LOW));
  } catch (const std::exception&) {
    return std::nullopt;  // too long for the largest code
  }
  const int quiet = kQuietZone;
  const int size = code->getSize();
  // Modules outside the code are the quiet zone: light.
  const auto dark = [&](int x, int y) { return x >= 0 && y >= 0 && x < size && y < size && code->getModule(x, y); };
  const std::string colours =
      terminal::style_sequence(terminal::TextStyle{terminal::Colour::Black, terminal::Colour::White, false});
  std::string out;
  for (int y = -quiet; y < size + quiet; y += 2) {
    if (y > -quiet) out += '\n';
    out += colours;
    for (int x = -quiet; x < size + quiet; ++x) {
      // The last line's lower half lies past the zone when the rows are odd: light.
      const bool upper = dark(x, y);
      const bool lower = dark(x, y + 1);
      if (upper && lower) {
        out += "\u2588";
      } else if (upper) {
        out += "\u2580";
      } else if (lower) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    out += terminal::kReset;
  }
  return out;
}

}  // namespace tallowmere_cli
