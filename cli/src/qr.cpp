#include "qr.hpp"

#include <exception>
#include <string>

#include <qrcodegen.hpp>

namespace tallowmere_cli {

std::optional<std::string> qr_code_text(std::string_view text) {
  const std::string data(text);
  std::optional<qrcodegen::QrCode> code;
  try {
    code.emplace(qrcodegen::QrCode::encodeText(data.c_str(), qrcodegen::QrCode::Ecc::LOW));
  } catch (const std::exception&) {
    return std::nullopt;  // too long for the largest code
  }
  const int size = code->getSize();
  std::string out;
  for (int y = 0; y < size; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < size; ++x) {
      const bool upper = code->getModule(x, y);
      const bool lower = y + 1 < size && code->getModule(x, y + 1);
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
  }
  return out;
}

}  // namespace tallowmere_cli
