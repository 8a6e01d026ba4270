/*
 * Decodes, checks, repairs and writes UTF-8, and classifies single code points. decode_utf8 judges
 * the sequence at one offset and reports value, length and status rather than throwing on bad
 * input. is_valid_utf8 steps through a text by the lengths it returns, while replace_invalid_utf8
 * copies good sequences unchanged and has append_utf8 write a replacement for the rest. No state
 * is kept between calls.
 */
#include <quillvane/util/utf8.hpp>

#include <utf8proc.h>

namespace quillvane::util {

Utf8CodePoint decode_utf8(std::string_view text, std::size_t at) {
  // The failure result, prepared up front. Its length of 1 lets a caller that advances by length
  // skip one byte and try again at the next: in E2 82 41 the E2 is invalid, then the lone 82, and
  // 41 still decodes as 'A'.
  Utf8CodePoint out{.value = kReplacementCharacter, .offset = at, .length = 1, .status = Utf8Status::Invalid};
  if (at >= text.size()) {
    // Zero length at the end of the text: a loop that advances by length must test the offset
    // itself or it never ends.
    out.length = 0;
    out.status = Utf8Status::Truncated;
    return out;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {.value = lead, .offset = at, .length = 1, .status = Utf8Status::Valid};

  // The well-formed sequences (Unicode's table 3-7): the lead fixes the
  // length and the range of the second byte, which is where overlong forms,
  // surrogates and values past U+10FFFF are told apart.
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;   // below: overlong
    if (lead == 0xED) second_high = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;   // below: overlong
    if (lead == 0xF4) second_high = 0x8F;  // above: past U+10FFFF
  } else {
    return out;  // a continuation byte, C0/C1 (always overlong) or F5 to FF
  }

  for (std::size_t i = 1; i < length; ++i) {
    // Reached only if the bytes so far fit, so E2 82 at the end is Truncated, but E2 41 is
    // Invalid.
    if (at + i >= text.size()) {
      out.status = Utf8Status::Truncated;
      return out;
    }
    const unsigned char b = byte(i);
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    if (b < low || b > high) return out;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    value = value << 6 | (b & 0x3F);
  }
  return {.value = value, .offset = at, .length = length, .status = Utf8Status::Valid};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {  // ASCII, the common case
      ++at;
      continue;
    }
    const Utf8CodePoint c = decode_utf8(text, at);
    if (!c.valid()) return false;
    at += c.length;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const Utf8CodePoint& c : utf8_code_points(text)) {
    if (c.valid())
      out.append(text.substr(c.offset, c.length));
    else
      append_utf8(out, kReplacementCharacter);
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  // Surrogates and values past U+10FFFF have no well-formed encoding, so they are swapped before
  // the length is chosen.
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) code_point = kReplacementCharacter;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_direction_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_format_character(char32_t c) {
  // Tested before the cast to a signed type, where values from 0x80000000 up would turn negative.
  if (c > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CF;
}

}  // namespace quillvane::util
