#include "terminal/style.hpp"

#include "platform/console.hpp"
#include "terminal/text.hpp"

namespace tallowmere_cli::terminal {

namespace {

// The SGR sequence of `parameters` ("0;1;97").
std::string graphic_rendition(std::string_view parameters) {
  std::string out(platform::kControlSequenceIntroducer);
  out += parameters;
  out += 'm';
  return out;
}

}  // namespace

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
  std::string parameters;
  for (unsigned code : codes) {
    if (!parameters.empty()) parameters += ';';
    parameters += std::to_string(code);
  }
  return graphic_rendition(parameters);
}

std::string foreground(Colour colour) { return select_graphic({foreground_code(colour)}); }

std::string coloured(std::string_view text, Colour colour) {
  std::string out = foreground(colour);
  out += text;
  out += kDefaultForeground;
  return out;
}

std::string style_sequence(const TextStyle& style) {
  std::string parameters = "0";
  if (style.bold) parameters += ";1";
  if (style.foreground != Colour::Default) parameters += ";" + std::to_string(foreground_code(style.foreground));
  if (style.background != Colour::Default) parameters += ";" + std::to_string(background_code(style.background));
  return graphic_rendition(parameters);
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
