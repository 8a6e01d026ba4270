#pragma once
// The lines a terminal would keep of the program's output: a status line
// that was cleared ("\r" and erase-line) leaves nothing, colour and other
// escape sequences are removed, lines end at "\r\n". What follows the last
// line end (a status line still shown) is dropped. And the lines of output
// to a file or a pipe, taken as they are.
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere_cli::testing {

inline std::string without_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    while (i + 1 < text.size() && !((text[i + 1] >= 'A' && text[i + 1] <= 'Z') || (text[i + 1] >= 'a' && text[i + 1] <= 'z')))
      ++i;
    ++i;  // the final letter
  }
  return out;
}

inline std::vector<std::string> terminal_lines(std::string_view output) {
  static constexpr std::string_view kClearStatus = "\r\x1b[2K";
  std::vector<std::string> lines;
  for (std::size_t end; (end = output.find("\r\n")) != std::string_view::npos;) {
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end + 2);
    if (auto cleared = line.rfind(kClearStatus); cleared != std::string_view::npos)
      line.remove_prefix(cleared + kClearStatus.size());
    lines.push_back(without_escapes(line));
  }
  return lines;
}

// The lines of output to a file or a pipe, each ended by "\n", kept as they
// are (a "\r" or an escape sequence stays in its line); what follows the last
// line end is one more line, so nothing written goes unseen.
inline std::vector<std::string> plain_lines(std::string_view output) {
  std::vector<std::string> lines;
  for (std::size_t end; (end = output.find('\n')) != std::string_view::npos;) {
    lines.emplace_back(output.substr(0, end));
    output.remove_prefix(end + 1);
  }
  if (!output.empty()) lines.emplace_back(output);
  return lines;
}

// An SGR sequence that sets a colour, of the text or of the background.
inline bool sets_a_colour(const std::string& bytes) {
  static const std::regex colour(R"(\x1b\[([0-9]*;)*(3[0-9]|4[0-9]|9[0-7]|10[0-7])(;[0-9]*)*m)");
  return std::regex_search(bytes, colour);
}

}  // namespace tallowmere_cli::testing
