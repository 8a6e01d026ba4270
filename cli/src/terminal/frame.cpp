/*
 * Builds the rows of a box as strings, measured in terminal columns rather than bytes; side rows
 * are wrapped as given, neither cut nor padded.
 */
#include "terminal/frame.hpp"

#include "terminal/text.hpp"

namespace tallowmere_cli::terminal {

namespace {

constexpr std::string_view kLine = "\u2500";
constexpr std::string_view kSide = "\u2502";

}  // namespace

std::string border_row(std::size_t width, std::string_view left, std::string_view right, std::string_view left_title,
                       std::string_view right_title) {
  // Returning here also keeps the unsigned subtraction below from wrapping around.
  if (width < 2) return std::string(width, ' ');
  const std::size_t inner = width - 2;
  const std::string left_cut = cut_to_columns(left_title, inner);
  const std::size_t left_width = display_width(left_cut);
  // The left title has first claim on the room: at width 10, with titles 5 and 6 columns wide,
  // inner is 8 and the right title is cut to at most 3.
  const std::string right_cut = cut_to_columns(right_title, inner - left_width);
  const std::size_t right_width = display_width(right_cut);
  std::string row(left);
  row += left_cut;
  for (std::size_t i = left_width + right_width; i < inner; ++i) row += kLine;
  row += right_cut;
  row += right;
  return row;
}

std::string box_top(std::size_t width, std::string_view left_title, std::string_view right_title) {
  return border_row(width, "\u250c", "\u2510", left_title, right_title);
}

std::string box_bottom(std::size_t width, std::string_view left_title) {
  return border_row(width, "\u2514", "\u2518", left_title);
}

std::string box_side(std::string_view inner) {
  std::string row(kSide);
  row += inner;
  row += kSide;
  return row;
}

}  // namespace tallowmere_cli::terminal
