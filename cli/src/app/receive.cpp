#include "app/receive.hpp"

#include <utf8proc.h>

namespace tallowmere_cli::app {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// Calls `visit` with each character of `text`; an invalid sequence counts as
// one U+FFFD per byte that cannot start a character.
template <class Visit>
void for_each_char(std::string_view text, Visit visit) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      c = static_cast<utf8proc_int32_t>(kReplacement);
      n = 1;
    }
    visit(static_cast<char32_t>(c));
    p += n;
    left -= n;
  }
}

}  // namespace

std::optional<char32_t> display_name_char(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return U' ';
  if (is_control(c)) return std::nullopt;
  return c;
}

std::string sanitize_display_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c) {
    if (auto shown = display_name_char(c)) append_utf8(out, *shown);
  });
  return out;
}

std::string sanitize_message_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_carriage_return = false;
  for_each_char(text, [&](char32_t c) {
    const bool swallow = after_carriage_return && c == '\n';
    after_carriage_return = c == '\r';
    if (swallow) return;
    if (c == '\r') {
      out += '\n';
    } else if (c == '\t' || c == '\n' || !is_control(c)) {
      append_utf8(out, c);
    }
  });
  return out;
}

}  // namespace tallowmere_cli::app
