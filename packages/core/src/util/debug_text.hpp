#pragma once
// Texts in the debug form of diagnostic output: in double quotes, with the
// escapes that form uses ("\"", "\\", "\n", "\r", "\t", "\0", "\u{1b}").
#include <string>
#include <string_view>

namespace quillvane::util {

std::string debug_quoted(std::string_view text);

}  // namespace quillvane::util
