/*
 * Reads and writes PEM text. A reader walks the text line by line, skips whatever lies outside a
 * block, and decodes each block as it reaches the end line. The public functions differ in when
 * they stop: at the end of the text, at the first block, or at the first block with a wanted
 * label. Blocks after that point are not looked at, so damage there goes unnoticed.
 */
#include <quillvane/crypto/pem.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include <quillvane/crypto/base64.hpp>

namespace quillvane::crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// A fixed set of characters, so the result does not depend on the locale as std::isspace does.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_end(std::string_view line) {
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  return line;
}

// The label of a "-----BEGIN label-----" (or END) line.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) || line.size() < prefix.size() + kDashes.size()) {
    return std::nullopt;
  }
  // For "-----BEGIN CERTIFICATE-----" this takes 27 - 11 - 5 = 11 characters from position 11. The
  // result points into the line.
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

// Reads blocks one at a time, so that a search can stop at the one it wants.
class PemReader {
 public:
  explicit PemReader(std::string_view text) : rest_(text) {}

  // The next block, nullopt at the end of the text, or an error.
  Result<std::optional<PemBlock>> next() {
    while (auto line = next_line()) {
      auto label = boundary_label(trim_end(*line), kBegin);
      if (!label) continue;
      std::string body;
      while (auto inner = next_line()) {
        std::string_view trimmed = trim_end(*inner);
        if (auto end = boundary_label(trimmed, kEnd)) {
          // The labels must match exactly. A second BEGIN line inside a block is not recognised as
          // one and is collected as body text.
          if (*end != *label) return fail(fmt::format("PEM block \"{}\" ends with \"{}\"", *label, *end));
          auto der = decode_base64(body);
          if (!der) return fail(der.error().context(fmt::format("Malformed PEM block \"{}\"", *label)));
          return std::optional<PemBlock>(PemBlock{std::string(*label), std::move(*der)});
        }
        for (char c : trimmed) {
          // Drops spaces inside a line as well, so the decoder gets the body as one unbroken run
          // however it was wrapped.
          if (!is_space(c)) body += c;
        }
      }
      return fail(fmt::format("PEM block \"{}\" has no end line", *label));
    }
    return std::optional<PemBlock>();
  }

 private:
  // The last line needs no line feed. Text that does end in one yields an extra empty line, which
  // matches no boundary; done_ tells that last line from the true end.
  std::optional<std::string_view> next_line() {
    if (done_) return std::nullopt;
    auto pos = rest_.find('\n');
    std::string_view line = rest_.substr(0, pos);
    if (pos == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(pos + 1);
    }
    return line;
  }

  // A view of the caller's text, which must outlive the reader.
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace

// One malformed block fails the whole call. Text without blocks gives an empty list, where
// first_pem_block gives an error.
Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text) {
  PemReader reader(text);
  std::vector<PemBlock> blocks;
  for (;;) {
    auto block = reader.next();
    if (!block) return fail(std::move(block.error()));
    if (!*block) return blocks;
    blocks.push_back(std::move(**block));
  }
}

Result<PemBlock> first_pem_block(std::string_view text) {
  PemReader reader(text);
  auto block = reader.next();
  if (!block) return fail(std::move(block.error()));
  if (!*block) return fail("No PEM block found");
  return std::move(**block);
}

// Blocks with other labels are skipped only after being decoded, so a malformed one ahead of the
// wanted block still fails the search.
Result<PemBlock> first_pem_block(std::string_view text, std::initializer_list<std::string_view> labels) {
  PemReader reader(text);
  for (;;) {
    auto block = reader.next();
    if (!block) return fail(std::move(block.error()));
    if (!*block) {
      std::string names;
      // Two labels A and B are reported as "A" or "B", each in quotes.
      for (auto label : labels) names += fmt::format("{}\"{}\"", names.empty() ? "" : " or ", label);
      return fail(fmt::format("No {} PEM block found", names));
    }
    if (std::find(labels.begin(), labels.end(), (*block)->label) != labels.end()) return std::move(**block);
  }
}

Result<PemBlock> first_private_key_block(std::string_view text) {
  return first_pem_block(text, {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"});
}

std::string write_pem(std::string_view label, std::span<const std::uint8_t> der, std::string_view line_end) {
  std::string body = encode_base64(der);
  std::string out = fmt::format("-----BEGIN {}-----{}", label, line_end);
  // A body of 136 characters gives lines of 64, 64 and 8. An empty body leaves just the two
  // boundary lines.
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out += std::string_view(body).substr(i, 64);
    out += line_end;
  }
  out += fmt::format("-----END {}-----{}", label, line_end);
  return out;
}

}  // namespace quillvane::crypto
