#include "terminal/style.hpp"

#include "terminal/text.hpp"

namespace tallowmere_cli::terminal {

unsigned foreground_code(Colour colour) {
  switch (colour) {
    case Colour::Default: return 39;
    case Colour::Black: return 30;
    case Colour::Blue: return 34;
    case Colour::Green: return 32;
    case Colour::Cyan: return 36;
    case Colour::Magenta: return 35;
    case Colour::DarkGrey: return 90;
    case Colour::White: return 97;
  }
  return 39;
}

unsigned background_code(Colour colour) {
  switch (colour) {
    case Colour::Default: return 49;
    case Colour::Black: return 40;
    case Colour::Blue: return 44;
    case Colour::Green: return 42;
    case Colour::Cyan: return 46;
    case Colour::Magenta: return 45;
    case Colour::DarkGrey: return 100;
    case Colour::White: return 107;
  }
  return 49;
}

std::string select_graphic(std::initializer_list<unsigned> codes) {
  std::string out = "\x1b[";
  bool first = true;
  for (unsigned code : codes) {
    if (!first) out += ';';
    out += std::to_string(code);
    first = false;
  }
  return out + "m";
}

std::string foreground(Colour colour) { return select_graphic({foreground_code(colour)}); }

std::string coloured(std::string_view text, Colour colour) {
  std::string out = foreground(colour);
  out += text;
  out += kDefaultForeground;
  return out;
}

std::string style_sequence(const TextStyle& style) {
  std::string out = "\x1b[0";
  if (style.bold) out += ";1";
  if (style.foreground != Colour::Default) out += ";" + std::to_string(foreground_code(style.foreground));
  if (style.background != Colour::Default) out += ";" + std::to_string(background_code(style.background));
  return out + "m";
}

std::string styled_cells(const StyledLine& line, std::size_t cells, const TextStyle& fill) {
  std::string out;
  std::size_t used = 0;
  for (const Span& span : line) {
    if (used >= cells) break;
    out += style_sequence(span.style);
    const std::string cut = cut_to_columns(drawable(span.text), cells - used);
    out += cut;
    used += display_width(cut);
  }
  out += style_sequence(fill);
  out.append(cells - used, ' ');
  out += kReset;
  return out;
}

}  // namespace tallowmere_cli::terminal
