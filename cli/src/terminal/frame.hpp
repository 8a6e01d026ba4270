#pragma once
// A full-screen frame: one styled text per row, drawn from the top left,
// and the box that frames a list, with titles laid over its borders.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere_cli::terminal {

// One styled text per row, top to bottom.
using Frame = std::vector<std::string>;

// A border row of `width` cells: the corners `left` and `right` around a
// line, with `left_title` laid over it from the left and `right_title` from
// the right, each cut to the room left; spaces when under 2 cells.
[[nodiscard]] std::string border_row(std::size_t width, std::string_view left, std::string_view right,
                                     std::string_view left_title = {}, std::string_view right_title = {});

// The top and bottom borders of a box `width` cells wide.
[[nodiscard]] std::string box_top(std::size_t width, std::string_view left_title = {},
                                  std::string_view right_title = {});
[[nodiscard]] std::string box_bottom(std::size_t width, std::string_view left_title = {});
// A row inside the box: `inner`, already as wide as the box less 2, between the sides.
[[nodiscard]] std::string box_side(std::string_view inner);

}  // namespace tallowmere_cli::terminal
