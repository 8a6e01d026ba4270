#pragma once
// UTF-8 as this system reads it: strict (RFC 3629), so no overlong forms, no
// surrogates (U+D800 to U+DFFF) and nothing past U+10FFFF. A byte that starts
// no well-formed sequence is one invalid step of its own, shown as U+FFFD;
// the bytes after it are read afresh.
//
//   for (const util::Utf8CodePoint& c : util::utf8_code_points(text))
//     if (!c.valid()) ...;  // text.substr(c.offset, c.length) is the byte
//
// Case mapping, normalization and widths are utf8proc's.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace quillvane::util {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

enum class Utf8Status : std::uint8_t {
  Valid,      // a well-formed sequence
  Invalid,    // the byte starts no well-formed sequence
  Truncated,  // the text ends inside a sequence that more bytes could complete
};

// One step through UTF-8 text.
struct Utf8CodePoint {
  char32_t value = kReplacementCharacter;  // U+FFFD unless valid
  std::size_t offset = 0;                  // where its bytes start in the text
  std::size_t length = 1;                  // 1 to 4 bytes when valid, else 1 (0 at the end of the text)
  Utf8Status status = Utf8Status::Invalid;

  [[nodiscard]] bool valid() const { return status == Utf8Status::Valid; }
  friend bool operator==(const Utf8CodePoint&, const Utf8CodePoint&) = default;
};

// The code point that starts at byte `at`. At the end of the text (`at` >=
// its size): length 0, Truncated.
[[nodiscard]] Utf8CodePoint decode_utf8(std::string_view text, std::size_t at = 0);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD (so a cut-off three-byte sequence becomes two of them).
[[nodiscard]] std::string replace_invalid_utf8(std::string_view text);

// Appends the UTF-8 form of `code_point`; U+FFFD for a surrogate or a value
// past U+10FFFF.
void append_utf8(std::string& out, char32_t code_point);

// The characters that change the direction of the text around them: U+061C,
// U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069. In a name they can
// make "txt.exe" show as "exe.txt".
[[nodiscard]] bool is_direction_control(char32_t c);

// A format character (Unicode category Cf): invisible in itself, such as a
// zero-width space, a soft hyphen, a byte order mark or a tag character; the
// direction controls are among them.
[[nodiscard]] bool is_format_character(char32_t c);

// The steps of `decode_utf8` from the start of a text to its end.
class Utf8CodePoints {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Utf8CodePoint;
    using difference_type = std::ptrdiff_t;
    using pointer = const Utf8CodePoint*;
    using reference = const Utf8CodePoint&;

    iterator() = default;
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    iterator& operator++() {
      current_ = decode_utf8(text_, current_.offset + current_.length);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.current_.offset == b.current_.offset; }

   private:
    friend class Utf8CodePoints;
    iterator(std::string_view text, std::size_t at) : text_(text), current_(decode_utf8(text, at)) {}

    std::string_view text_;
    Utf8CodePoint current_{.value = kReplacementCharacter, .offset = 0, .length = 0, .status = Utf8Status::Truncated};
  };

  explicit Utf8CodePoints(std::string_view text) : text_(text) {}
  [[nodiscard]] iterator begin() const { return iterator(text_, 0); }
  [[nodiscard]] iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

[[nodiscard]] inline Utf8CodePoints utf8_code_points(std::string_view text) { return Utf8CodePoints(text); }

}  // namespace quillvane::util
